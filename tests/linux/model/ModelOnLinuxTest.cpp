// SPDX-License-Identifier: MIT
// The model on the real launcher and the Qt event loop, against the scripted worker.
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/QtSha256.h"
#include "support/TemporaryTree.h"

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace oskel {
namespace {

namespace fs = std::filesystem;

// Runs WorkerModel with a real launcher, event loop and SHA-256 while the rest of the platform is
// faked. A test writes a script into the model's folder, starts the model, turns the event loop
// until the worker's end is delivered, then checks the model's state and the log the worker left
// beside the script. The script has to be in place before start(), which launches the worker that
// reads it.
class ModelOnLinux : public ::testing::Test {
protected:
    ModelOnLinux() {
        fake.directories.home = home.string();
        fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "http://127.0.0.1:9";
        fake.locator.path = SCRIPTED_WORKER_PATH;
    }

    Platform platform() {
        // The initialisers are positional, so their order has to follow Platform's own.
        return Platform{loop,
                        launcher,
                        fake.power,
                        fake.thermal,
                        fake.activities,
                        fake.environment,
                        fake.directories,
                        fake.files,
                        fake.locator,
                        fake.revealer,
                        sha256};
    }

    void writeScript(const std::string& folder, const std::string& script) {
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the whole script is on disk
        // before the caller starts the model.
        std::ofstream(folder + "/scripted-worker.script") << script;
    }

    // Gives an empty string while the log does not exist, so a test can poll it before the worker
    // has written anything.
    std::string log(const std::string& folder) {
        std::ifstream in(folder + "/scripted-worker.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// Turns the event loop until `done` holds; the limit only bounds a test that has failed.
    template <typename Condition> bool waitFor(Condition done) { return QTest::qWaitFor(done, 10000); }

    // Declared before `home`, whose initialiser calls tree.root(): members are built in the order
    // of their declaration.
    testing::TemporaryTree tree;
    // A blank in the path, as in a real home folder's name.
    fs::path home = tree.root() / "oskel model test";
    testing::FakePlatform fake;
    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>();
    PosixProcessLauncher launcher;
    QtSha256 sha256;
};

TEST_F(ModelOnLinux, RunsATaskAndAppliesItsResult) {
    WorkerModel model(platform());
    // The doubled backslash reaches the script as the two characters \n for the worker to turn
    // into a line end, while the single \n ends the script's own line.
    writeScript(model.folder().value(),
                "print {\"status\":\"accepted\",\"completed\":3,\"accepted\":2,\"sharedRevision\":9,"
                "\"balance\":\"2\",\"accountId\":\"acct-7\"}\\n\nexit 0\n");
    model.start();
    // The event loop has not turned yet, so start() itself must have set this status.
    EXPECT_EQ(model.status(), "Training and sending result\u2026");
    ASSERT_TRUE(waitFor([&] { return !model.workerInFlight(); }));
    EXPECT_EQ(model.status(), "Waiting for the next task");
    EXPECT_EQ(model.completed(), 3);
    EXPECT_EQ(model.accountId(), "acct-7");

    // The data folder, blanks and all, arrived as one argument.
    const std::string logged = log(model.folder().value());
    EXPECT_NE(logged.find("arg 1 " + model.folder().value() + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("arg 3 http://127.0.0.1:9\n"), std::string::npos);
    EXPECT_NE(logged.find("nice 10"), std::string::npos) << "a task runs in the background";
    model.pause();
}

TEST_F(ModelOnLinux, ShutdownStopsTheWorkerWithoutWaiting) {
    WorkerModel model(platform());
    writeScript(model.folder().value(), "trap-term-exit 0\nlog ready\nwait-for-term 10000\nexit 0\n");
    model.start();
    // The note is logged after the trap is set, so the signal sent next cannot find the worker
    // without its trap.
    ASSERT_TRUE(waitFor([&] { return log(model.folder().value()).find("note ready") != std::string::npos; }));
    model.shutdown();
    // A second call must be harmless.
    model.shutdown();
    // The worker was told to stop, but shutdown() returned before its end was handled.
    EXPECT_TRUE(model.workerInFlight());
    ASSERT_TRUE(waitFor([&] { return !model.workerInFlight(); }));
    EXPECT_NE(log(model.folder().value()).find("signal 15"), std::string::npos);
    EXPECT_EQ(model.status(), "Paused");
}

TEST_F(ModelOnLinux, AModelDestroyedMidTaskLeavesTheWorkerRunning) {
    std::string folder;
    {
        WorkerModel model(platform());
        folder = model.folder().value();
        writeScript(folder,
                    "log ready\nwait-for-file 60000 release\nprint {\"status\":\"accepted\"}\nexit 0\n");
        model.start();
        ASSERT_TRUE(waitFor([&] { return log(folder).find("note ready") != std::string::npos; }));
    }
    // Creating the file lets the worker go on, and this happens only after the block above has
    // destroyed the model.
    std::ofstream(fs::path(folder) / "release");
    // The worker finishes its task; its end, posted to a model that is gone, changes nothing.
    ASSERT_TRUE(waitFor([&] { return log(folder).find("end 0") != std::string::npos; }));
    // Runs what the worker's end may have posted to the loop, so that a callback still using the
    // destroyed model would show up inside this test.
    QCoreApplication::processEvents();
    EXPECT_EQ(log(folder).find("signal 15"), std::string::npos);
}

TEST_F(ModelOnLinux, AWorkerThatCannotRunNeedsAttention) {
    const fs::path notExecutable = home / "oskel-worker";
    // The fixture only names this folder, and no writeScript() call creates it here.
    fs::create_directories(home);
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    // Replaces all permissions with read alone; without any execute bit the file cannot be run,
    // even by root.
    fs::permissions(notExecutable, fs::perms::owner_read);
    fake.locator.path = notExecutable.string();
    WorkerModel model(platform());
    model.start();
    // There is no wait for the event loop: a failed launch must show as soon as start() returns.
    EXPECT_FALSE(model.running());
    EXPECT_EQ(model.status(), "Needs attention");
    EXPECT_NE(model.detail().find("Permission denied"), std::string::npos) << model.detail();
}

} // namespace
} // namespace oskel
