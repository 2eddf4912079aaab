// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Learner.h"
#include "learning/RoutingCounts.h"

#include <cstdint>
#include <memory>

namespace oskel::learning {

/// Learns a decision list in two parts. The single-stem rules are built in the manner of ranked keyword
/// lists from counts of the training requests (RoutingCounts): the solution carries the task's own counts,
/// so the collection adds them to those of every other task and rebuilds these rules from the sum, which
/// are the ones this learner finds on the pooled requests of all those tasks. Its rules are built from
/// the checkpoint's counts (when it has them) and the task's together, which is what the collection will
/// answer with once this result joins it.
///
/// Then it searches the task's part of the space of pair rules, two stems that decide together where
/// each alone routes wrongly: each scored by how many more requests it answers right when put after the
/// checkpoint's pair rules and in front of the single-stem rules, the best few offered. It scores them on
/// the training requests and on the task's search requests, which it draws itself from the routing
/// language: some hundred thousand, so that what it offers holds beyond a few requests. That search is
/// the task's real work, about a second; each pair rule offered names a request that holds it, so the
/// judge checks it by drawing that one request again. The collection keeps an offered pair rule only
/// where it raises its validation accuracy.
class RoutingLearner : public Learner {
public:
    RoutingLearner(const Task& task, const nlohmann::json& progress = nullptr,
                   const Solution* start = nullptr);
    ~RoutingLearner() override;

    void advance(std::size_t effort) override;
    bool finished() const override { return next_ == task_.train.size() && searched_; }
    nlohmann::json progress() const override;
    Solution solution() const override;

    /// The learner's solution on `task`'s training requests, at once.
    static Solution learn(const Task& task);

    /// Which of `slices` parts of the space a pair rule whose first stem is `first` lies in; the same on
    /// every machine.
    static std::uint32_t sliceOf(const std::string& first, std::uint32_t slices);
    /// How many pair rules `task` offers at most.
    static std::size_t pairLimit(const Task& task);

private:
    struct Search;
    /// Draws the search requests, then searches, a step at a time.
    void searchSome(std::size_t effort);
    void prepare(Search& search) const;
    /// Goes on with the pair rules of the next first stems; true when every one has been searched.
    bool searchFirsts(Search& search, std::size_t effort) const;
    void offer(Search& search);
    /// Takes up a search where saved progress left it, once the requests are drawn again.
    void resume(Search& search, const nlohmann::json& saved) const;

    const Task& task_;
    std::size_t next_ = 0; ///< Training requests counted so far.
    RoutingCounts counts_;
    RoutingCounts start_; ///< The checkpoint's.
    std::vector<DecisionList::PairRule> startPairs_;
    std::string startDefault_;
    bool searched_ = false;
    std::unique_ptr<Search> search_;            ///< While searching.
    nlohmann::json resumeFrom_;                 ///< A search's saved progress, until it is taken up.
    std::vector<DecisionList::PairRule> pairs_; ///< Found by the search, best first.
    std::vector<std::uint64_t> witnesses_;      ///< Of each of `pairs_` (see Solution::witnesses).
};

} // namespace oskel::learning
