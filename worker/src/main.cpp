// SPDX-License-Identifier: MIT
// oskel-worker: run by the application once per task, or once to export the contribution record.
//
//   oskel-worker --data-dir DIR --coordinator URL [--export-proof]
//
// A task run prints one JSON result object on standard output. Exit status 0: the task was handled;
// 2: the coordinator could not be reached and the work is saved; anything else: a failure, with a
// "message" for the person.
//
// Two environment variables exist for tests: OSKEL_WORKER_TRAIN_MS, the least time training takes (so
// that a test can stop a worker in the middle of it), and OSKEL_WORKER_NET_TIMEOUT_MS, which replaces
// the connect, read and write time-outs.

#include "CoordinatorAddress.h"
#include "DataDirectory.h"
#include "ProofExport.h"
#include "StopSignal.h"
#include "TaskRun.h"
#include "WorkerFailure.h"
#include "protocol/worker/DataFolder.h"
#include "protocol/worker/ResultObjectKeys.h"
#include "protocol/worker/WorkerContract.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

using oskel::worker::WorkerFailure;

struct Arguments {
    std::string dataDir;
    std::string coordinator;
    bool exportProof = false;
};

Arguments parse(int argc, char** argv) {
    namespace contract = oskel::protocol::worker;
    Arguments arguments;
    bool haveDataDir = false;
    bool haveCoordinator = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == contract::exportProofOption && !arguments.exportProof) {
            arguments.exportProof = true;
        } else if (option == contract::dataDirOption && !haveDataDir && i + 1 < argc) {
            arguments.dataDir = argv[++i];
            haveDataDir = true;
        } else if (option == contract::coordinatorOption && !haveCoordinator && i + 1 < argc) {
            arguments.coordinator = argv[++i];
            haveCoordinator = true;
        } else {
            throw WorkerFailure(1, "The worker was started with an unexpected argument (" + option +
                                       "). Reinstall the application.");
        }
    }
    if (!haveDataDir || !haveCoordinator)
        throw WorkerFailure(1, "The worker needs --data-dir and --coordinator. Reinstall the application.");
    return arguments;
}

std::chrono::milliseconds minimumTraining() {
    const char* value = std::getenv("OSKEL_WORKER_TRAIN_MS");
    if (!value)
        return std::chrono::milliseconds(0);
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    return end != value && *end == '\0' && ms > 0 && ms <= 3600000 ? std::chrono::milliseconds(ms)
                                                                   : std::chrono::milliseconds(0);
}

void print(const nlohmann::json& object) {
    const std::string text = object.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    oskel::worker::StopSignal::install();
    try {
        const Arguments arguments = parse(argc, argv);
        // The same rule that names the data folder: an export before the first start passes the text
        // untrimmed.
        const std::string coordinator = oskel::protocol::worker::normalizeCoordinator(arguments.coordinator);
        const auto address = oskel::worker::CoordinatorAddress::parse(coordinator);
        const auto timeouts = oskel::worker::CoordinatorClient::timeoutsFromEnvironment();
        if (arguments.exportProof) {
            const oskel::worker::DataDirectory folder(arguments.dataDir, false);
            print(oskel::worker::ProofExport(folder, coordinator, address, timeouts).run());
        } else {
            const oskel::worker::DataDirectory folder(arguments.dataDir, true);
            print(oskel::worker::TaskRun(folder, coordinator, address, {minimumTraining(), timeouts}).run());
        }
        return oskel::protocol::worker::exitSuccess;
    } catch (const WorkerFailure& failure) {
        print({{oskel::protocol::worker::resultKey::message, failure.what()}});
        return failure.exitStatus();
    } catch (const std::exception& e) {
        print({{oskel::protocol::worker::resultKey::message,
                std::string("The worker stopped on an unexpected error: ") + e.what()}});
        return 1;
    }
}
