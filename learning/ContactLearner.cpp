// SPDX-License-Identifier: MIT
#include "learning/ContactLearner.h"

#include <algorithm>

namespace oskel::learning {
namespace {

using Step = ContactProgram::Step;

// Builds an ordered list of guarded text-cleanup rules from training pairs, in slices that can be
// saved and resumed. The advance loop calls startSearch to pick a sample of wrongly answered
// examples, walks step sequences depth first with one frame per step taken, and hands the result
// to endSearch, which either adds a rule or marks the sample as skipped. The frames, path, sample
// and best pipeline stay in members between calls, so a slice may stop after any step. Training
// examples are known by index throughout, and features_, skipped_ and the task's examples share
// that numbering.
std::array<std::uint16_t, 26> letterCounts(std::string_view text) {
    std::array<std::uint16_t, 26> out{};
    for (const char c : text) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower >= 'a' && lower <= 'z')
            ++out[static_cast<std::size_t>(lower - 'a')];
    }
    return out;
}

std::vector<std::string> applyAll(Step step, const std::vector<std::string>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& value : values)
        out.push_back(ContactProgram::applyStep(step, value));
    return out;
}

} // namespace

// The task is held by reference, so it has to outlive the learner.
ContactLearner::ContactLearner(const Task& task, const nlohmann::json& progress, const ContactRules* start)
    : task_(task) {
    for (const auto& example : task.train)
        features_.push_back(ContactGuard::features(example.input));
    // A starting list above the rule limit is ignored, which leaves start_ as a default-built
    // list.
    if (start && start->rules().size() <= ContactRules::maxRules)
        start_ = *start;
    // This first restart also sizes skipped_, which resume checks saved indexes against, and sets
    // the score that saved rules must reach.
    startRight_ = restart();
    // A progress object that does not fit this task is dropped and the search starts over.
    if (progress.is_object() && !resume(progress))
        restart();
}

std::size_t ContactLearner::restart() {
    rules_ = start_;
    right_ = rightNow();
    skipped_.assign(task_.train.size(), false);
    finished_ = searching_ = false;
    frames_.clear();
    path_.clear();
    return right_;
}

std::size_t ContactLearner::rightNow() const {
    std::size_t right = 0;
    for (const auto& example : task_.train)
        right += rules_.apply(example.input) == example.output ? 1 : 0;
    return right;
}

// Returning false may leave rules_, skipped_ or the search half changed; the constructor then
// calls restart to undo that. Missing keys and wrong types throw from the JSON library and end as
// false too.
bool ContactLearner::resume(const nlohmann::json& progress) {
    try {
        auto rules = ContactRules::fromJson({{"rules", progress.at("rules")}});
        const auto skipped = progress.at("skipped").get<std::vector<std::size_t>>();
        if (!rules || rules->rules().size() > ContactRules::maxRules)
            return false;
        rules_ = std::move(*rules);
        right_ = rightNow();
        // Saved rules that answer fewer examples than the starting list are refused, so resuming
        // cannot lower the score.
        if (right_ < startRight_)
            return false;
        for (const auto index : skipped) {
            if (index >= skipped_.size())
                return false;
            skipped_[index] = true;
        }
        finished_ = progress.at("finished").get<bool>();
        if (finished_ || !progress.at("searching").get<bool>())
            return true;
        // The sample is not saved: it follows from the rules and the skipped indexes, so both must
        // be restored before this call picks it again.
        if (!startSearch())
            return false;
        const auto path = ContactProgram::fromNames(progress.at("path").get<std::vector<std::string>>());
        const auto best = ContactProgram::fromNames(progress.at("best").get<std::vector<std::string>>());
        bound_ = progress.at("depth").get<std::size_t>();
        // A frame on the stack has room for at least one more step, hence a path shorter than the
        // bound. The next step may equal the primitive count, which marks a frame with nothing
        // left to try.
        const auto next = progress.at("next").get<std::size_t>();
        if (!path || !best || bound_ < 1 || bound_ > maxDepth || path->steps().size() >= bound_ ||
            next > ContactProgram::primitiveCount())
            return false;
        // The frames are the sample after each step of the path, each going on after the step it took.
        for (const auto step : path->steps()) {
            // Set before the push, while the back frame is still the parent. If the path took step
            // 3 here, the parent goes on with 4, just as advance would have left it.
            frames_.back().next = step + 1u;
            frames_.push_back({applyAll(step, frames_.back().values), 0});
            path_.push_back(step);
        }
        frames_.back().next = next;
        best_ = best->steps();
        std::vector<std::string> values;
        for (const auto index : sample_)
            values.push_back(ContactProgram(best_).apply(task_.train[index].input));
        bestRight_ = matches(values);
        spent_ = progress.at("spent").get<std::uint64_t>();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Needs rules_ and skipped_ to be current. Wrong examples that are not skipped fill the sample
// first, and right ones only get the places left over.
bool ContactLearner::startSearch() {
    sample_.clear();
    std::vector<bool> right(task_.train.size());
    for (std::size_t i = 0; i < task_.train.size(); ++i) {
        right[i] = rules_.apply(task_.train[i].input) == task_.train[i].output;
        if (!skipped_[i] && !right[i] && sample_.size() < sampleSize)
            sample_.push_back(i);
    }
    if (sample_.empty() || rules_.rules().size() >= ContactRules::maxRules)
        return false;
    // Answered inputs with the same markers come too: the rule would take them over, so its pipeline
    // must keep them right.
    std::uint32_t shared = ~0u;
    std::uint32_t any = 0;
    for (const auto index : sample_) {
        shared &= features_[index];
        any |= features_[index];
    }
    const ContactGuard shape{shared & ContactGuard::markers(), ContactGuard::markers() & ~any};
    for (std::size_t i = 0; i < task_.train.size() && sample_.size() < sampleSize; ++i) {
        if (right[i] && shape.matches(features_[i]))
            sample_.push_back(i);
    }
    letters_.clear();
    std::vector<std::string> inputs;
    for (const auto index : sample_) {
        // Only letters the input has: an output may hold letters no step can make (a typo).
        auto need = letterCounts(task_.train[index].output);
        const auto have = letterCounts(task_.train[index].input);
        // For the output "john" and the input "jon", the need for h becomes min(1, 0) = 0, so the
        // missing h does not rule out every path.
        for (std::size_t c = 0; c < need.size(); ++c)
            need[c] = std::min(need[c], have[c]);
        letters_.push_back(need);
        inputs.push_back(task_.train[index].input);
    }
    frames_.assign(1, Frame{std::move(inputs), 0});
    path_.clear();
    best_.clear();
    bestRight_ = matches(frames_.front().values);
    bound_ = 1;
    spent_ = 0;
    searching_ = true;
    return true;
}

// The values must be in sample order, one for each sample index.
std::size_t ContactLearner::matches(const std::vector<std::string>& values) const {
    std::size_t right = 0;
    for (std::size_t i = 0; i < sample_.size(); ++i)
        right += values[i] == task_.train[sample_[i]].output ? 1 : 0;
    return right;
}

// Case is ignored, so changing case loses nothing. No step in the table adds letters, so a state
// that fails here could not regain the lost one later.
bool ContactLearner::keepsLetters(const std::vector<std::string>& values) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto have = letterCounts(values[i]);
        for (std::size_t c = 0; c < have.size(); ++c) {
            if (have[c] < letters_[i][c])
                return false;
        }
    }
    return true;
}

void ContactLearner::endSearch(const Steps& pipeline) {
    searching_ = false;
    frames_.clear();
    path_.clear();
    // Copies the steps, so the pipeline passed in may be best_ itself.
    const ContactProgram program(pipeline);
    // The guard is every feature the inputs it answers share and the lack of every marker none of them
    // has; should that still take inputs the list answers already, it also lacks what those have and the
    // answered ones lack.
    std::uint32_t shared = ~0u;
    std::uint32_t answeredAny = 0;
    std::uint32_t othersAny = 0;
    bool answersOne = false;
    for (std::size_t i = 0; i < task_.train.size(); ++i) {
        const auto& example = task_.train[i];
        if (program.apply(example.input) == example.output) {
            shared &= features_[i];
            answeredAny |= features_[i];
            answersOne = true;
        } else if (rules_.apply(example.input) == example.output) {
            othersAny |= features_[i];
        }
    }
    // With marker bits 1111 and answered inputs 0110 and 0010, the shared features are 0010 and
    // the absent markers 1001.
    const std::uint32_t absent = ContactGuard::markers() & ~answeredAny;
    bool helped = false;
    if (answersOne) {
        const ContactRule open{{shared, absent}, program};
        // Unlike the open guard, this one may also forbid features that are not markers. It is
        // chosen below only if it gives a strictly higher score.
        const ContactRule narrow{{shared, absent | (othersAny & ~answeredAny)}, program};
        auto place = rules_.bestPlace(open, task_.train);
        auto rule = open;
        if (const auto other = rules_.bestPlace(narrow, task_.train); other.right > place.right) {
            place = other;
            rule = narrow;
        }
        // Only a strict gain changes the list, so right_ never falls here.
        if (place.right > right_) {
            rules_ = rules_.with(rule, place.position);
            right_ = place.right;
            helped = true;
        }
    }
    // The sample holds at least one wrong example not skipped before, so each search either raises
    // the score or shrinks what is left, and the searches come to an end.
    if (!helped) {
        for (const auto index : sample_)
            skipped_[index] = true;
    }
}

void ContactLearner::advance(std::size_t effort) {
    // The budget is checked between steps, so a call can run over by the cost of one expansion, at
    // most three passes over the sample.
    const std::uint64_t budget = static_cast<std::uint64_t>(effort) * 8;
    const std::size_t primitives = ContactProgram::primitiveCount();
    std::uint64_t used = 0;
    while (used < budget && !finished_) {
        if (!searching_) {
            if (right_ == task_.train.size() || !startSearch()) {
                finished_ = true;
                continue;
            }
            if (bestRight_ == sample_.size()) { // the inputs are clean already: a rule that leaves them
                endSearch({});
                continue;
            }
        }
        if (spent_ >= searchLimit) {
            endSearch(best_);
            continue;
        }
        auto& top = frames_.back();
        const std::size_t depth = path_.size();
        // A used-up frame goes back to its parent. At the root the bound grows by one and the walk
        // starts again from the first step, so shorter pipelines are tried before longer ones.
        if (top.next >= primitives) {
            if (depth > 0) {
                frames_.pop_back();
                path_.pop_back();
            } else if (++bound_ > maxDepth) {
                endSearch(best_);
            } else {
                top.next = 0;
            }
            continue;
        }
        // Moved on before any of the checks, so a rejected step is not tried again from this
        // frame.
        const auto step = static_cast<Step>(top.next++);
        if (depth > 0 && step == path_.back())
            continue;
        const auto n = top.values.size();
        if (depth + 1 == bound_) {
            // The last step: tried on one example at a time, dropped at the first miss.
            std::size_t i = 0;
            for (; i < n; ++i) {
                ++used;
                if (ContactProgram::applyStep(step, top.values[i]) != task_.train[sample_[i]].output)
                    break;
            }
            spent_ += i + 1;
            if (i == n) {
                auto found = path_;
                found.push_back(step);
                endSearch(found);
            }
            continue;
        }
        auto child = applyAll(step, top.values);
        used += n;
        spent_ += n;
        if (child == top.values || !keepsLetters(child))
            continue;
        if (depth > 0) {
            // With the step before (a) and the state before it (w): a step that makes a useless, or that
            // commutes with it and comes first in the table, gives a state a shorter or earlier path has.
            const auto a = path_.back();
            const auto& w = frames_[depth - 1].values;
            auto skipped = applyAll(step, w);
            used += n;
            spent_ += n;
            if (skipped == child)
                continue;
            // Say the path took lower and the step is trim, which comes earlier in the table. From
            // " AB " both orders give "ab", so this branch is dropped in favour of trim followed
            // by lower.
            if (step < a) {
                used += n;
                spent_ += n;
                if (applyAll(a, skipped) == child)
                    continue;
            }
        }
        // Only states before the last step are scored, so best_ has fewer steps than the bound. A
        // tie keeps the pipeline found first.
        if (const auto right = matches(child); right > bestRight_) {
            bestRight_ = right;
            best_ = path_;
            best_.push_back(step);
        }
        path_.push_back(step);
        // The push may move the frames in memory, so the reference top must not be used after it.
        frames_.push_back({std::move(child), 0});
    }
}

nlohmann::json ContactLearner::progress() const {
    nlohmann::json out = {
        {"rules", rules_.toJson()["rules"]}, {"finished", finished_}, {"searching", searching_}};
    auto& skipped = out["skipped"] = nlohmann::json::array();
    for (std::size_t i = 0; i < skipped_.size(); ++i) {
        if (skipped_[i])
            skipped.push_back(i);
    }
    // These keys exist only during a search, and resume reads them only when the searching flag is
    // true.
    if (searching_) {
        out["depth"] = bound_;
        out["path"] = ContactProgram(path_).names();
        out["next"] = frames_.back().next;
        out["best"] = ContactProgram(best_).names();
        out["spent"] = spent_;
    }
    return out;
}

Solution ContactLearner::solution() const {
    return Solution(rules_);
}

} // namespace oskel::learning
