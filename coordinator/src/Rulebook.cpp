// SPDX-License-Identifier: MIT
#include "Rulebook.h"

#include "learning/RoutingCounts.h"
#include "learning/RoutingLanguage.h"
#include "learning/RoutingLearner.h"
#include "learning/StemmedRequests.h"
#include "protocol/coordinator/Messages.h"

#include <algorithm>
#include <optional>
#include <set>

namespace oskel::coordinator {
namespace {

namespace replyStatus = protocol::coordinator::replyStatus;
using learning::TaskKind;

/// The stems of each of the task's training requests, worked out once for every rule looked up in them.
std::vector<std::set<std::string>> stemsOf(const learning::Task& task) {
    std::vector<std::set<std::string>> out;
    out.reserve(task.train.size());
    for (const auto& example : task.train)
        out.push_back(learning::DecisionList::stems(example.input));
    return out;
}

/// The counts of the task's training requests, whose stems are `stems`.
learning::RoutingCounts countsOf(const learning::Task& task,
                                 const std::vector<std::set<std::string>>& stems) {
    learning::RoutingCounts counts;
    for (std::size_t i = 0; i < task.train.size(); ++i)
        counts.add(stems[i], task.train[i].output);
    return counts;
}

/// Whether every rule of `list` could come from the task's requests or from the checkpoint: a rule
/// whose stem no request of its team holds, and that the checkpoint lacks, is made up.
bool rulesSupported(const learning::DecisionList& list, const learning::Task& task,
                    const std::vector<std::set<std::string>>& stems, const learning::DecisionList* base) {
    for (const auto& rule : list.rules) {
        const bool inBase = base && std::any_of(base->rules.begin(), base->rules.end(), [&](const auto& r) {
                                return r.keyword == rule.keyword && r.team == rule.team;
                            });
        bool inTask = false;
        for (std::size_t i = 0; i < task.train.size() && !inTask && !inBase; ++i)
            inTask = task.train[i].output == rule.team && stems[i].count(rule.keyword);
        if (!inBase && !inTask)
            return false;
    }
    return true;
}

/// Whether every pair rule is the checkpoint's or lies in the task's part of the space with some request of
/// its team in the task holding both its stems: a pair rule that none does is made up.
bool pairsSupported(const learning::Solution& solution, const learning::Task& task,
                    const std::vector<std::set<std::string>>& stems, const learning::DecisionList* base) {
    const auto& pairs = solution.decisionList()->pairs;
    const auto& witnesses = solution.witnesses();
    // A request of the pair's team that holds both its stems: the one its witness names, or without
    // witnesses (older workers, which search no more than the training requests) any training request.
    auto holds = [&](const learning::DecisionList::PairRule& pair, std::size_t request) {
        return task.train[request].output == pair.team && stems[request].count(pair.first) &&
               stems[request].count(pair.second);
    };
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto& pair = pairs[p];
        if (base && std::find(base->pairs.begin(), base->pairs.end(), pair) != base->pairs.end())
            continue;
        if (learning::RoutingLearner::sliceOf(pair.first, task.pairSlices) != task.pairSlice)
            return false;
        if (witnesses.empty()) {
            bool found = false;
            for (std::size_t i = 0; i < task.train.size() && !found; ++i)
                found = holds(pair, i);
            if (!found)
                return false;
            continue;
        }
        const std::uint64_t witness = witnesses[p];
        if (witness < task.train.size()) {
            if (!holds(pair, witness))
                return false;
            continue;
        }
        // Drawn again: one request, however many the worker searched.
        const auto drawn = learning::routing::streamRequest(task.searchSeed, witness - task.train.size());
        if (!drawn || drawn->team != pair.team)
            return false;
        const auto own = learning::DecisionList::stems(drawn->text);
        if (!own.count(pair.first) || !own.count(pair.second))
            return false;
    }
    return true;
}

} // namespace

Rulebook::Rulebook(const TaskCatalog& catalog, RulebookOptions options)
    : catalog_(catalog)
    , options_(options) {}

Rulebook::Verdict Rulebook::judge(const learning::Task& task, const learning::Solution& solution,
                                  const std::optional<learning::Solution>& base, std::int64_t newer,
                                  bool expired) const {
    Verdict verdict;
    const auto total = static_cast<std::int64_t>(task.check.size());
    // Routing lists are scored on the checks stemmed once, for the solution and its checkpoint alike.
    const auto checks = task.kind == TaskKind::requestRouting && task.check.size() > 1
                            ? std::optional<learning::StemmedRequests>(std::in_place, task.check)
                            : std::nullopt;
    auto right = [&](const learning::Solution& scored) {
        const auto* list = scored.decisionList();
        return static_cast<std::int64_t>(checks && list ? checks->right(*list) : scored.right(task.check));
    };
    verdict.evidence = {right(solution), total, base ? right(*base) : 0, total};
    verdict.accuracy =
        total ? static_cast<double>(verdict.evidence.solutionRight) / static_cast<double>(total) : 0.0;
    auto say = [&](const char* outcome, const char* reason) {
        verdict.outcome = outcome;
        verdict.reason = reason;
        return verdict;
    };
    if (expired)
        return say(replyStatus::expired, "the task's deadline has passed");
    if (newer > options_.staleBound)
        return say(replyStatus::stale, "other workers' updates to this kind of task came first");
    if (task.kind == TaskKind::requestRouting) {
        const auto stems = stemsOf(task);
        if (!pairsSupported(solution, task, stems, base ? base->decisionList() : nullptr))
            return say(replyStatus::rejected, "a pair rule comes from none of the task's requests");
        const auto& counts = solution.counts();
        if (counts) {
            // Counts are what is merged: they must be those of the task's requests, and the rules the
            // ones they give, or the result is not the task's work.
            if (*counts != countsOf(task, stems))
                return say(replyStatus::rejected, "the counts are not those of the task's requests");
            learning::RoutingCounts both =
                base && base->counts() ? *base->counts() : learning::RoutingCounts();
            both.add(*counts);
            // An older worker keeps other rules of many; the collection rebuilds its own from the counts.
            using Keep = learning::RoutingCounts::Keep;
            if (!solution.sameRules(learning::Solution(both.decisionList(catalog_.fallbackTeam()))) &&
                !solution.sameRules(
                    learning::Solution(both.decisionList(catalog_.fallbackTeam(), Keep::mostPrecise))))
                return say(replyStatus::rejected, "the rules are not the ones the counts give");
        } else {
            if (base && solution.sameRules(*base))
                return say(replyStatus::rejected, "the solution is its checkpoint unchanged");
            // Without counts, a default team alone is what anyone can send without reading the task.
            if (solution.decisionList()->rules.empty() && solution.decisionList()->pairs.empty())
                return say(replyStatus::rejected, "the solution has no rules, so no work was done");
            if (!rulesSupported(*solution.decisionList(), task, stems, base ? base->decisionList() : nullptr))
                return say(replyStatus::rejected,
                           "a rule comes from neither the task's requests nor its checkpoint");
        }
    } else {
        // A worker that knows one program only started from the checkpoint's single program.
        const auto seen = base && solution.contactRules()->isSingle() && base->contactRules()
                              ? std::optional(learning::Solution(base->contactRules()->single()))
                              : base;
        if (seen && solution.sameRules(*seen))
            return say(replyStatus::rejected, "the solution is its checkpoint unchanged");
        // A search from the checkpoint never ends below it on the training examples.
        if (seen && solution.right(task.train) < seen->right(task.train))
            return say(replyStatus::rejected,
                       "the solution answers fewer training examples than its checkpoint");
    }
    // Only work that was done is judged on its checks.
    if (verdict.accuracy < task.passThreshold)
        return say(replyStatus::rejected, "the solution fails the checks");
    return say(replyStatus::accepted, "the solution passes the checks and joined the shared collection");
}

std::optional<learning::Solution> Rulebook::solutionOf(const CoordinatorStore::KindState& state) const {
    if (state.solution.empty())
        return std::nullopt;
    return catalog_.readSolution(catalog_.familyOf(state.kind),
                                 nlohmann::json::parse(state.solution, nullptr, false));
}

Rulebook::Prepared Rulebook::prepare(const CoordinatorStore::KindState& current, const learning::Task& task,
                                     const learning::Solution& solution) const {
    Prepared out;
    out.held = current.solution;
    if (task.kind == TaskKind::requestRouting || !solution.contactRules())
        return out;
    // The result's rules that the collection lacks join it, each where it answers most of the validation
    // pool, and only when that is more than before: a rule for one shape never undoes what the others do,
    // and the collection never answers fewer.
    const auto& validation = catalog_.validation(current.kind);
    const auto held = solutionOf(current);
    // The first result is the collection, whatever it answers.
    out.list = held && held->contactRules() ? *held->contactRules() : *solution.contactRules();
    out.changed = !held;
    out.right = learning::Solution(out.list).right(validation);
    for (const auto& rule : solution.contactRules()->rules()) {
        if (out.list.rules().size() >= learning::ContactRules::maxRules ||
            std::find(out.list.rules().begin(), out.list.rules().end(), rule) != out.list.rules().end())
            continue;
        const auto place = out.list.bestPlace(rule, validation);
        if (place.right > out.right) {
            out.list = out.list.with(rule, place.position);
            out.right = place.right;
            out.changed = true;
        }
    }
    return out;
}

CoordinatorStore::Merge Rulebook::merge(const CoordinatorStore::KindState& current,
                                        const std::vector<Merging>& results, std::int64_t liveLeases,
                                        std::optional<Made>* made) const {
    CoordinatorStore::Merge out{current, std::nullopt};
    auto& next = out.next;
    next.merges += static_cast<std::int64_t>(results.size());
    if (made)
        made->reset();
    if (results.empty())
        return out;
    const auto& validation = catalog_.validation(current.kind);
    std::int64_t changes = 0;
    std::string checkpoint;
    std::optional<Made> last; ///< What `checkpoint` reads as.
    if (results.front().task.kind == TaskKind::requestRouting) {
        // A result's counts were judged to be its task's; a result without them (an older worker's) adds
        // the same, counted here from its task.
        const auto& index = *catalog_.stemmed(current.kind, TaskCatalog::Pool::validation);
        auto read = readRouting(current, results.front().task, index);
        auto& counts = read.counts;
        for (const auto& result : results) {
            if (const auto& own = result.solution.counts())
                counts.add(*own);
            else
                counts.add(countsOf(result.task, stemsOf(result.task)));
        }
        auto list = counts.decisionList(catalog_.fallbackTeam());
        // The pair rules kept so far and those offered now; an offered one joins only where it raises
        // validation accuracy in front of those kept and the rules the counts give now.
        std::set<std::pair<std::string, std::string>> named;
        for (const auto& kept : read.pairs)
            named.emplace(kept.first, kept.second);
        const std::size_t held = read.pairs.size();
        for (const auto& result : results) {
            for (const auto& pair : result.solution.decisionList()->pairs) {
                if (named.emplace(pair.first, pair.second).second) {
                    read.pairs.push_back(pair);
                    read.hits.push_back(index.holdingBoth(pair));
                }
            }
        }
        // The most common team answers where no rule does. Where two are near level, the lead would pass
        // back and forth as results add up, and each time the pair rules made to mend the one would be
        // lost on the other: the checkpoint's stays until another is more common by a fiftieth.
        if (!read.defaultTeam.empty() && read.defaultTeam != list.defaultTeam &&
            counts.requestsOf(read.defaultTeam) * 50 >= counts.requestsOf(list.defaultTeam) * 49)
            list.defaultTeam = read.defaultTeam;
        // Kept pairs sifted again in front of the rules the counts give now, or, where that drops some,
        // kept all if that answers more: as results add up the rules shift under them, and sifting drops
        // some that a later shift needs again.
        std::size_t right = 0;
        auto kept = index.raising(list, read.pairs, read.hits, learning::DecisionList::maxPairs, &right);
        if (held > 0 && (kept.size() < held || kept[held - 1] != held - 1)) {
            std::size_t settledRight = 0;
            auto settled = index.raising(list, read.pairs, read.hits, learning::DecisionList::maxPairs,
                                         &settledRight, held);
            if (settledRight > right) {
                kept = std::move(settled);
                right = settledRight;
            }
        }
        ReadRouting written;
        for (const auto at : kept) {
            written.pairs.push_back(std::move(read.pairs[at]));
            written.hits.push_back(std::move(read.hits[at]));
        }
        list.pairs = written.pairs;
        written.defaultTeam = list.defaultTeam;
        const double accuracy =
            index.size() ? static_cast<double>(right) / static_cast<double>(index.size()) : 0.0;
        // Written straight out, the counts once: under the kind's lock, writing is much of a merge. A
        // routing checkpoint carries the counts its rules come from, for the next tasks to add to, as
        // the key that comes first.
        next.solution = learning::Solution(list).toText();
        next.state = counts.toText();
        checkpoint = "{\"counts\":" + next.state + "," + next.solution.substr(1);
        written.state = next.state;
        written.solution = next.solution;
        if (made)
            last = Made{learning::Solution(list), next.state, accuracy};
        written.counts = std::move(counts);
        {
            const std::lock_guard lock(readLock_);
            read_[current.kind] = std::move(written);
        }
        changes = static_cast<std::int64_t>(results.size());
        next.sinceRise = accuracy > current.validation ? 0 : current.sinceRise + changes;
        next.validation = std::max(accuracy, current.validation);
        next.done = next.done || accuracy >= 1.0;
    } else {
        for (const auto& result : results) {
            const auto joined = result.prepared && result.prepared->held == next.solution
                                    ? *result.prepared
                                    : prepare(next, result.task, result.solution);
            if (joined.changed) {
                learning::Solution joinedSolution(joined.list);
                next.solution = checkpoint = joinedSolution.toJson().dump();
                next.validation = validation.empty() ? 0.0
                                                     : static_cast<double>(joined.right) /
                                                           static_cast<double>(validation.size());
                if (made)
                    last = Made{std::move(joinedSolution), {}, next.validation};
                next.sinceRise = 0;
                ++changes;
            } else {
                ++next.sinceRise;
            }
        }
        next.done = next.done || next.validation >= 1.0;
    }
    next.done = next.done || next.sinceRise >= options_.patience;
    // A checkpoint after every result gives the next tasks the freshest start, and while no more tasks
    // are out than the staleness bound, leaves the others within it. With more out, one after every
    // third of their number of results leaves each about three behind, within the bound, and the results
    // all count.
    const std::int64_t every =
        liveLeases <= options_.staleBound ? 1 : std::max<std::int64_t>(1, (liveLeases + 2) / 3);
    next.sincePublish = current.sincePublish + changes;
    if (changes > 0 && (next.sincePublish >= every || next.done || current.solution.empty())) {
        out.checkpoint = std::move(checkpoint);
        next.sincePublish = 0;
        if (made)
            *made = std::move(last);
    }
    return out;
}

learning::Solution Rulebook::solutionOf(const Made& made) const {
    if (made.counts.empty() || !made.solution.decisionList())
        return made.solution;
    auto counts = learning::RoutingCounts::fromText(made.counts, catalog_.routingTeams());
    return counts ? learning::Solution(*made.solution.decisionList(), std::move(*counts)) : made.solution;
}

Rulebook::ReadRouting Rulebook::readRouting(const CoordinatorStore::KindState& current,
                                            const learning::Task& task,
                                            const learning::StemmedRequests& validation) const {
    ReadRouting last;
    {
        const std::lock_guard lock(readLock_);
        const auto at = read_.find(current.kind);
        if (at != read_.end()) {
            // Taken, not copied: the merge under way writes the next one.
            last = std::move(at->second);
            read_.erase(at);
        }
    }
    if (last.state == current.state && last.solution == current.solution && !current.state.empty())
        return last;
    // Another coordinator merged since: what it holds is read from the store, and only the pair rules
    // this one did not know have their validation requests worked out.
    std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> known;
    for (std::size_t i = 0; i < last.pairs.size(); ++i)
        known.emplace(std::pair(last.pairs[i].first, last.pairs[i].second), std::move(last.hits[i]));
    ReadRouting out;
    if (!current.state.empty()) {
        if (auto stored = learning::RoutingCounts::fromText(current.state, task.teams))
            out.counts = std::move(*stored);
    }
    if (auto pairs = learning::Solution::pairsFromText(current.solution, task.teams, &out.defaultTeam)) {
        out.pairs = std::move(*pairs);
    } else if (const auto before = solutionOf(current); before && before->decisionList()) {
        out.pairs = before->decisionList()->pairs;
        out.defaultTeam = before->decisionList()->defaultTeam;
    }
    for (const auto& pair : out.pairs) {
        const auto at = known.find({pair.first, pair.second});
        out.hits.push_back(at != known.end() ? at->second : validation.holdingBoth(pair));
    }
    return out;
}

bool Rulebook::canHelp(const learning::Task& task, const CoordinatorStore::KindState& state) const {
    if (task.kind == TaskKind::requestRouting)
        return true;
    // A search from a program that already answers every training example ends where it began.
    const auto current = solutionOf(state);
    return !current || current->right(task.train) < task.train.size();
}

bool Rulebook::done(const CoordinatorStore::KindState& state) const {
    return state.done || state.sinceRise >= options_.patience;
}

} // namespace oskel::coordinator
