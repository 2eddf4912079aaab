// SPDX-License-Identifier: MIT
#pragma once

#include "learning/DecisionList.h"
#include "learning/Task.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// What routing rules are built from: how many training requests of each team hold each stem, and how
/// many requests each team has. Counts of different requests add up, so the rules built from the sum of
/// several tasks' counts are the rules one learner finds on their pooled requests.
class RoutingCounts {
public:
    void add(const Example& example);
    void add(const RoutingCounts& other);
    bool empty() const { return teams_.empty(); }
    std::int64_t requests() const;

    /// How a list keeps `DecisionList::maxRules` of more candidates: those that route the most requests
    /// right, or (as older workers build it) those of the highest precision.
    enum class Keep { mostRouted, mostPrecise };
    /// Every (stem, team) pair whose Laplace-corrected precision clears `minScore`, strongest evidence
    /// first; the default is the most common team, `fallbackTeam` when there are no requests.
    DecisionList decisionList(const std::string& fallbackTeam, Keep keep = Keep::mostRouted) const;
    /// The Laplace-corrected precision of the stem's most common team: how well it routes alone.
    double purity(const std::string& stem) const;

    nlohmann::json toJson() const;
    /// `toJson().dump()`, written straight out: the coordinator writes a kind's counts on every merge.
    std::string toText() const;
    /// nullopt when malformed, or when a team is outside `teams`.
    static std::optional<RoutingCounts> fromJson(const nlohmann::json& value,
                                                 const std::vector<std::string>& teams);
    /// `fromJson` of the parsed `text`, read straight when it is written as `toText` writes: a coordinator
    /// reads a kind's counts, which another wrote, on every merge.
    static std::optional<RoutingCounts> fromText(std::string_view text,
                                                 const std::vector<std::string>& teams);

    bool operator==(const RoutingCounts&) const = default;

    /// Rules below this corrected precision would route more requests wrongly than rightly.
    static constexpr double minScore = 0.6;
    /// Far more stems than the pooled requests of every task hold; a message's size bounds it further.
    static constexpr std::size_t maxStems = 100000;

private:
    std::map<std::string, std::map<std::string, std::int64_t>> stems_;
    std::map<std::string, std::int64_t> teams_;
};

} // namespace oskel::learning
