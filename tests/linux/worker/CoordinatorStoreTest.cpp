// SPDX-License-Identifier: MIT
#include "StoreHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/IssuanceRecord.h"
#include "support/NginxBalancer.h"

#include <array>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace oskel::testing {
namespace {

// Drives coordinators over loopback HTTP and then checks what they left in their store, mostly
// with several coordinators sharing one PostgreSQL database. Effort starts the coordinators on
// that database with one signing key, and load comes from real worker processes or from Volunteer,
// which needs hello, then task, then submit. Tests join their threads before they read the tables,
// because the consistency checks compare separate counts that must not move meanwhile. bodyOf
// turns a lost reply into null and a body that is not JSON into a discarded value instead of
// throwing.
nlohmann::json bodyOf(const httplib::Result& result) {
    return result ? nlohmann::json::parse(result->body, nullptr, false) : nlohmann::json();
}

/// `count` contact-cleanup tasks that one program passes, all of one kind, so that racers share a head.
fs::path writeTaskSets(const fs::path& folder, int count) {
    // The first set is the one already written, so the copies start at 1: a count of 12 adds
    // set-1.json to set-11.json. Only the id changes between them, which keeps the tasks distinct
    // while their kind and data stay equal.
    const fs::path one = writeOneTaskSet(folder);
    auto set = readJson(one / "one.json");
    for (int i = 1; i < count; ++i) {
        set["tasks"][0]["id"] = "emails-lower-" + std::to_string(i);
        std::ofstream(folder / ("set-" + std::to_string(i) + ".json")) << set.dump();
    }
    return folder;
}

/// A well-formed solution of the task's kind: the program that passes the tasks above, or a routing list
/// with no rules.
std::string solutionFor(const nlohmann::json& task) {
    // A kind other than request-routing gets the contact-cleanup program, so a new kind needs a
    // branch of its own here. The default team is the task's first one, which requires a non-empty
    // list of teams.
    if (task.value("kind", "") == "request-routing")
        return nlohmann::json{{"solution",
                               {{"kind", "request-routing"},
                                {"rules", nlohmann::json::array()},
                                {"default", task["teams"].at(0)}}}}
            .dump();
    return R"({"solution":{"kind":"contact-cleanup","program":["trim","lower"]}})";
}

/// Coordinators of one effort on one PostgreSQL database, each with a data folder of its own holding
/// the same signing key.
class Effort {
public:
    // The order of the loop matters: from the second coordinator on, a folder receives the key
    // held in coordinator-0 before the coordinator on it is started, so coordinator 0 has to come
    // first.
    Effort(int coordinators, const fs::path& tasks, std::vector<std::string> extra = {})
        : tasks_(tasks)
        , extra_(std::move(extra)) {
        for (int i = 0; i < coordinators; ++i) {
            const auto data = scratch_.root() / ("coordinator-" + std::to_string(i));
            if (i > 0)
                shareSigningKey(scratch_.root() / "coordinator-0", data);
            start(i);
        }
    }
    // Starts a coordinator on the folder numbered i. An index already in use replaces that
    // coordinator, and the new one is constructed before the old object is destroyed; a higher
    // index is appended, so new ones must be started in sequence for index and folder to match.
    void start(int i) {
        const auto data = scratch_.root() / ("coordinator-" + std::to_string(i));
        auto coordinator = std::make_unique<Coordinator>(data, tasks_, store_.arguments() + extra_);
        if (static_cast<std::size_t>(i) < coordinators_.size())
            coordinators_[static_cast<std::size_t>(i)] = std::move(coordinator);
        else
            coordinators_.push_back(std::move(coordinator));
    }

    // An index past the last coordinator throws instead of reading out of bounds.
    Coordinator& operator[](std::size_t i) { return *coordinators_.at(i); }
    std::size_t size() const { return coordinators_.size(); }
    PostgresCluster& cluster() { return store_.cluster(); }
    fs::path worker(const std::string& name) const { return scratch_.root() / "workers" / name; }

    /// The revision, the kinds' merges, the accepted assignments, the issuance ledger and the balances
    /// tell one story: each acceptance was merged into its kind, and paid, once.
    void expectInAgreement() {
        // The revision counter is the yardstick for the other figures: after 12 acceptances it
        // reads 12, and so must the merges, the accepted assignments, the ledger rows and the sum
        // of the balances. Call this only when no submission is under way, since the figures come
        // from one query after another.
        auto& db = cluster();
        const std::string revision = db.value("SELECT value FROM meta WHERE key = 'revision'");
        // SUM over no rows is NULL, so COALESCE lets a store without any merge compare as 0.
        EXPECT_EQ(db.value("SELECT COALESCE(SUM(merges), 0) FROM kinds"), revision) << "a merge was lost";
        // One checkpoint may cover several merges, so this is a bound and not an equality. The
        // values are compared as numbers because as text "9" would sort after "12".
        EXPECT_LE(std::stoll(db.value("SELECT COUNT(*) FROM checkpoints")), std::stoll(revision));
        EXPECT_LE(std::stoll(db.value("SELECT COALESCE(MAX(revision), 0) FROM checkpoints")),
                  std::stoll(revision));
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM assignments WHERE outcome = 'accepted'"), revision);
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM issuance"), revision);
        // This holds because an accepted solution is worth exactly one unit; with other amounts
        // the sum of the balances would no longer equal the revision.
        EXPECT_EQ(db.value("SELECT COALESCE(SUM(balance), 0) FROM accounts"), revision);
        // The totals above could still agree if one task were paid twice and another not at all,
        // so repeated tasks are looked for separately.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM (SELECT task_id FROM issuance GROUP BY task_id "
                           "HAVING COUNT(*) > 1) AS doubled"),
                  "0")
            << "a task was paid twice";
        // A stale or rejected answer closes its task just as an accepted one does, so an open task
        // must have no judged assignment at all.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM tasks t WHERE t.state <> 'done' AND EXISTS(SELECT 1 FROM "
                           "assignments a WHERE a.task_id = t.task_id AND a.outcome IN ('accepted', "
                           "'rejected', 'stale'))"),
                  "0")
            << "a judged task is open again";
    }

    /// Every record of every account verifies with the one key, whichever coordinator signed it.
    void expectRecordsVerify(Coordinator& through) {
        // The key and the records are fetched through one coordinator while the accounts are
        // listed from the database, so records signed by the other coordinators are checked
        // against this one's key as well.
        httplib::Client client("127.0.0.1", through.port());
        const auto key = bodyOf(client.Get("/v1/key"));
        const auto publicKey =
            protocol::coordinator::base64Decode(key["publicKey"].get<std::string>()).value();
        std::size_t verified = 0;
        for (const auto& row : cluster().query("SELECT id FROM accounts")) {
            const auto records = bodyOf(client.Get("/v1/accounts/" + row[0] + "/records"));
            for (const auto& value : records["records"]) {
                const auto record = protocol::coordinator::parseSignedRecord(value);
                // A failed assertion here leaves only this helper, not the test that called it.
                ASSERT_TRUE(record);
                // The signed text is rebuilt from the parsed fields, so a field that changed on
                // its way through the store or the reply breaks the signature.
                EXPECT_TRUE(protocol::coordinator::verifyEd25519(publicKey, record->record.signedText(),
                                                                 record->signature));
                ++verified;
            }
        }
        // Without this count, a coordinator that returned empty record lists would pass, as the
        // loop would have nothing to verify.
        EXPECT_EQ(std::to_string(verified), cluster().value("SELECT COUNT(*) FROM issuance"));
    }

private:
    ScratchFolder scratch_;
    TestStore store_{Engine::postgresql};
    // Only the path is kept. A test that writes its own tasks declares their scratch folder before
    // the Effort, so that the folder is destroyed after the coordinators using it.
    fs::path tasks_;
    std::vector<std::string> extra_;
    // Declared last so that it is destroyed first: the coordinators go before the database and the
    // folders they work on.
    std::vector<std::unique_ptr<Coordinator>> coordinators_;
};

/// A worker of the tests' own, speaking the protocol: an account, its assignment and its answers.
struct Volunteer {
    std::string credential = newCredential();
    // Stays -1 until a task is assigned, and returns to -1 when a later reply carries no
    // assignment.
    std::int64_t assignment = -1;
    std::string solution;

    bool hello(Coordinator& through) {
        httplib::Client client("127.0.0.1", through.port());
        const auto reply = client.Post("/v1/hello", bearer(credential), "{}", "application/json");
        return reply && reply->status == 200;
    }
    // Remembers the assignment and prepares its solution, so submit has something to send. The
    // reply has to be a JSON object, since value() throws on the null that stands for a lost
    // reply.
    nlohmann::json task(Coordinator& through) {
        httplib::Client client("127.0.0.1", through.port());
        const auto reply = bodyOf(client.Post("/v1/tasks", bearer(credential), "{}", "application/json"));
        assignment = reply.value("assignment", std::int64_t{-1});
        if (reply.contains("task"))
            solution = solutionFor(reply["task"]);
        return reply;
    }
    /// The answer to the solution, or a null value when none came (refused, cut, or busy).
    nlohmann::json submit(Coordinator& through) {
        // Each call makes its own client and only reads the volunteer's members, which lets two
        // threads submit for one volunteer at the same time.
        httplib::Client client("127.0.0.1", through.port());
        // An answer that takes longer than 20 seconds counts as none and comes back as null.
        client.set_read_timeout(20, 0);
        const auto reply = client.Post("/v1/assignments/" + std::to_string(assignment) + "/solution",
                                       bearer(credential), solution, "application/json");
        return reply && reply->status == 200 ? bodyOf(reply) : nlohmann::json();
    }
    /// Tried again while the coordinator says busy, as a worker would.
    nlohmann::json submitUntilAnswered(Coordinator& through) {
        // The same assignment and solution are sent each time, so a retry after a lost answer asks
        // about the same work. The pauses alone add up to 15 seconds, 150 times 100 ms, before it
        // gives up with a null value.
        for (int attempt = 0; attempt < 150; ++attempt) {
            auto answer = submit(through);
            if (!answer.is_null())
                return answer;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
};

TEST(CoordinatorStoreTest, AFileFromBeforeBalancesWereKeptKeepsEveryAccountsUnits) {
    ScratchFolder scratch;
    const auto data = scratch.root() / "coordinator";
    fs::create_directories(data);
    const std::string credential =
        protocol::toHex(protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes).value());
    const std::string accountId = protocol::coordinator::accountIdFor(credential);
    // The tables as an earlier coordinator left them: the balance only in the ledger.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "coordinator.sqlite").c_str(), &db), SQLITE_OK);
    // %Q quotes and escapes each value for SQL. The text is allocated by SQLite and has to be
    // released with sqlite3_free.
    char* sql = sqlite3_mprintf(
        "CREATE TABLE accounts(id TEXT PRIMARY KEY, credential_digest TEXT NOT NULL, created_at INTEGER "
        "NOT NULL);"
        "CREATE TABLE issuance(seq INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, task_id "
        "TEXT NOT NULL, revision INTEGER NOT NULL, units INTEGER NOT NULL, issued_at INTEGER NOT NULL, "
        "signature TEXT NOT NULL);"
        "INSERT INTO accounts VALUES(%Q, %Q, 1);"
        "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) VALUES"
        "(%Q, 'a', 1, 1, 1, ''), (%Q, 'b', 2, 1, 2, ''), ('acct-000000000000000000000000', 'c', 3, 1, 3, "
        "'');",
        accountId.c_str(), protocol::coordinator::credentialDigest(credential).c_str(), accountId.c_str(),
        accountId.c_str());
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_free(sql);
    // The handle is closed before the coordinator starts, so the test holds no connection to the
    // file while its tables are brought up to date.
    sqlite3_close(db);

    Coordinator coordinator(data, writeOneTaskSet(scratch.root() / "tasks"));
    httplib::Client client("127.0.0.1", coordinator.port());
    const auto account = client.Get("/v1/accounts/" + accountId);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->status, 200) << account->body;
    // Of the three ledger rows, 'a' and 'b' belong to this account with one unit each, giving 2.
    // Row 'c' names an account that has no row in accounts; it must neither be added here nor keep
    // the coordinator from starting. The balance is sent as a string.
    EXPECT_EQ(nlohmann::json::parse(account->body)["balance"], "2");
}

TEST(CoordinatorStoreTest, TwoCoordinatorsOnOneDatabaseLeaseEachTaskOnceUnderSixteenLoopingWorkers) {
    Effort effort(2, OSKEL_SHIPPED_TASKS);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Indexed by coordinator: even workers use the first and odd ones the second, eight each, so
    // both counters can be required to move.
    std::atomic<int> judged[2] = {0, 0};
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 16; ++i) {
        workers.emplace_back([&, i] {
            const std::size_t through = static_cast<std::size_t>(i % 2);
            // The deadline is checked only between runs, so a run begun just before it is still
            // completed and counted.
            while (std::chrono::steady_clock::now() < deadline) {
                const auto result = runWorker(effort.worker(std::to_string(i)), effort[through].url());
                const std::string status = result.json().value("status", "");
                // A run that exits cleanly with another status adds to neither counter, so running
                // out of tasks is not a failure.
                if (result.status != 0)
                    ++failures;
                else if (status == "accepted" || status == "rejected" || status == "stale")
                    ++judged[through];
            }
        });
    }
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(judged[0], 0) << "both coordinators judged work";
    EXPECT_GT(judged[1], 0);
    // This counts tasks with more than one assignment over the whole run, so it would also catch a
    // lease repeated after the first was judged.
    EXPECT_EQ(effort.cluster().value("SELECT COUNT(*) FROM (SELECT task_id FROM assignments GROUP BY task_id "
                                     "HAVING COUNT(*) > 1) AS twice"),
              "0")
        << "a task was leased twice";
    effort.expectInAgreement();
}

TEST(CoordinatorStoreTest, EachCoordinatorsPageShowsTheCheckpointsAnotherMade) {
    Effort effort(2, OSKEL_SHIPPED_TASKS);
    // Two workers take turns, and all eight runs go through the first coordinator, so the second
    // has judged nothing itself.
    for (int run = 0; run < 8; ++run)
        ASSERT_EQ(runWorker(effort.worker(std::to_string(run % 2)), effort[0].url()).status, 0);
    httplib::Client first("127.0.0.1", effort[0].port());
    const auto made = bodyOf(first.Get("/v1/stats"))["kinds"];
    // The second learns of them from the store when a worker asks it for a task.
    const std::string credential = newCredential();
    httplib::Client second("127.0.0.1", effort[1].port());
    ASSERT_EQ(second.Post("/v1/hello", bearer(credential), "{}", "application/json")->status, 200);
    ASSERT_EQ(second.Post("/v1/tasks", bearer(credential), "{}", "application/json")->status, 200);
    const auto shown = bodyOf(second.Get("/v1/stats"))["kinds"];
    ASSERT_EQ(shown.size(), made.size());
    int withCheckpoints = 0;
    // Kinds are matched by position, so both pages must list them in the same order.
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i]["kind"].get<std::string>());
        for (const char* figure :
             {"kind", "state", "revision", "taskId", "testAccuracy", "validationAccuracy"})
            EXPECT_EQ(shown[i][figure], made[i][figure]) << figure;
        // Counts the kinds that have moved past revision 0. Without it, two pages that both showed
        // no progress would pass as equal.
        withCheckpoints += made[i]["revision"] > 0;
    }
    EXPECT_GT(withCheckpoints, 0);
}

TEST(CoordinatorStoreTest, RacingSubmissionsThroughTwoCoordinatorsLeaveOneOutcomeEach) {
    ScratchFolder tasks;
    constexpr int racers = 12;
    // Twelve volunteers sending through two coordinators make 24 submissions at once. The raised
    // limit keeps them from being turned away as busy, which would leave a null answer and fail
    // the test.
    Effort effort(2, writeTaskSets(tasks.root(), racers), {"--busy-limit", "100"});
    std::vector<Volunteer> volunteers(racers);
    std::set<std::int64_t> assignments;
    for (std::size_t i = 0; i < volunteers.size(); ++i) {
        ASSERT_TRUE(volunteers[i].hello(effort[i % 2]));
        // The task is asked of the coordinator that did not take the hello, so an account made
        // through one must be known to the other at once.
        const auto task = volunteers[i].task(effort[(i + 1) % 2]);
        ASSERT_EQ(task.value("status", ""), "assigned") << task;
        // No solution has been sent yet, so every task starts from the same revision, and the
        // merges that follow all compete from there.
        EXPECT_EQ(task["baseRevision"], 0);
        assignments.insert(volunteers[i].assignment);
    }
    EXPECT_EQ(assignments.size(), volunteers.size()) << "each task went to one volunteer";

    // Each volunteer sends its solution through both coordinators at once, and all of them at once.
    std::vector<std::array<nlohmann::json, 2>> answers(volunteers.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < volunteers.size(); ++i) {
        for (std::size_t through = 0; through < 2; ++through)
            senders.emplace_back(
                [&, i, through] { answers[i][through] = volunteers[i].submit(effort[through]); });
    }
    for (auto& sender : senders)
        sender.join();

    std::multiset<std::string> outcomes;
    for (std::size_t i = 0; i < volunteers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i][0].is_object() && answers[i][1].is_object());
        EXPECT_EQ(answers[i][0]["status"], answers[i][1]["status"]) << "one outcome, told by both";
        outcomes.insert(answers[i][0]["status"].get<std::string>());
    }
    // All on one checkpoint, and cut into checkpoints a few merges at a time: within the bound, all merged.
    EXPECT_EQ(outcomes.count("accepted"), volunteers.size());
    effort.expectInAgreement();
    effort.expectRecordsVerify(effort[0]);
    effort.expectRecordsVerify(effort[1]);
}

TEST(CoordinatorStoreTest, KillingACoordinatorOrItsDatabaseConnectionLosesAndDoublesNothing) {
    ScratchFolder tasks;
    constexpr int volunteersCount = 16;
    Effort effort(2, writeTaskSets(tasks.root(), 2 * volunteersCount), {"--busy-limit", "100"});
    std::vector<Volunteer> volunteers(volunteersCount);
    for (auto& volunteer : volunteers) {
        ASSERT_TRUE(volunteer.hello(effort[0]));
        ASSERT_EQ(volunteer.task(effort[0]).value("status", ""), "assigned");
    }

    // The order of the cases matters. The first one kills coordinator 0 and nothing starts it
    // again, so the second both sends and retries through coordinator 1, whose own connections are
    // the ones cut.
    const struct {
        const char* name;
        std::function<void()> fault;
        std::size_t through; ///< The coordinator the first answers are sent through.
        std::size_t retry;   ///< The one that answers the retries.
    } cases[] = {
        {"kill -9 of a coordinator", [&] { effort[0].kill(); }, 0, 1},
        {"kill -9 of the database connection of a coordinator",
         [&] {
             // The server answers a lost backend by restarting them all; the coordinator reconnects.
             for (const auto& row : effort.cluster().query(
                      "SELECT pid FROM pg_stat_activity WHERE application_name = 'oskel-coordinator'"))
                 ::kill(std::stoi(row[0]), SIGKILL);
         },
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<nlohmann::json> first(volunteers.size());
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < volunteers.size(); ++i)
            senders.emplace_back([&, i] { first[i] = volunteers[i].submit(effort[c.through]); });
        // The short wait lets the submissions get under way, so the fault may strike before,
        // during or after a judgement. The checks accept any mix of answered and lost submissions.
        std::this_thread::sleep_for(20ms);
        c.fault();
        for (auto& sender : senders)
            sender.join();

        // Every worker tries again until answered; one that had its answer gets the same one again.
        for (std::size_t i = 0; i < volunteers.size(); ++i) {
            const auto again = volunteers[i].submitUntilAnswered(effort[c.retry]);
            ASSERT_TRUE(again.is_object()) << i;
            // A null first answer leaves open whether the solution was merged, and the retry
            // settles that. Where an answer did arrive, the retry must give the same status and be
            // marked as a repeat.
            if (first[i].is_object()) {
                EXPECT_EQ(again["status"], first[i]["status"]) << i;
                EXPECT_EQ(again["repeat"], true) << i;
            }
        }
        ASSERT_TRUE(waitFor(
            [&] {
                // A query throws while the server is restarting; catching that turns it into
                // another try, so the counts below are read only once the database answers.
                try {
                    effort.cluster().value("SELECT 1");
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s));
        // Every assignment handed out so far has been answered by now, so one without an outcome
        // would be a lost submission.
        EXPECT_EQ(effort.cluster().value("SELECT COUNT(*) FROM assignments WHERE outcome IS NULL"), "0");
        effort.expectInAgreement();
        // The next round's tasks, through the coordinator that is still there.
        for (auto& volunteer : volunteers)
            ASSERT_EQ(volunteer.task(effort[1]).value("status", ""), "assigned");
    }
    // Coordinator 0 is gone, so the records it signed must verify with the key that coordinator 1
    // serves.
    effort.expectRecordsVerify(effort[1]);
}

TEST(CoordinatorStoreTest, ADatabaseThatIsDownIsNamedInOneLineAndAnsweredBusyUntilItIsBack) {
    // A distinctive value, so that finding it anywhere in a log or output means the connection
    // string leaked.
    const std::string password = "Sw0rdf1sh-not-for-logs";
    const struct {
        const char* name;
        std::function<std::string(const std::string& socket)> connection;
    } cases[] = {
        {"key words",
         [&](const std::string& socket) {
             return "host=" + socket + " user=oskel dbname=oskel password=" + password;
         }},
        {"a URI",
         [&](const std::string& socket) {
             return "postgresql://oskel:" + password + "@/oskel?host=" + socket;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        TestStore store(Engine::postgresql);
        const std::string given = store.arguments().at(1);
        // Cuts the folder out of the connection string by skipping the five characters of "host="
        // and stopping at the first space: "host=/tmp/x user=oskel" has its space at 11, so 6
        // characters remain, "/tmp/x".
        const std::string socket = given.substr(5, given.find(' ') - 5);
        // The database is stopped before the coordinator is created, so the coordinator has to
        // start and listen without it.
        store.cluster().stop();

        Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"),
                                {"--store", c.connection(socket)});
        httplib::Client client("127.0.0.1", coordinator.port());
        const std::string credential = newCredential();
        const auto refused = client.Post("/v1/hello", bearer(credential), "{}", "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(bodyOf(refused).value("status", ""), "busy");
        EXPECT_TRUE(refused->has_header("Retry-After"));

        store.cluster().start();
        EXPECT_TRUE(waitFor(
            [&] {
                const auto reply = client.Post("/v1/hello", bearer(credential), "{}", "application/json");
                return reply && reply->status == 200;
            },
            10s))
            << "it connects again by itself";
        EXPECT_EQ(runWorker(scratch.root() / "worker", coordinator.url()).json()["status"], "accepted");

        const std::string log = coordinator.log();
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        const auto named = log.find("the database oskel on " + socket + " as oskel is unavailable");
        ASSERT_NE(named, std::string::npos) << log;
        // Searches again from just past the first match, so several failed requests during one
        // outage may log only one line. The assertion above must come first: with no match at all
        // this search would pass too.
        EXPECT_EQ(log.find("is unavailable", log.find("is unavailable") + 1), std::string::npos)
            << "said once: " << log;
    }

    // A string libpq cannot read is refused without quoting it.
    ScratchFolder scratch;
    // The last word has no equals sign, which makes the string unreadable as key words. The
    // coordinator must exit with status 1 instead of serving and waiting, and say what is wrong
    // without the password.
    Child refused(OSKEL_COORDINATOR_EXE,
                  {"--port", "0", "--data", (scratch.root() / "coordinator").string(), "--store",
                   "host=/nowhere password=" + password + " dangling"},
                  {}, true);
    EXPECT_EQ(refused.wait(10s), 1);
    EXPECT_NE(refused.output().find("connection string"), std::string::npos) << refused.output();
    EXPECT_EQ(refused.output().find(password), std::string::npos) << refused.output();
}

TEST(CoordinatorStoreTest, ThreeCoordinatorsBehindNginxServeWorkersThatKnowOnlyItsAddress) {
    Effort effort(3, OSKEL_SHIPPED_TASKS);
    NginxBalancer front({effort[0].port(), effort[1].port(), effort[2].port()});
    std::vector<std::thread> workers;
    std::atomic<int> served = 0;
    for (int i = 0; i < 6; ++i) {
        workers.emplace_back([&, i] {
            for (int run = 0; run < 3; ++run) {
                // A worker keeps one folder for its three runs, while the balancer may send each
                // request to a different coordinator, so accounts and assignments must be usable
                // through all of them.
                const auto result = runWorker(effort.worker(std::to_string(i)), front.url());
                const std::string status = result.json().value("status", "");
                if (result.status == 0 && (status == "accepted" || status == "rejected" || status == "stale"))
                    ++served;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Six workers times three runs: every run has to exit cleanly with judged work.
    EXPECT_EQ(served, 18);
    const std::string upstreams = front.upstreams();
    // Finding each coordinator's port among the upstreams shows that the load was spread and not
    // carried by one of them.
    for (std::size_t i = 0; i < effort.size(); ++i)
        EXPECT_NE(upstreams.find(":" + std::to_string(effort[i].port())), std::string::npos) << i;
    effort.expectInAgreement();
    effort.expectRecordsVerify(effort[2]);
}

} // namespace
} // namespace oskel::testing
