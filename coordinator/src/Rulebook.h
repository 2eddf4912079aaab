// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorStore.h"
#include "TaskCatalog.h"
#include "learning/RoutingCounts.h"
#include "learning/Solution.h"
#include "learning/StemmedRequests.h"
#include "protocol/coordinator/IssuanceRecord.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oskel::coordinator {

struct RulebookOptions {
    /// A result from a checkpoint with at most this many newer ones of its kind is still merged.
    std::int64_t staleBound = 4;
    /// A kind is done once this many results and passed-over tasks in a row left its validation
    /// accuracy where it was. Routing climbs by a request or two in ten thousand per result, and a run of
    /// 40 without a rise came by chance while it still climbed, sooner the more workers shared it.
    std::int64_t patience = 150;
};

/// How the coordinator judges results and combines them, apart from how they reach it. Every rule reads
/// only the task, the result and the kind's state in the store, never the sealed test pools.
///
/// A result that passes its task's checks joins its kind's collection; one that fails them, that is its
/// checkpoint unchanged, or that its task's examples cannot give, is rejected. Routing results add their
/// counts to the kind's and the kind answers with the rules built from the sum, behind the pair rules
/// results offered that each raise its validation accuracy. A contact-cleanup result's new guarded rules
/// join its kind's list, each where it answers most of the validation pool and only when that raises the
/// share answered.
/// A kind is done when its solution answers its whole validation pool, or when `patience` results or
/// passed-over tasks in a row did not raise that share; it has no more tasks either once its training
/// examples are used up.
class Rulebook {
public:
    Rulebook(const TaskCatalog& catalog, RulebookOptions options);

    struct Verdict {
        std::string outcome; ///< A replyStatus value.
        std::string reason;
        double accuracy = 0.0; ///< Of the solution on the checks.
        protocol::coordinator::Evidence evidence;
    };
    /// `base` is the checkpoint the task started from, `newer` how many of its kind came after it.
    Verdict judge(const learning::Task& task, const learning::Solution& solution,
                  const std::optional<learning::Solution>& base, std::int64_t newer, bool expired) const;

    /// A contact-cleanup result's rules placed in the kind's list as `current` holds it: the costly part
    /// of its merge, worked out before the kind's lock is taken. Routing merges have their own memo.
    struct Prepared {
        std::string held; ///< The kind's solution text it was worked out against.
        learning::ContactRules list;
        std::size_t right = 0; ///< Of `list` on the validation pool.
        bool changed = false;
    };
    Prepared prepare(const CoordinatorStore::KindState& current, const learning::Task& task,
                     const learning::Solution& solution) const;
    /// An accepted result, to be merged: `prepared` is used while the kind still holds the solution it
    /// was worked out against.
    struct Merging {
        const learning::Task& task;
        const learning::Solution& solution;
        const Prepared* prepared = nullptr;
    };
    /// A checkpoint a merge made, and its share of the validation pool answered. A routing checkpoint's
    /// counts are kept as their text: read outside the kind's lock, they cost less there than a copy.
    struct Made {
        learning::Solution solution;
        std::string counts;
        double validation = 0.0;
    };
    /// The checkpoint `made` stands for, as a read of its text gives it.
    learning::Solution solutionOf(const Made& made) const;
    /// The kind's next state with accepted results in it, in their order; `liveLeases` is how many of
    /// the kind's tasks are out, as a checkpoint made after every one of many results at once would leave
    /// the rest stale. A routing kind takes several at once as it takes one: its rules are rebuilt once
    /// from the counts of them all, and their pair rules tried together. With `made`, also the checkpoint
    /// it made, if any.
    CoordinatorStore::Merge merge(const CoordinatorStore::KindState& current,
                                  const std::vector<Merging>& results, std::int64_t liveLeases,
                                  std::optional<Made>* made = nullptr) const;

    /// Whether a result of `task` could change the kind's collection.
    bool canHelp(const learning::Task& task, const CoordinatorStore::KindState& state) const;
    /// Whether the kind takes no more tasks.
    bool done(const CoordinatorStore::KindState& state) const;

    /// The kind's solution in force; nullopt before its first.
    std::optional<learning::Solution> solutionOf(const CoordinatorStore::KindState& state) const;

    const RulebookOptions& options() const { return options_; }

private:
    /// A routing kind's state as this process last wrote it, read: reading it again from its text is
    /// most of a merge. It stands only for exactly that text, so another coordinator's merge in between
    /// just makes the next one read the store.
    struct ReadRouting {
        std::string state;
        std::string solution;
        learning::RoutingCounts counts;
        std::vector<learning::DecisionList::PairRule> pairs;
        /// The validation requests that hold both stems of each of `pairs`, which never change.
        std::vector<std::vector<std::uint32_t>> hits;
        std::string defaultTeam; ///< The collection's, which may be other than the counts give.
    };
    /// `current` read, from the last write when that is what it holds.
    ReadRouting readRouting(const CoordinatorStore::KindState& current, const learning::Task& task,
                            const learning::StemmedRequests& validation) const;

    const TaskCatalog& catalog_;
    RulebookOptions options_;
    mutable std::mutex readLock_;
    mutable std::map<std::string, ReadRouting> read_; ///< By kind.
};

} // namespace oskel::coordinator
