// SPDX-License-Identifier: MIT
#include "ModelFixture.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace oskel::testing {
namespace {

// Checks the model's export of the contribution record: what it launches, when it refuses, and how
// the worker's exit status turns into status text, callback and revealed file. A test calls
// exportProof() on the model, which the fixture builds on first use, then ends the worker through
// finishExport. That step reports the exit and runs the work posted to the main loop, and only
// then does the model see the end. SetUp plants a known detail text so that tests can show the
// export leaves it alone.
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
    // Compares the whole list, so an extra argument or another order fails. The address is the one
    // the fixture puts into the environment before the model exists.
    EXPECT_EQ(request.arguments,
              (std::vector<std::string>{"--data-dir", model().folder().value(), "--coordinator",
                                        "https://coordinator.test", "--export-proof"}));
    EXPECT_FALSE(request.captureOutput) << "both streams go to the null device";
    EXPECT_EQ(request.qualityOfService, QualityOfService::platformDefault);
    EXPECT_EQ(model().status(), "Verifying your contributions\u2026");
    EXPECT_FALSE(model().running());
}

// The fixture and the case type name each other, so one needs a forward declaration; an incomplete
// parameter type is enough for the base class.
struct RefusedCase;

class ExportRefused : public Export, public ::testing::WithParamInterface<RefusedCase> {
public:
    // For the cases, which bring the model into their condition from outside the fixture.
    using Export::finishWorker;
    using Export::model;
    using Export::startWithWorkerInFlight;
};

struct RefusedCase {
    const char* name;
    void (*enter)(ExportRefused&);
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

// Each guard is tried where the other cannot hide its absence.
TEST_P(ExportRefused, LaunchesNothingAndWritesNothing) {
    GetParam().enter(*this);
    // Taken after enter(), because the conditions themselves launch a worker and may arm a timer:
    // between tasks the count is already 1 and one delay of 30 is pending.
    const int launches = fake.launcher.launchCount();
    const std::vector<double> armed = fake.loop->armedDelays();
    // The first call connects the counter, so it has to come before the export.
    const int signals = changeSignals();

    bool ended = false;
    model().exportProof([&ended](bool) { ended = true; });
    EXPECT_EQ(fake.launcher.launchCount(), launches);
    EXPECT_EQ(fake.loop->armedDelays(), armed);
    EXPECT_EQ(changeSignals(), signals) << "no field is written";
    // Ends the worker of the condition where one is in flight, so a callback attached to it by
    // mistake would run now.
    finishWorker(0);
    EXPECT_FALSE(ended) << "a refused export never ends";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ExportRefused,
    ::testing::Values(RefusedCase{"RunningWithAWorkerInFlight",
                                  [](ExportRefused& test) { test.startWithWorkerInFlight(); }},
                      RefusedCase{"RunningBetweenTasks",
                                  [](ExportRefused& test) {
                                      // Leaves the model running with no worker, so only the check
                                      // of the running flag can refuse.
                                      test.startWithWorkerInFlight();
                                      test.finishWorker(0, R"({"status":"accepted"})");
                                      ASSERT_TRUE(test.model().running());
                                      ASSERT_FALSE(test.model().workerInFlight());
                                  }},
                      RefusedCase{"PausedWithTheWorkerOfTheCycleInFlight",
                                  [](ExportRefused& test) {
                                      // The pause clears running while the worker goes on, so only
                                      // the check for a worker in flight can refuse.
                                      test.startWithWorkerInFlight();
                                      test.model().pause();
                                  }},
                      RefusedCase{"AnotherExportInFlight",
                                  [](ExportRefused& test) { test.model().exportProof(); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Export, WorksAgainOnceTheWorkerInFlightHasEnded) {
    startWithWorkerInFlight();
    model().pause();
    finishWorker(0);

    model().exportProof();
    EXPECT_EQ(fake.launcher.launchCount(), 2);
    finishExport(0);
    EXPECT_EQ(model().status(), "Contribution record saved");
}

TEST_F(Export, RevealsTheRecordOnlyWhenVerified) {
    struct Case {
        int exitStatus;
        const char* status;
        bool revealed;
    };
    // A training cycle retries after status 2; an export treats it like any other failure.
    for (const Case& c : {Case{0, "Contribution record saved", true},
                          Case{2, "Could not verify the contribution record", false},
                          Case{143, "Could not verify the contribution record", false}}) {
        // Model and fakes live through all three turns, so the first turn's file must go.
        fake.revealer.revealed.clear();
        // The caller hears how it went once the status says so.
        std::vector<std::pair<bool, std::string>> ends;
        model().exportProof([&](bool saved) { ends.emplace_back(saved, model().status()); });
        EXPECT_TRUE(ends.empty());
        // Output of an export is never read, even when it looks like a result.
        finishExport(c.exitStatus, R"({"status":"accepted","completed":9,"accepted":9})");
        EXPECT_EQ(ends, (std::vector<std::pair<bool, std::string>>{{c.revealed, c.status}}));
        EXPECT_EQ(model().status(), c.status);
        EXPECT_EQ(model().detail(), "before the export");
        EXPECT_EQ(model().completed(), 0);
        EXPECT_FALSE(model().workerInFlight());
        EXPECT_FALSE(model().running());
        EXPECT_TRUE(fake.loop->armedDelays().empty());
        EXPECT_EQ(fake.revealer.revealed,
                  c.revealed ? std::vector{model().folder().value() + "/contribution-proof.json"}
                             : std::vector<std::string>{});
    }
}

TEST_F(Export, ReportsAWorkerThatCannotBeStarted) {
    std::vector<bool> ends;
    const auto onEnd = [&ends](bool saved) { ends.push_back(saved); };
    fake.launcher.failNextLaunch("Permission denied");
    model().exportProof(onEnd);
    EXPECT_EQ(model().status(), "Could not save the contribution record");
    EXPECT_FALSE(model().workerInFlight());
    EXPECT_EQ(ends, std::vector{false}) << "at once";

    fake.locator.path.reset();
    // Overwrites the text of the first failure, so the second has to write it again.
    model().setStatus("Ready");
    model().exportProof(onEnd);
    EXPECT_EQ(ends, (std::vector{false, false}));
    EXPECT_EQ(model().status(), "Could not save the contribution record");
    EXPECT_EQ(model().detail(), "before the export");
    EXPECT_EQ(fake.launcher.launchCount(), 0);
}

TEST_F(Export, ShutdownStopsTheExportAndStartWorksAfterIt) {
    model().exportProof();
    model().shutdown();
    EXPECT_EQ(*fake.launcher.last().terminations, 1);
    EXPECT_EQ(model().status(), "Pausing after this task\u2026");
    // Refused, because the worker of the export counts as in flight until its end is applied.
    model().start();
    EXPECT_FALSE(model().running());

    finishExport(143);
    model().start();
    EXPECT_TRUE(model().running());
    EXPECT_EQ(fake.launcher.launchCount(), 2);
}

TEST_F(Export, AnEndAfterTheModelIsGoneRevealsNothing) {
    bool ended = false;
    model().exportProof([&ended](bool) { ended = true; });
    // The end arrives with no model left to receive it, so the callback must be dropped too.
    destroyModel();
    fake.launcher.finish(0);
    fake.loop->runPosted();
    EXPECT_TRUE(fake.revealer.revealed.empty());
    EXPECT_FALSE(ended);
}

} // namespace
} // namespace oskel::testing
