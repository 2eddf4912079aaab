// SPDX-License-Identifier: MIT
#include "learning/StemmedRequests.h"

#include <algorithm>
#include <limits>

namespace oskel::learning {

StemmedRequests::StemmedRequests(const std::vector<Example>& examples) {
    stems_.reserve(examples.size());
    outputs_.reserve(examples.size());
    for (const auto& example : examples) {
        std::vector<std::uint32_t> own;
        for (const auto& stem : DecisionList::stems(example.input)) {
            const auto [at, added] = ids_.try_emplace(stem, static_cast<std::uint32_t>(names_.size()));
            if (added) {
                names_.push_back(stem);
                postings_.emplace_back();
            }
            own.push_back(at->second);
            postings_[at->second].push_back(static_cast<std::uint32_t>(stems_.size()));
        }
        std::sort(own.begin(), own.end());
        stems_.push_back(std::move(own));
        outputs_.push_back(example.output);
    }
}

std::int64_t StemmedRequests::id(const std::string& stem) const {
    const auto at = ids_.find(stem);
    return at == ids_.end() ? -1 : static_cast<std::int64_t>(at->second);
}

bool StemmedRequests::holds(std::size_t request, std::uint32_t id) const {
    const auto& own = stems_[request];
    return std::binary_search(own.begin(), own.end(), id);
}

std::vector<const std::string*> StemmedRequests::predictRules(const DecisionList& list) const {
    // The first rule of each stem, by its place in the list.
    constexpr auto none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> first(names_.size(), none);
    for (std::size_t r = 0; r < list.rules.size(); ++r) {
        const auto at = id(list.rules[r].keyword);
        if (at >= 0 && first[static_cast<std::size_t>(at)] == none)
            first[static_cast<std::size_t>(at)] = r;
    }
    std::vector<const std::string*> out(size(), &list.defaultTeam);
    for (std::size_t i = 0; i < size(); ++i) {
        std::size_t best = none;
        for (const auto stem : stems_[i])
            best = std::min(best, first[stem]);
        if (best != none)
            out[i] = &list.rules[best].team;
    }
    return out;
}

std::vector<const std::string*> StemmedRequests::predict(const DecisionList& list,
                                                         std::vector<bool>* decidedOut) const {
    auto out = predictRules(list);
    std::vector<bool> own;
    auto& decided = decidedOut ? *decidedOut : own;
    decided.assign(size(), false);
    for (const auto& pair : list.pairs) {
        const auto a = id(pair.first);
        const auto b = id(pair.second);
        if (a < 0 || b < 0)
            continue;
        for (const auto request : postings_[static_cast<std::size_t>(a)]) {
            if (!decided[request] && holds(request, static_cast<std::uint32_t>(b))) {
                decided[request] = true;
                out[request] = &pair.team;
            }
        }
    }
    return out;
}

std::size_t StemmedRequests::right(const DecisionList& list) const {
    const auto answers = predict(list);
    std::size_t count = 0;
    for (std::size_t i = 0; i < size(); ++i)
        count += *answers[i] == outputs_[i] ? 1 : 0;
    return count;
}

double StemmedRequests::accuracy(const DecisionList& list) const {
    return size() ? static_cast<double>(right(list)) / static_cast<double>(size()) : 0.0;
}

std::vector<DecisionList::PairRule>
StemmedRequests::raising(const DecisionList& list, const std::vector<DecisionList::PairRule>& candidates,
                         std::size_t limit) const {
    auto answers = predictRules(list);
    std::vector<bool> decided(size(), false);
    std::vector<DecisionList::PairRule> kept;
    std::vector<std::uint32_t> hit;
    for (const auto& pair : candidates) {
        if (kept.size() >= limit)
            break;
        const auto a = id(pair.first);
        const auto b = id(pair.second);
        if (a < 0 || b < 0)
            continue;
        hit.clear();
        std::int64_t gain = 0;
        for (const auto request : postings_[static_cast<std::size_t>(a)]) {
            if (decided[request] || !holds(request, static_cast<std::uint32_t>(b)))
                continue;
            hit.push_back(request);
            gain +=
                (pair.team == outputs_[request] ? 1 : 0) - (*answers[request] == outputs_[request] ? 1 : 0);
        }
        if (gain <= 0)
            continue;
        for (const auto request : hit) {
            decided[request] = true;
            answers[request] = &pair.team;
        }
        kept.push_back(pair);
    }
    return kept;
}

} // namespace oskel::learning
