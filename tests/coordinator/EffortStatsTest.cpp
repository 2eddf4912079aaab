// SPDX-License-Identifier: MIT
#include "EffortStats.h"

#include <functional>
#include <gtest/gtest.h>

namespace oskel::coordinator {
namespace {

namespace key = statsKey;

// Checks the figures EffortStats puts into its JSON snapshots: task counts, active workers, run
// rate, ranked credit and the checkpoint series of each kind. The tests build an object at a fixed
// time, feed it events stamped with times of their choosing, then ask for a snapshot and read it
// through the statsKey names. They read no clock: an hour passes by adding to this constant, and
// windows and deadlines are judged against the time handed to snapshot. Its second argument picks
// the page of the credit table.
constexpr std::int64_t start = 1'800'000'000;

// The case rows fill this by position, so {4, 1, 1, 1, 0} means four handed out, one each merged,
// rejected and stale, and none expired. Reordering the members would change the meaning of the
// rows without a compile error.
struct Counts {
    std::int64_t handedOut, merged, rejected, stale, expired;
};

// All five keys must be present, as looking up a missing one in a const JSON object is undefined,
// not zero. A null or text value throws on conversion, so it cannot pass for a count.
Counts countsOf(const nlohmann::json& counts) {
    return {counts[key::handedOut], counts[key::merged], counts[key::rejected], counts[key::stale],
            counts[key::expired]};
}

void expectCounts(const nlohmann::json& counts, const Counts& expected) {
    const Counts got = countsOf(counts);
    EXPECT_EQ(got.handedOut, expected.handedOut);
    EXPECT_EQ(got.merged, expected.merged);
    EXPECT_EQ(got.rejected, expected.rejected);
    EXPECT_EQ(got.stale, expected.stale);
    EXPECT_EQ(got.expired, expected.expired);
}

TEST(EffortStatsTest, CountsTheLastHourAndAllAndEachTaskOnce) {
    const struct {
        const char* name;
        EffortStats::History history;
        std::function<void(EffortStats&)> events;
        std::int64_t at; ///< Seconds after the start.
        Counts lastHour;
        Counts all;
    } cases[] = {
        {"each verdict under its name",
         {},
         [](EffortStats& s) {
             // Four tasks go out and three get a verdict. The fourth, due at 900 seconds, is still
             // open at 10 and shows in handedOut alone. The verdict "accepted" is counted under
             // merged.
             for (std::int64_t id = 1; id <= 4; ++id)
                 s.handedOut(id, start + 900, start);
             s.judged(1, start + 900, "accepted", start + 5);
             s.judged(2, start + 900, "rejected", start + 6);
             s.judged(3, start + 900, "stale", start + 7);
         },
         10,
         {4, 1, 1, 1, 0},
         {4, 1, 1, 1, 0}},
        {"a result older than an hour stays in all only",
         {},
         [](EffortStats& s) {
             // At 3700 seconds the hour reaches back to 100, so this hand-out at 0 and its verdict
             // at 10 have left it, while the hand-out at 3500 remains: one in the hour, two in
             // all. The deadline at 100 adds no expiry, because the task was judged before it.
             s.handedOut(1, start + 100, start);
             s.judged(1, start + 100, "accepted", start + 10);
             s.handedOut(2, start + 4000, start + 3500);
         },
         3700,
         {1, 0, 0, 0, 0},
         {2, 1, 0, 0, 0}},
        {"a deadline passed without a result is expired, a late result not counted again",
         {},
         [](EffortStats& s) {
             s.handedOut(1, start + 60, start);
             s.handedOut(2, start + 60, start);
             s.judged(2, start + 60, "accepted", start + 30);
             // The deadline at 60 has already passed when this verdict comes at 90. Both concern
             // the same task, so expired must end at 1, not 2.
             s.judged(1, start + 60, "expired", start + 90);
         },
         120,
         {2, 1, 0, 0, 1},
         {2, 1, 0, 0, 1}},
        {"a deadline still ahead is not expired",
         {},
         [](EffortStats& s) { s.handedOut(1, start + 900, start); },
         600,
         {1, 0, 0, 0, 0},
         {1, 0, 0, 0, 0}},
        {"the store's totals seed all; its open assignments lapse later",
         {10,
          {{"accepted", 3}, {"rejected", 4}, {"stale", 1}},
          2,
          {{7, start + 50}, {8, start + 5000}},
          {},
          3},
         [](EffortStats& s) { s.judged(8, start + 5000, "rejected", start + 60); },
         100,
         {0, 0, 1, 0, 1},
         {10, 3, 5, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EffortStats stats(c.history, start);
        c.events(stats);
        // In the last row no event touches task 7: its deadline at 50 has simply passed by this
        // snapshot at 100, which takes the seeded 2 expired to 3. Task 8's rejection takes 4 to 5.
        // Seeded totals count in all only, so the hour shows just these two.
        const auto snapshot = stats.snapshot(start + c.at, 1);
        expectCounts(snapshot[key::tasks][key::lastHour], c.lastHour);
        expectCounts(snapshot[key::tasks][key::all], c.all);
        // Asking again changes nothing: a lapse is counted once.
        EXPECT_EQ(stats.snapshot(start + c.at, 1)[key::tasks], snapshot[key::tasks]);
    }
}

TEST(EffortStatsTest, WorkersAndRunsCoverTheirWindowsOnly) {
    EffortStats stats({}, start);
    stats.seen("acct-a", start);
    stats.seen("acct-b", start + 1000);
    stats.seen("acct-b", start + 2000);
    // Two verdicts a second over the last minute.
    for (std::int64_t t = 100; t < 160; ++t) {
        // Each second gets its own pair of ids, 200 to 319 overall, so no verdict repeats a task.
        // That makes 120 verdicts in 60 seconds, the 2.0 a second expected below.
        stats.judged(2 * t, start + 9000, "rejected", start + t);
        stats.judged(2 * t + 1, start + 9000, "stale", start + t);
    }
    const auto busy = stats.snapshot(start + 159, 1);
    EXPECT_EQ(busy[key::workersLastHour], 2);
    EXPECT_DOUBLE_EQ(busy[key::runsPerSecond].get<double>(), 2.0);
    // The hour now begins at 100, after acct-a's only sighting at 0. acct-b was seen twice within
    // it and still counts as one worker. The last verdict, at 159, is long out of the minute.
    const auto later = stats.snapshot(start + 3700, 1);
    EXPECT_EQ(later[key::workersLastHour], 1);
    EXPECT_DOUBLE_EQ(later[key::runsPerSecond].get<double>(), 0.0);
    EXPECT_EQ(later[key::tasks][key::lastHourSeconds], 3600);
}

TEST(EffortStatsTest, CreditIsRankedHighestFirstAndPaged) {
    EffortStats::History history;
    // Units rise with the account number: acct-1000 starts with 1 and acct-1119 with 120.
    // Crediting adds to the stored units, so 500 more gives acct-1000 the 501 expected in the
    // first row.
    for (int i = 0; i < 120; ++i)
        history.credit.emplace_back("acct-" + std::to_string(1000 + i), i + 1);
    EffortStats stats(history, start);
    // The lowest account overtakes everyone.
    stats.credited("acct-1000", 500);

    const auto first = stats.snapshot(start, 1)[key::credit];
    EXPECT_EQ(first[key::accounts], 120);
    EXPECT_EQ(first[key::pages], 3);
    ASSERT_EQ(first[key::rows].size(), 50u);
    EXPECT_EQ(first[key::rows][0][key::accountId], "acct-1000");
    EXPECT_EQ(first[key::rows][0][key::units], 501);
    EXPECT_EQ(first[key::rows][0][key::records], "/v1/accounts/acct-1000/records");
    EXPECT_EQ(first[key::rows][1][key::units], 120);
    for (std::size_t i = 1; i < 50; ++i) {
        EXPECT_EQ(first[key::rows][i][key::rank], i + 1);
        EXPECT_GE(first[key::rows][i - 1][key::units], first[key::rows][i][key::units]);
    }
    // 120 accounts at 50 a page leave 20 for page 3, ranks 101 to 120. With acct-1000 moved to the
    // top, the lowest is acct-1001 with 2 units.
    const auto last = stats.snapshot(start, 3)[key::credit];
    ASSERT_EQ(last[key::rows].size(), 20u);
    EXPECT_EQ(last[key::rows][0][key::rank], 101);
    EXPECT_EQ(last[key::rows][19][key::units], 2);
    // A page past the end is not pulled back to the last one: it has no rows and reports the
    // number asked for.
    for (const std::int64_t page : {4, 1000000000}) {
        const auto past = stats.snapshot(start, page)[key::credit];
        EXPECT_TRUE(past[key::rows].empty());
        EXPECT_EQ(past[key::page], page);
    }
}

TEST(EffortStatsTest, SeriesStayInRevisionOrderBoundedWithTheNewestKept) {
    EffortStats stats({}, start);
    const auto made = [&](std::int64_t revision, double accuracy) {
        // The third figure is the revision and the second is three times it, so confusing the two
        // would show: revision 2 would read as 6.
        stats.checkpoint({"request-routing",
                          "task-" + std::to_string(revision),
                          {start + revision, revision * 3, revision, accuracy, 0.9}});
    };
    // Judges may finish out of order: the kind's checkpoint is its newest revision.
    made(2, 0.6);
    // The older revision arrives last. It must go in front of revision 2 in the series without
    // replacing the kind's current task and accuracy.
    made(1, 0.5);
    auto kind = stats.snapshot(start, 1)[key::kinds][0];
    EXPECT_EQ(kind[key::revision], 2);
    EXPECT_EQ(kind[key::taskId], "task-2");
    EXPECT_EQ(kind[key::series][0][key::revision], 1);
    EXPECT_EQ(kind[key::testAccuracy], 0.6);
    EXPECT_EQ(kind[key::validationAccuracy], 0.9);

    for (std::int64_t revision = 3; revision <= 1000; ++revision)
        made(revision, revision == 1000 ? 1.0 : 0.7);
    kind = stats.snapshot(start, 1)[key::kinds][0];
    const auto& series = kind[key::series];
    // Points may be dropped to stay within the limit, but at least half of it must remain filled
    // and the newest must survive. The strict comparison below also rules out a revision appearing
    // twice.
    EXPECT_LE(series.size(), EffortStats::maxPoints);
    EXPECT_GE(series.size(), EffortStats::maxPoints / 2);
    EXPECT_EQ(series.back()[key::revision], 1000);
    for (std::size_t i = 1; i < series.size(); ++i)
        EXPECT_LT(series[i - 1][key::revision], series[i][key::revision]);
    EXPECT_EQ(stats.snapshot(start, 1)[key::revision], 1000);
}

TEST(EffortStatsTest, EveryKindIsShownWithItsStateAndNoFiguresBeforeItsFirstCheckpoint) {
    EffortStats stats({}, start);
    stats.kinds({"contact-names", "request-routing"}, {});
    stats.checkpoint({"request-routing", "task-1", {start, 1, 1, 0.5, 0.6}});
    // Read after the checkpoint, so the comparison covers only the repeated call to kinds with the
    // same lists.
    const auto version = stats.kindsVersion();
    stats.kinds({"contact-names", "request-routing"}, {});
    EXPECT_EQ(stats.kindsVersion(), version) << "nothing changed, so nothing is drawn again";

    auto kinds = stats.snapshot(start, 1)[key::kinds];
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0][key::kind], "contact-names");
    // Without a checkpoint the figures are null, not 0, which would read as a measured accuracy.
    EXPECT_TRUE(kinds[0][key::testAccuracy].is_null());
    EXPECT_TRUE(kinds[0][key::taskId].is_null());
    EXPECT_TRUE(kinds[0][key::series].empty());
    EXPECT_EQ(kinds[1][key::testAccuracy], 0.5);
    for (const auto& kind : kinds)
        EXPECT_EQ(kind[key::state], kindState::learning);

    // The second list names the finished kinds. Only request-routing changes state, and that alone
    // must change the version.
    stats.kinds({"contact-names", "request-routing"}, {"request-routing"});
    EXPECT_NE(stats.kindsVersion(), version);
    kinds = stats.snapshot(start, 1)[key::kinds];
    EXPECT_EQ(kinds[0][key::state], kindState::learning);
    EXPECT_EQ(kinds[1][key::state], kindState::done);
}

} // namespace
} // namespace oskel::coordinator
