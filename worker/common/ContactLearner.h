#pragma once

#include "Learner.h"

#include <cstdint>

namespace oskel::work {

/// Finds the shortest pipeline of contact-cleanup steps that turns every training input into its
/// output, by enumerating pipelines in order of length (Occam's razor: the shortest consistent
/// program is the one most likely to hold on unseen inputs). If none up to `maxDepth` is consistent,
/// it keeps the one that gets the most training examples right.
class ContactLearner : public Learner {
public:
    explicit ContactLearner(const Task& task, const nlohmann::json& progress = nullptr);

    void advance(std::size_t effort) override;
    bool finished() const override { return finished_; }
    nlohmann::json progress() const override;
    Solution solution() const override;

    static constexpr std::size_t maxDepth = 4;

private:
    bool tryCandidate(const std::vector<ContactProgram::Step>& steps);

    const Task& task_;
    std::size_t depth_ = 0;
    std::uint64_t next_ = 0; ///< Index of the next candidate of length `depth_`, base primitiveCount().
    std::vector<ContactProgram::Step> best_;
    std::size_t bestCorrect_ = 0;
    bool finished_ = false;
};

} // namespace oskel::work
