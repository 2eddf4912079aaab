// SPDX-License-Identifier: MIT
#include "learning/RoutingLearner.h"

#include "learning/RoutingLanguage.h"
#include "learning/SeededRandom.h"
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

struct RoutingLearner::Search {
    StemmedRequests requests;      ///< The training requests, then the search requests drawn so far.
    std::uint64_t drawn = 0;       ///< Search requests drawn so far, the held-out ones among them.
    std::vector<std::uint64_t> of; ///< Each request's number, as a witness names it.
    bool prepared = false;
    std::vector<bool> decided; ///< By the checkpoint's pair rules: no new pair rule can change them.
    std::vector<std::uint32_t> truth;
    std::vector<bool> right;
    std::vector<std::uint32_t> byName; ///< Stems in name order, as a pair rule names them.
    std::vector<std::uint32_t> rank;
    std::vector<double> purity;
    std::size_t nextFirst = 0; ///< In `byName`.
    std::vector<Candidate> found;
    std::vector<std::int64_t> tally;
    std::vector<std::uint32_t> touched;
};

RoutingLearner::RoutingLearner(const Task& task, const nlohmann::json& progress, const Solution* start)
    : task_(task) {
    if (start && start->counts())
        start_ = *start->counts();
    if (start && start->decisionList()) {
        startPairs_ = start->decisionList()->pairs;
        startDefault_ = start->decisionList()->defaultTeam;
    }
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
    if (next_ != task_.train.size())
        return;
    if (const auto search = progress.find("search"); search != progress.end())
        resumeFrom_ = *search;
    const auto pairs = progress.find("pairs");
    const auto witnesses = progress.find("witnesses");
    if (pairs == progress.end() || witnesses == progress.end())
        return;
    // Read as a result is read, so that only well-formed pair rules of the task's teams come back.
    const auto read = Solution::fromJson(task_, {{"kind", kindName(TaskKind::requestRouting)},
                                                 {"rules", nlohmann::json::array()},
                                                 {"default", task_.teams.front()},
                                                 {"pairs", *pairs},
                                                 {"pairWitnesses", *witnesses}});
    if (read && read->decisionList()->pairs.size() <= pairLimit(task_) &&
        read->witnesses().size() == read->decisionList()->pairs.size()) {
        pairs_ = read->decisionList()->pairs;
        witnesses_ = read->witnesses();
        searched_ = true;
    }
}

RoutingLearner::~RoutingLearner() = default;

void RoutingLearner::advance(std::size_t effort) {
    if (next_ < task_.train.size()) {
        const std::size_t end = std::min(task_.train.size(), next_ + std::max<std::size_t>(1, effort / 64));
        for (; next_ < end; ++next_)
            counts_.add(task_.train[next_]);
        return;
    }
    if (!searched_)
        searchSome(effort);
}

std::uint32_t RoutingLearner::sliceOf(const std::string& first, std::uint32_t slices) {
    // A fixed hash, so that a task's part of the space is the same for its worker and its judge.
    return slices <= 1 ? 0 : static_cast<std::uint32_t>(SeededRandom::hash(first) % slices);
}

std::size_t RoutingLearner::pairLimit(const Task& task) {
    // As many as training requests, whatever else is searched: a result stays well inside what a
    // coordinator reads, and its merge tries each one on the validation pool.
    return std::clamp<std::size_t>(task.train.size(), 16, DecisionList::maxPairs);
}

void RoutingLearner::searchSome(std::size_t effort) {
    if (!search_) {
        search_ = std::make_unique<Search>();
        for (std::size_t i = 0; i < task_.train.size(); ++i) {
            search_->requests.add(task_.train[i].input, task_.train[i].output);
            search_->of.push_back(i);
        }
    }
    auto& search = *search_;
    if (search.drawn < task_.searchRequests) {
        // Those drawn before a stop are drawn again at once, so that a search stopped often still ends.
        std::uint64_t before = 0;
        if (const auto drawn = resumeFrom_.is_object() ? resumeFrom_.find("drawn") : resumeFrom_.end();
            search.drawn == 0 && drawn != resumeFrom_.end() && drawn->is_number_unsigned())
            before = drawn->get<std::uint64_t>();
        const std::uint64_t end = std::min<std::uint64_t>(
            task_.searchRequests, std::max(before, search.drawn) + std::max<std::size_t>(1, effort / 16));
        for (; search.drawn < end; ++search.drawn) {
            if (const auto drawn = routing::streamRequest(task_.searchSeed, search.drawn)) {
                search.requests.add(drawn->text, drawn->team);
                search.of.push_back(task_.train.size() + search.drawn);
            }
        }
        if (search.drawn < task_.searchRequests)
            return;
    }
    // Prepared and searched on in the same step, so that a search resumed at every step still goes on.
    if (!search.prepared) {
        prepare(search);
        if (!resumeFrom_.is_null())
            resume(search, resumeFrom_);
        resumeFrom_ = nullptr;
    }
    if (searchFirsts(search, effort)) {
        offer(search);
        search_.reset();
        searched_ = true;
    }
}

void RoutingLearner::prepare(Search& search) const {
    const auto& requests = search.requests;
    RoutingCounts both = start_;
    both.add(counts_);
    DecisionList base = both.decisionList(task_.teams.front());
    base.pairs = startPairs_;
    // The collection may keep a fallback team other than the counts' most common: pairs are sought
    // where it answers wrongly.
    if (!startDefault_.empty())
        base.defaultTeam = startDefault_;
    const auto answers = requests.predict(base, &search.decided);
    const std::size_t teams = task_.teams.size();
    auto teamOf = [&](const std::string& team) {
        return static_cast<std::uint32_t>(std::find(task_.teams.begin(), task_.teams.end(), team) -
                                          task_.teams.begin());
    };
    search.truth.resize(requests.size());
    search.right.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        search.truth[i] = teamOf(requests.output(i));
        search.right[i] = *answers[i] == requests.output(i);
        if (search.truth[i] >= teams)
            search.decided[i] = true; // no pair rule may answer with a team the task does not list
    }
    const auto stemCount = static_cast<std::uint32_t>(requests.stemCount());
    search.byName.resize(stemCount);
    for (std::uint32_t id = 0; id < stemCount; ++id)
        search.byName[id] = id;
    std::sort(search.byName.begin(), search.byName.end(),
              [&](std::uint32_t a, std::uint32_t b) { return requests.stem(a) < requests.stem(b); });
    search.rank.resize(stemCount);
    for (std::uint32_t r = 0; r < stemCount; ++r)
        search.rank[search.byName[r]] = r;
    search.purity.resize(stemCount);
    for (std::uint32_t id = 0; id < stemCount; ++id)
        search.purity[id] = both.purity(requests.stem(id));
    search.tally.assign(std::size_t{stemCount} * (teams + 1), 0);
    search.prepared = true;
}

bool RoutingLearner::searchFirsts(Search& search, std::size_t effort) const {
    // Every pair of the task's part of the space that some undecided request holds, each scored on its own
    // in front of the single-stem rules, one first stem at a time; the strongest are offered. The
    // collection tries them in that order and keeps those that still help there.
    const auto& requests = search.requests;
    const std::size_t teams = task_.teams.size();
    const std::size_t limit = pairLimit(task_);
    std::size_t spent = 0;
    for (; search.nextFirst < search.byName.size() && spent < effort * 64; ++search.nextFirst) {
        const auto first = search.byName[search.nextFirst];
        if (sliceOf(requests.stem(first), task_.pairSlices) != task_.pairSlice)
            continue;
        for (const auto request : requests.holding(first)) {
            if (search.decided[request])
                continue;
            for (const auto second : requests.stems(request)) {
                if (search.rank[second] <= search.rank[first])
                    continue;
                ++spent;
                auto* row = &search.tally[second * (teams + 1)];
                if (row[teams] == 0 && std::all_of(row, row + teams, [](std::int64_t v) { return v == 0; }))
                    search.touched.push_back(second);
                ++row[search.truth[request]];
                row[teams] += search.right[request] ? 1 : 0;
            }
        }
        for (const auto second : search.touched) {
            auto* row = &search.tally[second * (teams + 1)];
            const auto best = static_cast<std::uint32_t>(std::max_element(row, row + teams) - row);
            const std::int64_t gain = row[best] - row[teams];
            if (gain > 0)
                search.found.push_back(
                    {gain, std::max(search.purity[first], search.purity[second]), first, second, best});
            std::fill(row, row + teams + 1, 0);
        }
        search.touched.clear();
        // Only the strongest can be offered: the rest need not be kept while the search goes on.
        if (search.found.size() > 2 * limit) {
            std::nth_element(search.found.begin(), search.found.begin() + static_cast<std::ptrdiff_t>(limit),
                             search.found.end(), better);
            search.found.resize(limit);
        }
    }
    return search.nextFirst == search.byName.size();
}

void RoutingLearner::resume(Search& search, const nlohmann::json& saved) const {
    // Stems are numbered as the requests were drawn, which is the same every time; a saved state that
    // does not fit them is left, and the search starts over.
    if (!saved.is_object())
        return;
    const auto first = saved.find("first");
    const auto found = saved.find("found");
    if (first == saved.end() || found == saved.end() || !first->is_number_unsigned() ||
        first->get<std::size_t>() > search.byName.size() || !found->is_array() ||
        found->size() > 2 * pairLimit(task_))
        return;
    std::vector<Candidate> read;
    for (const auto& item : *found) {
        if (!item.is_array() || item.size() != 4 ||
            !std::all_of(item.begin(), item.end(), [](const auto& n) { return n.is_number_unsigned(); }))
            return;
        const auto gain = item[0].get<std::int64_t>();
        const auto a = item[1].get<std::uint64_t>();
        const auto b = item[2].get<std::uint64_t>();
        const auto team = item[3].get<std::uint64_t>();
        if (gain <= 0 || a >= search.rank.size() || b >= search.rank.size() ||
            search.rank[a] >= search.rank[b] || team >= task_.teams.size())
            return;
        read.push_back({gain, std::max(search.purity[a], search.purity[b]), static_cast<std::uint32_t>(a),
                        static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(team)});
    }
    search.nextFirst = first->get<std::size_t>();
    search.found = std::move(read);
}

void RoutingLearner::offer(Search& search) {
    const auto& requests = search.requests;
    auto& found = search.found;
    std::sort(found.begin(), found.end(), better);
    if (found.size() > pairLimit(task_))
        found.resize(pairLimit(task_));
    for (const auto& candidate : found) {
        DecisionList::PairRule pair{requests.stem(candidate.first), requests.stem(candidate.second),
                                    task_.teams[candidate.team]};
        // A gain means some undecided request of the pair's team holds it.
        for (const auto request : requests.holdingBoth(pair)) {
            if (search.truth[request] == candidate.team) {
                witnesses_.push_back(search.of[request]);
                pairs_.push_back(std::move(pair));
                break;
            }
        }
    }
}

nlohmann::json RoutingLearner::progress() const {
    nlohmann::json out = {{"next", next_},
                          {"counts", counts_.empty() ? nlohmann::json() : counts_.toJson()},
                          {"finished", finished()}};
    if (searched_) {
        DecisionList found;
        found.pairs = pairs_;
        out["pairs"] = found.toJson().value("pairs", nlohmann::json::array());
        out["witnesses"] = witnesses_;
    } else if (search_ && search_->prepared) {
        auto found = nlohmann::json::array();
        for (const auto& candidate : search_->found)
            found.push_back({candidate.gain, candidate.first, candidate.second, candidate.team});
        out["search"] = {
            {"drawn", search_->drawn}, {"first", search_->nextFirst}, {"found", std::move(found)}};
    } else if (search_) {
        out["search"] = {{"drawn", search_->drawn}};
    }
    return out;
}

Solution RoutingLearner::solution() const {
    RoutingCounts both = start_;
    both.add(counts_);
    auto list = both.decisionList(task_.teams.front());
    // Only the task's own finds travel: the collection holds the checkpoint's pair rules already.
    list.pairs = pairs_;
    return Solution(std::move(list), counts_, witnesses_);
}

Solution RoutingLearner::learn(const Task& task) {
    RoutingLearner learner(task);
    while (!learner.finished())
        learner.advance(64 * task.train.size() + 64);
    return learner.solution();
}

} // namespace oskel::learning
