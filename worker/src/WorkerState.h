// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oskel::worker {

/// workflow-state.json: the totals the application shows, and the task in hand so that a stopped run
/// resumes it.
struct WorkerState {
    std::int64_t completed = 0;
    std::int64_t accepted = 0;
    std::int64_t sharedRevision = 0;
    std::string balance = "0";
    std::string accountId;
    std::string lastOutcome;

    /// The task in hand: the coordinator's assignment, the training so far, and the solution once
    /// training is done and the coordinator's answer has not arrived yet.
    struct TaskInHand {
        std::int64_t assignment = 0;
        std::int64_t baseRevision = 0;
        std::int64_t validUntil = 0; ///< Local clock, seconds since the epoch.
        nlohmann::json task;         ///< As the coordinator sent it.
        nlohmann::json progress;     ///< The learner's state.
        std::int64_t trainedMs = 0;
        std::int64_t sessions = 0; ///< Runs that trained on it; more than one means it was resumed.
        nlohmann::json solution;   ///< Null until training is done.
        /// The collection's solution the training starts from, null for none; as the coordinator sent it.
        nlohmann::json checkpoint;
    };
    std::optional<TaskInHand> task;
    nlohmann::json lastTask; ///< What became of the previous task, for people reading the file.
    /// The coordinator's last verdict and its evidence; null before the first.
    nlohmann::json lastVerdict;
    std::int64_t lastCountedAssignment = 0; ///< So a repeated answer is never counted twice.

    std::string rewardStatus() const;
    nlohmann::json toJson() const;
    /// Whatever can be read from `text`; a damaged file gives a fresh state.
    static WorkerState fromJson(const std::string& text);
};

} // namespace oskel::worker
