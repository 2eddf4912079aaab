// SPDX-License-Identifier: MIT
#include "learning/RoutingLearner.h"

#include "learning/StemmedRequests.h"

#include <algorithm>

namespace oskel::learning {
namespace {

/// A pair rule in the search: its two stems' numbers and the team it would answer with.
struct Candidate {
    std::int64_t gain = 0;
    double purity = 0; ///< The better of its two stems' alone: a pair is worth most where neither decides.
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t team = 0;
};

/// Higher gain first, then the pair whose stems decide least alone; ties by the stems' numbers, so that
/// every machine picks alike.
bool better(const Candidate& a, const Candidate& b) {
    if (a.gain != b.gain)
        return a.gain > b.gain;
    if (a.purity != b.purity)
        return a.purity < b.purity;
    return a.first != b.first ? a.first < b.first : a.second < b.second;
}

} // namespace

RoutingLearner::RoutingLearner(const Task& task, const nlohmann::json& progress, const Solution* start)
    : task_(task) {
    if (start && start->counts())
        start_ = *start->counts();
    if (start && start->decisionList())
        startPairs_ = start->decisionList()->pairs;
    // Saved progress is the counts of a prefix of the training requests, and once they are all counted the
    // pair rules found; anything else starts over.
    if (!progress.is_object())
        return;
    const auto next = progress.find("next");
    const auto counts = progress.find("counts");
    if (next == progress.end() || !next->is_number_unsigned() ||
        next->get<std::size_t>() > task_.train.size() || counts == progress.end())
        return;
    auto saved = RoutingCounts::fromJson(*counts, task_.teams);
    const std::size_t done = next->get<std::size_t>();
    RoutingCounts expected;
    for (std::size_t i = 0; i < done; ++i)
        expected.add(task_.train[i]);
    if ((done == 0 && counts->is_null()) || (saved && *saved == expected)) {
        next_ = done;
        counts_ = std::move(expected);
    }
    const auto pairs = progress.find("pairs");
    if (next_ != task_.train.size() || pairs == progress.end())
        return;
    // Read as a list reads them, so that only well-formed pair rules of the task's teams come back.
    const auto read = DecisionList::fromJson(
        {{"rules", nlohmann::json::array()}, {"default", task_.teams.front()}, {"pairs", *pairs}},
        task_.teams);
    if (read && read->pairs.size() <= pairLimit(task_.train.size())) {
        pairs_ = read->pairs;
        searched_ = true;
    }
}

void RoutingLearner::advance(std::size_t effort) {
    if (next_ < task_.train.size()) {
        const std::size_t end = std::min(task_.train.size(), next_ + std::max<std::size_t>(1, effort / 64));
        for (; next_ < end; ++next_)
            counts_.add(task_.train[next_]);
        return;
    }
    if (!searched_) {
        searchPairs();
        searched_ = true;
    }
}

std::uint32_t RoutingLearner::sliceOf(const std::string& first, std::uint32_t slices) {
    // FNV-1a: fixed, so that a task's part of the space is the same for its worker and its judge.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : first) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return slices <= 1 ? 0 : static_cast<std::uint32_t>(hash % slices);
}

std::size_t RoutingLearner::pairLimit(std::size_t requests) {
    return std::clamp<std::size_t>(requests, 16, DecisionList::maxPairs);
}

void RoutingLearner::searchPairs() {
    const StemmedRequests requests(task_.train);
    RoutingCounts both = start_;
    both.add(counts_);
    DecisionList base = both.decisionList(task_.teams.front());
    base.pairs = startPairs_;
    std::vector<bool> decided;
    const auto answers = requests.predict(base, &decided);
    const std::size_t teams = task_.teams.size();
    auto teamOf = [&](const std::string& team) {
        return static_cast<std::uint32_t>(std::find(task_.teams.begin(), task_.teams.end(), team) -
                                          task_.teams.begin());
    };
    std::vector<std::uint32_t> truth(requests.size());
    std::vector<bool> right(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        truth[i] = teamOf(requests.output(i));
        right[i] = *answers[i] == requests.output(i);
        if (truth[i] >= teams)
            decided[i] = true; // no pair rule may answer with a team the task does not list
    }
    // Stems in name order, as a pair rule names them.
    const auto stemCount = static_cast<std::uint32_t>(requests.stemCount());
    std::vector<std::uint32_t> byName(stemCount);
    for (std::uint32_t id = 0; id < stemCount; ++id)
        byName[id] = id;
    std::sort(byName.begin(), byName.end(),
              [&](std::uint32_t a, std::uint32_t b) { return requests.stem(a) < requests.stem(b); });
    std::vector<std::uint32_t> rank(stemCount);
    for (std::uint32_t r = 0; r < stemCount; ++r)
        rank[byName[r]] = r;
    std::vector<double> purity(stemCount);
    for (std::uint32_t id = 0; id < stemCount; ++id)
        purity[id] = both.purity(requests.stem(id));

    // Every pair of the task's part of the space that some undecided request holds, each scored on its own
    // in front of the single-stem rules, one first stem at a time; the strongest are offered. The
    // collection tries them in that order and keeps those that still help there.
    const std::size_t limit = pairLimit(requests.size());
    std::vector<Candidate> found;
    std::vector<std::int64_t> tally(stemCount * (teams + 1), 0);
    std::vector<std::uint32_t> touched;
    for (const auto first : byName) {
        if (sliceOf(requests.stem(first), task_.pairSlices) != task_.pairSlice)
            continue;
        for (const auto request : requests.holding(first)) {
            if (decided[request])
                continue;
            for (const auto second : requests.stems(request)) {
                if (rank[second] <= rank[first])
                    continue;
                auto* row = &tally[second * (teams + 1)];
                if (row[teams] == 0 && std::all_of(row, row + teams, [](std::int64_t v) { return v == 0; }))
                    touched.push_back(second);
                ++row[truth[request]];
                row[teams] += right[request] ? 1 : 0;
            }
        }
        for (const auto second : touched) {
            auto* row = &tally[second * (teams + 1)];
            const auto best = static_cast<std::uint32_t>(std::max_element(row, row + teams) - row);
            const std::int64_t gain = row[best] - row[teams];
            if (gain > 0)
                found.push_back({gain, std::max(purity[first], purity[second]), first, second, best});
            std::fill(row, row + teams + 1, 0);
        }
        touched.clear();
        // Only the strongest can be offered: the rest need not be kept while the search goes on.
        if (found.size() > 2 * limit) {
            std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit), found.end(),
                             better);
            found.resize(limit);
        }
    }

    std::sort(found.begin(), found.end(), better);
    if (found.size() > limit)
        found.resize(limit);
    for (const auto& candidate : found)
        pairs_.push_back(
            {requests.stem(candidate.first), requests.stem(candidate.second), task_.teams[candidate.team]});
}

nlohmann::json RoutingLearner::progress() const {
    nlohmann::json out = {{"next", next_},
                          {"counts", counts_.empty() ? nlohmann::json() : counts_.toJson()},
                          {"finished", finished()}};
    if (searched_) {
        DecisionList found;
        found.pairs = pairs_;
        out["pairs"] = found.toJson().value("pairs", nlohmann::json::array());
    }
    return out;
}

Solution RoutingLearner::solution() const {
    RoutingCounts both = start_;
    both.add(counts_);
    auto list = both.decisionList(task_.teams.front());
    // Only the task's own finds travel: the collection holds the checkpoint's pair rules already.
    list.pairs = pairs_;
    return Solution(std::move(list), counts_);
}

Solution RoutingLearner::learn(const Task& task) {
    RoutingLearner learner(task);
    while (!learner.finished())
        learner.advance(64 * task.train.size() + 64);
    return learner.solution();
}

} // namespace oskel::learning
