// SPDX-License-Identifier: MIT
#pragma once

#include "learning/DecisionList.h"
#include "learning/Task.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace oskel::learning {

/// Requests with their stems worked out once, numbered, and listed by stem, so that decision lists and
/// pair rules are scored on them many times over without reading a text again.
class StemmedRequests {
public:
    StemmedRequests() = default;
    explicit StemmedRequests(const std::vector<Example>& examples);

    /// Numbers one more request, after those held; its text is not kept.
    void add(std::string_view input, const std::string& output);

    std::size_t size() const { return outputs_.size(); }
    const std::string& output(std::size_t request) const { return teams_[outputs_[request]]; }
    /// The stem's number; -1 when no request holds it.
    std::int64_t id(const std::string& stem) const;
    const std::string& stem(std::uint32_t id) const { return names_[id]; }
    std::size_t stemCount() const { return names_.size(); }
    /// The numbers of a request's stems, ascending.
    std::span<const std::uint32_t> stems(std::size_t request) const {
        return {stems_.data() + starts_[request], stems_.data() + starts_[request + 1]};
    }
    /// The requests that hold stem `id`, ascending.
    const std::vector<std::uint32_t>& holding(std::uint32_t id) const { return postings_[id]; }
    bool holds(std::size_t request, std::uint32_t id) const;

    /// What `list` answers for each request: a team of the list's own strings. With `decided`, also which
    /// requests a pair rule answered.
    std::vector<const std::string*> predict(const DecisionList& list,
                                            std::vector<bool>* decided = nullptr) const;
    /// As `predict`, without the pair rules.
    std::vector<const std::string*> predictRules(const DecisionList& list) const;
    /// How many requests `list` answers right.
    std::size_t right(const DecisionList& list) const;
    /// The share of them `list` answers right; 0 for none.
    double accuracy(const DecisionList& list) const;
    /// The pair rules of `candidates`, in their order, each of which answers more of these requests
    /// right when put after those kept before it and in front of `list`'s single-stem rules; at most
    /// `limit` of them. With `right`, also how many requests the list answers right with them.
    std::vector<DecisionList::PairRule> raising(const DecisionList& list,
                                                const std::vector<DecisionList::PairRule>& candidates,
                                                std::size_t limit, std::size_t* right = nullptr) const;
    /// The requests that hold both stems of `pair`, ascending.
    std::vector<std::uint32_t> holdingBoth(const DecisionList::PairRule& pair) const;
    /// As `raising`, with `hits[i]` the `holdingBoth` of `candidates[i]`, as a caller that keeps them across
    /// calls has them; the numbers of the candidates kept, ascending. The first `settled` are kept whatever
    /// they do now, within `limit`.
    std::vector<std::size_t> raising(const DecisionList& list,
                                     const std::vector<DecisionList::PairRule>& candidates,
                                     const std::vector<std::vector<std::uint32_t>>& hits, std::size_t limit,
                                     std::size_t* right = nullptr, std::size_t settled = 0) const;

private:
    /// Calls `visit` with each request that holds both stems of `pair`, ascending.
    template <typename Visit> void forEachHolding(const DecisionList::PairRule& pair, Visit visit) const;

    /// Whether `team` is what request `request` is routed to.
    bool isAnswer(std::size_t request, const std::string& team) const { return output(request) == team; }

    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::string> names_;
    // Every request's stems in one block, as a worker holds some hundred thousand requests.
    std::vector<std::uint32_t> stems_;
    std::vector<std::size_t> starts_{0}; ///< Where each request's stems begin in `stems_`, and the end.
    std::vector<std::vector<std::uint32_t>> postings_;
    std::vector<std::string> teams_;     ///< The outputs, each once,
    std::vector<std::uint32_t> outputs_; ///< and each request's among them.
};

} // namespace oskel::learning
