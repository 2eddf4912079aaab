// SPDX-License-Identifier: MIT
#include "TaskGenerator.h"
#include "learning/Learner.h"
#include "learning/RoutingCounts.h"
#include "protocol/coordinator/TaskMessage.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace oskel::learning {
namespace {

using protocol::coordinator::parseTaskSet;

// A file that cannot be opened gives the parser empty input, which makes it throw, so a wrong path
// fails the test instead of yielding no tasks.
std::vector<Task> shippedTasks(const char* file) {
    std::ifstream in(std::string(OSKEL_SHIPPED_TASKS) + "/" + file);
    return parseTaskSet(nlohmann::json::parse(in));
}

// Drives the search to its end without a checkpoint or saved progress. The resume tests use this
// uninterrupted result as the one that stopped searches must reproduce.
Solution learn(const Task& task) {
    auto learner = makeLearner(task);
    while (!learner->finished())
        learner->advance(4096);
    return learner->solution();
}

// Like learn(), but the search goes on from the solution in start. The null in the middle is the
// saved progress, so the search itself begins anew.
Solution learnFrom(const Task& task, const Solution& start) {
    auto learner = makeLearner(task, nullptr, &start);
    while (!learner->finished())
        learner->advance(4096);
    return learner->solution();
}

class ShippedTaskTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedTaskTest, EveryTaskIsLearnedWellEnoughToPassItsHeldOutChecks) {
    for (const auto& task : shippedTasks(GetParam())) {
        SCOPED_TRACE(task.id);
        const auto solution = learn(task);
        // The solution is added to the message so that a failure shows which rules were learned,
        // not just the score.
        EXPECT_GE(solution.accuracy(task.check), task.passThreshold) << solution.toJson().dump();
        // What is sent is what the coordinator reads back.
        const auto sent = Solution::fromJson(task, solution.toJson());
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->accuracy(task.check), solution.accuracy(task.check));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShippedTaskTest,
                         ::testing::Values("contact-cleanup.json", "request-routing.json"));

// Compares an uninterrupted search with one cut into slices of 512, where each slice runs in a new
// learner. Nothing but the progress JSON passes from one learner to the next, so any state left
// out of it would show up as a different solution.
TEST(LearnerTest, SearchStoppedAtAnyStepAndResumedFindsTheSameRules) {
    for (const char* file : {"contact-cleanup.json", "request-routing.json"}) {
        for (const auto& task : shippedTasks(file)) {
            SCOPED_TRACE(task.id);
            const auto whole = learn(task).toJson();
            // Stop after every small step, as a SIGTERM might, and go on from the saved state.
            nlohmann::json progress;
            // The loop normally ends through the break; the bound only keeps a learner that never
            // finishes from hanging the test.
            for (int steps = 0; steps < 100000; ++steps) {
                // In the first round progress is still null, which starts the search from the
                // beginning.
                auto learner = makeLearner(task, progress);
                if (learner->finished()) {
                    EXPECT_EQ(learner->solution().toJson(), whole);
                    break;
                }
                learner->advance(512);
                // Writing the state out as text and parsing it again puts it through the same form
                // it would have in a file.
                progress = nlohmann::json::parse(learner->progress().dump());
            }
        }
    }
}

TEST(LearnerTest, ProgressThatDoesNotFitTheTaskStartsTheSearchOver) {
    const auto task = shippedTasks("contact-cleanup.json").front();
    const auto whole = learn(task).toJson();
    // In turn: a depth of 99, a step named "nope", and an array where an object belongs. The first
    // two also claim to be finished, so a learner that believed them would stop at once with
    // something other than the full search's solution.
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

// The program is compared as a whole, so trim followed by lower, which gives the same answers on
// these examples, would fail the test.
TEST(LearnerTest, TheShortestConsistentProgramIsPreferredOverMemorising) {
    // Two examples both explained by lower-casing; a longer program that also fits is not chosen.
    Task task{"t", TaskKind::contactCleanup, "", {}, {{"ABC", "abc"}, {"DeF", "def"}}, {{"XyZ", "xyz"}}, 1.0};
    const auto solution = learn(task);
    EXPECT_EQ(solution.toJson()["program"], nlohmann::json::array({"lower"}));
    EXPECT_EQ(solution.accuracy(task.check), 1.0);
}

TEST(LearnerTest, WithNoConsistentProgramTheOneRightMostOftenIsKept) {
    // A mislabelled example no program explains must not leave the worker with nothing to send.
    Task task{"t",
              TaskKind::contactCleanup,
              "",
              {},
              {{"ABC", "abc"}, {"DeF", "def"}, {"GHI", "a typo"}},
              {{"XyZ", "xyz"}},
              0.5};
    const auto solution = learn(task);
    // Lower-casing explains "ABC" and "DeF" but turns "GHI" into "ghi", so two of three are right.
    // The held-out example has a proper label and is answered in full.
    EXPECT_EQ(solution.accuracy(task.train), 2.0 / 3.0);
    EXPECT_EQ(solution.accuracy(task.check), 1.0);
}

TEST(ContactRulesTest, ARuleForOneShapeJoinsWhereItHelpsWithoutUndoingAnother) {
    const std::vector<Example> examples = {{"SMITH, john", "John Smith"},
                                           {"  ann   LEE", "Ann Lee"},
                                           {"Kim,  BO", "Bo Kim"},
                                           {"eli  cho ", "Eli Cho"}};
    // Applies only to inputs with a comma. "Kim,  BO" becomes "Kim, BO", then "BO Kim", then "Bo
    // Kim".
    const ContactRule swap{{ContactGuard::features(","), 0},
                           *ContactProgram::fromNames({"collapseSpaces", "swapLastFirst", "titleCase"})};
    const ContactRule tidy{{0, 0}, *ContactProgram::fromNames({"trim", "collapseSpaces", "titleCase"})};
    // The rule for inputs without a comma matches every input, so it goes after the one for commas.
    const ContactRules commas(std::vector<ContactRule>{swap});
    // The list so far answers the two inputs with commas. Behind it, the new rule gets only the
    // inputs the first one passes over and adds the other two, making four.
    const auto place = commas.bestPlace(tidy, examples);
    EXPECT_EQ(place.position, 1u);
    EXPECT_EQ(place.right, 4u);
    EXPECT_EQ(Solution(commas.with(tidy, place.position)).right(examples), 4u);
    // Put first, it would undo the commas' rule.
    EXPECT_EQ(Solution(commas.with(tidy, 0)).right(examples), 2u);

    // A single program, as a worker that knows no list sends it, is one rule that matches everything,
    // and a list still carries one program for such workers.
    const auto single = ContactRules::fromJson(nlohmann::json::parse(R"({"program": ["trim", "lower"]})"));
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->isSingle());
    EXPECT_EQ(single->apply(" A@B.C "), "a@b.c");
    const auto list = commas.with(tidy, 1).toJson();
    EXPECT_EQ(list["program"], nlohmann::json::array({"trim", "collapseSpaces", "titleCase"}));
    // Such a worker refuses a program with a step it does not know, so it is given one it knows.
    const ContactRule notes{{0, 0}, *ContactProgram::fromNames({"dropNotes", "trim"})};
    EXPECT_EQ(ContactRules(std::vector<ContactRule>{notes, swap}).toJson()["program"],
              nlohmann::json(swap.program.names()));
    // Reading the written list back must give the same rules in the same order, because order
    // decides which rule answers.
    const auto back = ContactRules::fromJson(list);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rules(), commas.with(tidy, 1).rules());
    // These hold, in turn, a feature named "nope", a rule without a program, an object in place of
    // the rule array, and a step named "rm". The third has a valid program beside it, which must
    // not rescue the text: the reader gives no result at all.
    for (const auto* bad : {R"({"rules": [{"has": ["nope"], "program": []}]})", R"({"rules": [{"has": []}]})",
                            R"({"program": ["trim"], "rules": {}})", R"({"rules": [{"program": ["rm"]}]})"})
        EXPECT_FALSE(ContactRules::fromJson(nlohmann::json::parse(bad))) << bad;
}

// Names one generated task by its kind and its index within that kind.
struct LongShape {
    const char* kind;
    std::uint64_t task; ///< A task of a shape whose cleaning takes five to seven steps.
};

class LongShapeTest : public ::testing::TestWithParam<LongShape> {};

TEST_P(LongShapeTest, ItsPipelineIsFoundAndHoldsOnTheChecks) {
    // The indexes listed with the suite go with a generator built with 1; with another argument
    // the same index may give a task of another shape, and the step count below would no longer
    // fit.
    const oskel::coordinator::TaskGenerator generator(1);
    const auto task = *generator.task(GetParam().kind, GetParam().task);
    const auto solution = learn(task);
    // The training examples must all be explained, while the held-out ones need only reach the
    // task's own threshold.
    EXPECT_EQ(solution.accuracy(task.train), 1.0) << solution.toJson().dump();
    EXPECT_GE(solution.accuracy(task.check), task.passThreshold) << solution.toJson().dump();
    // One rule has to cover the whole shape, so splitting the examples among several short rules
    // does not pass. It is an ASSERT because the next line calls front(), which needs a rule to be
    // there.
    ASSERT_EQ(solution.contactRules()->rules().size(), 1u);
    EXPECT_GE(solution.contactRules()->rules().front().program.steps().size(), 5u)
        << solution.toJson().dump();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LongShapeTest,
                         ::testing::Values(LongShape{"contact-names", 8}, LongShape{"contact-initials", 6},
                                           LongShape{"contact-phones-dashes", 5},
                                           LongShape{"contact-phones-international", 3},
                                           LongShape{"contact-emails", 8}),
                         [](const ::testing::TestParamInfo<LongShape>& shape) {
                             std::string name =
                                 std::string(shape.param.kind) + "_" + std::to_string(shape.param.task);
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "contact-names" with task 8 becomes "contact_names_8".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(ContactLearnerTest, EachShapesTaskAddsToTheCollectionAndNeverLowersIt) {
    // The collection as the coordinator grows it: each task goes on from it, and its new rule joins
    // where it answers most of the validation pool.
    const oskel::coordinator::TaskGenerator generator(1);
    const auto& validation = generator.validation("contact-names");
    // Stays empty until a task's solution first reaches its threshold; until then each task starts
    // from an empty rule list.
    std::optional<ContactRules> collection;
    std::size_t before = 0;
    for (std::uint64_t i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        const auto task = *generator.task("contact-names", i);
        const Solution start(collection.value_or(ContactRules()));
        const auto solution = learnFrom(task, start);
        // Going on from the collection may not cost any score on the new task's training examples,
        // even when the solution is then turned down below.
        ASSERT_GE(solution.right(task.train), start.right(task.train));
        // A solution that misses the threshold on the held-out checks is dropped and the
        // collection stays as it was.
        if (solution.accuracy(task.check) < task.passThreshold)
            continue;
        auto list = collection.value_or(ContactRules());
        for (const auto& rule : solution.contactRules()->rules()) {
            const auto place = list.bestPlace(rule, validation);
            // A rule joins only if it raises the number of right answers, so rules that add
            // nothing, such as repeats of those already in the list, stay out. An empty list takes
            // its first rule whatever the score. Each gain is measured against the list as the
            // previous rule left it.
            if (place.right > Solution(list).right(validation) || list.rules().empty())
                list = list.with(rule, place.position);
        }
        const auto now = Solution(list).right(validation);
        ASSERT_GE(now, before);
        before = now;
        collection = list;
    }
    ASSERT_TRUE(collection);
    // The pool has steered where every rule went, so a high score on it is partly built in. The
    // sealed test is never read inside the loop and shows whether the rules hold beyond the pool,
    // with a slightly lower bar.
    EXPECT_GE(Solution(*collection).accuracy(validation), 0.97) << Solution(*collection).toJson().dump();
    EXPECT_GE(Solution(*collection).accuracy(generator.sealedTest("contact-names")), 0.95);
}

} // namespace
} // namespace oskel::learning

namespace oskel::learning {
namespace {

/// Tasks of one kind in the order a coordinator offers them: the shipped ones, then generated ones.
std::vector<Task> tasksOfKind(TaskKind kind, std::size_t generated) {
    auto tasks =
        shippedTasks(kind == TaskKind::contactCleanup ? "contact-cleanup.json" : "request-routing.json");
    const oskel::coordinator::TaskGenerator generator(3);
    for (std::uint64_t i = 0; i < generated; ++i)
        tasks.push_back(
            *generator.task(kind == TaskKind::contactCleanup ? "contact-names" : "request-routing", i));
    // One checkpoint serves all routing tasks, so every one of them may name every team.
    std::vector<std::string> teams;
    // Collects each team once, in order of first appearance: lists of A, B and B, C give A, B, C.
    for (const auto& task : tasks) {
        for (const auto& team : task.teams) {
            if (std::find(teams.begin(), teams.end(), team) == teams.end())
                teams.push_back(team);
        }
    }
    for (auto& task : tasks) {
        // Contact tasks route nothing, so their team list is emptied.
        task.teams = kind == TaskKind::requestRouting ? teams : std::vector<std::string>{};
        // Enough search requests to find pair rules past the training requests, few enough to search
        // each task many times over.
        task.searchRequests = std::min<std::uint32_t>(task.searchRequests, 2048);
    }
    return tasks;
}

TEST(CheckpointLearnerTest, FromAnyCheckpointAContactProgramIsNeverWorseOnTheTrainingExamples) {
    {
        // Each task is tried from each checkpoint, its own solution included, and may not score
        // lower on its training examples than the checkpoint did.
        const auto kind = TaskKind::contactCleanup;
        const auto tasks = tasksOfKind(kind, 8);
        // Every task's solution, and a chain where each task goes on from the one before, as the
        // collection does: checkpoints that fit the task, that fit it partly and that do not fit at all.
        std::vector<Solution> checkpoints;
        for (const auto& task : tasks)
            checkpoints.push_back(learn(task));
        std::optional<Solution> chained;
        for (const auto& task : tasks) {
            SCOPED_TRACE(task.id);
            for (const auto& start : checkpoints) {
                const auto solution = learnFrom(task, start);
                ASSERT_GE(solution.accuracy(task.train), start.accuracy(task.train))
                    << "from " << start.toJson().dump() << "\nto " << solution.toJson().dump();
            }
            // The first task has no predecessor and learns from nothing. After that, each result
            // is compared with the one before on the current task's examples only; earlier tasks
            // are not scored again.
            if (chained) {
                const auto next = learnFrom(task, *chained);
                ASSERT_GE(next.accuracy(task.train), chained->accuracy(task.train));
                chained = next;
            } else {
                chained = learn(task);
            }
        }
    }
}

// Compares two ways to the same rules: one learner that sees all requests so far, and a chain that
// passes on only counts. At the third task the pool holds the requests of tasks one to three,
// while the checkpoint carries the sums of the first two.
TEST(CheckpointLearnerTest,
     RoutingRulesFromACheckpointsCountsAndATasksAreThoseOfOneLearnerOnTheirPooledRequests) {
    const auto tasks = tasksOfKind(TaskKind::requestRouting, 6);
    // Copied from the first task for its team list, which tasksOfKind has made the same for all;
    // only the requests are replaced.
    Task pooled = tasks.front();
    pooled.train.clear();
    std::optional<Solution> chained;
    for (const auto& task : tasks) {
        SCOPED_TRACE(task.id);
        pooled.train.insert(pooled.train.end(), task.train.begin(), task.train.end());
        const auto solution = chained ? learnFrom(task, *chained) : learn(task);
        // What travels is the task's own counts; the collection adds them to the checkpoint's.
        ASSERT_TRUE(solution.counts());
        // Were the checkpoint's requests included here, adding these counts to the checkpoint's
        // would count them twice.
        EXPECT_EQ(solution.counts()->requests(), static_cast<std::int64_t>(task.train.size()));
        RoutingCounts sum = chained ? *chained->counts() : RoutingCounts();
        sum.add(*solution.counts());
        EXPECT_TRUE(solution.sameRules(learn(pooled))) << solution.toJson().dump();
        // The solution carries only this task's counts, so the next checkpoint is put together
        // from its rules and the running sum.
        chained = Solution(*solution.decisionList(), sum);
    }
}

TEST(CheckpointLearnerTest, WhatTheCheckpointKnowsIsKeptWhenTheTaskDoesNotShowIt) {
    // The checkpoint swaps "last, first"; a task with no comma still leaves that step in.
    const auto start = Solution::fromJson(
        Task{},
        nlohmann::json::parse(R"({"kind": "contact-cleanup", "program": ["swapLastFirst", "titleCase"]})"));
    ASSERT_TRUE(start);
    Task task{"t", TaskKind::contactCleanup, "", {}, {{"  ann   lee", "Ann Lee"}, {"BO  KIM ", "Bo Kim"}}, {},
              1.0};
    const auto solution = learnFrom(task, *start);
    // No training input has a comma, so trimming, collapsing spaces and title case would reach 1.0
    // even without swapLastFirst. Only the prediction below shows that the step survived.
    EXPECT_EQ(solution.accuracy(task.train), 1.0);
    EXPECT_EQ(solution.predict("LEE,  ann"), "Ann Lee") << solution.toJson().dump();
}

TEST(CheckpointLearnerTest, StoppedAtAnyStepAndResumedWithTheSameCheckpointFindsTheSameRules) {
    for (const auto kind : {TaskKind::contactCleanup, TaskKind::requestRouting}) {
        const auto tasks = tasksOfKind(kind, 4);
        const auto start = learn(tasks.front());
        // Starts at the second task, since the checkpoint was learned from the first.
        for (std::size_t t = 1; t < tasks.size(); ++t) {
            const auto& task = tasks[t];
            SCOPED_TRACE(task.id);
            const auto whole = learnFrom(task, start).toJson();
            nlohmann::json progress;
            for (int steps = 0; steps < 100000; ++steps) {
                // The checkpoint is handed over again on each resume, next to the saved progress;
                // the test promises equal rules only when it is the same one.
                auto learner = makeLearner(task, progress, &start);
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

} // namespace
} // namespace oskel::learning

#include "learning/RoutingLearner.h"
#include "learning/StemmedRequests.h"

namespace oskel::learning {
namespace {

// Builds requests that single words cannot route. "cancel" occurs four times with billing and
// twice with accounts, "order" four times with shipping and twice with accounts, so each alone
// points away from accounts.
Task cancellations() {
    Task task;
    task.id = "pairs";
    task.kind = TaskKind::requestRouting;
    task.teams = {"billing", "shipping", "accounts"};
    for (int i = 0; i < 4; ++i) {
        task.train.push_back({"cancel subscription " + std::to_string(i), "billing"});
        task.train.push_back({"track order " + std::to_string(i), "shipping"});
    }
    // Each word alone leans to another team; only the two together say accounts.
    task.train.push_back({"cancel order now", "accounts"});
    task.train.push_back({"cancel the order", "accounts"});
    return task;
}

TEST(PairRuleTest, APairDecidingWhereEachStemAloneRoutesWronglyIsFoundAndKeptOnlyWhereItRaisesValidation) {
    const Task task = cancellations();
    const auto solution = RoutingLearner::learn(task);
    const auto& list = *solution.decisionList();
    ASSERT_FALSE(list.pairs.empty()) << solution.toJson().dump();
    // Rules hold stems, not words: "cance" is what "cancel" is reduced to, and "order" stays as it
    // is.
    EXPECT_EQ(list.pairs.front(), (DecisionList::PairRule{"cance", "order", "accounts"}));
    EXPECT_EQ(solution.accuracy(task.train), 1.0);
    // What travels reads back the same, and a reader that knows only single-stem rules still reads it.
    const auto sent = Solution::fromJson(task, solution.toJson());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->decisionList()->pairs, list.pairs);

    // A slice that does not hold the pair's first stem finds nothing of it.
    Task elsewhere = task;
    elsewhere.pairSlices = 64;
    // One slice further is always a different one, and the remainder keeps it within 0 to 63, so
    // slice 63 wraps to 0.
    elsewhere.pairSlice = (RoutingLearner::sliceOf("cance", 64) + 1) % 64;
    EXPECT_TRUE(RoutingLearner::learn(elsewhere).decisionList()->pairs.empty());

    DecisionList rulesOnly = list;
    rulesOnly.pairs.clear();
    const StemmedRequests validation({{"please cancel my order", "accounts"},
                                      {"cancel subscription today", "billing"},
                                      {"track order please", "shipping"}});
    const std::vector<DecisionList::PairRule> offered = {
        {"cance", "subsc", "shipping"}, // breaks a request the rules route right
        {"order", "track", "shipping"}, // changes nothing
        {"cance", "order", "accounts"}, // mends one
    };
    // The single-stem rules get two of the three requests right, and the pair for accounts mends
    // the third. A pair is kept only for a gain, so the one that leaves the count alone is dropped
    // just like the harmful one.
    std::size_t right = 0;
    EXPECT_EQ(validation.raising(rulesOnly, offered, 10, &right),
              (std::vector<DecisionList::PairRule>{{"cance", "order", "accounts"}}));
    EXPECT_EQ(right, 3u);
    // With room for no pairs nothing is taken, yet right is still filled in, with the score of the
    // bare rules.
    EXPECT_EQ(validation.raising(rulesOnly, offered, 0, &right).size(), 0u);
    EXPECT_EQ(right, validation.right(rulesOnly));
    rulesOnly.pairs = {offered[2]};
    EXPECT_EQ(validation.right(rulesOnly), 3u);
    // Scoring the same requests as plain text must agree with scoring them already stemmed.
    EXPECT_EQ(Solution(rulesOnly).right({{"please cancel my order", "accounts"},
                                         {"cancel subscription today", "billing"},
                                         {"track order please", "shipping"}}),
              3u);
}

TEST(PairRuleTest, MalformedPairRulesAreRefused) {
    const Task task = cancellations();
    auto good = RoutingLearner::learn(task).toJson();
    // In turn: text instead of an array, stems out of order, one stem twice, an unknown team, a
    // word that is not cut to its stem, and a single stem. Requiring the smaller stem first leaves
    // each pair just one way to be written.
    for (const char* pairs : {R"("nope")", R"([{"keywords": ["order", "cance"], "team": "accounts"}])",
                              R"([{"keywords": ["cance", "cance"], "team": "accounts"}])",
                              R"([{"keywords": ["cance", "order"], "team": "nobody"}])",
                              R"([{"keywords": ["cancel", "order"], "team": "accounts"}])",
                              R"([{"keywords": ["cance"], "team": "accounts"}])"}) {
        // Only the pairs are replaced in an otherwise valid solution, so they alone can cause the
        // refusal, and one bad pair refuses the whole solution.
        auto forged = good;
        forged["pairs"] = nlohmann::json::parse(pairs);
        EXPECT_FALSE(Solution::fromJson(task, forged)) << pairs;
    }
}

TEST(SolutionTextTest, WrittenStraightOutASolutionIsItsJsonText) {
    const auto learned = RoutingLearner::learn(cancellations());
    ASSERT_FALSE(learned.decisionList()->pairs.empty());
    ASSERT_TRUE(learned.counts());
    DecisionList noPairs = *learned.decisionList();
    noPairs.pairs.clear();
    DecisionList empty;
    empty.defaultTeam = "general";
    // Names that need escaping, or are not ASCII, are written as the library writes them.
    RoutingCounts odd;
    // The team name holds quotes and a backslash; the one on the next line holds an accented
    // letter and a line break.
    odd.add({"refund \"now\" please", "team \"a\"\\b"});
    odd.add({"zurück bitte", "équipe\n"});
    DecisionList oddList = odd.decisionList("team \"a\"\\b");
    // Between them these cover a solution with and without counts, with and without pairs, with no
    // rules, with odd names, and of the contact kind. The text is compared byte for byte, so key
    // order and spacing count too.
    const std::vector<Solution> cases = {learned,
                                         Solution(*learned.decisionList()),
                                         Solution(noPairs),
                                         Solution(empty),
                                         Solution(oddList, odd),
                                         learn(shippedTasks("contact-cleanup.json").front())};
    for (const auto& solution : cases)
        EXPECT_EQ(solution.toText(), solution.toJson().dump());
    EXPECT_EQ(learned.counts()->toText(), learned.counts()->toJson().dump());
    EXPECT_EQ(odd.toText(), odd.toJson().dump());
}

TEST(SolutionTextTest, CountsReadStraightFromTheirTextAreThoseTheJsonGives) {
    const auto task = cancellations();
    const auto counts = *RoutingLearner::learn(task).counts();
    const std::string written = counts.toText();
    EXPECT_EQ(RoutingCounts::fromText(written, task.teams), counts);
    const std::string team = task.teams.front();
    // Texts the straight reader does not take are read as JSON, with the same verdict.
    const std::vector<std::string> cases = {
        " " + written,
        R"({"teams": {")" + team + R"(": 2}, "stems": {"refund": {")" + team + R"(": 2}}})",
        R"({"stems":{"refund":{")" + team + R"(":2}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refund":{")" + team + R"(":02}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refund":{")" + team + R"(":2}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refund":{")" + team + R"(":0}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refund":{}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refunds now":{")" + team + R"(":2}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"refund":{"nobody":2}},"teams":{")" + team + R"(":2}})",
        R"({"stems":{"zz":{")" + team + R"(":1}},"stems":{},"teams":{")" + team + R"(":2}})",
        R"({"stems":{},"teams":{")" + team + R"(":2}})",
        R"({"stems":{},"teams":{")" + team + R"(":2}} trailing)",
        R"({"stems":{"refund":{")" + team + R"(":1099511627777}},"teams":{")" + team + R"(":2}})",
        written.substr(0, written.size() / 2),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // Asks for agreement between the two readers, not for a particular verdict. The last parse
        // argument turns off exceptions, so broken text reaches fromJson as a discarded value
        // instead of throwing.
        EXPECT_EQ(RoutingCounts::fromText(text, task.teams),
                  RoutingCounts::fromJson(nlohmann::json::parse(text, nullptr, false), task.teams));
    }
}

TEST(SolutionTextTest, PairRulesReadStraightFromTheTextAreThoseOfTheSolution) {
    const auto task = cancellations();
    const auto learned = RoutingLearner::learn(task);
    ASSERT_FALSE(learned.decisionList()->pairs.empty());
    DecisionList noPairs = *learned.decisionList();
    noPairs.pairs.clear();
    // For a list without pairs the answer is an empty list, which differs from no result: that one
    // means the text has to go to the JSON reader.
    for (const auto& list : {*learned.decisionList(), noPairs})
        EXPECT_EQ(Solution::pairsFromText(Solution(list).toText(), task.teams), list.pairs);
    // Anything else is left to the JSON reader.
    const auto written = Solution(*learned.decisionList()).toText();
    // Three solutions that are written without complaint but break a rule for pairs: stems out of
    // order, a stem with a space, and a team the task does not have.
    auto swapped = *learned.decisionList();
    std::swap(swapped.pairs.front().first, swapped.pairs.front().second);
    auto madeUp = *learned.decisionList();
    madeUp.pairs.front().first = "two words";
    auto strange = *learned.decisionList();
    strange.pairs.front().team = "nobody";
    // The first text is a proper solution, but it also carries counts, which is already enough for
    // the short reader to decline it.
    for (const auto& text :
         {learned.toText(), " " + written, written.substr(0, written.size() / 2), Solution(swapped).toText(),
          Solution(madeUp).toText(), Solution(strange).toText()})
        EXPECT_EQ(Solution::pairsFromText(text, task.teams), std::nullopt) << text.substr(0, 200);
}

} // namespace
} // namespace oskel::learning
