#pragma once

#include "Learner.h"

#include <cstdint>

namespace oskel::worker {

/// Finds the shortest pipeline of contact-cleanup steps that turns every training input into its
/// output, by enumerating pipelines in order of length (Occam's razor: the shortest consistent
/// program is the one most likely to hold on unseen inputs). If none up to `maxDepth` is consistent,
/// a second pass over the short pipelines keeps the one that gets the most training examples right.
class ContactLearner : public Learner {
public:
    explicit ContactLearner(const Task& task, const nlohmann::json& progress = nullptr);

    /// `effort` is counted in candidates of average length, so a call costs about the same whatever
    /// the task: a candidate that must be run on many examples uses up more of it.
    void advance(std::size_t effort) override;
    bool finished() const override { return finished_; }
    nlohmann::json progress() const override;
    Solution solution() const override;

    static constexpr std::size_t maxDepth = 4;
    static constexpr std::size_t fallbackDepth = 2;

private:
    /// Runs `steps` on the training examples; returns the number right, stopping early when
    /// `stopAtFirstMiss`. Adds the steps applied to `spent`.
    std::size_t score(const std::vector<ContactProgram::Step>& steps, bool stopAtFirstMiss,
                      std::size_t& spent) const;

    const Task& task_;
    bool fallback_ = false; ///< In the second pass.
    std::size_t depth_ = 0;
    std::uint64_t next_ = 0; ///< Index of the next candidate of length `depth_`, base primitiveCount().
    std::vector<ContactProgram::Step> best_;
    std::size_t bestCorrect_ = 0;
    bool finished_ = false;
};

} // namespace oskel::worker
