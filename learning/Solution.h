// SPDX-License-Identifier: MIT
#pragma once

#include "learning/ContactRules.h"
#include "learning/DecisionList.h"
#include "learning/RoutingCounts.h"
#include "learning/Task.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oskel::learning {

/// The rules a worker learned for one task: a list of guarded contact-cleanup programs or a routing
/// decision list.
class Solution {
public:
    explicit Solution(ContactProgram program);
    explicit Solution(ContactRules rules);
    /// With `counts`, the routing rules were built from them (see RoutingCounts::decisionList).
    explicit Solution(DecisionList list, std::optional<RoutingCounts> counts = std::nullopt,
                      std::vector<std::uint64_t> witnesses = {});

    /// nullopt when `value` is not a well-formed solution of the task's kind.
    static std::optional<Solution> fromJson(const Task& task, const nlohmann::json& value);
    /// The pair rules of a routing solution without counts, read straight from the text `toText` writes,
    /// as `fromJson` would take them for a task of `teams`; nullopt for any other text. With
    /// `defaultTeam`, also the team it answers with where no rule holds.
    static std::optional<std::vector<DecisionList::PairRule>>
    pairsFromText(std::string_view text, const std::vector<std::string>& teams,
                  std::string* defaultTeam = nullptr);
    nlohmann::json toJson() const;
    /// `toJson().dump()`; a routing list is written straight out, as the coordinator does on every merge.
    std::string toText() const;

    /// The rules inside, for a learner that goes on from them; null for the other kind.
    const ContactRules* contactRules() const { return std::get_if<ContactRules>(&rules_); }
    const DecisionList* decisionList() const { return std::get_if<DecisionList>(&rules_); }
    /// What the routing rules were built from, when the learner sent it.
    const std::optional<RoutingCounts>& counts() const { return counts_; }
    /// For each pair rule of a routing result, a request of its task that holds both its stems: the
    /// training request of that number, or past them, the search request of that number (see
    /// Task::searchRequests). Empty when the learner sent none, as older ones and collections do.
    const std::vector<std::uint64_t>& witnesses() const { return witnesses_; }
    /// The same rules, without the counts they came from.
    bool sameRules(const Solution& other) const;

    std::string predict(std::string_view input) const;
    /// Share of `examples` answered exactly; 0 for none.
    double accuracy(const std::vector<Example>& examples) const;
    /// How many of `examples` are answered exactly.
    std::size_t right(const std::vector<Example>& examples) const;

private:
    std::variant<ContactRules, DecisionList> rules_;
    std::optional<RoutingCounts> counts_;
    std::vector<std::uint64_t> witnesses_;
};

} // namespace oskel::learning
