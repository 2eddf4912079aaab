#include "ModelFixture.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

class Export : public ModelFixture {
protected:
    void SetUp() override { model().setDetail("before the export"); }
    void finishExport(int exitStatus, std::string output = {}) {
        finishWorker(exitStatus, std::move(output));
    }
};

TEST_F(Export, RunsTheWorkerWithTheFiveArgumentsAtDefaultPriority) {
    model().exportProof();
    ASSERT_EQ(fake.launcher.launchCount(), 1);
    const LaunchRequest& request = fake.launcher.last().request;
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"--data-dir", model().folder(), "--coordinator",
                                                           "https://coordinator.test", "--export-proof"}));
    EXPECT_FALSE(request.captureOutput) << "both streams go to the null device";
    EXPECT_EQ(request.qualityOfService, 0);
    EXPECT_EQ(model().status(), "Verifying your contributions\u2026");
    EXPECT_FALSE(model().running());
}

TEST_F(Export, IsRefusedWhileRunningOrWithAWorkerInFlight) {
    startWithWorkerInFlight();
    model().exportProof();
    model().pause();
    model().exportProof();
    EXPECT_EQ(fake.launcher.launchCount(), 1) << "a paused cycle's worker is still running";
    finishWorker(0);

    model().exportProof();
    const std::string status = model().status();
    model().exportProof();
    EXPECT_EQ(fake.launcher.launchCount(), 2);
    EXPECT_EQ(model().status(), status);
    finishExport(0);
    EXPECT_EQ(model().status(), "Contribution record saved");
}

TEST_F(Export, RevealsTheRecordOnlyWhenVerified) {
    struct Case {
        int exitStatus;
        const char* status;
        bool revealed;
    };
    for (const Case& c : {Case{0, "Contribution record saved", true},
                          Case{2, "Could not verify the contribution record", false},
                          Case{143, "Could not verify the contribution record", false}}) {
        fake.revealer.revealed.clear();
        model().exportProof();
        // Output of an export is never read, even when it looks like a result.
        finishExport(c.exitStatus, R"({"status":"accepted","completed":9,"accepted":9})");
        EXPECT_EQ(model().status(), c.status);
        EXPECT_EQ(model().detail(), "before the export");
        EXPECT_EQ(model().completed(), 0);
        EXPECT_FALSE(model().workerInFlight());
        EXPECT_FALSE(model().running());
        EXPECT_TRUE(fake.loop->armedDelays().empty());
        EXPECT_EQ(fake.revealer.revealed, c.revealed
                                              ? std::vector{model().folder() + "/contribution-proof.json"}
                                              : std::vector<std::string>{});
    }
}

TEST_F(Export, ReportsAWorkerThatCannotBeStarted) {
    fake.launcher.failNextLaunch("Permission denied");
    model().exportProof();
    EXPECT_EQ(model().status(), "Could not save the contribution record");
    EXPECT_FALSE(model().workerInFlight());

    fake.locator.path.reset();
    model().setStatus("Ready");
    model().exportProof();
    EXPECT_EQ(model().status(), "Could not save the contribution record");
    EXPECT_EQ(model().detail(), "before the export");
    EXPECT_EQ(fake.launcher.launchCount(), 0);
}

TEST_F(Export, ShutdownStopsTheExportAndStartWorksAfterIt) {
    model().exportProof();
    model().shutdown();
    EXPECT_EQ(*fake.launcher.last().terminations, 1);
    EXPECT_EQ(model().status(), "Pausing after this task\u2026");
    model().start();
    EXPECT_FALSE(model().running());

    finishExport(143);
    model().start();
    EXPECT_TRUE(model().running());
    EXPECT_EQ(fake.launcher.launchCount(), 2);
}

TEST_F(Export, AnEndAfterTheModelIsGoneRevealsNothing) {
    model().exportProof();
    destroyModel();
    fake.launcher.finish(0);
    fake.loop->runPosted();
    EXPECT_TRUE(fake.revealer.revealed.empty());
}

} // namespace
} // namespace oskel::testing
