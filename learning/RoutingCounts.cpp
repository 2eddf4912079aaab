// SPDX-License-Identifier: MIT
#include "learning/RoutingCounts.h"

#include "learning/JsonText.h"

#include <algorithm>

namespace oskel::learning {

void RoutingCounts::add(const Example& example) {
    add(DecisionList::stems(example.input), example.output);
}

void RoutingCounts::add(const std::set<std::string>& stems, const std::string& team) {
    ++teams_[team];
    for (const auto& stem : stems)
        ++stems_[stem][team];
}

void RoutingCounts::add(const RoutingCounts& other) {
    for (const auto& [team, count] : other.teams_)
        teams_[team] += count;
    for (const auto& [stem, teams] : other.stems_) {
        auto& mine = stems_[stem];
        for (const auto& [team, count] : teams)
            mine[team] += count;
    }
}

std::int64_t RoutingCounts::requests() const {
    std::int64_t total = 0;
    for (const auto& [team, count] : teams_)
        total += count;
    return total;
}

std::int64_t RoutingCounts::requestsOf(const std::string& team) const {
    for (const auto& [name, count] : teams_) {
        if (name == team)
            return count;
    }
    return 0;
}

DecisionList RoutingCounts::decisionList(const std::string& fallbackTeam, Keep keep) const {
    struct Candidate {
        DecisionList::Rule rule;
        double score;
        std::int64_t support;
    };
    std::vector<Candidate> ranked;
    for (const auto& [stem, teams] : stems_) {
        std::int64_t cover = 0;
        for (const auto& [team, count] : teams)
            cover += count;
        for (const auto& [team, count] : teams) {
            const double score = static_cast<double>(count + 1) / static_cast<double>(cover + 2);
            if (score >= minScore)
                ranked.push_back({{stem, team}, score, count});
        }
    }
    if (ranked.size() > DecisionList::maxRules && keep == Keep::mostRouted) {
        // With more candidates than a list may hold, the ones that route the most requests right stay: a
        // rare stem's high precision is worth less than a common one's.
        std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
            const double left = a.score * static_cast<double>(a.support);
            const double right = b.score * static_cast<double>(b.support);
            return left != right ? left > right : a.score > b.score;
        });
        ranked.resize(DecisionList::maxRules);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.support > b.support;
    });
    if (ranked.size() > DecisionList::maxRules)
        ranked.resize(DecisionList::maxRules);
    DecisionList list;
    for (auto& candidate : ranked)
        list.rules.push_back(std::move(candidate.rule));
    list.defaultTeam = fallbackTeam;
    std::int64_t most = 0;
    for (const auto& [team, count] : teams_) {
        if (count > most) {
            most = count;
            list.defaultTeam = team;
        }
    }
    return list;
}

double RoutingCounts::purity(const std::string& stem) const {
    const auto teams = stems_.find(stem);
    if (teams == stems_.end())
        return 0.5;
    std::int64_t cover = 0, most = 0;
    for (const auto& [team, count] : teams->second) {
        cover += count;
        most = std::max(most, count);
    }
    return static_cast<double>(most + 1) / static_cast<double>(cover + 2);
}

nlohmann::json RoutingCounts::toJson() const {
    auto object = [](const TeamCounts& counts) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [team, count] : counts)
            out[team] = count;
        return out;
    };
    nlohmann::json stems = nlohmann::json::object();
    for (const auto& [stem, teams] : stems_)
        stems[stem] = object(teams);
    return {{"teams", object(teams_)}, {"stems", std::move(stems)}};
}

std::string RoutingCounts::toText() const {
    std::string out;
    out.reserve(32 * stems_.size() + 128);
    out += "{\"stems\":";
    jsonText::appendEach(
        out, '{', stems_,
        [](std::string& to, const auto& stem) {
            jsonText::appendString(to, stem.first);
            to += ':';
            jsonText::appendCounts(to, stem.second);
        },
        '}');
    out += ",\"teams\":";
    jsonText::appendCounts(out, teams_);
    out += '}';
    return out;
}

namespace {

/// `{"team":count,...}` of `teams`, in order, as `toText` writes it, into `out`.
bool teamCounts(jsonText::Reader& in, const std::vector<std::string>& teams, TeamCounts& out) {
    if (!in.take("{") || in.take("}"))
        return false;
    do {
        const auto team = in.key();
        const auto n = team ? in.count() : std::nullopt;
        if (!n || std::find(teams.begin(), teams.end(), *team) == teams.end() ||
            (!out.empty() && !(out.lastTeam() < *team)))
            return false;
        out.append(std::string(*team), *n);
    } while (in.take(","));
    return in.take("}");
}

} // namespace

std::optional<RoutingCounts> RoutingCounts::fromText(std::string_view text,
                                                     const std::vector<std::string>& teams) {
    auto parsed = [&] { return fromJson(nlohmann::json::parse(text, nullptr, false), teams); };
    jsonText::Reader in(text);
    RoutingCounts counts;
    if (!in.take("{\"stems\":{"))
        return parsed();
    if (!in.take("}")) {
        do {
            const auto stem = in.key();
            if (!stem || (!counts.stems_.empty() && !(counts.stems_.rbegin()->first < *stem)) ||
                counts.stems_.size() >= maxStems)
                return parsed();
            const auto at = counts.stems_.emplace_hint(counts.stems_.end(), *stem, TeamCounts());
            if (!teamCounts(in, teams, at->second) || !DecisionList::isStem(at->first))
                return parsed();
        } while (in.take(","));
        if (!in.take("}"))
            return parsed();
    }
    if (!in.take(",\"teams\":") || !teamCounts(in, teams, counts.teams_) || !in.take("}") || !in.atEnd())
        return parsed();
    return counts;
}

std::optional<RoutingCounts> RoutingCounts::fromJson(const nlohmann::json& value,
                                                     const std::vector<std::string>& teams) {
    // An object's members come in name order, so each team is appended after those before it.
    auto readTeams = [&](const nlohmann::json& object, TeamCounts& out) {
        if (!object.is_object() || object.empty())
            return false;
        for (const auto& [team, count] : object.items()) {
            if (std::find(teams.begin(), teams.end(), team) == teams.end() || !count.is_number_integer() ||
                count.get<std::int64_t>() <= 0 || count.get<std::int64_t>() > (std::int64_t{1} << 40))
                return false;
            out.append(team, count.get<std::int64_t>());
        }
        return true;
    };
    if (!value.is_object())
        return std::nullopt;
    const auto teamCounts = value.find("teams");
    const auto stems = value.find("stems");
    RoutingCounts counts;
    if (teamCounts == value.end() || stems == value.end() || !stems->is_object() ||
        stems->size() > maxStems || !readTeams(*teamCounts, counts.teams_))
        return std::nullopt;
    for (const auto& [stem, byTeam] : stems->items()) {
        // Only what `stems` can give: a request's text never yields anything else.
        if (!DecisionList::isStem(stem) || !readTeams(byTeam, counts.stems_[stem]))
            return std::nullopt;
    }
    return counts;
}

} // namespace oskel::learning
