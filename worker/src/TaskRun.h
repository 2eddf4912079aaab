// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorClient.h"
#include "DataDirectory.h"
#include "WorkerState.h"
#include "learning/Solution.h"
#include "learning/Task.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oskel::worker {

/// One task run: get a task (or resume the saved one), learn its rules, send them, and report the
/// coordinator's answer as the result object. Whatever the run holds is on disk before each exchange
/// that could lose it, and training is saved as it goes, so an unreachable coordinator or a SIGTERM
/// loses nothing.
class TaskRun {
public:
    struct Options {
        /// The least time training takes. 0 in normal use; tests raise it to stop a worker mid-training.
        std::chrono::milliseconds minimumTraining{0};
        CoordinatorClient::Timeouts timeouts;
    };

    TaskRun(const DataDirectory& folder, std::string coordinator, CoordinatorAddress address,
            Options options);

    /// The result object of a handled task; throws WorkerFailure otherwise.
    nlohmann::json run();

private:
    nlohmann::json result(const std::string& status, const std::string& message) const;
    void save();
    void takeTotals(const nlohmann::json& reply);
    /// Whether the coordinator proved that it holds the key pinned at first contact (pinned now when
    /// none is); false when it is busy. Throws WorkerFailure when it did not prove it.
    bool proveKey(CoordinatorClient& client);
    void checkKey(const nlohmann::json& reply);
    [[noreturn]] void otherKey() const;
    void takeAssignment(const nlohmann::json& reply);
    void train();
    nlohmann::json submit(CoordinatorClient& client);
    [[noreturn]] void nonsense(const std::string& what) const;

    const DataDirectory& folder_;
    std::string coordinator_;
    CoordinatorAddress address_;
    Options options_;
    WorkerState state_;
    /// The task in hand and its checkpoint, read once a run.
    struct Read {
        learning::Task task;
        std::optional<learning::Solution> checkpoint;
    };
    std::optional<Read> read_;
};

} // namespace oskel::worker
