// SPDX-License-Identifier: MIT
#include "learning/RoutingLearner.h"

#include <algorithm>
#include <map>

namespace oskel::learning {

RoutingLearner::RoutingLearner(const Task& task, const nlohmann::json& progress, const DecisionList* start)
    : task_(task) {
    for (const auto& example : task_.train)
        trainStems_.push_back(DecisionList::stems(example.input));
    rankCandidates();
    std::map<std::string, std::size_t> teamCounts;
    for (const auto& example : task_.train)
        ++teamCounts[example.output];
    list_.defaultTeam = task_.teams.front();
    std::size_t most = 0;
    for (const auto& [team, count] : teamCounts) {
        if (count > most) {
            most = count;
            list_.defaultTeam = team;
        }
    }
    if (start) {
        fromStart_ = true;
        list_ = *start;
    }
    finished_ = !fromStart_ && ranked_.empty();
    if (!progress.is_object())
        return;
    const auto saved = progress.find("list");
    auto list = saved != progress.end() ? DecisionList::fromJson(*saved, task_.teams) : std::nullopt;
    if (!list)
        return;
    if (fromStart_) {
        // Saved progress from a start is the list so far and how many candidates it has weighed.
        const auto next = progress.find("next");
        if (next == progress.end() || !next->is_number_unsigned() ||
            next->get<std::size_t>() > ranked_.size())
            return;
        const DecisionList startList = list_;
        list_ = std::move(*list);
        if (Solution(list_).accuracy(task_.train) < Solution(startList).accuracy(task_.train)) {
            list_ = startList;
            return;
        }
        next_ = next->get<std::size_t>();
        finished_ = next_ == ranked_.size();
        return;
    }
    // The ranking is deterministic, so saved progress is a prefix of it; anything else starts over.
    if (list->rules.size() > ranked_.size())
        return;
    for (std::size_t i = 0; i < list->rules.size(); ++i) {
        if (list->rules[i].keyword != ranked_[i].rule.keyword || list->rules[i].team != ranked_[i].rule.team)
            return;
    }
    list_.rules = std::move(list->rules);
    next_ = list_.rules.size();
    finished_ = list_.rules.size() == ranked_.size();
}

void RoutingLearner::rankCandidates() {
    // stem -> team -> number of training requests.
    std::map<std::string, std::map<std::string, std::size_t>> counts;
    for (std::size_t i = 0; i < task_.train.size(); ++i) {
        for (const auto& stem : trainStems_[i])
            ++counts[stem][task_.train[i].output];
    }
    for (const auto& [stem, teams] : counts) {
        std::size_t cover = 0;
        for (const auto& [team, count] : teams)
            cover += count;
        for (const auto& [team, count] : teams) {
            const double score = static_cast<double>(count + 1) / static_cast<double>(cover + 2);
            if (score >= minScore)
                ranked_.push_back({{stem, team}, score, count});
        }
    }
    std::stable_sort(ranked_.begin(), ranked_.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.support > b.support;
    });
    if (ranked_.size() > DecisionList::maxRules)
        ranked_.resize(DecisionList::maxRules);
}

void RoutingLearner::merge(const DecisionList::Rule& rule) {
    auto& rules = list_.rules;
    const auto same = std::find_if(rules.begin(), rules.end(),
                                   [&](const DecisionList::Rule& r) { return r.keyword == rule.keyword; });
    if (same != rules.end() && same->team == rule.team)
        return;
    // Without the old rule for this keyword: a keyword decides for one team only.
    std::vector<DecisionList::Rule> base = rules;
    if (same != rules.end())
        base.erase(base.begin() + (same - rules.begin()));
    else if (rules.size() >= DecisionList::maxRules)
        return;
    auto rightNow = [&](std::size_t example, const std::vector<DecisionList::Rule>& list,
                        std::size_t& first) {
        first = list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (trainStems_[example].count(list[i].keyword)) {
                first = i;
                break;
            }
        }
        const auto& team = first < list.size() ? list[first].team : list_.defaultTeam;
        return team == task_.train[example].output;
    };
    std::size_t before = 0;
    for (std::size_t e = 0; e < task_.train.size(); ++e) {
        std::size_t first = 0;
        before += rightNow(e, rules, first) ? 1 : 0;
    }
    // Inserted at position p, the rule decides every request it matches whose first rule is at p or
    // later. Only positions just at such a first rule, or the end, need to be weighed.
    struct Matched {
        std::size_t first;
        int change; ///< +1 when the new rule fixes the request, -1 when it breaks it, else 0.
    };
    std::vector<Matched> matched;
    std::size_t restRight = 0;
    for (std::size_t e = 0; e < task_.train.size(); ++e) {
        std::size_t first = 0;
        const bool right = rightNow(e, base, first);
        if (!trainStems_[e].count(rule.keyword)) {
            restRight += right ? 1 : 0;
            continue;
        }
        const bool newRight = rule.team == task_.train[e].output;
        matched.push_back({first, (newRight ? 1 : 0) - (right ? 1 : 0)});
        restRight += right ? 1 : 0;
    }
    std::size_t bestPosition = base.size();
    long bestGain = 0;
    bool found = false;
    std::vector<std::size_t> positions = {base.size()};
    for (const auto& m : matched)
        positions.push_back(m.first);
    std::sort(positions.begin(), positions.end(), std::greater<>());
    for (const auto position : positions) {
        long gain = 0;
        for (const auto& m : matched)
            gain += m.first >= position ? m.change : 0;
        // The latest of the best positions disturbs the start's order least.
        if (!found || gain > bestGain) {
            bestGain = gain;
            bestPosition = position;
            found = true;
        }
    }
    const long after = static_cast<long>(restRight) + bestGain;
    // A rule joins only when it routes more training requests right: one that changes nothing here is
    // as likely a chance word of this task (a greeting, a weekday) as a word of its team.
    if (after <= static_cast<long>(before))
        return;
    base.insert(base.begin() + static_cast<std::ptrdiff_t>(bestPosition), rule);
    rules = std::move(base);
}

void RoutingLearner::prune() {
    // A rule that sends a training request to the wrong team goes when that costs no other request:
    // typically a word of what the request is about, learned from a task where it meant one team only.
    const Solution current(list_);
    std::size_t right = static_cast<std::size_t>(
        current.accuracy(task_.train) * static_cast<double>(task_.train.size()) + 0.5);
    for (std::size_t r = list_.rules.size(); r-- > 0;) {
        bool misroutes = false;
        for (std::size_t e = 0; e < task_.train.size() && !misroutes; ++e) {
            if (!trainStems_[e].count(list_.rules[r].keyword) || list_.rules[r].team == task_.train[e].output)
                continue;
            std::size_t first = 0;
            while (first < r && !trainStems_[e].count(list_.rules[first].keyword))
                ++first;
            misroutes = first == r;
        }
        if (!misroutes)
            continue;
        DecisionList without = list_;
        without.rules.erase(without.rules.begin() + static_cast<std::ptrdiff_t>(r));
        const auto rightWithout = static_cast<std::size_t>(
            Solution(without).accuracy(task_.train) * static_cast<double>(task_.train.size()) + 0.5);
        if (rightWithout >= right) {
            list_ = std::move(without);
            right = rightWithout;
        }
    }
}

void RoutingLearner::advance(std::size_t effort) {
    const std::size_t end = std::min(ranked_.size(), next_ + std::max<std::size_t>(1, effort / 64));
    for (std::size_t i = next_; i < end; ++i) {
        if (fromStart_)
            merge(ranked_[i].rule);
        else
            list_.rules.push_back(ranked_[i].rule);
    }
    next_ = end;
    finished_ = next_ == ranked_.size();
    if (finished_ && fromStart_)
        prune();
}

nlohmann::json RoutingLearner::progress() const {
    return {{"list", list_.toJson()}, {"next", next_}, {"finished", finished_}};
}

Solution RoutingLearner::solution() const {
    return Solution(list_);
}

} // namespace oskel::learning
