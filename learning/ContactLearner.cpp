// SPDX-License-Identifier: MIT
#include "learning/ContactLearner.h"

namespace oskel::learning {
namespace {

std::uint64_t power(std::uint64_t base, std::size_t exponent) {
    std::uint64_t out = 1;
    for (std::size_t i = 0; i < exponent; ++i)
        out *= base;
    return out;
}

using Steps = std::vector<ContactProgram::Step>;

/// One step `index` (position * base + primitive) inserted into `steps`; false when out of range.
bool insertAt(Steps& steps, std::uint64_t index) {
    const std::uint64_t base = ContactProgram::primitiveCount();
    const std::uint64_t position = index / base;
    if (position > steps.size())
        return false;
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(position),
                 static_cast<ContactProgram::Step>(index % base));
    return true;
}

} // namespace

ContactLearner::ContactLearner(const Task& task, const nlohmann::json& progress, const ContactProgram* start)
    : task_(task) {
    std::size_t ignored = 0;
    if (start && start->steps().size() <= ContactProgram::maxLength)
        start_ = start->steps();
    startCorrect_ = score(start_, false, ignored);
    best_ = start_;
    bestCorrect_ = startCorrect_;
    near_ = !start_.empty();
    if (!progress.is_object())
        return;
    // A progress object that does not fit this task is dropped and the search starts over.
    try {
        const auto near = progress.contains("near") && progress.at("near").get<bool>();
        const auto fallback = progress.at("fallback").get<bool>();
        const auto depth = progress.at("depth").get<std::size_t>();
        const auto next = progress.at("next").get<std::uint64_t>();
        const auto program = ContactProgram::fromNames(progress.at("best").get<std::vector<std::string>>());
        const auto finished = progress.at("finished").get<bool>();
        if (depth > maxDepth || !program || (near && start_.empty()) ||
            next > (near ? nearCount() : power(ContactProgram::primitiveCount(), depth)))
            return;
        const std::size_t correct = score(program->steps(), false, ignored);
        if (correct < startCorrect_)
            return;
        near_ = near;
        fallback_ = fallback;
        depth_ = depth;
        next_ = next;
        best_ = program->steps();
        bestCorrect_ = correct;
        finished_ = finished;
    } catch (const nlohmann::json::exception&) {
    }
}

std::size_t ContactLearner::score(const std::vector<ContactProgram::Step>& steps, bool stopAtFirstMiss,
                                  std::size_t& spent) const {
    std::size_t right = 0;
    for (const auto& example : task_.train) {
        std::string value = example.input;
        for (const auto step : steps)
            value = ContactProgram::applyStep(step, value);
        spent += steps.size() + 1;
        if (value == example.output)
            ++right;
        else if (stopAtFirstMiss)
            break;
    }
    return right;
}

std::uint64_t ContactLearner::nearCount() const {
    const std::uint64_t base = ContactProgram::primitiveCount();
    const std::uint64_t length = start_.size();
    return (length + 1) * base + length * base + length + (length + 1) * base * (length + 2) * base;
}

bool ContactLearner::nearCandidate(std::uint64_t index, Steps& steps) const {
    const std::uint64_t base = ContactProgram::primitiveCount();
    const std::uint64_t length = start_.size();
    steps = start_;
    if (index < (length + 1) * base)
        return insertAt(steps, index);
    index -= (length + 1) * base;
    if (index < length * base) {
        const auto step = static_cast<ContactProgram::Step>(index % base);
        if (steps[index / base] == step)
            return false;
        steps[index / base] = step;
        return true;
    }
    index -= length * base;
    if (index < length) {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
    index -= length;
    const std::uint64_t second = (length + 2) * base;
    return insertAt(steps, index / second) && insertAt(steps, index % second);
}

void ContactLearner::advance(std::size_t effort) {
    const std::uint64_t base = ContactProgram::primitiveCount();
    const std::size_t total = task_.train.size();
    const std::size_t budget = effort * 3;
    std::size_t spent = 0;
    if (bestCorrect_ == total)
        finished_ = true;
    std::vector<ContactProgram::Step> steps;
    while (spent < budget && !finished_) {
        if (near_) {
            if (next_ >= nearCount()) {
                near_ = false;
                next_ = 0;
                continue;
            }
            if (!nearCandidate(next_++, steps) || steps.size() > ContactProgram::maxLength)
                continue;
        } else {
            if (next_ >= power(base, depth_)) {
                ++depth_;
                next_ = 0;
                if (depth_ > (fallback_ ? fallbackDepth : maxDepth)) {
                    // The first pass found no consistent program; the second keeps the best partial one.
                    finished_ = fallback_;
                    fallback_ = true;
                    depth_ = 0;
                    continue;
                }
            }
            steps.assign(depth_, 0);
            std::uint64_t index = next_++;
            for (std::size_t i = depth_; i-- > 0;) {
                steps[i] = static_cast<ContactProgram::Step>(index % base);
                index /= base;
            }
        }
        // Every step is idempotent, so a repeated step adds nothing a shorter candidate lacked.
        bool repeats = false;
        for (std::size_t i = 1; i < steps.size(); ++i)
            repeats = repeats || steps[i] == steps[i - 1];
        if (repeats)
            continue;
        // Neighbours are scored in full: one that fixes a few more examples than the start is worth
        // keeping even when it fits not all of them.
        const std::size_t right = score(steps, !fallback_ && !near_, spent);
        if (right == total) {
            best_ = steps;
            bestCorrect_ = total;
            finished_ = true;
        } else if ((fallback_ || near_) && right > bestCorrect_) {
            best_ = steps;
            bestCorrect_ = right;
        }
    }
}

nlohmann::json ContactLearner::progress() const {
    return {{"near", near_},
            {"fallback", fallback_},
            {"depth", depth_},
            {"next", next_},
            {"best", ContactProgram(best_).names()},
            {"finished", finished_}};
}

Solution ContactLearner::solution() const {
    return Solution(ContactProgram(best_));
}

} // namespace oskel::learning
