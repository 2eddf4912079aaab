// SPDX-License-Identifier: MIT
#include "StoreHarness.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace oskel::testing {
namespace {

// Checks the figures of the stats page against each other and then across a restart, once on
// SQLite and once on PostgreSQL. The test runs workers through one coordinator, saves its page,
// stops it, and starts a second on the same folder and store. What the store holds must come back
// unchanged, while the figures for the last hour begin again at zero. The fixture's store is
// chosen by the test parameter and shared by both coordinators.
class EffortFiguresTest : public ::testing::TestWithParam<Engine> {
protected:
    nlohmann::json stats(const Coordinator& coordinator) {
        httplib::Client client("127.0.0.1", coordinator.port());
        const auto response = client.Get("/v1/stats");
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and a null value is returned.
        EXPECT_TRUE(response);
        if (!response)
            return {};
        EXPECT_EQ(response->status, 200);
        return nlohmann::json::parse(response->body, nullptr, false);
    }

    ScratchFolder scratch_;
    TestStore store_{GetParam()};
};

TEST_P(EffortFiguresTest, FollowJudgingAndAreTheSameAfterARestart) {
    constexpr int runs = 12;
    nlohmann::json before;
    {
        Coordinator coordinator(scratch_.root() / "coordinator", OSKEL_SHIPPED_TASKS, store_.arguments());
        // Twelve runs spread over three folders make three workers with four runs each, hence the
        // 3 expected below.
        for (int run = 0; run < runs; ++run) {
            const auto result =
                runWorker(scratch_.root() / ("worker-" + std::to_string(run % 3)), coordinator.url());
            ASSERT_EQ(result.status, 0) << result.output;
        }
        before = stats(coordinator);
        coordinator.stop();
    }
    const auto& all = before["tasks"]["all"];
    EXPECT_EQ(all["handedOut"], runs);
    EXPECT_EQ(all["merged"].get<int>() + all["rejected"].get<int>() + all["stale"].get<int>(), runs);
    // The whole test fits within an hour, so both periods must cover the same work.
    EXPECT_EQ(before["tasks"]["lastHour"], all);
    EXPECT_EQ(before["workersLastHour"], 3);
    std::int64_t units = 0;
    for (const auto& row : before["credit"]["rows"])
        units += row["units"].get<std::int64_t>();
    EXPECT_EQ(units, all["merged"]);
    ASSERT_FALSE(before["kinds"].empty());
    std::int64_t newest = 0;
    for (const auto& kind : before["kinds"]) {
        // A kind's revision is that of its newest checkpoint, the last point of its series.
        EXPECT_EQ(kind["series"].back()["revision"], kind["revision"]);
        newest = std::max(newest, kind["revision"].get<std::int64_t>());
    }
    EXPECT_LE(newest, before["revision"]) << "not every merge makes a checkpoint";
    EXPECT_GT(newest, 0);

    // A new coordinator on the same store starts from what it holds.
    Coordinator again(scratch_.root() / "coordinator", OSKEL_SHIPPED_TASKS, store_.arguments());
    const auto after = stats(again);
    for (const char* figure : {"revision", "kinds", "credit"})
        EXPECT_EQ(after[figure], before[figure]) << figure;
    EXPECT_EQ(after["tasks"]["all"], all);
    EXPECT_EQ(after["tasks"]["lastHour"]["handedOut"], 0);
    EXPECT_EQ(after["workersLastHour"], 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, EffortFiguresTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         engineName);

} // namespace
} // namespace oskel::testing
