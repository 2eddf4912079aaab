// SPDX-License-Identifier: MIT
#include "learning/RoutingLearner.h"

#include <algorithm>

namespace oskel::learning {

RoutingLearner::RoutingLearner(const Task& task, const nlohmann::json& progress, const Solution* start)
    : task_(task) {
    if (start && start->counts())
        start_ = *start->counts();
    // Saved progress is the counts of a prefix of the training requests; anything else starts over.
    if (!progress.is_object())
        return;
    const auto next = progress.find("next");
    const auto counts = progress.find("counts");
    if (next == progress.end() || !next->is_number_unsigned() ||
        next->get<std::size_t>() > task_.train.size() || counts == progress.end())
        return;
    auto saved = RoutingCounts::fromJson(*counts, task_.teams);
    const std::size_t done = next->get<std::size_t>();
    RoutingCounts expected;
    for (std::size_t i = 0; i < done; ++i)
        expected.add(task_.train[i]);
    if ((done == 0 && counts->is_null()) || (saved && *saved == expected)) {
        next_ = done;
        counts_ = std::move(expected);
    }
}

void RoutingLearner::advance(std::size_t effort) {
    const std::size_t end = std::min(task_.train.size(), next_ + std::max<std::size_t>(1, effort / 64));
    for (; next_ < end; ++next_)
        counts_.add(task_.train[next_]);
}

nlohmann::json RoutingLearner::progress() const {
    return {{"next", next_},
            {"counts", counts_.empty() ? nlohmann::json() : counts_.toJson()},
            {"finished", finished()}};
}

Solution RoutingLearner::solution() const {
    RoutingCounts both = start_;
    both.add(counts_);
    return Solution(both.decisionList(task_.teams.front()), counts_);
}

Solution RoutingLearner::learn(const Task& task) {
    RoutingLearner learner(task);
    learner.advance(64 * task.train.size());
    return learner.solution();
}

} // namespace oskel::learning
