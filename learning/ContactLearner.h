// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Learner.h"

#include <cstdint>

namespace oskel::learning {

/// Finds the shortest pipeline of contact-cleanup steps that turns every training input into its
/// output, by enumerating pipelines in order of length (Occam's razor: the shortest consistent
/// program is the one most likely to hold on unseen inputs). If none up to `maxDepth` is consistent,
/// a second pass over the short pipelines keeps the one that gets the most training examples right.
///
/// Given a starting program (the collection's checkpoint) that does not fit the training examples,
/// the search first tries its near neighbours (one or two steps inserted, one replaced or removed), so
/// that what the checkpoint learned from earlier tasks is kept; the best program never scores below
/// the starting one on the training examples.
class ContactLearner : public Learner {
public:
    ContactLearner(const Task& task, const nlohmann::json& progress = nullptr,
                   const ContactProgram* start = nullptr);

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
    std::uint64_t nearCount() const;
    /// The near neighbour of the start at `index`; false when that index names no program.
    bool nearCandidate(std::uint64_t index, std::vector<ContactProgram::Step>& steps) const;

    const Task& task_;
    std::vector<ContactProgram::Step> start_;
    std::size_t startCorrect_ = 0;
    bool near_ = false;     ///< Among the start's neighbours.
    bool fallback_ = false; ///< In the second pass.
    std::size_t depth_ = 0;
    std::uint64_t next_ = 0; ///< Index of the next candidate of this phase (and length `depth_`).
    std::vector<ContactProgram::Step> best_;
    std::size_t bestCorrect_ = 0;
    bool finished_ = false;
};

} // namespace oskel::learning
