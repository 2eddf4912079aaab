/*
 * Numbers the candidate pipelines and tries them in order: depth_ is the current length, and next_
 * is the number whose digits in base primitiveCount() name the steps of the next candidate.
 * advance turns numbers into candidates, and tryCandidate runs them on the training examples,
 * replacing best_ when one gets more right. progress and the constructor carry depth, next and
 * best across a restart, while the score is not stored but counted again from the examples.
 */
#include "ContactLearner.h"

namespace oskel::work {
namespace {

std::uint64_t power(std::uint64_t base, std::size_t exponent) {
    std::uint64_t out = 1;
    for (std::size_t i = 0; i < exponent; ++i)
        out *= base;
    return out;
}

} // namespace

ContactLearner::ContactLearner(const Task& task, const nlohmann::json& progress)
    : task_(task) {
    // The empty pipeline leaves its input as it is, so it starts with the examples whose output
    // already equals their input.
    bestCorrect_ = 0;
    for (const auto& example : task_.train)
        bestCorrect_ += example.input == example.output ? 1 : 0;
    if (!progress.is_object())
        return;
    // A progress object that does not fit this task is dropped and the search starts over.
    try {
        const auto depth = progress.at("depth").get<std::size_t>();
        const auto next = progress.at("next").get<std::uint64_t>();
        const auto names = progress.at("best").get<std::vector<std::string>>();
        const auto program = ContactProgram::fromNames(names);
        // next may equal the power: that length is used up, and advance moves on to the following
        // one. depth is tested first, which keeps power from running on a huge exponent.
        if (depth > maxDepth + 1 || !program || next > power(ContactProgram::primitiveCount(), depth))
            return;
        depth_ = depth;
        next_ = next;
        best_ = program->steps();
        bestCorrect_ = 0;
        for (const auto& example : task_.train)
            bestCorrect_ += program->apply(example.input) == example.output ? 1 : 0;
        finished_ =
            progress.at("finished").get<bool>() || bestCorrect_ == task_.train.size() || depth_ > maxDepth;
    } catch (const nlohmann::json::exception&) {
        depth_ = 0;
        next_ = 0;
        best_.clear();
    }
}

bool ContactLearner::tryCandidate(const std::vector<ContactProgram::Step>& steps) {
    const std::size_t total = task_.train.size();
    // To beat the best so far a candidate may miss at most this many examples.
    if (bestCorrect_ >= total)
        return true;
    // With 5 examples and a best of 3, one miss is allowed, so a candidate needs 4. A tie is
    // turned down, which keeps the earlier and no longer pipeline.
    const std::size_t allowedMisses = total - bestCorrect_ - 1;
    std::size_t misses = 0;
    for (const auto& example : task_.train) {
        std::string value = example.input;
        for (const auto step : steps)
            value = ContactProgram::applyStep(step, value);
        if (value != example.output && ++misses > allowedMisses)
            return false;
    }
    best_ = steps;
    bestCorrect_ = total - misses;
    return bestCorrect_ == total;
}

void ContactLearner::advance(std::size_t effort) {
    const std::uint64_t base = ContactProgram::primitiveCount();
    if (bestCorrect_ == task_.train.size())
        finished_ = true;
    std::vector<ContactProgram::Step> steps;
    for (std::size_t done = 0; done < effort && !finished_; ++done) {
        if (next_ >= power(base, depth_)) {
            ++depth_;
            next_ = 0;
            if (depth_ > maxDepth) {
                finished_ = true;
                break;
            }
        }
        steps.assign(depth_, 0);
        std::uint64_t index = next_++;
        // The last step takes the lowest digit: if base were 10 and depth_ 3, index 42 would give
        // the steps 0, 4, 2.
        for (std::size_t i = depth_; i-- > 0;) {
            steps[i] = static_cast<ContactProgram::Step>(index % base);
            index /= base;
        }
        // Every step is idempotent, so a repeated step adds nothing a shorter candidate lacked.
        bool repeats = false;
        for (std::size_t i = 1; i < steps.size(); ++i)
            repeats = repeats || steps[i] == steps[i - 1];
        // A skipped repeat still uses up one unit of effort.
        if (!repeats && tryCandidate(steps))
            finished_ = true;
    }
}

nlohmann::json ContactLearner::progress() const {
    return {
        {"depth", depth_}, {"next", next_}, {"best", ContactProgram(best_).names()}, {"finished", finished_}};
}

Solution ContactLearner::solution() const {
    return Solution(ContactProgram(best_));
}

} // namespace oskel::work
