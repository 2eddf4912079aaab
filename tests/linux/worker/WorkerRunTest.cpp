// SPDX-License-Identifier: MIT
#include "StoreHarness.h"
#include "protocol/coordinator/Credential.h"
#include "records/SavedProgress.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>

namespace oskel::testing {
namespace {

/// Long enough that no worker finishes training on its own while a test holds it.
const std::map<std::string, std::string> holdInTraining = {{"OSKEL_WORKER_TRAIN_MS", "600000"}};

/// Whether the worker of `folder` has saved a task it is training on.
bool trainingOnATask(const fs::path& folder) {
    const auto state = readJson(folder / "workflow-state.json");
    return state.is_object() && state["task"].is_object() && state["task"]["trainedMs"] > 0;
}

/// Each test has its own coordinator data, worker data folders and task sets.
class WorkerRunBase : public ::testing::Test {
protected:
    fs::path dataFolder(const std::string& name) const {
        return scratch_.root() / "home" / "Oskel Worker" / name;
    }
    fs::path coordinatorData() const { return scratch_.root() / "coordinator"; }
    fs::path oneTaskSet() const { return writeOneTaskSet(scratch_.root() / "one-task"); }
    fs::path shippedTasks() const { return OSKEL_SHIPPED_TASKS; }

    ScratchFolder scratch_;
};

/// The runs whose outcome the coordinator's store decides, against each engine.
class WorkerRunTest : public WorkerRunBase, public ::testing::WithParamInterface<Engine> {
protected:
    TestStore store_{GetParam()};
};

/// The runs that never reach a store.
class WorkerFailureTest : public WorkerRunBase {};

/// What the worker keeps in its data folder, which no engine of the store changes.
class WorkerFilesTest : public WorkerRunBase {};

TEST_P(WorkerRunTest, AcceptedTaskRaisesTheTotalsInTheResultAndTheSavedProgress) {
    Coordinator coordinator(coordinatorData(), shippedTasks(), store_.arguments());
    const auto folder = dataFolder("a");

    for (std::int64_t run = 1; run <= 2; ++run) {
        // The application passes the coordinator text as it stands; the worker trims it itself.
        const auto result = runWorker(folder, "  " + coordinator.url() + "/\n");
        ASSERT_EQ(result.status, 0) << result.output;
        const auto json = result.json();
        ASSERT_TRUE(json.is_object()) << result.output;
        EXPECT_EQ(json["status"], "accepted");
        EXPECT_EQ(json["completed"], run);
        EXPECT_EQ(json["accepted"], run);
        EXPECT_EQ(json["sharedRevision"], run);
        EXPECT_EQ(json["balance"], std::to_string(run));
        EXPECT_EQ(json["rewards"], "earned");
        ASSERT_TRUE(json["accountId"].is_string());
        ASSERT_TRUE(json["message"].is_string());

        const auto saved = readJson(folder / "workflow-state.json");
        EXPECT_EQ(saved["completed"], run);
        EXPECT_EQ(saved["accepted"], run);
        EXPECT_EQ(saved["sharedRevision"], run);
        EXPECT_EQ(saved["oskelTestBalance"]["balance"], std::to_string(run));
        EXPECT_EQ(saved["oskelTestBalance"]["accountId"], json["accountId"]);
        EXPECT_EQ(saved["rewardStatus"], "earned");
    }

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(modeOf(folder / "worker-credential"), 0600u);
    EXPECT_EQ(modeOf(coordinatorData() / "signing-key.pem"), 0600u);
    const auto credential = readFile(folder / "worker-credential").value();
    const std::string secret = credential.substr(0, 64);
    ASSERT_TRUE(protocol::coordinator::isWellFormedCredential(secret));
    const auto state = *readFile(folder / "workflow-state.json");
    EXPECT_EQ(state.find(secret), std::string::npos) << "the credential leaked into the saved progress";
    EXPECT_EQ(readJson(folder / "workflow-state.json")["oskelTestBalance"]["accountId"],
              protocol::coordinator::accountIdFor(secret));
}

TEST_P(WorkerRunTest, TwoWorkersRacingOnOneCheckpointAreBothMergedAndBothPaid) {
    // Two tasks of one kind, so the racers share a checkpoint whether or not they get the same task.
    const auto tasks = oneTaskSet();
    auto second = readJson(tasks / "one.json");
    second["tasks"][0]["id"] = "emails-lower-again";
    std::ofstream(tasks / "two.json") << second.dump();
    Coordinator coordinator(coordinatorData(), tasks, store_.arguments());
    // Both hold a task on the same checkpoint before either answers: each is stopped in training once
    // it holds one, and the two resume it one after the other.
    std::map<std::string, WorkerResult> results;
    {
        Child a(OSKEL_WORKER_EXE, workerArguments(dataFolder("a"), coordinator.url(), false), holdInTraining);
        Child b(OSKEL_WORKER_EXE, workerArguments(dataFolder("b"), coordinator.url(), false), holdInTraining);
        ASSERT_TRUE(waitFor(
            [&] { return trainingOnATask(dataFolder("a")) && trainingOnATask(dataFolder("b")); }, 60s));
        a.signal(SIGTERM);
        b.signal(SIGTERM);
        ASSERT_EQ(a.wait(60s), 143);
        ASSERT_EQ(b.wait(60s), 143);
    }
    for (const auto* name : {"a", "b"})
        results[name] = runWorker(dataFolder(name), coordinator.url());

    // Results on a checkpoint a revision or two old still join the collection: the second to answer
    // is merged as well, and sees the revision both made.
    std::set<std::int64_t> revisions;
    for (const auto& [name, result] : results) {
        ASSERT_EQ(result.status, 0) << result.output;
        const auto json = result.json();
        EXPECT_EQ(json["status"], "accepted") << result.output;
        EXPECT_EQ(json["completed"], 1);
        EXPECT_EQ(json["accepted"], 1);
        EXPECT_EQ(json["balance"], "1");
        revisions.insert(json["sharedRevision"].get<std::int64_t>());
        EXPECT_EQ(readJson(dataFolder(name) / "workflow-state.json")["lastTask"]["checkpointRevision"], 0);
    }
    EXPECT_EQ(revisions, (std::set<std::int64_t>{1, 2}));
}

TEST_P(WorkerRunTest, WorkersAtOnceGetDifferentTasksAndOneTooManyWaits) {
    // Two tasks of one kind and no more, and three workers that hold their task long enough for all
    // three to ask at once: each task is leased to one of them, and the third is told to wait.
    const auto tasks = oneTaskSet();
    auto second = readJson(tasks / "one.json");
    second["tasks"][0]["id"] = "emails-lower-again";
    std::ofstream(tasks / "two.json") << second.dump();
    Coordinator coordinator(coordinatorData(), tasks,
                            store_.arguments() + std::vector<std::string>{"--task-limit", "2"});
    const std::vector<std::string> names = {"first", "second", "third"};
    std::vector<std::unique_ptr<Child>> workers;
    for (const auto& name : names)
        workers.push_back(std::make_unique<Child>(
            OSKEL_WORKER_EXE, workerArguments(dataFolder(name), coordinator.url(), false), holdInTraining));
    std::vector<bool> holding(names.size());
    ASSERT_TRUE(waitFor(
        [&] {
            for (std::size_t i = 0; i < names.size(); ++i)
                holding[i] = trainingOnATask(dataFolder(names[i]));
            return std::count(holding.begin(), holding.end(), true) == 2;
        },
        60s));

    // The one without a task is told to wait; the two holders are stopped and resume one after the other.
    std::multiset<std::string> outcomes;
    std::set<std::string> trained;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (!holding[i]) {
            ASSERT_EQ(workers[i]->wait(60s), 0) << workers[i]->output();
            outcomes.insert(nlohmann::json::parse(workers[i]->output())["status"].get<std::string>());
            continue;
        }
        workers[i]->signal(SIGTERM);
        ASSERT_EQ(workers[i]->wait(60s), 143);
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (!holding[i])
            continue;
        const auto result = runWorker(dataFolder(names[i]), coordinator.url());
        ASSERT_EQ(result.status, 0) << result.output;
        outcomes.insert(result.json()["status"].get<std::string>());
        trained.insert(readJson(dataFolder(names[i]) / "workflow-state.json")["lastTask"]["taskId"]);
    }
    // The two that trained shared a checkpoint, well within the staleness bound: both are merged.
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"accepted", "accepted", "waiting"}));
    EXPECT_EQ(trained, (std::set<std::string>{"emails-lower", "emails-lower-again"}))
        << "each open task is leased to one worker at a time";
}

TEST_P(WorkerRunTest, CoordinatorStoppedMidTaskExitsTwoAndTheSavedSolutionIsSentLater) {
    auto coordinator = std::make_unique<Coordinator>(coordinatorData(), oneTaskSet(), store_.arguments());
    const int port = coordinator->port();
    const auto folder = dataFolder("a");
    Child worker(OSKEL_WORKER_EXE, workerArguments(folder, coordinator->url(), false),
                 {{"OSKEL_WORKER_TRAIN_MS", "1500"}});
    ASSERT_TRUE(waitFor([&] {
        const auto state = readJson(folder / "workflow-state.json");
        return state.is_object() && state["task"].is_object();
    }));
    coordinator->stop();

    ASSERT_EQ(worker.wait(30s), 2) << worker.output();
    const auto saved = readJson(folder / "workflow-state.json");
    ASSERT_TRUE(saved["task"].is_object());
    EXPECT_TRUE(saved["task"]["solution"].is_object()) << "the trained solution is kept";
    EXPECT_EQ(saved["completed"], 0);

    coordinator = std::make_unique<Coordinator>(coordinatorData(), oneTaskSet(), store_.arguments(), port);
    const auto result = runWorker(folder, coordinator->url());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.json()["status"], "accepted");
    EXPECT_EQ(result.json()["completed"], 1);
    const auto after = readJson(folder / "workflow-state.json");
    EXPECT_EQ(after["lastTask"]["assignment"], saved["task"]["assignment"]);
    EXPECT_EQ(after["lastTask"]["sessions"], 1) << "sent as it was, not trained again";
}

TEST_F(WorkerFailureTest, UnreachableCoordinatorExitsTwo) {
    // A listener that takes connections and never answers: only the read time-out ends the wait.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // A port that nothing listens on, once the coordinator there has stopped.
    std::string closedUrl;
    {
        Coordinator coordinator(coordinatorData(), oneTaskSet());
        closedUrl = coordinator.url();
        coordinator.stop();
    }

    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"connection refused", closedUrl},
        {"a name that does not resolve", "https://oskel-coordinator.invalid"},
        {"a coordinator that never answers", silentUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dataFolder(c.name);
        const auto result = runWorker(folder, c.url, {{"OSKEL_WORKER_NET_TIMEOUT_MS", "300"}});
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_TRUE(fs::exists(folder / "worker-credential")) << "the account survives for the next try";
        EXPECT_TRUE(readJson(folder / "workflow-state.json").is_object());
    }
    ::close(silent);
}

TEST_P(WorkerRunTest, SigtermDuringTrainingSavesProgressAndTheNextRunResumesTheTask) {
    Coordinator coordinator(coordinatorData(), shippedTasks(), store_.arguments());
    const auto folder = dataFolder("a");
    // One accepted task first, so the stopped one starts from a checkpoint.
    ASSERT_EQ(runWorker(folder, coordinator.url()).json()["status"], "accepted");
    Child worker(OSKEL_WORKER_EXE, workerArguments(folder, coordinator.url(), false), holdInTraining);
    ASSERT_TRUE(waitFor([&] { return trainingOnATask(folder); }));
    // A quit may deliver the signal three times; the worker must take it as one.
    for (int i = 0; i < 3; ++i)
        worker.signal(SIGTERM);
    // Any exit long before the training would end is the signal's doing.
    const auto status = worker.wait(60s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM must cut the training short";
    EXPECT_EQ(*status, 143);

    const auto stopped = readJson(folder / "workflow-state.json");
    ASSERT_TRUE(stopped["task"].is_object()) << "the task in hand is saved";
    EXPECT_FALSE(stopped["task"]["progress"].is_null());
    EXPECT_EQ(stopped["task"]["sessions"], 1);
    EXPECT_EQ(stopped["task"]["baseRevision"], 1);
    EXPECT_TRUE(stopped["task"]["checkpoint"].is_object()) << "the checkpoint is saved with the task";
    EXPECT_EQ(stopped["completed"], 1);
    // The application's reader takes the worker's totals from beside the task and its checkpoint.
    const auto shown = readSavedProgress(readFile(folder / "workflow-state.json"));
    EXPECT_EQ(shown.completed, 1);
    EXPECT_EQ(shown.accepted, 1);
    EXPECT_EQ(shown.sharedRevision, 1);
    EXPECT_EQ(shown.testBalance, "1");
    EXPECT_EQ(shown.accountId, stopped["oskelTestBalance"]["accountId"]);
    EXPECT_EQ(shown.rewardStatus, "earned");

    const auto result = runWorker(folder, coordinator.url());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.json()["status"], "accepted");
    const auto resumed = readJson(folder / "workflow-state.json");
    EXPECT_EQ(resumed["lastTask"]["assignment"], stopped["task"]["assignment"]);
    EXPECT_EQ(resumed["lastTask"]["sessions"], 2);
    EXPECT_EQ(resumed["lastTask"]["checkpointRevision"], 1);
    EXPECT_GE(resumed["lastTask"]["trainedMs"], stopped["task"]["trainedMs"]) << "training time carried over";
}

TEST_P(WorkerRunTest, OutcomesForExhaustedSetBusyCoordinatorAndPassedDeadline) {
    {
        Coordinator coordinator(coordinatorData() / "exhausted", oneTaskSet(),
                                store_.arguments("exhausted") +
                                    std::vector<std::string>{"--task-limit", "1"});
        const auto folder = dataFolder("exhausted");
        ASSERT_EQ(runWorker(folder, coordinator.url()).json()["status"], "accepted");
        const auto result = runWorker(folder, coordinator.url());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.json()["status"], "waiting");
        EXPECT_EQ(result.json()["completed"], 1) << "waiting completes nothing";
        EXPECT_EQ(result.json()["balance"], "1");
    }
    {
        Coordinator coordinator(coordinatorData() / "busy", oneTaskSet(),
                                store_.arguments("busy") + std::vector<std::string>{"--busy-limit", "0"});
        const auto result = runWorker(dataFolder("busy"), coordinator.url());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.json()["status"], "busy");
        EXPECT_EQ(result.json()["completed"], 0);
    }
    {
        Coordinator coordinator(coordinatorData() / "expired", oneTaskSet(),
                                store_.arguments("expired") +
                                    std::vector<std::string>{"--task-seconds", "0"});
        const auto result =
            runWorker(dataFolder("expired"), coordinator.url(), {{"OSKEL_WORKER_TRAIN_MS", "1200"}});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.json()["status"], "expired");
        EXPECT_EQ(result.json()["completed"], 1);
        EXPECT_EQ(result.json()["accepted"], 0);
    }
}

TEST_F(WorkerFailureTest, FailuresExitOneWithAMessageAPersonCanActOn) {
    const auto aFile = scratch_.root() / "a-file";
    std::ofstream(aFile) << "not a folder";
    // Something on loopback that is not a coordinator.
    httplib::Server nonsense;
    nonsense.Post(
        ".*", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    const int nonsensePort = nonsense.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { nonsense.listen_after_bind(); });
    const std::string nonsenseUrl = "http://127.0.0.1:" + std::to_string(nonsensePort);
    // A data folder another worker holds.
    fs::create_directories(dataFolder("locked"));
    const int held = ::open(dataFolder("locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* hint; ///< Part of the message.
    } cases[] = {
        {"plain http to another computer", workerArguments(dataFolder("x"), "http://example.com", false),
         "https"},
        {"a user name in the address", workerArguments(dataFolder("x"), "http://me@127.0.0.1:9", false),
         "user name"},
        {"loopback lookalike", workerArguments(dataFolder("x"), "http://127.0.0.1.example.com", false),
         "https"},
        {"not a URL", workerArguments(dataFolder("x"), "coordinator", false), "URL"},
        {"another scheme", workerArguments(dataFolder("x"), "ftp://127.0.0.1", false), "https"},
        {"a data folder that cannot be made", workerArguments(aFile / "sub", "http://127.0.0.1:9", false),
         "data folder"},
        {"export before any start", workerArguments(dataFolder("never"), "http://127.0.0.1:9", true),
         "start"},
        {"a data folder in use by another worker", workerArguments(dataFolder("locked"), nonsenseUrl, false),
         "Another worker"},
        {"a coordinator that answers nonsense", workerArguments(dataFolder("nonsense"), nonsenseUrl, false),
         "does not understand"},
        {"an unknown option",
         {"--data-dir", dataFolder("x").string(), "--coordinator", "http://127.0.0.1:9", "--x"},
         "argument"},
        {"no coordinator", {"--data-dir", dataFolder("x").string()}, "--coordinator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(OSKEL_WORKER_EXE, c.arguments);
        ASSERT_EQ(child.wait(30s), 1);
        const auto json = nlohmann::json::parse(child.output(), nullptr, false);
        ASSERT_TRUE(json.is_object() && json["message"].is_string()) << child.output();
        EXPECT_NE(json["message"].get<std::string>().find(c.hint), std::string::npos) << json["message"];
    }
    EXPECT_FALSE(fs::exists(dataFolder("x"))) << "nothing is created for a run that cannot proceed";
    EXPECT_FALSE(fs::exists(dataFolder("never")));
    ::close(held);
    nonsense.stop();
    serving.join();
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkerRunTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         engineName);

/// Lines of `text` that begin with `prefix`, without it.
std::set<std::string> linesAfter(const std::string& text, const std::string& prefix) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            out.insert(line.substr(prefix.size()));
    return out;
}

TEST_F(WorkerFilesTest, EveryFileTheWorkerPutsInPlaceIsOnDiskBeforeItsRename) {
    Coordinator coordinator(coordinatorData(), oneTaskSet());
    const auto log = scratch_.root() / "renames.log";
    // A sanitizer's runtime would insist on coming first; the probe only wraps calls it passes on.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::map<std::string, std::string> probed = {
        {"LD_PRELOAD", OSKEL_FSYNC_PROBE},
        {"OSKEL_FSYNC_PROBE_LOG", log.string()},
        {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"}};
    const auto folder = dataFolder("a");
    const auto run = runWorker(folder, coordinator.url(), probed);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto exported = runWorker(folder, coordinator.url(), probed, true);
    ASSERT_EQ(exported.status, 0) << exported.output;

    const std::string renames = readFile(log).value_or("");
    EXPECT_EQ(linesAfter(renames, "unsynced "), std::set<std::string>()) << renames;
    const auto synced = linesAfter(renames, "synced ");
    for (const char* file :
         {"workflow-state.json", "worker-credential", "coordinator-key.json", "contribution-proof.json"})
        EXPECT_TRUE(synced.count(file)) << file << " was not seen put in place: " << renames;
}

TEST_F(WorkerFilesTest, AFolderThatPinnedNoKeyYetPinsItAtItsNextContact) {
    Coordinator coordinator(coordinatorData(), shippedTasks());
    const auto folder = dataFolder("a");
    ASSERT_EQ(runWorker(folder, coordinator.url()).status, 0);
    const auto pinned = readFile(folder / "coordinator-key.json");
    ASSERT_TRUE(pinned);
    // As a folder of a worker from before the key was pinned.
    fs::remove(folder / "coordinator-key.json");
    const auto result = runWorker(folder, coordinator.url());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.json()["completed"], 2);
    EXPECT_EQ(readFile(folder / "coordinator-key.json"), pinned);
}

} // namespace
} // namespace oskel::testing
