// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// Routes a request's text to a team: the first rule whose keyword occurs in the text decides, and the
/// default team takes the rest. Keywords are word stems (see `stems`).
class DecisionList {
public:
    struct Rule {
        std::string keyword;
        std::string team;
    };

    /// The distinct stems of a text: lower-cased words of three or more letters, cut to five characters,
    /// without common function words. Crude, but it joins "charge", "charged" and "charges".
    static std::set<std::string> stems(std::string_view text);

    std::string classify(std::string_view text) const;

    std::vector<Rule> rules;
    std::string defaultTeam;

    nlohmann::json toJson() const;
    /// nullopt when malformed, or when a rule names a team outside `teams`.
    static std::optional<DecisionList> fromJson(const nlohmann::json& value,
                                                const std::vector<std::string>& teams);

    static constexpr std::size_t maxRules = 500;
};

} // namespace oskel::learning
