// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Learner.h"
#include "learning/RoutingCounts.h"

namespace oskel::learning {

/// Learns a decision list in the manner of ranked keyword lists: the training requests are counted
/// (RoutingCounts), and the list is built from the counts. The solution carries the task's own counts,
/// so the collection adds them to those of every other task and rebuilds its list from the sum: the
/// shared list is the one this learner finds on the pooled requests of all those tasks. Its rules are
/// built from the checkpoint's counts (when it has them) and the task's together, which is what the
/// collection will answer with once this result joins it.
class RoutingLearner : public Learner {
public:
    RoutingLearner(const Task& task, const nlohmann::json& progress = nullptr,
                   const Solution* start = nullptr);

    void advance(std::size_t effort) override;
    bool finished() const override { return next_ == task_.train.size(); }
    nlohmann::json progress() const override;
    Solution solution() const override;

    /// The learner's solution on `task`'s training requests, at once.
    static Solution learn(const Task& task);

private:
    const Task& task_;
    std::size_t next_ = 0; ///< Training requests counted so far.
    RoutingCounts counts_;
    RoutingCounts start_; ///< The checkpoint's.
};

} // namespace oskel::learning
