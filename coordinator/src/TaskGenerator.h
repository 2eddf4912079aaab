// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskel::coordinator {

/// Makes the tasks of every kind from one seed. A kind is what one checkpoint answers: contact names,
/// initials, phone numbers in each of three forms, e-mail addresses, and request routing. Each kind's
/// pool is split once into a sealed test part, a validation part and a training part: tasks train only
/// on the last and are checked only on the validation part, and nothing the coordinator decides reads
/// the sealed part, so it measures the collection on examples that neither a worker nor a gate saw.
/// Contact tasks take the training examples in turn, so none is handed out more than `maxUses` times;
/// after that the kind has no more tasks. Routing tasks draw fresh requests from a seed of their own, so
/// their stream never runs out and a task is made again from its index alone. The same seed gives the
/// same pools and tasks on any machine.
class TaskGenerator {
public:
    /// `routingSearch`: the requests a routing task's worker draws and searches for pair rules.
    explicit TaskGenerator(std::uint64_t seed, std::uint32_t routingSearch = defaultRoutingSearch);
    ~TaskGenerator();
    TaskGenerator(TaskGenerator&&) noexcept;

    static constexpr std::uint64_t maxUses = 3;
    /// About a second of one core.
    static constexpr std::uint32_t defaultRoutingSearch = 1 << 18;
    /// How many tasks a kind with a stream of examples has: as many as task ids can name.
    static constexpr std::uint64_t streamLength = 1'000'000'000'000'000ULL;

    /// The generated kinds, in the order tasks are offered when several could be.
    static const std::vector<std::string>& kinds();
    /// The rule family of a generated kind; nullopt for any other name.
    static std::optional<learning::TaskKind> familyOf(const std::string& kind);
    /// The teams every generated routing task answers with.
    static const std::vector<std::string>& routingTeams();

    /// The task at `index` of `kind`; nullopt once the kind's training part is used up.
    std::optional<learning::Task> task(const std::string& kind, std::uint64_t index) const;
    /// How many tasks `kind` has.
    std::uint64_t taskCount(const std::string& kind) const;
    /// How many input shapes `kind` has: its contact tasks take them in turn, one each.
    int shapeCount(const std::string& kind) const;
    static std::string taskId(const std::string& kind, std::uint64_t index);
    /// The kind and index of a generated task's id; nullopt for any other id.
    static std::optional<std::pair<std::string, std::uint64_t>> parseId(const std::string& id);

    /// The examples a kind's checks are drawn from, and by which it is judged done.
    const std::vector<learning::Example>& validation(const std::string& kind) const;
    /// Examples no task trains or is checked on and no decision reads: for reporting only.
    const std::vector<learning::Example>& sealedTest(const std::string& kind) const;

private:
    struct Pool;
    const Pool& pool(const std::string& kind) const;

    std::uint64_t seed_;
    std::uint32_t routingSearch_;
    std::vector<Pool> pools_;
};

} // namespace oskel::coordinator
