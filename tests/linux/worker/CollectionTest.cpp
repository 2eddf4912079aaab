// SPDX-License-Identifier: MIT
#include "Rulebook.h"
#include "StoreHarness.h"
#include "TaskCatalog.h"
#include "learning/Learner.h"
#include "learning/RoutingLanguage.h"
#include "learning/RoutingLearner.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/TaskMessage.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace oskel::testing {
namespace {

using coordinator::TaskCatalog;
using coordinator::TaskGenerator;
using learning::Solution;
using learning::TaskKind;

// Gives a task as one JSON value: the training form, with the check examples and the pass
// threshold added. Two tasks can then be compared in full with one `==`, and a test can write the
// same value into a task set file. A task without checks gets no "check" key.
nlohmann::json wholeTask(const learning::Task& task) {
    auto out = protocol::coordinator::trainingJson(task);
    for (const auto& example : task.check)
        out["check"].push_back({{"input", example.input}, {"output", example.output}});
    out["passThreshold"] = task.passThreshold;
    return out;
}

// The distinct inputs, without their order or repeats. Two pools that hold the same examples in
// another order therefore compare equal, and a size taken from the result counts different inputs
// only.
std::set<std::string> inputs(const std::vector<learning::Example>& examples) {
    std::set<std::string> out;
    for (const auto& example : examples)
        out.insert(example.input);
    return out;
}

// Two generators with the same seed are built separately, so equal results cannot come from shared
// state. For the other seed every task has to differ, not just the pools as a whole.
TEST(TaskGeneratorTest, TheSameSeedMakesTheSameTasksAndPoolsAndAnotherSeedOthers) {
    const TaskGenerator one(7);
    const TaskGenerator again(7);
    const TaskGenerator other(8);
    for (const auto& kind : TaskGenerator::kinds()) {
        SCOPED_TRACE(kind);
        for (std::uint64_t i = 0; i < 10; ++i) {
            EXPECT_EQ(wholeTask(*one.task(kind, i)), wholeTask(*again.task(kind, i))) << i;
            EXPECT_NE(wholeTask(*one.task(kind, i)), wholeTask(*other.task(kind, i))) << i;
        }
        EXPECT_EQ(inputs(one.validation(kind)), inputs(again.validation(kind)));
        EXPECT_EQ(inputs(one.sealedTest(kind)), inputs(again.sealedTest(kind)));
        EXPECT_NE(inputs(one.validation(kind)), inputs(other.validation(kind)));
        EXPECT_NE(inputs(one.sealedTest(kind)), inputs(other.sealedTest(kind)));
        // Not only the pools: the tasks drawn from them follow the seed too.
        std::size_t sharedChecks = 0;
        // Pools of different seeds may overlap by chance, so some shared checks are allowed. Each
        // input of the other seed's task adds one if the task with the same index has it too;
        // fewer than 10 over 10 tasks means less than one a task.
        for (std::uint64_t i = 0; i < 10; ++i) {
            const auto mine = inputs(one.task(kind, i)->check);
            for (const auto& input : inputs(other.task(kind, i)->check))
                sharedChecks += mine.count(input);
        }
        EXPECT_LT(sharedChecks, 10u);
    }
}

// The second argument of `TaskGenerator` may change only the length of a routing task's search.
// The test therefore checks that one field, sets it back, and then compares everything else at
// once.
TEST(TaskGeneratorTest, ASmallerRoutingSearchChangesHowFarAWorkerSearchesAndNothingItTrainsOrIsCheckedOn) {
    const TaskGenerator usual(7);
    const TaskGenerator smaller(7, 4096);
    for (const auto& kind : TaskGenerator::kinds()) {
        SCOPED_TRACE(kind);
        for (std::uint64_t i = 0; i < 3; ++i) {
            auto task = *smaller.task(kind, i);
            const auto before = *usual.task(kind, i);
            // Routing tasks take the smaller number given. Kinds that do not search have 0 and
            // must keep it, so the setting cannot give them a search.
            EXPECT_EQ(task.searchRequests, before.searchRequests > 0 ? 4096u : 0u);
            // Without this the whole-task comparison below could fail on the one difference that
            // is intended.
            task.searchRequests = before.searchRequests;
            EXPECT_EQ(wholeTask(task), wholeTask(before)) << i;
        }
    }
}

// Sends one task of each kind through the JSON a worker receives and reads it back. A task over
// one of the reader's limits would come back without a value.
TEST(TaskGeneratorTest, EveryGeneratedTaskIsOneAWorkerReads) {
    // A task past what a worker reads would end every worker given it with a failure, over and over.
    const TaskGenerator generator(1);
    for (const auto& kind : TaskGenerator::kinds()) {
        SCOPED_TRACE(kind);
        const auto task = *generator.task(kind, 0);
        const auto read = protocol::coordinator::parseTrainingJson(protocol::coordinator::trainingJson(task));
        ASSERT_TRUE(read);
        EXPECT_EQ(inputs(read->train), inputs(task.train));
        EXPECT_EQ(read->pairSlices, task.pairSlices);
    }
}

TEST(TaskGeneratorTest, NoSealedExampleIsInAnyTaskOrValidationPoolAndNoTrainingExampleIsHandedOutFourTimes) {
    const TaskGenerator generator(1);
    for (const auto& kind : TaskGenerator::kinds()) {
        SCOPED_TRACE(kind);
        const auto sealed = inputs(generator.sealedTest(kind));
        const auto validation = inputs(generator.validation(kind));
        // Both are sets of inputs, so this asks for at least 250 different ones and repeated
        // examples do not help.
        ASSERT_GE(sealed.size(), 250u);
        ASSERT_GE(validation.size(), 250u);
        std::set<std::string> sealedOutputs; // a sealed person or address is not trained on in any form
        for (const auto& example : generator.sealedTest(kind))
            sealedOutputs.insert(example.output);
        for (const auto& input : validation)
            EXPECT_FALSE(sealed.count(input)) << input;
        const bool routing = TaskGenerator::familyOf(kind) == TaskKind::requestRouting;
        std::map<std::string, int> uses;
        const auto count = generator.taskCount(kind);
        ASSERT_GT(count, 100u);
        // Valid indices run from 0 to `count - 1`; the first index past the end gives no task.
        EXPECT_FALSE(generator.task(kind, count));
        // A routing stream never runs out: its start, and a stretch far along it.
        std::vector<std::uint64_t> indices;
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, 1500); ++i)
            indices.push_back(i);
        if (routing) {
            EXPECT_EQ(count, TaskGenerator::streamLength);
            // Steps back from the last index of the stream, 7919 at a time. The 200 samples cover
            // its last 1,575,882 indices without generating them all.
            for (std::uint64_t i = 0; i < 200; ++i)
                indices.push_back(count - 1 - i * 7919);
        }
        for (const auto i : indices) {
            const auto task = generator.task(kind, i);
            ASSERT_TRUE(task) << i;
            EXPECT_EQ(task->collection(), kind);
            ASSERT_FALSE(task->check.empty());
            // A training input may be in neither held-out pool. The pair of input and output is
            // then counted over all the sampled tasks, for the limit on reuse at the end.
            for (const auto& example : task->train) {
                EXPECT_FALSE(sealed.count(example.input) || validation.count(example.input)) << example.input;
                // Initials stand for several people, so only there may an output be in both parts.
                if (!routing && kind != "contact-initials") {
                    EXPECT_FALSE(sealedOutputs.count(example.output)) << example.output;
                }
                ++uses[example.input + '\n' + example.output];
            }
            // The checks have to come from the validation pool. The sealed examples stay out of
            // the tasks altogether, as no input may be in both pools.
            for (const auto& example : task->check)
                ASSERT_TRUE(validation.count(example.input)) << example.input;
            // What a worker draws itself to search on is no more held out than what it is sent.
            for (std::uint64_t j = 0; routing && i % 100 == 0 && j < 2000; ++j) {
                // Looks at the first 2000 requests of a search, and only for routing tasks whose
                // index is a multiple of 100, to bound the time. The assertion makes sure that the
                // task really searches that far, so no request is tested that a worker would not
                // draw.
                ASSERT_GT(task->searchRequests, j);
                const auto drawn = learning::routing::streamRequest(task->searchSeed, j);
                // A position in the stream may yield no request, so an empty result is skipped and
                // not treated as an error.
                if (drawn) {
                    EXPECT_FALSE(sealed.count(drawn->text) || validation.count(drawn->text)) << drawn->text;
                    // Search requests go into the same count as training requests, so one that
                    // appears in both uses up the same allowance of three.
                    ++uses[drawn->text + '\n' + drawn->team];
                }
            }
        }
        // Contact examples are rendered afresh, so their entity is what is counted: the output.
        if (routing) {
            for (const auto& [example, used] : uses)
                ASSERT_LE(used, 3) << example;
        }
    }
}

// Follows the order in which tasks are offered. `nextOffered` takes the ids already held, the next
// index of each kind, the closed kinds and the number wanted. The calls below change one or more
// of these and check the ids that come out.
TEST(TaskCatalogTest, TheShippedTasksComeFirstThenEachOpenKindInTurnFromItsLastAndEveryOneReadsBackByItsId) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    const auto& shipped = catalog.shipped();
    ASSERT_EQ(shipped.size(), 13u);
    const std::size_t kindCount = TaskGenerator::kinds().size();
    // Asks for exactly one task of every kind beyond the shipped ones, so the generated part must
    // be one full round.
    const auto first = catalog.nextOffered({}, {}, {}, shipped.size() + kindCount);
    ASSERT_EQ(first.size(), shipped.size() + kindCount);
    for (std::size_t i = 0; i < shipped.size(); ++i)
        EXPECT_EQ(first[i].id, shipped[i].id);
    // A set, so its final size equals the number of kinds only if no kind came twice in the round.
    std::set<std::string> firstRound;
    for (std::size_t i = shipped.size(); i < first.size(); ++i) {
        const auto& offered = first[i];
        EXPECT_TRUE(offered.generated);
        firstRound.insert(offered.kind);
        const auto task = catalog.find(offered.id);
        ASSERT_TRUE(task) << offered.id;
        EXPECT_EQ(task->collection(), offered.kind);
        EXPECT_EQ(catalog.kindOf(offered.id), offered.kind);
    }
    EXPECT_EQ(firstRound.size(), TaskGenerator::kinds().size()) << "one task of each kind in turn";
    // Each kind goes on from its own last task, and a closed kind gets none; a task set's task that a
    // store lacks, say from a file added since, goes first.
    std::set<std::string> held;
    // Starts at 1 to leave out the first shipped task, which the next call must then offer before
    // any generated one.
    for (std::size_t i = 1; i < shipped.size(); ++i)
        held.insert(shipped[i].id);
    // Three places: the missing shipped task, then "contact-names" at its index 7, then the second
    // kind, which has no index given and so starts at 0.
    const auto next = catalog.nextOffered(held, {{"contact-names", 7}}, {"request-routing"}, 3);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].id, shipped[0].id);
    EXPECT_EQ(next[1].id, TaskGenerator::taskId("contact-names", 7));
    EXPECT_EQ(next[2].id, TaskGenerator::taskId(TaskGenerator::kinds()[1], 0));
    for (const auto& offered : catalog.nextOffered({}, {}, {"request-routing"}, 2000))
        EXPECT_FALSE(offered.generated && offered.kind == "request-routing") << offered.id;
    // The routing stream goes on however far along it a store is.
    std::vector<std::string> contactKinds;
    for (const auto& kind : TaskGenerator::kinds()) {
        if (kind != "request-routing")
            contactKinds.push_back(kind);
    }
    // One shipped task is held, so 12 of the 13 come first, at positions 0 to 11. With every
    // contact kind closed, the last two places of the 14 both go to routing, at consecutive
    // indices.
    const auto far = catalog.nextOffered(
        {shipped.begin()->id}, {{"request-routing", std::uint64_t{1'000'000'000'000}}}, contactKinds, 14);
    ASSERT_EQ(far.size(), 14u);
    EXPECT_EQ(far[12].id, TaskGenerator::taskId("request-routing", 1'000'000'000'000));
    EXPECT_EQ(far[13].id, TaskGenerator::taskId("request-routing", 1'000'000'000'001));
    EXPECT_TRUE(catalog.find(far[13].id));
    for (const auto& task : shipped)
        EXPECT_NE(std::find(catalog.kinds().begin(), catalog.kinds().end(), task.collection()),
                  catalog.kinds().end())
            << task.id;
    // Ids that look right but name no task: a leading zero, an unknown kind, no number, an index
    // past the end of a contact kind or of the routing stream, and a word without the prefix. With
    // the zero allowed, one task would have two ids.
    for (const auto* unknown :
         {"generated-contact-names-01", "generated-nope-1", "generated-request-routing-",
          "generated-contact-names-99999999", "generated-request-routing-1000000000000000", "nope"})
        EXPECT_FALSE(catalog.find(unknown)) << unknown;
}

// Learns a task to the end, from the checkpoint in `start` or from nothing when it is empty. The
// learner works in steps, and its solution is taken only once it reports that it has finished.
Solution learnedFrom(const learning::Task& task, const std::optional<Solution>& start) {
    auto learner = learning::makeLearner(task, nullptr, start ? &*start : nullptr);
    while (!learner->finished())
        learner->advance(4096);
    return learner->solution();
}

// Judges two results for the same task on the same checkpoint: the one this learner gives and one
// put together as an older worker would send it. Both must be accepted, so a change to how rules
// are chosen must not turn the older choice away.
TEST(RulebookTest, AnOlderWorkersRoutingResultWithoutPairRulesAndWithTheMostPreciseRulesIsAccepted) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    const coordinator::Rulebook rulebook(catalog, {});
    // A checkpoint of many tasks, so that far more stems could make rules than a list holds.
    learning::RoutingCounts counts;
    // Adds up the training requests of routing tasks 0 to 39. The task being judged is number 40,
    // so nothing of it is in the checkpoint yet.
    for (std::uint64_t i = 0; i < 40; ++i) {
        const auto earlier = catalog.find(TaskGenerator::taskId("request-routing", i));
        for (const auto& example : earlier->train)
            counts.add(example);
    }
    // A checkpoint carries its rules and the counts they were made from, so that the counts of a
    // later result can be added and the rules worked out anew.
    const Solution base(counts.decisionList(catalog.fallbackTeam()), counts);
    const auto task = *catalog.find(TaskGenerator::taskId("request-routing", 40));
    const auto learned = learning::RoutingLearner::learn(task);
    auto both = counts;
    // The rules of a result come from the checkpoint's counts plus the task's own. The result
    // itself sends only the task's part, as the older solution below does with `learned.counts()`.
    both.add(*learned.counts());
    using Keep = learning::RoutingCounts::Keep;
    const auto older = both.decisionList(catalog.fallbackTeam(), Keep::mostPrecise);
    // Guards the test itself: if both ways of choosing gave the same rules, the second case would
    // repeat the first and say nothing about older workers.
    ASSERT_FALSE(Solution(older).sameRules(Solution(both.decisionList(catalog.fallbackTeam()))));
    for (const auto& [name, solution] : std::vector<std::pair<const char*, Solution>>{
             {"this worker's", learnedFrom(task, base)},
             {"an older worker's", Solution(older, learned.counts())}}) {
        SCOPED_TRACE(name);
        const auto verdict = rulebook.judge(task, solution, base, 0, false);
        EXPECT_EQ(verdict.outcome, "accepted") << verdict.reason;
    }
}

// `merge` gives its checkpoint twice, as text and as the object in `kept`. The test reads the text
// back and asks for the same solution with the same validation share, so that using the object
// saves the reading without changing the result.
TEST(RulebookTest, ACheckpointAsTheMergeKeepsItIsTheOneItsTextReadsAsWithItsValidationShare) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    const coordinator::Rulebook rulebook(catalog, {});
    for (const std::string kind : {"request-routing", "contact-emails"}) {
        SCOPED_TRACE(kind);
        coordinator::CoordinatorStore::KindState state;
        state.kind = kind;
        std::optional<Solution> start;
        int made = 0;
        // Two results at a time, each pair on the checkpoint before it, with more tasks out than the bound
        // at times, so that some merges make no checkpoint.
        for (std::uint64_t i = 0; i < 8; i += 2) {
            const auto a = *catalog.find(TaskGenerator::taskId(kind, i));
            const auto b = *catalog.find(TaskGenerator::taskId(kind, i + 1));
            // Both are learned from the same `start`, like two workers that were given the same
            // checkpoint.
            const auto sa = learnedFrom(a, start), sb = learnedFrom(b, start);
            std::optional<coordinator::Rulebook::Made> kept;
            // The third argument alternates: 12 for the pairs that start at index 0 and 4, and 1
            // for those at 2 and 6. The first is the larger number of tasks out.
            const auto merged = rulebook.merge(state, {{a, sa}, {b, sb}}, i % 4 == 0 ? 12 : 1, &kept);
            EXPECT_EQ(merged.next.merges, state.merges + 2);
            state = merged.next;
            // The two forms come together or not at all. Without a checkpoint the round ends here:
            // `state` has moved on, while `start` stays at the last checkpoint made.
            ASSERT_EQ(merged.checkpoint.has_value(), kept.has_value());
            if (!merged.checkpoint)
                continue;
            ++made;
            const auto read = catalog.readSolution(*TaskGenerator::familyOf(kind),
                                                   nlohmann::json::parse(*merged.checkpoint));
            ASSERT_TRUE(read);
            const auto keptSolution = rulebook.solutionOf(*kept);
            EXPECT_EQ(keptSolution.toJson(), read->toJson());
            // Compared exactly, not within a margin: the kept share has to be the very number that
            // scoring the text's solution gives.
            EXPECT_EQ(kept->validation, catalog.accuracy(kind, *read, TaskCatalog::Pool::validation));
            start = read;
        }
        // Had no merge made a checkpoint, the comparisons above would never have run and the test
        // would pass without checking anything.
        EXPECT_GT(made, 0);
    }
}

// Merges 72 routing results one after another, each learned from the checkpoint before it. It
// watches two teams: the most common one in the counts and the one the checkpoint really falls
// back to.
TEST(RulebookTest, TheFallbackTeamFollowsTheCountsWithoutPassingBackAndForthWhereTwoAreNearLevel) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    const coordinator::Rulebook rulebook(catalog, {});
    const std::string kind = "request-routing";
    coordinator::CoordinatorStore::KindState state;
    state.kind = kind;
    std::optional<Solution> start;
    std::string leader, fallback;
    int leaderChanges = 0, fallbackChanges = 0;
    double before = 0;
    // Far enough that two teams change places as the counts' most common, which once dropped the share
    // of the validation pool answered by four points in one merge.
    for (std::uint64_t i = 0; i < 72; ++i) {
        SCOPED_TRACE("merge " + std::to_string(i));
        auto task = *catalog.find(TaskGenerator::taskId(kind, i));
        // Lowers a longer search and leaves a shorter one alone, so each of the 72 rounds searches
        // at most 2048 requests.
        task.searchRequests = std::min<std::uint32_t>(task.searchRequests, 2048);
        const auto merged = rulebook.merge(state, {{task, learnedFrom(task, start)}}, 1);
        state = merged.next;
        ASSERT_TRUE(merged.checkpoint);
        start = catalog.readSolution(learning::TaskKind::requestRouting,
                                     nlohmann::json::parse(*merged.checkpoint));
        ASSERT_TRUE(start);
        const auto& counts = *start->counts();
        const auto& mostCommon = counts.decisionList(catalog.fallbackTeam()).defaultTeam;
        const auto& answered = start->decisionList()->defaultTeam;
        // The first merge has nothing to be compared with, so the empty name keeps it from
        // counting as a change.
        leaderChanges += !leader.empty() && mostCommon != leader ? 1 : 0;
        fallbackChanges += !fallback.empty() && answered != fallback ? 1 : 0;
        leader = mostCommon;
        fallback = answered;
        // The fallback team may trail the most common one by at most two per cent, written in
        // whole numbers to avoid division. If the leader has 1000 requests, the fallback needs
        // 980, since 980 * 50 equals 1000 * 49.
        EXPECT_GE(counts.requestsOf(answered) * 50, counts.requestsOf(mostCommon) * 49);
        const double now = catalog.accuracy(kind, *start, TaskCatalog::Pool::validation);
        // A single merge may lower the validation share by two points at most. `before` follows
        // the last merge and not the best one, so the limit is on each step.
        EXPECT_GE(now, before - 0.02);
        before = now;
    }
    // Strictly fewer, so the leader must have changed at least once. A run in which no team
    // overtook another would fail here instead of passing without a test.
    EXPECT_LT(fallbackChanges, leaderChanges);
}

// Compares two ways to score a routing list: over a whole pool at once, and request by request
// through `predict`. They have to agree on both held-out pools and on the checks of each task.
TEST(TaskCatalogTest, ARoutingListScoresTheSameThroughTheStemmedPoolsAsByItsRules) {
    const auto catalog = TaskCatalog::load(OSKEL_SHIPPED_TASKS, 1);
    std::optional<Solution> start;
    std::size_t pairs = 0;
    for (std::uint64_t index = 0; index < 3; ++index) {
        const auto task = catalog.find(TaskGenerator::taskId("request-routing", index));
        ASSERT_TRUE(task);
        auto learner = learning::makeLearner(*task, nullptr, start ? &*start : nullptr);
        while (!learner->finished())
            learner->advance(4096);
        const auto solution = learner->solution();
        ASSERT_TRUE(solution.decisionList());
        // One request at a time, as a worker answers a request, against the pools scored at once.
        auto oneByOne = [&](const std::vector<learning::Example>& examples) {
            std::size_t right = 0;
            for (const auto& example : examples)
                right += solution.predict(example.input) == example.output ? 1 : 0;
            return right;
        };
        for (const auto pool : {TaskCatalog::Pool::validation, TaskCatalog::Pool::sealedTest}) {
            const auto& examples = pool == TaskCatalog::Pool::validation
                                       ? catalog.validation("request-routing")
                                       : catalog.sealedTest("request-routing");
            // The right side divides the number of right answers by the size of the pool. The
            // comparison is exact, so even one request scored differently fails it.
            EXPECT_EQ(catalog.accuracy("request-routing", solution, pool),
                      static_cast<double>(oneByOne(examples)) / static_cast<double>(examples.size()));
            EXPECT_EQ(solution.right(task->check), oneByOne(task->check)) << "the checks scored at once";
        }
        pairs += solution.decisionList()->pairs.size();
        // The next round learns on top of this solution, so the later lists also carry rules from
        // earlier tasks.
        start = solution;
    }
    // At least one pair rule must have appeared in the three lists. Otherwise the agreement above
    // would hold for single keywords alone.
    EXPECT_GT(pairs, 0u) << "pair rules are scored too";
}

/// A worker spoken for over HTTP, so that a test holds several assignments at once and sends what it
/// likes as their solutions.
class Peer {
public:
    // Each peer made this way has a credential of its own and so its own account and balance. The
    // hello must answer with the account id that the credential gives.
    explicit Peer(int port)
        : client_("127.0.0.1", port)
        , credential_(newCredential()) {
        client_.set_read_timeout(30);
        EXPECT_EQ(post("/v1/hello", nlohmann::json::object())["accountId"],
                  protocol::coordinator::accountIdFor(credential_));
    }
    /// The same worker on a connection of its own.
    Peer(int port, const Peer& same)
        : client_("127.0.0.1", port)
        , credential_(same.credential_) {
        // No hello is sent from here: the account was already announced by the peer whose
        // credential this one shares.
        client_.set_read_timeout(30);
    }

    /// The reply to a task request, with the task and its checkpoint read as the worker reads them.
    struct Assigned {
        nlohmann::json reply;
        learning::Task task;
        std::optional<Solution> checkpoint;
    };
    // Asks for a task and reads the reply. A refusal or an unreadable task is recorded as a
    // failure but still returns, with an empty task, so the caller's own checks go on to report
    // it.
    Assigned take() {
        Assigned out;
        out.reply = post("/v1/tasks", nlohmann::json::object());
        EXPECT_EQ(out.reply["status"], "assigned") << out.reply.dump();
        const auto task = protocol::coordinator::parseTrainingJson(out.reply["task"]);
        EXPECT_TRUE(task) << out.reply.dump();
        if (task)
            out.task = *task;
        // `operator[]` on a JSON value that is null or lacks the key adds the key with null
        // instead of throwing. A reply without a checkpoint therefore reads as null here and
        // leaves `checkpoint` empty.
        const auto& solution = out.reply["checkpoint"]["solution"];
        if (!solution.is_null())
            out.checkpoint = Solution::fromJson(out.task, solution);
        return out;
    }
    /// What the bundled worker's learner sends for the task.
    static Solution learned(const Assigned& assigned) {
        // Starts from the assigned checkpoint if there is one. Tests call this again for the same
        // assignment and expect the same rules, so the result must depend on the assignment alone.
        auto learner = learning::makeLearner(assigned.task, nullptr,
                                             assigned.checkpoint ? &*assigned.checkpoint : nullptr);
        while (!learner->finished())
            learner->advance(4096);
        return learner->solution();
    }
    // The solution is passed on as it is, without being read first, so that a test can send one
    // that no learner would make.
    nlohmann::json submit(const Assigned& assigned, const nlohmann::json& solution) {
        return post("/v1/assignments/" + std::to_string(assigned.reply["assignment"].get<std::int64_t>()) +
                        "/solution",
                    {{"solution", solution}});
    }
    std::string accountId() const { return protocol::coordinator::accountIdFor(credential_); }

private:
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        const auto reply =
            client_.Post(path, {{"Authorization", "Bearer " + credential_}}, body.dump(), "application/json");
        EXPECT_TRUE(reply) << path;
        // No exception leaves this: a failed connection gives a null value, and a body that is not
        // JSON gives a discarded one. The expectation above has already recorded a missing reply.
        return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
    }

    httplib::Client client_;
    std::string credential_;
};

/// A task set of the given tasks, each a contact or routing task of one collection kind.
fs::path writeTaskSet(const fs::path& folder, const nlohmann::json& tasks) {
    fs::create_directories(folder);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a coordinator is started on the folder.
    std::ofstream(folder / "set.json") << nlohmann::json{{"tasks", tasks}}.dump();
    return folder;
}

// A generated routing task under an id of the test's choosing, for use in a task set file. The
// index decides its requests, so different indices are needed for tasks that should differ.
nlohmann::json routingTask(const TaskGenerator& generator, std::uint64_t index, const std::string& id) {
    auto task = *generator.task("request-routing", index);
    task.id = id;
    // Search requests enough for pair rules found past the training requests, and quick to search.
    task.searchRequests = 4096;
    return wholeTask(task);
}

// Reads the collection and, as a cross-check, the shorter view at `/v1/collection/kinds`, which
// must hold the same revision and kinds. The two are separate requests, so this is for moments
// when no result is being merged; one in between could make them differ.
nlohmann::json collectionOf(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto reply = client.Get("/v1/collection");
    auto collection = reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
    // What a watcher reads of it alone says the same.
    const auto kinds = client.Get("/v1/collection/kinds");
    EXPECT_TRUE(kinds && kinds->status == 200);
    if (kinds && collection.is_object()) {
        EXPECT_EQ(nlohmann::json::parse(kinds->body, nullptr, false),
                  (nlohmann::json{{"revision", collection["revision"]}, {"kinds", collection["kinds"]}}));
    }
    return collection;
}

// Returns a copy of the entry for `kind`, or null when the collection has none.
nlohmann::json kindIn(const nlohmann::json& collection, const std::string& kind) {
    for (const auto& entry : collection["kinds"]) {
        if (entry["kind"] == kind)
            return entry;
    }
    return nullptr;
}

// Each test in this suite runs once for every store engine listed at the end of the file. The
// coordinators are local to the test bodies, so they stop before the store and the folder are
// taken down.
class CombiningTest : public ::testing::TestWithParam<Engine> {
protected:
    ScratchFolder scratch_;
    TestStore store_{GetParam()};
    const TaskGenerator generator_{1};
};

TEST_P(CombiningTest,
       ResultsOnOneCheckpointAreAllMergedWithinTheBoundAndTheMergedRulesAreThoseOfThePooledRequests) {
    const auto tasks = writeTaskSet(scratch_.root() / "tasks",
                                    {routingTask(generator_, 0, "r0"), routingTask(generator_, 1, "r1"),
                                     routingTask(generator_, 2, "r2"), routingTask(generator_, 3, "r3")});
    // A bound of 1 lets a result be merged when one newer checkpoint exists, and no more.
    Coordinator coordinator(scratch_.root() / "coordinator", tasks,
                            store_.arguments() + std::vector<std::string>{"--stale-bound", "1"});
    Peer a(coordinator.port()), b(coordinator.port()), c(coordinator.port());
    // All three start from no checkpoint before any answers.
    const auto ta = a.take(), tb = b.take(), tc = c.take();
    // Revision 0 means no checkpoint. All three have to share it, or the number of newer
    // checkpoints met by the second and third result would not be 1 and 2.
    for (const auto* assigned : {&ta, &tb, &tc})
        ASSERT_EQ(assigned->reply["baseRevision"], 0);

    const auto first = a.submit(ta, Peer::learned(ta).toJson());
    EXPECT_EQ(first["status"], "accepted") << first.dump();
    const auto second = b.submit(tb, Peer::learned(tb).toJson());
    EXPECT_EQ(second["status"], "accepted") << "one newer checkpoint is within the bound: " << second.dump();
    const auto third = c.submit(tc, Peer::learned(tc).toJson());
    EXPECT_EQ(third["status"], "stale") << "two newer checkpoints are past the bound: " << third.dump();
    EXPECT_EQ(third["balance"], "0");
    // The solution and its checkpoint are judged on the same checks, so the totals agree. This
    // holds for the stale result too: it is scored, though neither merged nor paid.
    for (const auto* verdict : {&first, &second, &third}) {
        EXPECT_GT((*verdict)["solutionTotal"], 0);
        EXPECT_EQ((*verdict)["checkpointTotal"], (*verdict)["solutionTotal"]);
        EXPECT_LE((*verdict)["solutionRight"], (*verdict)["solutionTotal"]);
    }
    EXPECT_EQ(first["checkpointRight"], 0) << "no checkpoint: nothing right";
    EXPECT_TRUE(first["record"].contains("evidence"));

    // The collection is the learner run once on the pooled requests of the two merged tasks.
    const auto collection = collectionOf(coordinator.port());
    const auto routing = kindIn(collection, "request-routing");
    EXPECT_EQ(routing["merges"], 2);
    // Starts from the first task and appends the second one's training requests. The third task's
    // are left out, since its result was stale.
    learning::Task pooled = ta.task;
    pooled.train.insert(pooled.train.end(), tb.task.train.begin(), tb.task.train.end());
    const auto merged = Solution::fromJson(pooled, routing["solution"]);
    ASSERT_TRUE(merged) << routing.dump();
    EXPECT_TRUE(merged->sameRules(learning::RoutingLearner::learn(pooled))) << routing["solution"].dump();
    // In front of them only pair rules that the merged results offered.
    auto offered = Peer::learned(ta).decisionList()->pairs;
    // The coordinator has no search results of its own, so a pair rule in the merged list must be
    // one that the first or the second result sent. Not every offered pair has to be kept.
    const auto fromB = Peer::learned(tb);
    offered.insert(offered.end(), fromB.decisionList()->pairs.begin(), fromB.decisionList()->pairs.end());
    for (const auto& pair : merged->decisionList()->pairs)
        EXPECT_NE(std::find(offered.begin(), offered.end(), pair), offered.end())
            << pair.first << " " << pair.second;

    // The next task starts from the newest checkpoint, with the counts that the two results added up to.
    const auto next = c.take();
    EXPECT_EQ(next.reply["baseRevision"], collection["revision"]);
    ASSERT_TRUE(next.checkpoint && next.checkpoint->counts());
    // The sum over exactly two tasks. A third share would mean that the stale result was counted
    // after all.
    EXPECT_EQ(next.checkpoint->counts()->requests(),
              static_cast<std::int64_t>(ta.task.train.size() + tb.task.train.size()));
}

TEST_P(CombiningTest, ResultsArrivingAtOnceAreEachMergedAndPaidOnceWithARevisionOfTheirOwn) {
    constexpr int peers = 8;
    nlohmann::json set = nlohmann::json::array();
    // Runs to `peers` inclusive, which makes nine tasks for eight senders. The ninth is for the
    // late peer, who fetches the checkpoint at the end.
    for (int i = 0; i <= peers; ++i) // one left for after
        set.push_back(routingTask(generator_, static_cast<std::uint64_t>(i), "r" + std::to_string(i)));
    // Eight results meet at most seven newer checkpoints, so with a bound of 100 none can be stale
    // and each must be accepted. Eight threads let the coordinator take several of them at once.
    Coordinator coordinator(scratch_.root() / "coordinator", writeTaskSet(scratch_.root() / "tasks", set),
                            store_.arguments() +
                                std::vector<std::string>{"--threads", "8", "--stale-bound", "100"});
    std::vector<std::unique_ptr<Peer>> volunteers;
    std::vector<Peer::Assigned> assigned;
    std::vector<nlohmann::json> solutions;
    // Tasks are taken and learned one after another, before anything is sent. Every result is then
    // based on the state without a checkpoint.
    for (int i = 0; i < peers; ++i) {
        volunteers.push_back(std::make_unique<Peer>(coordinator.port()));
        assigned.push_back(volunteers.back()->take());
        solutions.push_back(Peer::learned(assigned.back()).toJson());
    }
    // Every result at once, the first one twice: those that wait for a merge of their kind join it.
    std::vector<nlohmann::json> answers(peers + 1);
    std::vector<std::thread> senders;
    for (int i = 0; i <= peers; ++i) {
        // Nine threads for eight peers: number 8 gives `8 % 8 = 0` and repeats the first peer's
        // result. `i` is copied because the loop goes on changing it. Each thread has its own
        // connection and writes only its own slot of `answers`, which already has its full size,
        // so no lock is needed.
        senders.emplace_back([&, i] {
            const int who = i % peers;
            Peer sender(coordinator.port(), *volunteers[static_cast<std::size_t>(who)]);
            answers[static_cast<std::size_t>(i)] = sender.submit(assigned[static_cast<std::size_t>(who)],
                                                                 solutions[static_cast<std::size_t>(who)]);
        });
    }
    // All threads must have ended before `answers` is read, and also before the vectors they refer
    // to go away.
    for (auto& sender : senders)
        sender.join();

    std::set<std::int64_t> revisions;
    for (int i = 0; i < peers; ++i) {
        SCOPED_TRACE(i);
        const auto& answer = answers[static_cast<std::size_t>(i)];
        EXPECT_EQ(answer["status"], "accepted") << answer.dump();
        EXPECT_EQ(answer["balance"], "1") << "paid once";
        // Only the submission that was merged carries a record. The first peer's two copies race,
        // so its record may be in slot 0 or in the last one, and both are looked at.
        if (answer.contains("record"))
            revisions.insert(answer["record"]["revision"].get<std::int64_t>());
    }
    const auto& again = answers[peers];
    EXPECT_EQ(again["status"], "accepted");
    EXPECT_EQ(again["balance"], "1") << "a submission sent twice is paid once";
    EXPECT_NE(answers[0].contains("record"), again.contains("record")) << "one of the two is the repeat";
    if (again.contains("record"))
        revisions.insert(again["record"]["revision"].get<std::int64_t>());
    // Exactly the numbers 1 to 8: two results sharing a revision would leave a gap, and a repeat
    // that was merged would add a ninth.
    EXPECT_EQ(revisions, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "a revision each";

    // Every result's counts are in the collection, once.
    const auto collection = collectionOf(coordinator.port());
    EXPECT_EQ(collection["revision"], peers);
    EXPECT_EQ(kindIn(collection, "request-routing")["merges"], peers);
    Peer late(coordinator.port());
    const auto next = late.take();
    ASSERT_TRUE(next.checkpoint && next.checkpoint->counts()) << next.reply.dump();
    // Adds up the training requests of the eight tasks. A result lost in a joint merge would make
    // the checkpoint's count smaller, and one merged twice would make it larger.
    std::int64_t requests = 0;
    for (const auto& each : assigned)
        requests += static_cast<std::int64_t>(each.task.train.size());
    EXPECT_EQ(next.checkpoint->counts()->requests(), requests);
}

TEST_P(CombiningTest, AResultIsJudgedOnItsChecksAloneAndAForgedOrIdleOneIsRejectedUnmergedAndUnpaid) {
    // One phone task, listed first so that the first peer gets it, and nine routing tasks: one for
    // the honest result and one for each of the eight forged cases below. A further case needs a
    // further task.
    const auto tasks = writeTaskSet(scratch_.root() / "tasks",
                                    {{{"id", "phones"},
                                      {"kind", "contact-cleanup"},
                                      {"collectionKind", "contact-phones-dashes"},
                                      {"passThreshold", 0.9},
                                      {"train",
                                       {{{"input", "(555) 123-4567"}, {"output", "555-123-4567"}},
                                        {{"input", "+1 415 555 0100"}, {"output", "415-555-0100"}}}},
                                      {"check", {{{"input", "212.555.7788"}, {"output", "212-555-7788"}}}}},
                                     routingTask(generator_, 0, "r0"),
                                     routingTask(generator_, 1, "r1"),
                                     routingTask(generator_, 2, "r2"),
                                     routingTask(generator_, 3, "r3"),
                                     routingTask(generator_, 4, "r4"),
                                     routingTask(generator_, 5, "r5"),
                                     routingTask(generator_, 6, "r6"),
                                     routingTask(generator_, 7, "r7"),
                                     routingTask(generator_, 8, "r8")});
    Coordinator coordinator(scratch_.root() / "coordinator", tasks, store_.arguments());

    // A right phone program joins the phone kind, whatever the other contact kinds want.
    Peer phone(coordinator.port());
    const auto phoneTask = phone.take();
    ASSERT_EQ(phoneTask.task.collection(), "contact-phones-dashes");
    const auto joined = phone.submit(phoneTask, nlohmann::json::parse(R"({"kind": "contact-cleanup",
        "program": ["digitsOnly", "dropCountryOne", "phoneDashes"]})"));
    EXPECT_EQ(joined["status"], "accepted") << joined.dump();
    EXPECT_EQ(joined["reason"], "the solution passes the checks and joined the shared collection");
    EXPECT_EQ(joined["balance"], "1");
    EXPECT_EQ(kindIn(collectionOf(coordinator.port()), "contact-phones-dashes")["merges"], 1);

    // One routing result joins, so that the rest start from a checkpoint.
    Peer honest(coordinator.port());
    const auto first = honest.take();
    ASSERT_EQ(honest.submit(first, Peer::learned(first).toJson())["status"], "accepted");

    const auto rightList = [](const Peer::Assigned& assigned) { return Peer::learned(assigned).toJson(); };
    // Each case makes a solution from the peer's own assignment and names the reason it must be
    // rejected with. The exact text is compared, so a solution turned away by a different rule
    // than the intended one fails the test.
    const struct {
        const char* name;
        std::function<nlohmann::json(const Peer::Assigned&)> forge;
        const char* reason;
    } cases[] = {
        {"counts its requests cannot give",
         [&](const Peer::Assigned& assigned) {
             // Starts from a right solution and raises the count of one team by five, so the
             // counts are the only thing that is wrong.
             auto solution = rightList(assigned);
             auto& teams = solution["counts"]["teams"];
             teams[teams.begin().key()] = teams.begin()->get<int>() + 5;
             return solution;
         },
         "the counts are not those of the task's requests"},
        {"rules its counts do not give",
         [&](const Peer::Assigned& assigned) {
             auto solution = rightList(assigned);
             // The counts stay right and the last rule is taken away, so the list no longer
             // matches what the counts give.
             solution["rules"].erase(solution["rules"].size() - 1);
             return solution;
         },
         "the rules are not the ones the counts give"},
        {"the checkpoint sent back unchanged",
         [&](const Peer::Assigned& assigned) {
             // Without the counts there is nothing to compare with the task's requests, and the
             // verdict comes from the rules alone.
             auto solution = assigned.checkpoint->toJson();
             solution.erase("counts");
             return solution;
         },
         "the solution is its checkpoint unchanged"},
        {"a rule from neither the task nor the checkpoint",
         [&](const Peer::Assigned& assigned) {
             auto solution = assigned.checkpoint->toJson();
             solution.erase("counts");
             // Put in front of the checkpoint's rules, which are otherwise unchanged. Its keyword
             // is in no request, so neither source can account for it.
             solution["rules"].insert(solution["rules"].begin(),
                                      nlohmann::json{{"keyword", "zzzzq"}, {"team", "billing"}});
             return solution;
         },
         "a rule comes from neither the task's requests nor its checkpoint"},
        {"a pair rule that no request of the task holds",
         [&](const Peer::Assigned& assigned) {
             auto solution = rightList(assigned);
             solution["pairs"] = {{{"keywords", {"qqqqa", "qqqqb"}}, {"team", "billing"}}};
             // The witnesses belong to the pairs that were just replaced. Without any, only the
             // task's own requests could back the new pair.
             solution.erase("pairWitnesses");
             return solution;
         },
         "a pair rule comes from none of the task's requests"},
        {"a pair rule whose witness, a search request, does not hold it",
         [&](const Peer::Assigned& assigned) {
             auto solution = rightList(assigned);
             // The case needs a learned solution that has at least one witness. If the learner
             // offered none, there would be nothing to put a false pair beside.
             EXPECT_FALSE(solution["pairWitnesses"].empty());
             // Keeps one pair and its witness, so the two lists still match in length, and then
             // changes the keywords. The witness remains a real search request that does not hold
             // the new pair.
             solution["pairs"] = {solution["pairs"][0]};
             solution["pairs"][0]["keywords"] = {"qqqqa", "qqqqb"};
             solution["pairWitnesses"] = {solution["pairWitnesses"][0]};
             return solution;
         },
         "a pair rule comes from none of the task's requests"},
        {"rules that fail the checks",
         [&](const Peer::Assigned& assigned) {
             // Everything to the team the task asks least of.
             std::map<std::string, int> asked;
             // Counts how often each team is the answer in the training requests. The rarest one
             // makes the poorest answer for everything.
             for (const auto& example : assigned.task.train)
                 ++asked[example.output];
             const auto rarest =
                 std::min_element(asked.begin(), asked.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                 })->first;
             // One rule of the task's own, so that the list is judged on its checks.
             const auto& own = *std::find_if(assigned.task.train.begin(), assigned.task.train.end(),
                                             [&](const auto& example) { return example.output == rarest; });
             // The one rule takes a stem from a real request of that team, so it does come from
             // the task. Rule and default both answer with the rarest team, which leaves the
             // checks as the ground for rejection.
             return nlohmann::json{
                 {"kind", "request-routing"},
                 {"rules",
                  {{{"keyword", *learning::DecisionList::stems(own.input).begin()}, {"team", rarest}}}},
                 {"default", rarest}};
         },
         "the solution fails the checks"},
        {"a default team and no rules, which is no work",
         [&](const Peer::Assigned& assigned) {
             return nlohmann::json{{"kind", "request-routing"},
                                   {"rules", nlohmann::json::array()},
                                   {"default", assigned.task.teams.front()}};
         },
         "the solution has no rules, so no work was done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for every case, so the balance of "0" below speaks of this submission alone.
        Peer forger(coordinator.port());
        const auto assigned = forger.take();
        // Some of the cases read the checkpoint without looking whether there is one. The honest
        // result above is what provides it.
        ASSERT_TRUE(assigned.checkpoint);
        const auto before = kindIn(collectionOf(coordinator.port()), "request-routing")["merges"];
        const auto verdict = forger.submit(assigned, c.forge(assigned));
        EXPECT_EQ(verdict["status"], "rejected") << verdict.dump();
        EXPECT_EQ(verdict["reason"], c.reason);
        EXPECT_EQ(verdict["balance"], "0");
        EXPECT_EQ(kindIn(collectionOf(coordinator.port()), "request-routing")["merges"], before);
    }
}

TEST_P(CombiningTest, AContactRuleForOneShapeJoinsBesideAnotherAndAForgedListIsRejectedUnmergedAndUnpaid) {
    // Plain numbers first, then tasks that also hold numbers with an extension.
    const nlohmann::json plain = {{"input", "(555) 123-4567"}, {"output", "555-123-4567"}};
    const nlohmann::json other = {{"input", "+1 415 555 0100"}, {"output", "415-555-0100"}};
    const nlohmann::json extended = {{"input", "212.555.7788 ext. 9"}, {"output", "212-555-7788"}};
    // Builds a phone task that differs only in its id and examples. The same collection kind in
    // all of them makes their results meet in one shared solution.
    auto phones = [&](const char* id, nlohmann::json train, nlohmann::json check) {
        return nlohmann::json{{"id", id},
                              {"kind", "contact-cleanup"},
                              {"collectionKind", "contact-phones-dashes"},
                              {"passThreshold", 0.9},
                              {"train", std::move(train)},
                              {"check", std::move(check)}};
    };
    const nlohmann::json mixed = {plain, other, extended};
    // Five tasks: "plain" for the first peer, and "e1" to "e4" with the same content for the four
    // peers that follow.
    const auto tasks = writeTaskSet(
        scratch_.root() / "tasks",
        {phones("plain", {plain, other}, {{{"input", "212.555.7788"}, {"output", "212-555-7788"}}}),
         phones("e1", mixed, {extended}), phones("e2", mixed, {extended}), phones("e3", mixed, {extended}),
         phones("e4", mixed, {extended})});
    Coordinator coordinator(scratch_.root() / "coordinator", tasks, store_.arguments());
    auto merges = [&] { return kindIn(collectionOf(coordinator.port()), "contact-phones-dashes")["merges"]; };

    Peer first(coordinator.port());
    const auto plainTask = first.take();
    // The rule applies to inputs with a digit and without an extension, so it answers the plain
    // numbers and leaves the third form open for a later result.
    const auto joined = first.submit(plainTask, nlohmann::json::parse(R"({"kind": "contact-cleanup",
        "rules": [{"has": ["digit"], "lacks": ["extension"], "program": ["digitsOnly", "dropCountryOne", "phoneDashes"]}]})"));
    ASSERT_EQ(joined["status"], "accepted") << joined.dump();

    Peer idle(coordinator.port()), forger(coordinator.port()), honest(coordinator.port()),
        old(coordinator.port());
    // All four take their task before any of them answers. They therefore share the checkpoint
    // that holds only the first rule.
    const auto idleTask = idle.take(), forgedTask = forger.take(), honestTask = honest.take(),
               oldTask = old.take();
    for (const auto* assigned : {&idleTask, &forgedTask, &honestTask, &oldTask})
        ASSERT_TRUE(assigned->checkpoint) << assigned->reply.dump();
    const struct {
        Peer& peer;
        const Peer::Assigned& assigned;
        nlohmann::json solution;
        const char* reason;
    } forged[] = {
        {idle, idleTask, idleTask.checkpoint->toJson(), "the solution is its checkpoint unchanged"},
        // Right for the extension, but no longer for the plain numbers its checkpoint answered.
        {forger, forgedTask,
         nlohmann::json::parse(R"({"kind": "contact-cleanup", "rules": [{"has": ["extension"],
             "program": ["dropExtension", "digitsOnly", "dropCountryOne", "phoneDashes"]}]})"),
         "the solution answers fewer training examples than its checkpoint"},
    };
    // For the second row, the checkpoint answers two of the three training examples, both plain
    // numbers. The forged list answers only the one with an extension, so one is fewer than two,
    // although the task's single check would pass.
    for (const auto& c : forged) {
        SCOPED_TRACE(c.reason);
        const auto before = merges();
        const auto verdict = c.peer.submit(c.assigned, c.solution);
        EXPECT_EQ(verdict["status"], "rejected") << verdict.dump();
        EXPECT_EQ(verdict["reason"], c.reason);
        EXPECT_EQ(verdict["balance"], "0");
        EXPECT_EQ(merges(), before);
    }

    // The learner adds a rule for the extension and keeps the one for plain numbers; both stay answered.
    const auto added = honest.submit(honestTask, Peer::learned(honestTask).toJson());
    ASSERT_EQ(added["status"], "accepted") << added.dump();
    const auto kind = kindIn(collectionOf(coordinator.port()), "contact-phones-dashes");
    const auto collection = Solution::fromJson(honestTask.task, kind["solution"]);
    ASSERT_TRUE(collection) << kind.dump();
    // One rule for each form. A count of one would mean that the new rule had replaced the first
    // instead of joining it.
    EXPECT_EQ(collection->contactRules()->rules().size(), 2u) << kind["solution"].dump();
    for (const auto& example : mixed)
        EXPECT_EQ(collection->predict(example["input"].get<std::string>()), example["output"])
            << kind["solution"].dump();

    // A worker that knows one program only is judged against the checkpoint's one program it was given.
    const auto single = old.submit(oldTask, nlohmann::json::parse(R"({"kind": "contact-cleanup",
        "program": ["dropExtension", "digitsOnly", "dropCountryOne", "phoneDashes"]})"));
    EXPECT_EQ(single["status"], "accepted") << single.dump();
    EXPECT_EQ(single["balance"], "1");
}

/// Runs each of `statements` on a coordinator's SQLite file.
void execute(const fs::path& database, const std::vector<std::string>& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // The coordinator may be running on the same file, so a locked database is waited for, up to
    // five seconds, instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    for (const auto& sql : statements)
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

/// Marks kinds done in a coordinator's SQLite file, as the collection would after learning them.
void markDone(const fs::path& database, const std::vector<std::string>& kinds) {
    std::vector<std::string> statements;
    for (const auto& kind : kinds) {
        // `%Q` quotes and escapes the name. The text belongs to SQLite, so it is copied into the
        // vector and then given back with `sqlite3_free`. The statement works whether or not the
        // kind already has a row, and changes only its `done` mark.
        char* sql = sqlite3_mprintf(
            "INSERT INTO kinds(kind, done) VALUES(%Q, 1) ON CONFLICT(kind) DO UPDATE SET done = 1",
            kind.c_str());
        statements.emplace_back(sql);
        sqlite3_free(sql);
    }
    execute(database, statements);
}

TEST(DoneKindTest, ADoneKindGetsNoTaskAndWithEveryKindDoneTheWorkerWaits) {
    ScratchFolder scratch;
    const auto tasks = writeOneTaskSet(scratch.root() / "tasks");
    const auto data = scratch.root() / "coordinator";
    Coordinator coordinator(data, tasks);
    const auto catalog = TaskCatalog::load(tasks, 1);
    // The same folder serves all the runs, so the worker keeps its account and its count of
    // completed tasks.
    const auto worker = scratch.root() / "worker";
    // The one shipped task is offered whatever its kind; it is judged, and its evidence kept.
    const auto shipped = runWorker(worker, coordinator.url());
    ASSERT_EQ(shipped.status, 0) << shipped.output;
    const auto verdict = readJson(worker / "workflow-state.json")["lastVerdict"];
    EXPECT_EQ(verdict["outcome"], shipped.json()["status"]);
    EXPECT_EQ(verdict["reason"], "the solution passes the checks and joined the shared collection");
    EXPECT_EQ(verdict["solutionTotal"], 2);
    EXPECT_EQ(verdict["solutionRight"], 2);
    EXPECT_EQ(verdict["checkpointRight"], 0);
    EXPECT_EQ(verdict["checkpointTotal"], 2);

    std::vector<std::string> allButRouting;
    for (const auto& kind : catalog.kinds()) {
        if (kind != "request-routing")
            allButRouting.push_back(kind);
    }
    // The coordinator keeps running while its file is changed, so it has to see the marks the next
    // time it chooses a task.
    markDone(data / "coordinator.sqlite", allButRouting);
    // With one kind left open, every run must be given a routing task. Three in a row show that
    // the turn does not pass to a kind marked done.
    for (int run = 0; run < 3; ++run) {
        const auto result = runWorker(worker, coordinator.url());
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(readJson(worker / "workflow-state.json")["lastTask"]["kind"], "request-routing");
    }
    markDone(data / "coordinator.sqlite", {"request-routing"});
    const auto waiting = runWorker(worker, coordinator.url());
    ASSERT_EQ(waiting.status, 0) << waiting.output;
    EXPECT_EQ(waiting.json()["status"], "waiting");
    // One shipped task and three routing tasks. The run that had to wait adds nothing.
    EXPECT_EQ(waiting.json()["completed"], 4);
}

TEST(DoneKindTest, ADoneKindOpensAgainWhenItsDataGrowsAndOnlyThen) {
    ScratchFolder scratch;
    const auto tasks = writeOneTaskSet(scratch.root() / "tasks");
    const auto data = scratch.root() / "coordinator";
    const auto worker = scratch.root() / "worker";
    // The kinds that the coordinator itself reports as done, so the test sees the marks after
    // start-up has had its chance to clear them.
    auto doneKinds = [&](const Coordinator& coordinator) {
        std::set<std::string> out;
        const auto collection = collectionOf(coordinator.port());
        for (const auto& kind : collection["kinds"]) {
            if (kind["done"].get<bool>())
                out.insert(kind["kind"]);
        }
        return out;
    };
    std::set<std::string> all;
    {
        // Each inner block stops its coordinator before the next one opens the same data folder.
        // It is the start on existing data that decides whether a kind opens again.
        Coordinator coordinator(data, tasks);
        ASSERT_EQ(runWorker(worker, coordinator.url()).status, 0);
        const auto catalog = TaskCatalog::load(tasks, 1);
        all.insert(catalog.kinds().begin(), catalog.kinds().end());
    }
    markDone(data / "coordinator.sqlite", {all.begin(), all.end()});
    {
        // The same data again: nothing new to learn from, so nothing to hand out.
        Coordinator coordinator(data, tasks);
        EXPECT_EQ(doneKinds(coordinator), all);
        EXPECT_EQ(runWorker(worker, coordinator.url()).json()["status"], "waiting");
    }
    // The task set gains a task of the contact kind that is done: that kind opens, and its new task is
    // handed out; every other kind stays done.
    nlohmann::json more = readJson(tasks / "one.json");
    // A reference into `more`, so the changes below go into the value that is written to the
    // second file. The new id keeps the task apart from the one in the first file.
    auto& task = more["tasks"][0];
    task["id"] = "emails-upper";
    // Both parts get upper-case outputs, so training and checks agree on the new rule and the
    // examples differ from those already learned.
    for (auto* part : {&task["train"], &task["check"]}) {
        for (auto& example : *part) {
            std::string output = example["output"];
            std::transform(output.begin(), output.end(), output.begin(), ::toupper);
            example["output"] = output;
        }
    }
    std::ofstream(tasks / "two.json") << more.dump();
    Coordinator coordinator(data, tasks);
    auto stillDone = all;
    // The only kind whose data grew. Every other kind, the generated ones included, has to stay
    // done.
    stillDone.erase("contact-cleanup");
    EXPECT_EQ(doneKinds(coordinator), stillDone);
    const auto result = runWorker(worker, coordinator.url());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readJson(worker / "workflow-state.json")["lastTask"]["taskId"], "emails-upper");
}

TEST(DoneKindTest, AKindOpenedByNewDataCountsItsRisesOnTheNewValidationPool) {
    ScratchFolder scratch;
    const auto tasks = writeOneTaskSet(scratch.root() / "tasks");
    const auto data = scratch.root() / "coordinator";
    const auto worker = scratch.root() / "worker";
    const auto database = data / "coordinator.sqlite";
    {
        Coordinator coordinator(data, tasks);
        ASSERT_EQ(runWorker(worker, coordinator.url()).status, 0); // the shipped task
        const auto catalog = TaskCatalog::load(tasks, 1);
        std::vector<std::string> allButRouting;
        // Closing everything but routing makes the next run a routing run, so that kind has a
        // stored solution to be scored again after the change of seed.
        std::copy_if(catalog.kinds().begin(), catalog.kinds().end(), std::back_inserter(allButRouting),
                     [](const std::string& kind) { return kind != "request-routing"; });
        markDone(database, allButRouting);
        ASSERT_EQ(runWorker(worker, coordinator.url()).status, 0);
    }
    // A best share the new pools cannot reach: kept, no merge would count as a rise again.
    execute(database, {"UPDATE kinds SET validation = 0.999"});

    // Another seed: routing's pools are new, the shipped task set's kind has the same data as before.
    Coordinator coordinator(data, tasks, {"--seed", "2"});
    // Built from the same task set and seed as the coordinator, so its validation pool is the one
    // the stored share has to refer to.
    const auto catalog = TaskCatalog::load(tasks, 2);
    const auto collection = collectionOf(coordinator.port());
    const auto routing = kindIn(collection, "request-routing");
    EXPECT_FALSE(routing["done"].get<bool>());
    const auto solution = catalog.readSolution(learning::TaskKind::requestRouting, routing["solution"]);
    ASSERT_TRUE(solution);
    // The best share set above must have been replaced by the score of the kept solution on the
    // new pool. The small margin allows for the number's way through the store and JSON.
    EXPECT_NEAR(routing["validation"].get<double>(),
                catalog.accuracy("request-routing", *solution, TaskCatalog::Pool::validation), 1e-9);
    // This kind's data did not change with the seed, so its share stays as stored. Scoring every
    // kind again at start-up would fail here.
    EXPECT_EQ(kindIn(collection, "contact-cleanup")["validation"], 0.999);
}

INSTANTIATE_TEST_SUITE_P(Stores, CombiningTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         engineName);

} // namespace
} // namespace oskel::testing
