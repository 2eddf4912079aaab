// SPDX-License-Identifier: MIT
#pragma once

#include "TaskGenerator.h"
#include "learning/Solution.h"
#include "learning/StemmedRequests.h"
#include "learning/Task.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oskel::coordinator {

/// The tasks of one run, kind by kind: each kind's tasks from the task sets of a folder (every *.json
/// file, in file-name order, tasks in file order), then its generated ones until its pool is used up.
class TaskCatalog {
public:
    /// Throws std::runtime_error naming the file and the fault. `routingSearch` as TaskGenerator takes it.
    static TaskCatalog load(const std::string& folder, std::uint64_t seed,
                            std::uint32_t routingSearch = TaskGenerator::defaultRoutingSearch);

    /// Every collection kind, those of the task sets first.
    const std::vector<std::string>& kinds() const { return kinds_; }
    learning::TaskKind familyOf(const std::string& kind) const;

    /// A task at its place in the order of offering.
    struct Offered {
        std::string id;
        std::string kind;
        bool generated = false;
    };
    /// Up to `count` tasks to offer after those a store holds: the task sets' tasks not in it yet, in
    /// file order, then generated tasks of the kinds not `closed`, a round at a time from where each
    /// kind stopped, so that concurrent workers spread over the kinds and a kind whose pool grew goes on
    /// from its last task.
    std::vector<Offered> nextOffered(const std::set<std::string>& shippedIn,
                                     const std::map<std::string, std::uint64_t>& generatedIn,
                                     const std::vector<std::string>& closed, std::size_t count) const;
    /// Names the data a kind's tasks and checks come from: it changes when they do, say when a task set
    /// gains a task or the generator another seed or more examples.
    const std::string& edition(const std::string& kind) const;
    std::optional<learning::Task> find(const std::string& id) const;
    /// The kind of a task, without making it.
    std::optional<std::string> kindOf(const std::string& id) const;

    /// A solution of `family` as every task of that family reads it; nullopt when malformed.
    std::optional<learning::Solution> readSolution(learning::TaskKind family,
                                                   const nlohmann::json& value) const;
    /// What judges a kind and its checks come from; a kind only a task set names has its tasks' checks.
    const std::vector<learning::Example>& validation(const std::string& kind) const;
    /// Read by no decision of the coordinator: for reports only. Empty for a kind only a task set names.
    const std::vector<learning::Example>& sealedTest(const std::string& kind) const;
    enum class Pool { validation, sealedTest };
    /// A routing kind's pool with its stems worked out once; null for a contact kind.
    const learning::StemmedRequests* stemmed(const std::string& kind, Pool pool) const;
    /// The share of a kind's pool that `solution` answers right, through its stems for routing.
    double accuracy(const std::string& kind, const learning::Solution& solution, Pool pool) const;
    /// The answer a routing solution gives when it knows nothing.
    const std::string& fallbackTeam() const { return routingTeams_.front(); }
    const std::vector<std::string>& routingTeams() const { return routingTeams_; }

    const std::vector<learning::Task>& shipped() const { return shipped_; }
    const TaskGenerator& generator() const { return generator_; }

private:
    TaskCatalog(std::uint64_t seed, std::uint32_t routingSearch);
    std::string digestOf(const std::string& kind) const;

    std::vector<learning::Task> shipped_;
    std::map<std::string, std::vector<std::size_t>> shippedByKind_; ///< Positions in `shipped_`.
    std::vector<std::uint64_t> generatedCounts_; ///< Per generated kind, in TaskGenerator::kinds() order.
    std::map<std::string, std::vector<learning::Example>> ownValidation_;
    std::vector<std::string> kinds_;
    TaskGenerator generator_;
    std::vector<std::string> routingTeams_;
    std::map<std::string, std::string> editions_;
    /// Routing kinds' validation and sealed pools, stemmed once: every merge and every checkpoint's
    /// figures score a list on them.
    std::map<std::pair<std::string, Pool>, std::shared_ptr<const learning::StemmedRequests>> stemmed_;
    /// Generated tasks made lately: a task is found when it is claimed, handed out and judged, and
    /// making a routing task draws its requests anew.
    struct Made {
        /// Bounded by their examples, not their number, as a routing task of 256 requests is about 60 KB
        /// read: this many are about 4 MB, a hundred such tasks. One that is not kept is made again.
        static constexpr std::size_t keptExamples = 32 * 1024;
        std::mutex lock;
        std::map<std::string, learning::Task> tasks;
        std::deque<std::string> order; ///< Oldest first.
        std::size_t examples = 0;      ///< Held in `tasks`.
    };
    std::shared_ptr<Made> made_ = std::make_shared<Made>();
};

} // namespace oskel::coordinator
