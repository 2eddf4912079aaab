// SPDX-License-Identifier: MIT
#pragma once

#include "TaskGenerator.h"
#include "learning/Solution.h"
#include "protocol/coordinator/TaskMessage.h"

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
    std::optional<learning::Task> find(const std::string& id) const;

    /// A solution of `kind` as every task of that kind reads it; nullopt when malformed.
    std::optional<learning::Solution> readSolution(learning::TaskKind kind,
                                                   const nlohmann::json& value) const;
    /// Share of the kind's held-out examples that `solution` gets right.
    double heldOutAccuracy(learning::TaskKind kind, const learning::Solution& solution) const;

    const std::vector<learning::Task>& shipped() const { return shipped_; }
    const TaskGenerator& generator() const { return generator_; }

private:
    explicit TaskCatalog(std::uint64_t seed);

    std::vector<learning::Task> shipped_;
    TaskGenerator generator_;
    std::vector<std::string> routingTeams_;
};

} // namespace oskel::coordinator
