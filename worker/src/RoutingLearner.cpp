/*
 * Learns a decision list that sends a request to a team by its word stems. The constructor counts
 * how often each stem occurs with each team and ranks the resulting rules once; advance() then
 * copies them over in rank order. The rules in the list are therefore always a prefix of the
 * ranking, and its length is all the state needed to go on from saved progress.
 */
#include "RoutingLearner.h"

#include <algorithm>
#include <map>

namespace oskel::worker {

RoutingLearner::RoutingLearner(const Task& task, const nlohmann::json& progress)
    : task_(task) {
    rankCandidates();
    std::map<std::string, std::size_t> teamCounts;
    for (const auto& example : task_.train)
        ++teamCounts[example.output];
    list_.defaultTeam = task_.teams.front();
    std::size_t most = 0;
    for (const auto& [team, count] : teamCounts) {
        // On a tie the team that sorts first wins, as the map is ordered; without examples the
        // task's first team stays.
        if (count > most) {
            most = count;
            list_.defaultTeam = team;
        }
    }
    if (!progress.is_object())
        return;
    // The ranking is deterministic, so saved progress is a prefix of it; anything else starts over.
    const auto saved = progress.find("list");
    auto list = saved != progress.end() ? DecisionList::fromJson(*saved, task_.teams) : std::nullopt;
    if (!list || list->rules.size() > ranked_.size())
        return;
    for (std::size_t i = 0; i < list->rules.size(); ++i) {
        if (list->rules[i].keyword != ranked_[i].rule.keyword || list->rules[i].team != ranked_[i].rule.team)
            return;
    }
    list_.rules = std::move(list->rules);
    finished_ = list_.rules.size() == ranked_.size();
}

void RoutingLearner::rankCandidates() {
    // stem -> team -> number of training requests.
    std::map<std::string, std::map<std::string, std::size_t>> counts;
    for (const auto& example : task_.train) {
        for (const auto& stem : DecisionList::stems(example.input))
            ++counts[stem][example.output];
    }
    for (const auto& [stem, teams] : counts) {
        std::size_t cover = 0;
        for (const auto& [team, count] : teams)
            cover += count;
        for (const auto& [team, count] : teams) {
            // The added 1 and 2 damp rare stems: 1 hit of 1 scores 2/3, 9 of 9 score 10/11.
            const double score = static_cast<double>(count + 1) / static_cast<double>(cover + 2);
            if (score >= minScore)
                ranked_.push_back({{stem, team}, score, count});
        }
    }
    std::stable_sort(ranked_.begin(), ranked_.end(), [](const Candidate& a, const Candidate& b) {
        // Full ties keep the map's order of stem, then team, so the ranking repeats exactly, as
        // the prefix check on saved progress requires.
        return a.score != b.score ? a.score > b.score : a.support > b.support;
    });
    if (ranked_.size() > DecisionList::maxRules)
        ranked_.resize(DecisionList::maxRules);
}

void RoutingLearner::advance(std::size_t effort) {
    // Effort below 128 adds one rule, 640 adds ten, and the ranking's end caps it.
    const std::size_t end =
        std::min(ranked_.size(), list_.rules.size() + std::max<std::size_t>(1, effort / 64));
    for (std::size_t i = list_.rules.size(); i < end; ++i)
        list_.rules.push_back(ranked_[i].rule);
    finished_ = list_.rules.size() == ranked_.size();
}

nlohmann::json RoutingLearner::progress() const {
    return {{"list", list_.toJson()}, {"finished", finished_}};
}

Solution RoutingLearner::solution() const {
    return Solution(list_);
}

} // namespace oskel::worker
