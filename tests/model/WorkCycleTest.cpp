// SPDX-License-Identifier: MIT
#include "ModelFixture.h"
#include "protocol/worker/WorkerContract.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

// Each row of the table sets power, heat, worker location and launch outcome on the fakes, starts
// the model and checks what can be seen right after start() returns. The defaults describe a
// plugged-in, cool machine whose worker launches, so a row names only what differs from that. The
// launch tests below then look at the request itself, at ticks that must change nothing, and at
// the timer that repeats a held cycle. The fakes have to be set before start(), since the first
// cycle runs inside that call.
struct TickCase {
    const char* name;
    bool pluggedOnly = true;
    PowerSourceType powerType = PowerSourceType::mains;
    ThermalState thermal = ThermalState::nominal;
    bool workerPresent = true;
    std::optional<std::string> launchError = std::nullopt;
    // Expected:
    bool running = true;
    bool launched = true;
    const char* status = "Training and sending result\u2026";
    const char* detail = nullptr; ///< null: unchanged
    std::vector<double> armed = {};
};

// googletest finds this by argument-dependent lookup, so a failing row shows its name instead of
// its bytes.
void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkCycle : public ModelFixture, public ::testing::WithParamInterface<TickCase> {};

TEST_P(WorkCycle, EndsOneOfSixWays) {
    const TickCase& c = GetParam();
    fake.power.type = c.powerType;
    fake.thermal.state = c.thermal;
    if (!c.workerPresent)
        fake.locator.path.reset();
    if (c.launchError)
        fake.launcher.failNextLaunch(*c.launchError);
    WorkerModel& m = model();
    m.setPluggedOnly(c.pluggedOnly);
    // A marker text: a row whose `detail` is null passes only if the cycle leaves this one in
    // place.
    m.setDetail("previous detail");

    m.start();

    EXPECT_EQ(m.running(), c.running);
    EXPECT_EQ(m.workerInFlight(), c.launched);
    // A refused launch is not counted: the "launch refused" row expects 0 here.
    EXPECT_EQ(fake.launcher.launchCount(), c.launched ? 1 : 0);
    EXPECT_EQ(m.status(), c.status);
    EXPECT_EQ(m.detail(), c.detail ? c.detail : "previous detail");
    // A held cycle leaves exactly one timer of 30; a launched or failed one leaves none.
    EXPECT_EQ(fake.loop->armedDelays(), c.armed);
    // A held cycle still counts as running and keeps its activity while it waits. The two failing
    // rows end with none.
    EXPECT_EQ(fake.activities.active(), c.running ? 1 : 0);
}

// The row that is both on battery and too hot fixes the order of the holds: the battery status
// wins.
INSTANTIATE_TEST_SUITE_P(
    Ways, WorkCycle,
    ::testing::Values(
        TickCase{.name = "launched"},
        TickCase{.name = "an unknown power source is not battery", .powerType = PowerSourceType::unknown},
        TickCase{.name = "battery allowed", .pluggedOnly = false, .powerType = PowerSourceType::battery},
        TickCase{.name = "fair is cool enough", .thermal = ThermalState::fair},
        TickCase{.name = "on battery",
                 .powerType = PowerSourceType::battery,
                 .launched = false,
                 .status = "Paused on battery",
                 .armed = {30}},
        TickCase{.name = "on battery and too hot",
                 .powerType = PowerSourceType::battery,
                 .thermal = ThermalState::critical,
                 .launched = false,
                 .status = "Paused on battery",
                 .armed = {30}},
        TickCase{.name = "serious",
                 .thermal = ThermalState::serious,
                 .launched = false,
                 .status = "Waiting for your Mac to cool",
                 .armed = {30}},
        TickCase{.name = "critical",
                 .thermal = ThermalState::critical,
                 .launched = false,
                 .status = "Waiting for your Mac to cool",
                 .armed = {30}},
        TickCase{.name = "worker missing",
                 .workerPresent = false,
                 .running = false,
                 .launched = false,
                 .status = "Needs attention",
                 .detail = "The bundled worker is missing."},
        TickCase{.name = "launch refused",
                 .launchError = "Permission denied: /opt/oskel-worker",
                 .running = false,
                 .launched = false,
                 .status = "Needs attention",
                 .detail = "Permission denied: /opt/oskel-worker"}));

class WorkCycleLaunch : public ModelFixture {};

TEST_F(WorkCycleLaunch, PassesTheFolderAndTheCoordinatorAsFourArguments) {
    fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "";
    model().start();
    const LaunchRequest& request = fake.launcher.last().request;
    EXPECT_EQ(request.executable, *fake.locator.path);
    EXPECT_EQ(request.arguments,
              (std::vector<std::string>{"--data-dir", model().folder().value(), "--coordinator", ""}));
    // The folder holds blanks and must still arrive as one argument.
    EXPECT_NE(model().folder().value().find("/home/ada smith/.local/share/Oskel Worker/"), std::string::npos);
    EXPECT_TRUE(request.captureOutput);
    EXPECT_EQ(request.qualityOfService, QualityOfService::utility);
}

TEST_F(WorkCycleLaunch, DoesNothingWhileIdleOrWithAWorkerInFlight) {
    model().tick();
    EXPECT_EQ(fake.launcher.attempts(), 0);

    startWithWorkerInFlight();
    // Counted after the start, so the comparison covers tick() alone. The model signals even a
    // write of the same value, so equal counts mean that tick() wrote nothing.
    const int before = changeSignals();
    model().tick();
    EXPECT_EQ(changeSignals(), before);
    EXPECT_EQ(fake.launcher.attempts(), 1);
    EXPECT_TRUE(fake.loop->armedDelays().empty());
}

TEST_F(WorkCycleLaunch, RetriesAtThePaceUntilTheHoldClears) {
    fake.power.type = PowerSourceType::battery;
    // Balanced mode waits 5 at most where the table above shows 30.
    model().setBalanced(true);
    model().start();
    fake.loop->advance(5);
    fake.loop->advance(5);
    EXPECT_EQ(fake.launcher.attempts(), 0);
    // start() arms the first timer, and each advance of 5 fires the pending one and arms another:
    // 1 + 2 = 3.
    EXPECT_EQ(fake.loop->timersStarted(), 3);
    fake.power.type = PowerSourceType::mains;
    // The third timer runs the tick that finds mains power and launches.
    fake.loop->advance(5);
    EXPECT_EQ(fake.launcher.launchCount(), 1);
    EXPECT_TRUE(fake.loop->armedDelays().empty()) << "the worker's end arms the next cycle";
}

} // namespace
} // namespace oskel::testing
