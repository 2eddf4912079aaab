// SPDX-License-Identifier: MIT
// Drives the worker's standard output through the result step and checks the model's invariants.
#include "FuzzCheck.h"
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using namespace oskel;
using oskel::fuzz::require;

// Splits an input into one control byte and the worker's output, then takes a model through a
// single worker run on the fakes. Once the end has been handled, the activity count, the armed
// timers, the running flag and the status must agree with each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr int statuses[] = {0, 0, 0, 2, 1, 143};
    // With a first byte of 0x83, 131 % 6 is 5, so the status is 143, and the set high bit pauses
    // the model first.
    const int exitStatus = statuses[data[0] % 6];
    const bool pauseFirst = (data[0] & 0x80) != 0;
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);

    testing::FakePlatform fake;
    fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "https://c.test";
    WorkerModel model(fake.platform());
    model.start();
    require(model.workerInFlight());
    if (pauseFirst)
        model.pause();
    // Taken before the end is handled, because that step may itself stop the model.
    const bool wasRunning = model.running();
    fake.launcher.finish(exitStatus, output);
    fake.loop->runPosted();

    require(!model.workerInFlight());
    require(fake.activities.active() == (model.running() ? 1 : 0));
    const auto armed = fake.loop->armedDelays();
    require(armed.size() <= 1);
    if (!model.running())
        require(armed.empty());
    else
        require(armed.size() == 1 && std::set<double>{5, 30, 60, 300}.count(armed[0]) == 1);
    // Statuses 0 and 2 keep a running model going, 1 and 143 stop it, and a paused model stays
    // paused whatever the output says.
    require(model.running() == (wasRunning && (exitStatus == 0 || exitStatus == 2)));
    static const std::set<std::string> statusTexts = {"Waiting for the next task", "Paused",
                                                      "Waiting for a connection", "Needs attention"};
    require(statusTexts.count(model.status()) == 1);
    return 0;
}
