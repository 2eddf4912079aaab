// SPDX-License-Identifier: MIT
#include "TaskCatalog.h"
#include "WorkerHarness.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <set>
#include <sqlite3.h>

namespace oskel::testing {
namespace {

using coordinator::TaskCatalog;
using coordinator::TaskGenerator;
using learning::Solution;
using learning::TaskKind;

nlohmann::json wholeTask(const learning::Task& task) {
    auto out = protocol::coordinator::trainingJson(task);
    for (const auto& example : task.check)
        out["check"].push_back({{"input", example.input}, {"output", example.output}});
    out["passThreshold"] = task.passThreshold;
    return out;
}

/// A routing solution that answers every held-out request: rule by rule, a stem that the requests still
/// unanswered hold for one team only, the most common first.
std::optional<learning::DecisionList> routingEveryHeldOutRequest(const TaskGenerator& generator) {
    std::vector<learning::Example> left = generator.heldOut(TaskKind::requestRouting);
    learning::DecisionList list;
    list.defaultTeam = TaskGenerator::routingTeams().front();
    while (!left.empty() && list.rules.size() < learning::DecisionList::maxRules) {
        std::map<std::string, std::set<std::string>> teams;
        std::map<std::string, std::size_t> counts;
        for (const auto& example : left) {
            for (const auto& stem : learning::DecisionList::stems(example.input)) {
                teams[stem].insert(example.output);
                ++counts[stem];
            }
        }
        std::string best;
        for (const auto& [stem, count] : counts) {
            if (teams[stem].size() == 1 && (best.empty() || count > counts[best]))
                best = stem;
        }
        if (best.empty())
            return std::nullopt;
        list.rules.push_back({best, *teams[best].begin()});
        std::erase_if(left, [&](const auto& example) {
            return learning::DecisionList::stems(example.input).count(best) != 0;
        });
    }
    return left.empty() ? std::optional(list) : std::nullopt;
}

void addCheckpoint(const fs::path& database, std::int64_t revision, const Solution& solution) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const auto json = solution.toJson();
    char* sql =
        sqlite3_mprintf("INSERT INTO checkpoints(revision, kind, solution, task_id) VALUES(%lld, %Q, %Q, "
                        "'seeded'); UPDATE meta SET value = %lld WHERE key = 'revision';",
                        static_cast<long long>(revision), json["kind"].get<std::string>().c_str(),
                        json.dump().c_str(), static_cast<long long>(revision));
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_free(sql);
    sqlite3_close(db);
}

TEST(TaskGeneratorTest, TheSameSeedMakesTheSameTasksAndAnotherSeedOthers) {
    const TaskGenerator one(7);
    const TaskGenerator again(7);
    const TaskGenerator other(8);
    std::size_t differ = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
        EXPECT_EQ(wholeTask(one.task(i)), wholeTask(again.task(i))) << i;
        differ += wholeTask(one.task(i)) != wholeTask(other.task(i)) ? 1 : 0;
    }
    EXPECT_EQ(differ, 40u);
    for (const auto kind : {learning::TaskKind::contactCleanup, learning::TaskKind::requestRouting}) {
        ASSERT_EQ(one.heldOut(kind).size(), again.heldOut(kind).size());
        for (std::size_t i = 0; i < one.heldOut(kind).size(); ++i)
            EXPECT_EQ(one.heldOut(kind)[i].input, again.heldOut(kind)[i].input);
    }
}

TEST(TaskGeneratorTest, NoHeldOutExampleIsEverTrainedOnAndEveryCheckIsHeldOut) {
    const TaskGenerator generator(1);
    std::map<learning::TaskKind, std::set<std::string>> heldInputs;
    std::set<std::string> heldPeople; // a held-out person is not trained on in any spelling either
    for (const auto kind : {learning::TaskKind::contactCleanup, learning::TaskKind::requestRouting}) {
        ASSERT_GE(generator.heldOut(kind).size(), 400u);
        for (const auto& example : generator.heldOut(kind))
            heldInputs[kind].insert(example.input);
    }
    for (const auto& example : generator.heldOut(learning::TaskKind::contactCleanup))
        heldPeople.insert(example.output);
    std::map<learning::TaskKind, std::size_t> tasks;
    for (std::uint64_t i = 0; i < 400; ++i) {
        const auto task = generator.task(i);
        SCOPED_TRACE(task.id);
        ++tasks[task.kind];
        ASSERT_FALSE(task.train.empty());
        ASSERT_FALSE(task.check.empty());
        for (const auto& example : task.train) {
            EXPECT_FALSE(heldInputs[task.kind].count(example.input)) << example.input;
            if (task.kind == learning::TaskKind::contactCleanup) {
                EXPECT_FALSE(heldPeople.count(example.output)) << example.output;
            }
        }
        for (const auto& example : task.check)
            EXPECT_TRUE(heldInputs[task.kind].count(example.input)) << example.input;
    }
    EXPECT_EQ(tasks[learning::TaskKind::contactCleanup], 200u);
    EXPECT_EQ(tasks[learning::TaskKind::requestRouting], 200u);
}

TEST(TaskCatalogTest, TheShippedTasksComeFirstThenGeneratedOnesThatReadBackByTheirIds) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    const auto& shipped = catalog.shipped();
    ASSERT_EQ(shipped.size(), 13u);
    for (std::size_t i = 0; i < shipped.size(); ++i)
        EXPECT_EQ(catalog.idAt(i), shipped[i].id);
    for (std::uint64_t i = 0; i < 6; ++i) {
        const auto id = catalog.idAt(shipped.size() + i);
        const auto task = catalog.find(id);
        ASSERT_TRUE(task) << id;
        EXPECT_EQ(task->id, id);
        EXPECT_EQ(task->kind, catalog.generator().task(i).kind);
        EXPECT_EQ(task->check.size(), catalog.generator().task(i).check.size());
    }
    for (const auto* unknown : {"generated-contact-1", "generated-routing-02", "generated-contact-", "nope"})
        EXPECT_FALSE(catalog.find(unknown)) << unknown;
}

TEST(CollectionTest, HeldOutAccuracyNeverFallsFromOneRevisionToTheNextOverThirtyTasks) {
    TemporaryTree scratch;
    Coordinator coordinator(scratch.root() / "coordinator", OSKEL_SHIPPED_TASKS);
    std::map<std::string, std::size_t> outcomes;
    std::vector<nlohmann::json> handled;
    for (int run = 0; run < 30; ++run) {
        const auto result = runWorker(scratch.root() / "worker", coordinator.url());
        ASSERT_EQ(result.status, 0) << result.output;
        ++outcomes[result.json()["status"].get<std::string>()];
        handled.push_back(readJson(scratch.root() / "worker" / "workflow-state.json")["lastTask"]);
    }
    EXPECT_EQ(outcomes["stale"], 0u) << "one worker alone is never stale";

    httplib::Client client("127.0.0.1", coordinator.port());
    const auto reply = client.Get("/v1/collection");
    ASSERT_TRUE(reply);
    const auto collection = nlohmann::json::parse(reply->body);
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    std::map<std::string, std::vector<double>> curves;
    std::int64_t lastRevision = 0;
    for (const auto& checkpoint : collection["checkpoints"]) {
        EXPECT_GT(checkpoint["revision"].get<std::int64_t>(), lastRevision);
        lastRevision = checkpoint["revision"];
        const auto kind = learning::parseTaskKind(checkpoint["kind"].get<std::string>());
        ASSERT_TRUE(kind);
        const auto solution = catalog.readSolution(*kind, checkpoint["solution"]);
        ASSERT_TRUE(solution) << checkpoint.dump();
        curves[checkpoint["kind"]].push_back(catalog.heldOutAccuracy(*kind, *solution));
    }
    EXPECT_EQ(lastRevision, collection["revision"]);

    // Each task was handed out with something left to learn: its checkpoint missed some of its checks.
    std::map<std::int64_t, nlohmann::json> byRevision;
    for (const auto& checkpoint : collection["checkpoints"])
        byRevision[checkpoint["revision"]] = checkpoint["solution"];
    for (const auto& last : handled) {
        const auto task = catalog.find(last["taskId"]);
        ASSERT_TRUE(task) << last.dump();
        const std::int64_t base = last["checkpointRevision"];
        if (base == 0)
            continue;
        const auto start = catalog.readSolution(task->kind, byRevision.at(base));
        ASSERT_TRUE(start);
        EXPECT_LT(start->accuracy(task->check), 1.0) << task->id << " had nothing left to learn";
    }
    EXPECT_EQ(static_cast<std::size_t>(lastRevision), outcomes["accepted"]);
    for (const auto& [kind, curve] : curves) {
        SCOPED_TRACE(kind);
        ASSERT_GE(curve.size(), 2u) << "the kind learned something more than once";
        for (std::size_t i = 1; i < curve.size(); ++i)
            EXPECT_GE(curve[i], curve[i - 1]) << "revision " << i;
        EXPECT_GT(curve.back(), curve.front());
    }
    EXPECT_EQ(curves.size(), 2u);
}

TEST(CollectionTest, AKindWhoseHeldOutExamplesAreAllAnsweredGetsNoMoreTasksAndWithEveryKindSoTheWorkerWaits) {
    const TaskGenerator generator(1);
    const auto contact = Solution::fromJson({}, nlohmann::json::parse(R"({"kind": "contact-cleanup",
            "program": ["dropHonorific", "swapLastFirst", "trim", "collapseSpaces", "titleCase"]})"));
    ASSERT_TRUE(contact);
    ASSERT_EQ(contact->accuracy(generator.heldOut(TaskKind::contactCleanup)), 1.0);
    const auto routing = routingEveryHeldOutRequest(generator);
    ASSERT_TRUE(routing);
    ASSERT_EQ(Solution(*routing).accuracy(generator.heldOut(TaskKind::requestRouting)), 1.0);

    const struct {
        const char* name;
        std::vector<Solution> learned;
        const char* status; ///< The worker's, or empty for a task of `kind` trained on.
        const char* kind;
    } cases[] = {
        {"contact cleanup learned", {*contact}, "", "request-routing"},
        {"every kind learned", {*contact, Solution(*routing)}, "waiting", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryTree scratch;
        // The one shipped task is answered by the contact checkpoint too, so only generated ones are left.
        const auto tasks = scratch.root() / "tasks";
        fs::create_directories(tasks);
        std::ofstream(tasks / "one.json") << R"({"tasks": [{"id": "names", "kind": "contact-cleanup",
            "passThreshold": 0.9, "train": [{"input": "ann  LEE", "output": "Ann Lee"}],
            "check": [{"input": "LEE, ann", "output": "Ann Lee"}]}]})";
        Coordinator coordinator(scratch.root() / "coordinator", tasks);
        for (std::size_t i = 0; i < c.learned.size(); ++i)
            addCheckpoint(scratch.root() / "coordinator" / "coordinator.sqlite",
                          static_cast<std::int64_t>(i + 1), c.learned[i]);
        const auto result = runWorker(scratch.root() / "worker", coordinator.url());
        ASSERT_EQ(result.status, 0) << result.output;
        if (*c.status) {
            EXPECT_EQ(result.json()["status"], c.status);
            EXPECT_EQ(result.json()["completed"], 0);
        } else {
            EXPECT_NE(result.json()["status"], "waiting");
            EXPECT_EQ(readJson(scratch.root() / "worker" / "workflow-state.json")["lastTask"]["kind"],
                      c.kind);
        }
    }
}

} // namespace
} // namespace oskel::testing
