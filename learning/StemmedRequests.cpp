// SPDX-License-Identifier: MIT
#include "learning/StemmedRequests.h"

#include <algorithm>
#include <limits>

namespace oskel::learning {

// Turns requests into numbers, so that scoring a decision list walks index lists instead of
// reading texts. add gives each new stem and output the next free number and records both
// directions: the stems of a request and the requests of a stem. predict and raising start from
// the answers of the single-stem rules and lay pair rules over them, where the first pair to reach
// a request settles it. Numbers mean something only within the object that gave them, and hits a
// caller keeps do not cover requests added later.
StemmedRequests::StemmedRequests(const std::vector<Example>& examples) {
    starts_.reserve(examples.size() + 1);
    outputs_.reserve(examples.size());
    for (const auto& example : examples)
        add(example.input, example.output);
}

void StemmedRequests::add(std::string_view input, const std::string& output) {
    const auto request = static_cast<std::uint32_t>(outputs_.size());
    const std::size_t begin = stems_.size();
    for (const auto& stem : DecisionList::stems(input)) {
        // The next number is the count of names so far. ids_, names_ and postings_ grow together,
        // so with five stems known a new one becomes 5 and finds its place at index 5 in both
        // vectors.
        const auto [at, added] = ids_.try_emplace(stem, static_cast<std::uint32_t>(names_.size()));
        if (added) {
            names_.push_back(stem);
            postings_.emplace_back();
        }
        stems_.push_back(at->second);
        // Requests arrive in number order, which keeps every posting list ascending without a
        // sort.
        postings_[at->second].push_back(request);
    }
    // Sorts only this request's part of the block; holds needs it for its binary search.
    std::sort(stems_.begin() + static_cast<std::ptrdiff_t>(begin), stems_.end());
    // starts_ begins with a 0, so it has one entry more than there are requests: requests of 3 and
    // 2 stems give 0, 3, 5. One without stems repeats the last entry and gets an empty span.
    starts_.push_back(stems_.size());
    // A handful of teams: found faster by looking than by hashing.
    auto team = std::find(teams_.begin(), teams_.end(), output);
    // Inserting may move the vector's storage, so the iterator is taken again from insert before
    // the position is worked out.
    if (team == teams_.end())
        team = teams_.insert(teams_.end(), output);
    outputs_.push_back(static_cast<std::uint32_t>(team - teams_.begin()));
}

std::int64_t StemmedRequests::id(const std::string& stem) const {
    const auto at = ids_.find(stem);
    return at == ids_.end() ? -1 : static_cast<std::int64_t>(at->second);
}

bool StemmedRequests::holds(std::size_t request, std::uint32_t id) const {
    const auto own = stems(request);
    return std::binary_search(own.begin(), own.end(), id);
}

template <typename Visit>
void StemmedRequests::forEachHolding(const DecisionList::PairRule& pair, Visit visit) const {
    const auto a = id(pair.first);
    const auto b = id(pair.second);
    // A stem that no request holds rules out every match, and its -1 must not reach the casts
    // below, where it would become a huge index.
    if (a < 0 || b < 0)
        return;
    // Through the rarer stem's requests: a pair with a common word in it touches few requests all the same.
    auto walk = static_cast<std::uint32_t>(a);
    auto other = static_cast<std::uint32_t>(b);
    if (postings_[other].size() < postings_[walk].size())
        std::swap(walk, other);
    // Both posting lists ascend, so the visits come in ascending order whichever stem is walked.
    for (const auto request : postings_[walk]) {
        if (holds(request, other))
            visit(request);
    }
}

std::vector<std::uint32_t> StemmedRequests::holdingBoth(const DecisionList::PairRule& pair) const {
    std::vector<std::uint32_t> out;
    forEachHolding(pair, [&](std::uint32_t request) { out.push_back(request); });
    return out;
}

std::vector<const std::string*> StemmedRequests::predictRules(const DecisionList& list) const {
    // The first rule of each stem, by its place in the list.
    constexpr auto none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> first(names_.size(), none);
    for (std::size_t r = 0; r < list.rules.size(); ++r) {
        const auto at = id(list.rules[r].keyword);
        // A later rule for the same stem can never answer, so only the first is noted.
        if (at >= 0 && first[static_cast<std::size_t>(at)] == none)
            first[static_cast<std::size_t>(at)] = r;
    }
    // The answers point into the list's own strings, so the list must outlive them and stay
    // unchanged.
    std::vector<const std::string*> out(size(), &list.defaultTeam);
    for (std::size_t i = 0; i < size(); ++i) {
        // Since none is the largest value, stems without a rule drop out of the minimum: places 7,
        // none and 2 give rule 2.
        std::size_t best = none;
        for (const auto stem : stems(i))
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
    // Clears whatever the caller's vector held and fits it to the current number of requests.
    decided.assign(size(), false);
    for (const auto& pair : list.pairs) {
        forEachHolding(pair, [&](std::uint32_t request) {
            if (!decided[request]) {
                decided[request] = true;
                out[request] = &pair.team;
            }
        });
    }
    return out;
}

std::size_t StemmedRequests::right(const DecisionList& list) const {
    const auto answers = predict(list);
    std::size_t count = 0;
    for (std::size_t i = 0; i < size(); ++i)
        count += isAnswer(i, *answers[i]) ? 1 : 0;
    return count;
}

double StemmedRequests::accuracy(const DecisionList& list) const {
    return size() ? static_cast<double>(right(list)) / static_cast<double>(size()) : 0.0;
}

std::vector<DecisionList::PairRule>
StemmedRequests::raising(const DecisionList& list, const std::vector<DecisionList::PairRule>& candidates,
                         std::size_t limit, std::size_t* right) const {
    // One entry for each candidate in the same order, as the other overload finds hits by the
    // candidate's index.
    std::vector<std::vector<std::uint32_t>> hits;
    hits.reserve(candidates.size());
    for (const auto& pair : candidates)
        hits.push_back(holdingBoth(pair));
    std::vector<DecisionList::PairRule> kept;
    for (const auto at : raising(list, candidates, hits, limit, right))
        kept.push_back(candidates[at]);
    return kept;
}

std::vector<std::size_t> StemmedRequests::raising(const DecisionList& list,
                                                  const std::vector<DecisionList::PairRule>& candidates,
                                                  const std::vector<std::vector<std::uint32_t>>& hits,
                                                  std::size_t limit, std::size_t* right,
                                                  std::size_t settled) const {
    // Pair rules already in the list are not counted here; to have them count, pass them as the
    // first candidates.
    auto answers = predictRules(list);
    std::vector<bool> decided(size(), false);
    std::vector<std::size_t> kept;
    for (std::size_t at = 0; at < candidates.size() && kept.size() < limit; ++at) {
        const auto& pair = candidates[at];
        // Signed, as a pair can do harm: if it is right on 4 undecided requests where the present
        // answers are right on 2, the gain is 2; the other way round it is -2.
        std::int64_t gain = 0;
        for (const auto request : hits[at]) {
            if (!decided[request])
                gain +=
                    (isAnswer(request, pair.team) ? 1 : 0) - (isAnswer(request, *answers[request]) ? 1 : 0);
        }
        // A gain of zero is not enough. With settled at 3, candidates 0 to 2 skip this test but
        // still use up the limit. A candidate passed over is not tried again.
        if (gain <= 0 && at >= settled)
            continue;
        // Requests are marked even where the answer stays the same, because this pair now stands
        // ahead of all later ones.
        for (const auto request : hits[at]) {
            if (!decided[request]) {
                decided[request] = true;
                answers[request] = &pair.team;
            }
        }
        kept.push_back(at);
    }
    if (right) {
        *right = 0;
        for (std::size_t i = 0; i < size(); ++i)
            *right += isAnswer(i, *answers[i]) ? 1 : 0;
    }
    return kept;
}

} // namespace oskel::learning
