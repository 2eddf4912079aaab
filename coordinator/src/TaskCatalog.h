// SPDX-License-Identifier: MIT
#pragma once

#include "TaskGenerator.h"
#include "protocol/coordinator/Solution.h"
#include "protocol/coordinator/Task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oskel::coordinator {

/// The tasks of one run, in the order they are offered: the task sets of a folder (every *.json file,
/// in file-name order, tasks in file order), then generated tasks without end.
class TaskCatalog {
public:
    /// Throws std::runtime_error naming the file and the fault.
    static TaskCatalog load(const std::string& folder, std::uint64_t seed);

    /// The id of the task offered at `position`.
    std::string idAt(std::uint64_t position) const;
    std::optional<protocol::coordinator::Task> find(const std::string& id) const;

    /// A solution of `kind` as every task of that kind reads it; nullopt when malformed.
    std::optional<protocol::coordinator::Solution> readSolution(protocol::coordinator::TaskKind kind,
                                                                const nlohmann::json& value) const;
    /// Share of the kind's held-out examples that `solution` gets right.
    double heldOutAccuracy(protocol::coordinator::TaskKind kind,
                           const protocol::coordinator::Solution& solution) const;

    const std::vector<protocol::coordinator::Task>& shipped() const { return shipped_; }
    const TaskGenerator& generator() const { return generator_; }

private:
    explicit TaskCatalog(std::uint64_t seed);

    std::vector<protocol::coordinator::Task> shipped_;
    TaskGenerator generator_;
    std::vector<std::string> routingTeams_;
};

} // namespace oskel::coordinator
