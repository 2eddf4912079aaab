// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// Routes a request's text to a team: the first pair rule whose two stems both occur in the text decides,
/// then the first rule whose keyword occurs, and the default team takes the rest. Keywords are word stems
/// (see `stems`).
class DecisionList {
public:
    struct Rule {
        std::string keyword;
        std::string team;
    };
    /// Two stems that decide together where each alone does not; `first` sorts before `second`.
    struct PairRule {
        std::string first;
        std::string second;
        std::string team;
        bool operator==(const PairRule&) const = default;
    };

    /// The distinct stems of a text: lower-cased words of three or more letters, cut to five characters,
    /// without common function words. Crude, but it joins "charge", "charged" and "charges".
    static std::set<std::string> stems(std::string_view text);

    std::string classify(std::string_view text) const;

    std::vector<PairRule> pairs;
    std::vector<Rule> rules;
    std::string defaultTeam;

    nlohmann::json toJson() const;
    /// nullopt when malformed, or when a rule names a team outside `teams`.
    static std::optional<DecisionList> fromJson(const nlohmann::json& value,
                                                const std::vector<std::string>& teams);

    /// Whether `stem` is one that `stems` can give.
    static bool isStem(const std::string& stem);

    static constexpr std::size_t maxRules = 500;
    static constexpr std::size_t maxPairs = 5000;
};

} // namespace oskel::learning
