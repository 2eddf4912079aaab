// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskel::coordinator {

/// The keys of /v1/stats, which the page is drawn from.
namespace statsKey {
inline constexpr const char* generatedAt = "generatedAt";
inline constexpr const char* since = "since"; ///< When this coordinator started counting.
inline constexpr const char* revision = "revision";
inline constexpr const char* tasks = "tasks";
inline constexpr const char* lastHour = "lastHour";
inline constexpr const char* lastHourSeconds = "lastHourSeconds"; ///< Less than 3600 in the first hour.
inline constexpr const char* all = "all";
inline constexpr const char* handedOut = "handedOut";
inline constexpr const char* merged = "merged";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* stale = "stale";
inline constexpr const char* expired = "expired";
inline constexpr const char* workersLastHour = "workersLastHour";
inline constexpr const char* runsPerSecond = "runsPerSecond";
inline constexpr const char* kinds = "kinds";
inline constexpr const char* kind = "kind";
inline constexpr const char* state = "state";
inline constexpr const char* taskId = "taskId";
/// On the kind's sealed test pool, which no task trains on and no gate reads.
inline constexpr const char* testAccuracy = "testAccuracy";
/// On the kind's validation pool, by which the coordinator decides what joins the collection.
inline constexpr const char* validationAccuracy = "validationAccuracy";
inline constexpr const char* series = "series";
inline constexpr const char* at = "at";
inline constexpr const char* credit = "credit";
inline constexpr const char* page = "page";
inline constexpr const char* pages = "pages";
inline constexpr const char* accounts = "accounts";
inline constexpr const char* perPage = "perPage";
inline constexpr const char* rows = "rows";
inline constexpr const char* rank = "rank";
inline constexpr const char* accountId = "accountId";
inline constexpr const char* units = "units";
inline constexpr const char* records = "records";
} // namespace statsKey

namespace kindState {
inline constexpr const char* learning = "learning";
inline constexpr const char* done = "done";
} // namespace kindState

/// The effort's figures as the public page and /v1/stats show them, kept up to date as tasks are handed
/// out and results judged, so that no request reads the store. Seeded once from the store at start; the
/// counts of the last hour and the runs a second cover only the time since then. Thread-safe: any
/// thread, each call takes a lock of its own and none does more than a few map updates.
class EffortStats {
public:
    /// The accuracy of a kind's checkpoint, at the moment it became the checkpoint.
    struct Point {
        std::int64_t at = 0; ///< Seconds since the epoch.
        /// The work the effort asked for by then: the number of the assignment whose result made it, as
        /// assignments are numbered in the order they are handed out, by whichever coordinator.
        std::int64_t handedOut = 0;
        std::int64_t revision = 0; ///< The shared revision the checkpoint was made at.
        double testAccuracy = 0.0;
        double validationAccuracy = 0.0;
    };
    /// What a kind's latest checkpoint stands at.
    struct KindFigures {
        std::string kind;
        std::string taskId; ///< The task whose result made the checkpoint.
        Point point;
    };
    /// What the store already holds when the coordinator starts.
    struct History {
        std::int64_t handedOut = 0;
        std::map<std::string, std::int64_t> outcomes; ///< Judged results by outcome, expired ones aside.
        std::int64_t expired = 0;                     ///< Assignments whose deadline passed without a result.
        std::vector<std::pair<std::int64_t, std::int64_t>> open;  ///< Live assignments: id, deadline.
        std::vector<std::pair<std::string, std::int64_t>> credit; ///< Units per account.
        std::int64_t revision = 0;
    };

    /// Credit rows shown on one page.
    static constexpr std::int64_t creditPageSize = 50;
    /// Points kept per kind: past it every other older point is dropped, so the chart's cost is bounded.
    static constexpr std::size_t maxPoints = 120;

    EffortStats(const History& history, std::int64_t startedAt);
    /// Adds what the store held to what was counted so far: for a store that was out of reach at start.
    void seed(const History& history);

    /// A new assignment; `expiresAt` is when it lapses unless a result comes.
    void handedOut(std::int64_t assignment, std::int64_t expiresAt, std::int64_t now);
    /// A request from an authenticated worker.
    void seen(const std::string& accountId, std::int64_t now);
    /// A result's verdict, the first one only: "accepted", "rejected", "stale" or "expired".
    void judged(std::int64_t assignment, std::int64_t expiresAt, const std::string& outcome,
                std::int64_t now);
    void credited(const std::string& accountId, std::int64_t units);
    /// A kind's checkpoint, new or as the store held it at start.
    void checkpoint(const KindFigures& figures);
    /// The kinds of the effort, and which of them are done: their collection has stopped improving, and
    /// they get no more tasks. Kinds not named before are shown from now on, with no checkpoint yet.
    void kinds(const std::vector<std::string>& all, const std::vector<std::string>& done);

    /// Everything /v1/stats answers, with the credit rows of `page` (1 for the first; past the last
    /// page the rows are empty); without the kinds when `withKinds` is false.
    nlohmann::json snapshot(std::int64_t now, std::int64_t page, bool withKinds = true);
    /// Changes whenever what the kinds show changes, at most once per checkpoint.
    std::uint64_t kindsVersion();
    /// The revision of the kind's checkpoint shown, 0 for none.
    std::int64_t checkpointRevision(const std::string& kind);
    /// The highest assignment number handed out here: how much work the effort asked for by now.
    std::int64_t latestAssignment();

private:
    enum Counter : std::size_t { handedOutCount, merged, rejected, stale, expired, counterCount };
    using Counts = std::array<std::int64_t, counterCount>;
    /// Counts of one minute, or one second, keyed by its start so that old slots are known as old.
    struct Slot {
        std::int64_t start = -1;
        Counts counts{};
    };

    void count(Counter counter, std::int64_t at);
    void addCredit(const std::string& accountId, std::int64_t units);
    /// Counts every assignment whose deadline has passed with no verdict as expired.
    void lapse(std::int64_t now);
    Counts lastHour(std::int64_t now) const;
    std::int64_t runsInLastMinute(std::int64_t now) const;

    std::mutex lock_;
    const std::int64_t startedAt_;
    Counts all_{};
    std::array<Slot, 60> minutes_;
    std::array<Slot, 60> seconds_;                         ///< Judged results only.
    std::set<std::pair<std::int64_t, std::int64_t>> open_; ///< Deadline, assignment.
    std::unordered_map<std::string, std::int64_t> lastSeen_;
    std::unordered_map<std::string, std::int64_t> credit_;
    /// Minus the units, then the account; finds the rows of any page in logarithmic time.
    __gnu_pbds::tree<std::pair<std::int64_t, std::string>, __gnu_pbds::null_type,
                     std::less<std::pair<std::int64_t, std::string>>, __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>
        creditOrder_;
    std::map<std::string, KindFigures> kinds_; ///< Without a point's revision before its first checkpoint.
    std::set<std::string> done_;
    std::map<std::string, std::vector<Point>> series_;
    std::uint64_t kindsVersion_ = 0;
    std::uint64_t kindsJsonVersion_ = ~std::uint64_t{0};
    nlohmann::json kindsJson_; ///< The kinds as the snapshot shows them, made once per version.
    std::int64_t revision_ = 0;
    std::int64_t latestAssignment_ = 0;
};

} // namespace oskel::coordinator
