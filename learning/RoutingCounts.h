// SPDX-License-Identifier: MIT
#pragma once

#include "learning/DecisionList.h"
#include "learning/Task.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

/// Counts by team, in the teams' name order. A stem is held by a handful of teams, so they are kept in
/// one block rather than a node each: a collection's counts are read, added to and rebuilt on every
/// merge, and a coordinator keeps several.
class TeamCounts {
public:
    using Entry = std::pair<std::string, std::int64_t>;

    std::int64_t& operator[](const std::string& team) {
        const auto at =
            std::lower_bound(entries_.begin(), entries_.end(), team,
                             [](const Entry& entry, const std::string& name) { return entry.first < name; });
        if (at != entries_.end() && at->first == team)
            return at->second;
        return entries_.insert(at, {team, 0})->second;
    }
    /// Adds a team that comes after every one held.
    void append(std::string team, std::int64_t count) { entries_.emplace_back(std::move(team), count); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool empty() const { return entries_.empty(); }
    /// The last team held; only when not empty.
    const std::string& lastTeam() const { return entries_.back().first; }

    bool operator==(const TeamCounts&) const = default;

private:
    std::vector<Entry> entries_;
};

/// What routing rules are built from: how many training requests of each team hold each stem, and how
/// many requests each team has. Counts of different requests add up, so the rules built from the sum of
/// several tasks' counts are the rules one learner finds on their pooled requests.
class RoutingCounts {
public:
    void add(const Example& example);
    /// As `add(example)`, with the stems of its input worked out already.
    void add(const std::set<std::string>& stems, const std::string& team);
    void add(const RoutingCounts& other);
    bool empty() const { return teams_.empty(); }
    std::int64_t requests() const;
    /// How many requests of `team` were counted.
    std::int64_t requestsOf(const std::string& team) const;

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
    std::map<std::string, TeamCounts> stems_;
    TeamCounts teams_;
};

} // namespace oskel::learning
