// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Learner.h"

#include <array>
#include <cstdint>

namespace oskel::learning {

/// Grows a list of guarded contact-cleanup pipelines until it answers every training example. Each
/// search takes a sample of the examples the list still gets wrong and looks for the shortest pipeline
/// that turns all of them into their outputs (Occam's razor: the shortest consistent program is the one
/// most likely to hold on unseen inputs), by iterative deepening up to `maxDepth` steps. It skips what
/// cannot lead anywhere new: a step that changes nothing, one that makes the step before it useless, an
/// order of two commuting steps other than the first, and a state that lost a letter an output needs;
/// the last step is tried on one example at a time and dropped at its first miss. A search that finds
/// no consistent pipeline within `searchLimit` keeps the one that answered most of its sample.
///
/// The pipeline joins the list with a guard of the features every input it answers shares, at the place
/// where most training examples come out right, so that the list never answers fewer of them than the
/// starting one (the collection's checkpoint) did and what the checkpoint learned from other tasks stays.
class ContactLearner : public Learner {
public:
    ContactLearner(const Task& task, const nlohmann::json& progress = nullptr,
                   const ContactRules* start = nullptr);

    /// `effort` is counted in steps applied to eight examples, so a call costs about the same whatever
    /// the task.
    void advance(std::size_t effort) override;
    bool finished() const override { return finished_; }
    nlohmann::json progress() const override;
    Solution solution() const override;

    static constexpr std::size_t maxDepth = 7;
    static constexpr std::size_t sampleSize = 12;
    /// Steps applied to one example in one search before it settles for its best partial pipeline.
    static constexpr std::uint64_t searchLimit = 20'000'000;

private:
    using Steps = std::vector<ContactProgram::Step>;
    struct Frame {
        std::vector<std::string> values; ///< The sample after the path up to here.
        std::size_t next = 0;            ///< The next step to try from here.
    };

    std::size_t rightNow() const;
    /// Back to the starting list; returns how many training examples it answers.
    std::size_t restart();
    /// Takes the next sample; false when nothing is left to search for.
    bool startSearch();
    /// Adds a rule for what `pipeline` answers, or sets the sample aside when that helps nothing.
    void endSearch(const Steps& pipeline);
    /// Whether `values` still hold every letter the sample's outputs need.
    bool keepsLetters(const std::vector<std::string>& values) const;
    std::size_t matches(const std::vector<std::string>& values) const;
    bool resume(const nlohmann::json& progress);

    const Task& task_;
    std::vector<std::uint32_t> features_; ///< Of each training input.
    ContactRules start_;
    ContactRules rules_;
    std::size_t startRight_ = 0;
    std::size_t right_ = 0;
    std::vector<bool> skipped_; ///< Training examples a search could not help.
    bool finished_ = false;

    bool searching_ = false;
    std::vector<std::size_t> sample_;
    std::vector<std::array<std::uint16_t, 26>> letters_; ///< Letters each sample output needs.
    std::size_t bound_ = 1;
    Steps path_;
    std::vector<Frame> frames_;
    Steps best_;
    std::size_t bestRight_ = 0;
    std::uint64_t spent_ = 0;
};

} // namespace oskel::learning
