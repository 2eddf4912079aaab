// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Learner.h"

#include <optional>

namespace oskel::learning {

/// Learns a decision list in the manner of ranked keyword lists: every (stem, team) pair seen in the
/// training requests is scored by its Laplace-corrected precision, and the list takes the pairs whose
/// score clears `minScore`, strongest evidence first. The default team is the most common one.
///
/// Given a starting list (the collection's checkpoint), the ranked pairs are instead added to it one by
/// one, each where it helps most on the training requests and only where it fixes more than it breaks,
/// and rules that misroute a training request are dropped where that costs none; so the list grows
/// from task to task and never falls below the start on the training requests.
class RoutingLearner : public Learner {
public:
    RoutingLearner(const Task& task, const nlohmann::json& progress = nullptr,
                   const DecisionList* start = nullptr);

    void advance(std::size_t effort) override;
    bool finished() const override { return finished_; }
    nlohmann::json progress() const override;
    Solution solution() const override;

    /// Rules below this corrected precision would route more requests wrongly than rightly.
    static constexpr double minScore = 0.6;

private:
    struct Candidate {
        DecisionList::Rule rule;
        double score = 0.0;
        std::size_t support = 0;
    };
    void rankCandidates();
    /// Adds the candidate to `list_` where it gains most, if it gains there.
    void merge(const DecisionList::Rule& rule);
    /// Drops the rules that misroute training requests, where that loses none.
    void prune();

    const Task& task_;
    std::vector<Candidate> ranked_;
    std::vector<std::set<std::string>> trainStems_;
    bool fromStart_ = false;
    std::size_t next_ = 0; ///< Ranked candidates considered so far.
    DecisionList list_;
    bool finished_ = false;
};

} // namespace oskel::learning
