// SPDX-License-Identifier: MIT
#include "EffortStats.h"

#include "protocol/coordinator/Messages.h"

#include <algorithm>

namespace oskel::coordinator {

namespace {

// Keeps running totals, sliding time windows, credit ranking and per-kind accuracy curves in
// memory, and turns them into one JSON answer. Events enter through the public methods, each of
// which takes the one mutex, while the private helpers expect it to be held already. An assignment
// waits in the open set from hand-out until a verdict removes it or its deadline passes, and
// lapsed ones are swept up before new events are counted and before a snapshot is built. The kinds
// part of the answer is cached and rebuilt only when its version number has moved.
constexpr std::int64_t hour = 3600;

// Rounds towards minus infinity, where plain division rounds towards zero: 119 by 60 gives 1, and
// -1 by 60 gives -1 instead of 0. `by` must be positive.
std::int64_t floorDiv(std::int64_t value, std::int64_t by) {
    return value >= 0 ? value / by : -((-value + by - 1) / by);
}

/// Every other point of the older ones, the newest always kept, so the curve keeps its shape.
void thin(std::vector<EffortStats::Point>& points) {
    std::vector<EffortStats::Point> kept;
    kept.reserve(points.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
        kept.push_back(points[i]);
    kept.push_back(points.back());
    points = std::move(kept);
}

} // namespace

EffortStats::EffortStats(const History& history, std::int64_t startedAt)
    : startedAt_(startedAt) {
    seed(history);
}

// Adds to the totals instead of replacing them, so seeding twice from the same history would count
// it twice.
void EffortStats::seed(const History& history) {
    std::lock_guard guard(lock_);
    revision_ = std::max(revision_, history.revision);
    all_[handedOutCount] += history.handedOut;
    const auto outcome = [&](const char* name) {
        const auto found = history.outcomes.find(name);
        return found != history.outcomes.end() ? found->second : 0;
    };
    all_[merged] += outcome(protocol::coordinator::replyStatus::accepted);
    all_[rejected] += outcome(protocol::coordinator::replyStatus::rejected);
    all_[stale] += outcome(protocol::coordinator::replyStatus::stale);
    all_[expired] += history.expired;
    for (const auto& [assignment, deadline] : history.open)
        open_.insert({deadline, assignment});
    for (const auto& [account, units] : history.credit)
        addCredit(account, units);
}

// Adds one to the total and to the ring slots for `at`. The caller holds the lock.
void EffortStats::count(Counter counter, std::int64_t at) {
    ++all_[counter];
    // The slot is the minute number modulo 60, kept non-negative. At 7265 seconds the minute is
    // 121 and the slot is 1; if that slot still holds minute 61, its counts are cleared before the
    // new one goes in.
    auto& minute = minutes_[static_cast<std::size_t>(floorDiv(at, 60) % 60 + 60) % 60];
    if (minute.start != floorDiv(at, 60)) {
        minute.start = floorDiv(at, 60);
        minute.counts = {};
    }
    ++minute.counts[counter];
    // Hand-outs stay out of the per-second slots. Lapsed assignments do enter them, but
    // runsInLastMinute leaves them out of its sum.
    if (counter == handedOutCount)
        return;
    auto& second = seconds_[static_cast<std::size_t>(at % 60 + 60) % 60];
    if (second.start != at) {
        second.start = at;
        second.counts = {};
    }
    ++second.counts[counter];
}

// An assignment whose deadline equals `now` is still open. Each lapse is counted at its deadline,
// not at `now`, so it falls in the minute it belongs to even when the sweep comes later.
void EffortStats::lapse(std::int64_t now) {
    while (!open_.empty() && open_.begin()->first < now) {
        count(expired, open_.begin()->first);
        open_.erase(open_.begin());
    }
}

void EffortStats::handedOut(std::int64_t assignment, std::int64_t expiresAt, std::int64_t now) {
    std::lock_guard guard(lock_);
    // Sweeping before counting keeps counts in time order while `now` does not go back; otherwise
    // an old deadline could clear a ring slot that a newer count had taken.
    lapse(now);
    count(handedOutCount, now);
    open_.insert({expiresAt, assignment});
    latestAssignment_ = std::max(latestAssignment_, assignment);
}

void EffortStats::seen(const std::string& accountId, std::int64_t now) {
    std::lock_guard guard(lock_);
    lastSeen_[accountId] = now;
}

void EffortStats::judged(std::int64_t assignment, std::int64_t expiresAt, const std::string& outcome,
                         std::int64_t now) {
    namespace status = protocol::coordinator::replyStatus;
    std::lock_guard guard(lock_);
    lapse(now);
    // A late result was, or will be, counted once as expired by its deadline.
    if (outcome == status::expired)
        return;
    // The deadline is part of the key, so it must be the one given at hand-out; with another value
    // the entry would stay and later count as expired.
    open_.erase({expiresAt, assignment});
    if (outcome == status::accepted)
        count(merged, now);
    else if (outcome == status::rejected)
        count(rejected, now);
    else if (outcome == status::stale)
        count(stale, now);
}

void EffortStats::credited(const std::string& accountId, std::int64_t units) {
    std::lock_guard guard(lock_);
    addCredit(accountId, units);
}

// Expects the lock to be held, because seed calls it under the lock and the mutex is not
// recursive. Zero units return early, so they create no row for a new account.
void EffortStats::addCredit(const std::string& accountId, std::int64_t units) {
    if (units == 0)
        return;
    auto& held = credit_[accountId];
    // The old key must go before the balance changes, as it is built from that balance: 3 units
    // plus 2 removes -3 and inserts -5. Negated units put the largest balance first, with ties
    // ordered by account.
    creditOrder_.erase({-held, accountId});
    held += units;
    creditOrder_.insert({-held, accountId});
}

void EffortStats::checkpoint(const KindFigures& figures) {
    std::lock_guard guard(lock_);
    ++kindsVersion_;
    revision_ = std::max(revision_, figures.point.revision);
    auto& current = kinds_[figures.kind];
    // Judges finish in any order: the newest revision is the kind's checkpoint.
    if (current.point.revision <= figures.point.revision)
        current = figures;
    auto& points = series_[figures.kind];
    // Finds the first point with a higher revision, which keeps the series sorted when checkpoints
    // arrive out of order. With 4 and 9 held, 7 goes between them, while a second 9 replaces the
    // first.
    const auto later =
        std::upper_bound(points.begin(), points.end(), figures.point.revision,
                         [](std::int64_t revision, const Point& point) { return revision < point.revision; });
    if (later != points.begin() && std::prev(later)->revision == figures.point.revision)
        *std::prev(later) = figures.point;
    else
        points.insert(later, figures.point);
    if (points.size() > maxPoints)
        thin(points);
}

void EffortStats::kinds(const std::vector<std::string>& all, const std::vector<std::string>& done) {
    std::lock_guard guard(lock_);
    std::set<std::string> now(done.begin(), done.end());
    bool changed = now != done_;
    for (const auto& kind : all) {
        // Inserts only kinds not yet known, so figures from an earlier checkpoint survive.
        if (kinds_.emplace(kind, KindFigures{kind, {}, {}}).second)
            changed = true;
    }
    if (changed) {
        done_ = std::move(now);
        ++kindsVersion_;
    }
}

EffortStats::Counts EffortStats::lastHour(std::int64_t now) const {
    Counts sum{};
    const std::int64_t current = floorDiv(now, 60);
    for (const auto& minute : minutes_) {
        // Slots are not cleared as time passes, so old ones are skipped here by their minute
        // number. The window is the current, partly elapsed minute and the 59 before it.
        if (minute.start > current - 60 && minute.start <= current) {
            for (std::size_t i = 0; i < counterCount; ++i)
                sum[i] += minute.counts[i];
        }
    }
    return sum;
}

std::int64_t EffortStats::runsInLastMinute(std::int64_t now) const {
    std::int64_t runs = 0;
    for (const auto& second : seconds_) {
        if (second.start > now - 60 && second.start <= now)
            runs += second.counts[merged] + second.counts[rejected] + second.counts[stale];
    }
    return runs;
}

std::int64_t EffortStats::checkpointRevision(const std::string& kind) {
    std::lock_guard guard(lock_);
    const auto found = kinds_.find(kind);
    return found != kinds_.end() ? found->second.point.revision : 0;
}

std::int64_t EffortStats::latestAssignment() {
    std::lock_guard guard(lock_);
    return latestAssignment_;
}

std::uint64_t EffortStats::kindsVersion() {
    std::lock_guard guard(lock_);
    return kindsVersion_;
}

nlohmann::json EffortStats::snapshot(std::int64_t now, std::int64_t page, bool withKinds) {
    namespace key = statsKey;
    std::lock_guard guard(lock_);
    lapse(now);
    const auto counts = [](const Counts& c) {
        return nlohmann::json{{key::handedOut, c[handedOutCount]},
                              {key::merged, c[merged]},
                              {key::rejected, c[rejected]},
                              {key::stale, c[stale]},
                              {key::expired, c[expired]}};
    };
    // At least 1, so the rate below does not divide by zero in the first second.
    const std::int64_t uptime = std::max<std::int64_t>(now - startedAt_, 1);

    std::int64_t workers = 0;
    for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
        if (it->second <= now - hour) {
            it = lastSeen_.erase(it); // Gone for an hour: not counted again until it comes back.
        } else {
            ++workers;
            ++it;
        }
    }

    // The cached version starts at the largest 64-bit value, which forces a build the first time
    // kinds are asked for.
    if (withKinds && kindsJsonVersion_ != kindsVersion_) {
        kindsJson_ = nlohmann::json::array();
        for (const auto& [name, figures] : kinds_) {
            auto series = nlohmann::json::array();
            for (const auto& point : series_[name]) {
                series.push_back({{key::at, point.at},
                                  {key::handedOut, point.handedOut},
                                  {key::revision, point.revision},
                                  {key::testAccuracy, point.testAccuracy},
                                  {key::validationAccuracy, point.validationAccuracy}});
            }
            // A kind with no checkpoint yet has no figures, which is not the same as figures of 0.
            const bool made = figures.point.revision > 0;
            kindsJson_.push_back(
                {{key::kind, name},
                 {key::state, done_.count(name) ? kindState::done : kindState::learning},
                 {key::revision, figures.point.revision},
                 {key::taskId, made ? nlohmann::json(figures.taskId) : nlohmann::json()},
                 {key::testAccuracy, made ? nlohmann::json(figures.point.testAccuracy) : nlohmann::json()},
                 {key::validationAccuracy,
                  made ? nlohmann::json(figures.point.validationAccuracy) : nlohmann::json()},
                 {key::series, series}});
        }
        kindsJsonVersion_ = kindsVersion_;
    }

    const auto accounts = static_cast<std::int64_t>(creditOrder_.size());
    // Rounds up, with one page even for no accounts: 120 accounts at 50 a page give 3.
    const std::int64_t pages = std::max<std::int64_t>(1, (accounts + creditPageSize - 1) / creditPageSize);
    page = std::max<std::int64_t>(page, 1);
    auto rows = nlohmann::json::array();
    // A page past the end keeps its number in the answer but gets no rows. Page 2 starts at
    // zero-based position 50, which is rank 51.
    if (page <= pages) {
        auto it = creditOrder_.find_by_order(static_cast<std::size_t>((page - 1) * creditPageSize));
        for (std::int64_t rank = (page - 1) * creditPageSize + 1;
             it != creditOrder_.end() && rank <= page * creditPageSize; ++it, ++rank) {
            rows.push_back({{key::rank, rank},
                            {key::accountId, it->second},
                            {key::units, -it->first},
                            {key::records, protocol::coordinator::route::records(it->second)}});
        }
    }

    nlohmann::json out = {{key::generatedAt, now},
                          {key::since, startedAt_},
                          {key::revision, revision_},
                          {key::tasks,
                           {{key::lastHour, counts(lastHour(now))},
                            {key::lastHourSeconds, std::min(uptime, hour)},
                            {key::all, counts(all_)}}},
                          {key::workersLastHour, workers},
                          {key::runsPerSecond, static_cast<double>(runsInLastMinute(now)) /
                                                   static_cast<double>(std::min<std::int64_t>(uptime, 60))},
                          {key::credit,
                           {{key::page, page},
                            {key::pages, pages},
                            {key::accounts, accounts},
                            {key::perPage, creditPageSize},
                            {key::rows, rows}}}};
    if (withKinds)
        out[key::kinds] = kindsJson_;
    return out;
}

} // namespace oskel::coordinator
