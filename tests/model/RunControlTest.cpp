// SPDX-License-Identifier: MIT
#include "ModelFixture.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

// Checks how the training run starts, paces itself, pauses and shuts down, with fakes for the
// launcher, the loop, the power source and the activities. start() begins an activity and runs the
// first cycle at once; the cycle launches a worker, or on battery power arms a timer and tries
// again later. A pause disarms that timer and also voids a tick already posted to the main loop. A
// worker in flight outlives the call to pause or shutdown, and start() is refused until its end
// has been applied.
class RunControl : public ModelFixture {};

TEST_F(RunControl, StartTrimsReloadsBeginsTheActivityAndRunsTheFirstCycleAtOnce) {
    fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "\t https://coordinator.test/ \n";
    WorkerModel& m = model();
    // The model is built first, so that its own reads are not counted as those of start().
    const auto reads = fake.files.reads.size();
    m.start();
    EXPECT_EQ(m.coordinator(), "https://coordinator.test/") << "blanks go, the slash stays";
    EXPECT_EQ(fake.files.reads.size(), reads + 1);
    EXPECT_TRUE(m.running());
    EXPECT_EQ(fake.activities.active(), 1);
    EXPECT_EQ(fake.activities.lastKind, ActivityKind::userInitiatedAllowingIdleSleep);
    EXPECT_EQ(fake.activities.lastReason, "User requested Oskel training");
    EXPECT_EQ(fake.launcher.launchCount(), 1) << "no wait for the pace";
    EXPECT_EQ(fake.loop->now(), 0);
}

TEST_F(RunControl, StartWhileRunningOrWithAWorkerInFlightChangesNothing) {
    startWithWorkerInFlight();
    const int before = changeSignals();
    model().start();
    EXPECT_EQ(changeSignals(), before);
    EXPECT_EQ(fake.activities.begun, 1);

    model().pause();
    EXPECT_EQ(model().status(), "Pausing after this task\u2026");
    // The worker still in flight refuses this start, and the pause stays in force.
    model().start();
    EXPECT_FALSE(model().running());
    EXPECT_EQ(model().status(), "Pausing after this task\u2026");
    EXPECT_EQ(fake.launcher.launchCount(), 1);

    finishWorker(0, R"({"status":"accepted"})");
    EXPECT_EQ(model().status(), "Paused");
    EXPECT_TRUE(fake.loop->armedDelays().empty());
    model().start();
    EXPECT_TRUE(model().running());
    EXPECT_EQ(fake.launcher.launchCount(), 2);
}

TEST_F(RunControl, PauseDisarmsThePendingTimer) {
    fake.power.type = PowerSourceType::battery;
    model().start();
    ASSERT_EQ(fake.loop->armedDelays(), std::vector{30.0});
    model().pause();
    EXPECT_TRUE(fake.loop->armedDelays().empty());
    EXPECT_EQ(fake.activities.active(), 0);
    // Mains power would let a cycle launch, so only the disarmed timer explains that nothing is
    // tried.
    fake.power.type = PowerSourceType::mains;
    fake.loop->advance(3600);
    EXPECT_EQ(fake.launcher.attempts(), 0);
    EXPECT_EQ(model().status(), "Paused");
}

TEST_F(RunControl, PauseWhileIdleSaysPausedWhateverWasShown) {
    model().setStatus("Contribution record saved");
    model().pause();
    EXPECT_EQ(model().status(), "Paused");
    EXPECT_EQ(fake.activities.ended, 0) << "no activity to end";
}

TEST_F(RunControl, ShutdownTwiceDuringACycleStopsTheWorkerHarmlessly) {
    startWithWorkerInFlight();
    const std::string detail = model().detail();
    model().shutdown();
    model().shutdown();
    EXPECT_FALSE(model().running());
    EXPECT_EQ(model().status(), "Pausing after this task\u2026");
    EXPECT_EQ(model().detail(), detail);
    // Each call asks the worker to stop again, while the activity ends once.
    EXPECT_EQ(*fake.launcher.last().terminations, 2);
    EXPECT_EQ(fake.activities.begun, 1);
    EXPECT_EQ(fake.activities.ended, 1);
    EXPECT_TRUE(model().workerInFlight()) << "shutdown does not wait";

    finishWorker(143);
    // A failing status wins over the pause that shutdown made.
    EXPECT_EQ(model().status(), "Needs attention");
    EXPECT_TRUE(fake.loop->armedDelays().empty());
}

TEST_F(RunControl, ScheduleReadsThePaceWhenItRuns) {
    struct Case {
        bool balanced;
        std::optional<double> after;
        double armed;
    };
    // Without a delay the pace decides, 30 or 5; a given delay wins, so balanced with 60 arms 60.
    for (const Case& c : {Case{false, std::nullopt, 30}, Case{true, std::nullopt, 5}, Case{true, 60.0, 60},
                          Case{false, 300.0, 300}}) {
        WorkerModel m(fake.platform());
        m.setRunning(true);
        m.setBalanced(c.balanced);
        m.schedule(c.after);
        // The other pace comes too late: the delay was fixed when schedule() ran.
        m.setBalanced(!c.balanced);
        EXPECT_EQ(fake.loop->armedDelays().back(), c.armed);
        m.pause();
    }
}

TEST_F(RunControl, ScheduleWhileIdleArmsNothingAndAtMostOneTimerIsArmed) {
    model().schedule(5.0);
    EXPECT_EQ(fake.loop->timersStarted(), 0);
    model().setRunning(true);
    model().schedule();
    // Replaces the timer of 30 that the call before armed.
    model().schedule(60.0);
    EXPECT_EQ(fake.loop->armedDelays(), std::vector{60.0});
}

TEST_F(RunControl, ATimerPostsTheTickInsteadOfRunningIt) {
    fake.power.type = PowerSourceType::battery;
    model().setBalanced(true);
    model().start();
    // A cycle is held back on battery but not when the source is unknown.
    fake.power.type = PowerSourceType::unknown;
    // The pace changed while the timer was pending: that timer keeps its delay.
    model().setBalanced(false);
    fake.loop->advance(4.9);
    EXPECT_EQ(fake.launcher.attempts(), 0);
    fake.loop->advance(0.1);
    EXPECT_EQ(fake.launcher.launchCount(), 1);
}

TEST_F(RunControl, ATickPostedJustBeforeAPauseDoesNothing) {
    fake.power.type = PowerSourceType::battery;
    model().start();
    // Fires the timer but leaves its tick waiting in the loop until runPosted().
    fake.loop->fireTimers(30);
    fake.power.type = PowerSourceType::mains;
    model().pause();
    fake.loop->runPosted();
    EXPECT_EQ(fake.launcher.attempts(), 0);
    EXPECT_EQ(model().status(), "Paused");
}

TEST_F(RunControl, ATimerThatFiresAfterTheModelIsGoneDoesNothing) {
    fake.power.type = PowerSourceType::battery;
    model().start();
    destroyModel();
    fake.power.type = PowerSourceType::mains;
    // Goes past the 30 of the timer armed before, which has no model to call any more.
    fake.loop->advance(60);
    EXPECT_EQ(fake.launcher.attempts(), 0);
}

} // namespace
} // namespace oskel::testing
