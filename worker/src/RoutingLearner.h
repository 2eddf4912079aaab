#pragma once

#include "Learner.h"

namespace oskel::worker {

/// Learns a decision list in the manner of ranked keyword lists: every (stem, team) pair seen in the
/// training requests is scored by its Laplace-corrected precision, and the list takes the pairs whose
/// score clears `minScore`, strongest evidence first. The default team is the most common one.
class RoutingLearner : public Learner {
public:
    explicit RoutingLearner(const Task& task, const nlohmann::json& progress = nullptr);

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

    const Task& task_;
    std::vector<Candidate> ranked_;
    DecisionList list_;
    bool finished_ = false;
};

} // namespace oskel::worker
