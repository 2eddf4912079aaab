#include "Learner.h"

#include <fstream>
#include <gtest/gtest.h>

namespace oskel::worker {
namespace {

using protocol::coordinator::parseTaskSet;

std::vector<Task> shippedTasks(const char* file) {
    std::ifstream in(std::string(OSKEL_SHIPPED_TASKS) + "/" + file);
    return parseTaskSet(nlohmann::json::parse(in));
}

Solution learn(const Task& task) {
    auto learner = makeLearner(task);
    while (!learner->finished())
        learner->advance(4096);
    return learner->solution();
}

class ShippedTaskTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedTaskTest, EveryTaskIsLearnedWellEnoughToPassItsHeldOutChecks) {
    for (const auto& task : shippedTasks(GetParam())) {
        SCOPED_TRACE(task.id);
        const auto solution = learn(task);
        EXPECT_GE(solution.accuracy(task.check), task.passThreshold) << solution.toJson().dump();
        // What is sent is what the coordinator reads back.
        const auto sent = Solution::fromJson(task, solution.toJson());
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->accuracy(task.check), solution.accuracy(task.check));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShippedTaskTest,
                         ::testing::Values("contact-cleanup.json", "request-routing.json"));

TEST(LearnerTest, SearchStoppedAtAnyStepAndResumedFindsTheSameRules) {
    for (const char* file : {"contact-cleanup.json", "request-routing.json"}) {
        for (const auto& task : shippedTasks(file)) {
            SCOPED_TRACE(task.id);
            const auto whole = learn(task).toJson();
            // Stop after every small step, as a SIGTERM might, and go on from the saved state.
            nlohmann::json progress;
            for (int steps = 0; steps < 100000; ++steps) {
                auto learner = makeLearner(task, progress);
                if (learner->finished()) {
                    EXPECT_EQ(learner->solution().toJson(), whole);
                    break;
                }
                learner->advance(512);
                progress = nlohmann::json::parse(learner->progress().dump());
            }
        }
    }
}

TEST(LearnerTest, ProgressThatDoesNotFitTheTaskStartsTheSearchOver) {
    const auto task = shippedTasks("contact-cleanup.json").front();
    const auto whole = learn(task).toJson();
    for (const auto& bad :
         {nlohmann::json::parse(
              R"({"fallback": false, "depth": 99, "next": 0, "best": [], "finished": true})"),
          nlohmann::json::parse(
              R"({"fallback": false, "depth": 1, "next": 0, "best": ["nope"], "finished": true})"),
          nlohmann::json::parse(R"([1, 2, 3])")}) {
        auto learner = makeLearner(task, bad);
        while (!learner->finished())
            learner->advance(4096);
        EXPECT_EQ(learner->solution().toJson(), whole) << bad.dump();
    }
}

TEST(LearnerTest, TheShortestConsistentProgramIsPreferredOverMemorising) {
    // Two examples both explained by lower-casing; a longer program that also fits is not chosen.
    Task task{"t", TaskKind::contactCleanup, {}, {{"ABC", "abc"}, {"DeF", "def"}}, {{"XyZ", "xyz"}}, 1.0};
    const auto solution = learn(task);
    EXPECT_EQ(solution.toJson()["program"], nlohmann::json::array({"lower"}));
    EXPECT_EQ(solution.accuracy(task.check), 1.0);
}

TEST(LearnerTest, WithNoConsistentProgramTheOneRightMostOftenIsKept) {
    // A mislabelled example no program explains must not leave the worker with nothing to send.
    Task task{"t",
              TaskKind::contactCleanup,
              {},
              {{"ABC", "abc"}, {"DeF", "def"}, {"GHI", "a typo"}},
              {{"XyZ", "xyz"}},
              0.5};
    const auto solution = learn(task);
    EXPECT_EQ(solution.accuracy(task.train), 2.0 / 3.0);
    EXPECT_EQ(solution.accuracy(task.check), 1.0);
}

} // namespace
} // namespace oskel::worker
