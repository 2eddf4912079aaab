// SPDX-License-Identifier: MIT
#include "ModelFixture.h"
#include "protocol/worker/DataFolder.h"
#include "protocol/worker/WorkerContract.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

namespace contract = protocol::worker;
using contract::dataFolderPath;

// These tests cover what the model stores: its first values, the signal each setter sends, the
// progress it reloads when the coordinator is written, and the folder it derives from home,
// coordinator and digest. Saved progress is a JSON text in the fake file system, at the path
// progressPath() builds with the real SHA-256, so it has to be there before the model is built or
// the coordinator written. The second fixture breaks the digest or the home first, follows that
// failure through construction, start and export, and then repairs it.
class WorkerModelState : public ModelFixture {
protected:
    std::string progressPath(const std::string& coordinator) {
        // value() throws when no folder can be named, so a failure here ends the test instead of
        // giving a wrong path.
        return dataFolderPath(fake.directories.home, coordinator, protocol::sha256Hex).value() +
               "/workflow-state.json";
    }
};

TEST_F(WorkerModelState, StartsWithTheInitialValues) {
    // With no variable set the model takes the default coordinator, which the checks of the
    // coordinator and of the path read depend on.
    fake.environment.variables.clear();
    WorkerModel& m = model();
    EXPECT_EQ(m.status(), "Ready");
    EXPECT_EQ(m.detail(), "Help Oskel learn contact cleanup and request routing from examples.");
    EXPECT_FALSE(m.running());
    EXPECT_FALSE(m.balanced());
    EXPECT_TRUE(m.pluggedOnly());
    EXPECT_EQ(m.completed(), 0);
    EXPECT_EQ(m.accepted(), 0);
    EXPECT_EQ(m.sharedRevision(), 0);
    // The balance is kept as text, not as a number; a saved "12.5" comes back unchanged in a later
    // test.
    EXPECT_EQ(m.testBalance(), "0");
    EXPECT_EQ(m.accountId(), "Created when you start");
    EXPECT_EQ(m.rewardStatus(), "not-earned");
    EXPECT_EQ(m.coordinator(), contract::defaultCoordinator);
    EXPECT_FALSE(m.workerInFlight());
    // Reading the saved progress is all construction does: nothing is launched, armed or begun.
    EXPECT_EQ(fake.files.reads, std::vector{progressPath(contract::defaultCoordinator)});
    EXPECT_EQ(fake.launcher.attempts(), 0);
    EXPECT_EQ(fake.loop->timersStarted(), 0);
    EXPECT_EQ(fake.activities.begun, 0);
}

TEST_F(WorkerModelState, TakesTheCoordinatorVariableAsGiven) {
    struct Case {
        std::optional<std::string> variable;
        std::string coordinator;
    };
    // An unset variable gives the default, while a set one is kept byte for byte, with its blanks
    // and slash. Trimming belongs to the folder key, not to the stored coordinator.
    for (const Case& c : {Case{std::nullopt, contract::defaultCoordinator}, Case{"", ""},
                          Case{"  https://c.test/ \n", "  https://c.test/ \n"}}) {
        // The rows share one fake environment, so each pass starts with the variable unset;
        // otherwise a value set earlier would reach the row that has none.
        fake.environment.variables.erase("OSKEL_TEST_COORDINATOR");
        if (c.variable)
            fake.environment.variables["OSKEL_TEST_COORDINATOR"] = *c.variable;
        EXPECT_EQ(WorkerModel(fake.platform()).coordinator(), c.coordinator);
    }
}

TEST_F(WorkerModelState, SignalsBeforeEveryWriteEvenOfTheSameValue) {
    WorkerModel& m = model();
    std::vector<std::string> seen;
    // The callback reads the status while the signal is being sent. On the write of "Other" it
    // still sees "Ready", which shows that the signal precedes the store.
    m.objectWillChange.connect([&] { seen.push_back(m.status()); });
    m.setStatus("Ready");
    m.setStatus("Other");
    EXPECT_EQ(seen, (std::vector<std::string>{"Ready", "Ready"})) << "the signal comes before the store";

    const int before = changeSignals();
    m.setBalanced(m.balanced());
    m.setPluggedOnly(m.pluggedOnly());
    m.setCompleted(m.completed());
    m.setDetail(m.detail());
    EXPECT_EQ(changeSignals() - before, 4);
}

TEST_F(WorkerModelState, WritingTheCoordinatorWhileIdleReloadsTheSavedProgress) {
    // Put in place before model() builds the model, because construction already reads this file.
    fake.files.files[progressPath(coordinatorUrl)] =
        R"({"completed":7,"accepted":3,"sharedRevision":41,"oskelTestBalance":{"balance":"12.5","accountId":"acct-1"},
            "rewardStatus":"earned","lastVerdict":{"outcome":"rejected","reason":"fails 2 checks"}})";
    WorkerModel& m = model();
    EXPECT_EQ(m.completed(), 7);
    EXPECT_EQ(m.testBalance(), "12.5");
    // Asserted, because the next line dereferences it.
    ASSERT_TRUE(m.lastVerdict());
    EXPECT_EQ(m.lastVerdict()->reason, "fails 2 checks");

    // Both values now differ from the file, so finding 7 and "acct-1" again proves a reload.
    m.setCompleted(99);
    m.setAccountId("changed");
    const int before = changeSignals();
    // This is the coordinator the model already has: the write itself triggers the reload, not a
    // change of value.
    m.setCoordinator(coordinatorUrl);
    // Fields that stay the same are written too: `accepted` is 3 before and after and still counts
    // towards the 8.
    EXPECT_EQ(changeSignals() - before, 8) << "the coordinator, the six restored fields and the last verdict";
    EXPECT_EQ(m.completed(), 7);
    EXPECT_EQ(m.accountId(), "acct-1");
    EXPECT_EQ(m.rewardStatus(), "earned");

    // No file exists for this coordinator, so the reload brings back the initial values instead of
    // keeping the old ones.
    m.setCoordinator("https://other.test");
    EXPECT_EQ(m.completed(), 0) << "another coordinator has progress of its own";
    EXPECT_EQ(m.accountId(), "Created when you start");
    EXPECT_EQ(m.lastVerdict(), std::nullopt);
}

TEST_F(WorkerModelState, WritingTheCoordinatorWhileRunningDoesNotReload) {
    WorkerModel& m = model();
    m.setRunning(true);
    m.setCompleted(5);
    // Construction has already read once, so the check compares with this count and not with zero.
    const auto reads = fake.files.reads.size();
    m.setCoordinator("https://other.test");
    // A reload here would replace the live count of 5 with whatever was last saved.
    EXPECT_EQ(fake.files.reads.size(), reads);
    EXPECT_EQ(m.completed(), 5);
}

TEST_F(WorkerModelState, ANewModelForgetsTheSettingsButNotTheProgress) {
    fake.files.files[progressPath(coordinatorUrl)] = R"({"completed":4})";
    model().setBalanced(true);
    model().setPluggedOnly(false);
    // Destroying the model and building another plays the part of a restart: the settings fall
    // back to their defaults, the progress is read from the file again.
    destroyModel();
    EXPECT_FALSE(model().balanced());
    EXPECT_TRUE(model().pluggedOnly());
    EXPECT_EQ(model().completed(), 4);
}

TEST_F(WorkerModelState, FolderFollowsTheCoordinator) {
    EXPECT_EQ(model().folder(), dataFolderPath(fake.directories.home, coordinatorUrl, protocol::sha256Hex));
    // The blanks and the end slash are trimmed before hashing, so this spelling names the same
    // folder.
    model().setCoordinator(" https://coordinator.test/ ");
    EXPECT_EQ(model().folder(), dataFolderPath(fake.directories.home, coordinatorUrl, protocol::sha256Hex));
    model().setCoordinator("https://other.test");
    EXPECT_EQ(model().folder(),
              dataFolderPath(fake.directories.home, "https://other.test", protocol::sha256Hex));
    // Going back gives the first folder again: it depends on the present coordinator alone, not on
    // earlier ones.
    model().setCoordinator(coordinatorUrl);
    EXPECT_EQ(model().folder(), dataFolderPath(fake.directories.home, coordinatorUrl, protocol::sha256Hex));
}

// A folder that cannot be named ends every action that needs it with the reason, and nothing runs in a
// folder made up in its place.
struct FolderFailure {
    const char* name;
    // Each row sets one of these two flags, and `reason` is the detail that this failure must
    // leave.
    bool digestFails;
    bool homeUnknown;
    const char* reason;
};
void PrintTo(const FolderFailure& c, std::ostream* out) {
    *out << c.name;
}

class WithoutAFolder : public ModelFixture, public ::testing::WithParamInterface<FolderFailure> {
protected:
    // Runs before the test body first calls model(), so construction already meets the failure.
    void SetUp() override {
        fake.sha256.fails = GetParam().digestFails;
        fake.directories.known = !GetParam().homeUnknown;
    }
};

TEST_P(WithoutAFolder, EachActionEndsWithTheReason) {
    EXPECT_EQ(model().folder(), std::nullopt);
    EXPECT_EQ(model().status(), texts::needsAttention) << "at start-up";
    EXPECT_EQ(model().detail(), GetParam().reason);
    // Without a folder there is no path to the saved progress, so nothing may be read.
    EXPECT_TRUE(fake.files.reads.empty());

    // Cleared, so that the reason found below must have been written by start() and not left over
    // from construction.
    model().setDetail("");
    model().start();
    EXPECT_FALSE(model().workerInFlight());
    EXPECT_EQ(fake.launcher.launchCount(), 0);
    EXPECT_FALSE(model().running());
    EXPECT_EQ(model().status(), texts::needsAttention);
    EXPECT_EQ(model().detail(), GetParam().reason);

    model().setAccepted(1);
    // Cleared again, so that the reason must come from the export this time.
    model().setDetail("");
    model().exportProof();
    EXPECT_EQ(fake.launcher.launchCount(), 0);
    // The export has a status of its own; only the reason is the same as for start().
    EXPECT_EQ(model().status(), texts::couldNotSaveRecord);
    EXPECT_EQ(model().detail(), GetParam().reason);

    // Once the digest and the home are there again, the next start runs in the right folder.
    fake.sha256.fails = false;
    fake.directories.known = true;
    // The same model starts again, so an earlier failure must not be remembered in place of the
    // folder.
    model().start();
    ASSERT_EQ(fake.launcher.launchCount(), 1);
    // Argument 1 is the value that follows `--data-dir`.
    EXPECT_EQ(fake.launcher.last().request.arguments.at(1),
              dataFolderPath(fake.directories.home, coordinatorUrl, protocol::sha256Hex));
}

// googletest allows only letters, digits and underscores in generated names, so these rows are
// named without blanks.
INSTANTIATE_TEST_SUITE_P(Failures, WithoutAFolder,
                         ::testing::Values(FolderFailure{"DigestFails", true, false, texts::noDigest},
                                           FolderFailure{"HomeUnknown", false, true, texts::noHomeFolder}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace oskel::testing
