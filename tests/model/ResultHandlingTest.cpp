// SPDX-License-Identifier: MIT
#include "ModelFixture.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

// Checks how the end of a training worker becomes what the model shows and the delay before the
// next task. The table ends one worker per case and compares status, detail, running, fields and
// armed timers; the later tests follow single fields, the saved verdict and several tasks in a
// row. The exit status picks the branch: 0 reads the output as a result, 2 keeps the run going and
// retries, and the other values tried here stop it and show the worker's message if there is one.
// Each test starts the work first, because finishWorker needs a worker in flight.
constexpr const char* acceptedText = "Your solution passed the checks and joined the shared collection. Your "
                                     "OSKEL test balance has been checked.";
constexpr const char* savedText = "Your result is saved.";
constexpr const char* fullResult = R"({"completed":8,"accepted":4,"sharedRevision":42,"rewards":"earned",
    "balance":"4","accountId":"acct-9","message":"not read on success","status":"%s"})";

// A balance of exactly this many letters is already dropped like a value of another type. A
// failure message of twice the length is cut instead, to bound - 5 letters and an ellipsis.
constexpr std::size_t bound = protocol::worker::resultTokenBound;

// Puts the outcome in unescaped, so it must need no escaping in JSON; resultWith("busy") ends in
// "status":"busy"}.
std::string resultWith(const std::string& outcome) {
    std::string text = fullResult;
    text.replace(text.find("%s"), 2, outcome);
    return text;
}

struct ResultCase {
    const char* name;
    int exitStatus;
    std::string output;
    bool pausedDuringTask;
    // Expected:
    const char* status;
    std::string detail;
    // True when the output's completed (8) and accountId (acct-9) must show, false when the 1 and
    // acct-old set before must stay.
    bool fieldsFromResult;
    // Delays in seconds of the timers pending afterwards; empty means that no further task is
    // planned.
    std::vector<double> armed;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

class ResultHandling : public ModelFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultHandling, TurnsTheEndIntoStateAndTheNextDelay) {
    const ResultCase& c = GetParam();
    startWithWorkerInFlight();
    model().setCompleted(1);
    model().setAccountId("acct-old");
    if (c.pausedDuringTask)
        model().pause();
    // Read after the optional pause, which already clears running. Status 0 or 2 must leave this
    // value as it is, and any other status must end in false.
    const bool runningBefore = model().running();

    // Connects the counter on its first call, so that the signals of start, pause and the setters
    // above are left out.
    const int before = changeSignals();
    finishWorker(c.exitStatus, c.output);

    EXPECT_FALSE(model().workerInFlight());
    EXPECT_EQ(model().status(), c.status);
    EXPECT_EQ(model().detail(), c.detail);
    EXPECT_EQ(model().running(), runningBefore && (c.exitStatus == 0 || c.exitStatus == 2));
    EXPECT_EQ(fake.loop->armedDelays(), c.armed);
    EXPECT_EQ(model().completed(), c.fieldsFromResult ? 8 : 1);
    EXPECT_EQ(model().accountId(), c.fieldsFromResult ? "acct-9" : "acct-old");
    if (c.exitStatus == 0) {
        // Holds for each case with status 0, even with no output: a field that keeps its value is
        // still written and still signals.
        EXPECT_EQ(changeSignals() - before, 8) << "six fields, detail and status";
    }
}

// Shown when a failed worker gives no message, or one that is not a string.
const std::string stopped = "Training stopped. Your saved work will be recovered on the next start.";
const std::string connection = "Your work is saved. Oskel will try again in a minute.";

// The outcome word picks detail and delay: waiting gives 300 seconds, busy 60, the others 30, the
// pace of a model that is not balanced. The match is exact, so "Accepted" or " busy" gets the
// general saved text and 30, though the other fields of the result still count. Output that is not
// one bare object, such as a log line before it or an array around it, counts as no result at all.
// After a pause the detail is the same but no timer is armed, and a failure still shows as needing
// attention.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ResultHandling,
    ::testing::Values(
        ResultCase{"accepted",
                   0,
                   resultWith("accepted"),
                   false,
                   "Waiting for the next task",
                   acceptedText,
                   true,
                   {30}},
        ResultCase{"rejected",
                   0,
                   resultWith("rejected"),
                   false,
                   "Waiting for the next task",
                   "Your task finished, but its solution did not pass all the checks.",
                   true,
                   {30}},
        ResultCase{"stale",
                   0,
                   resultWith("stale"),
                   false,
                   "Waiting for the next task",
                   "Another Mac added an update first. Your next task will use the newer checkpoint.",
                   true,
                   {30}},
        ResultCase{"expired",
                   0,
                   resultWith("expired"),
                   false,
                   "Waiting for the next task",
                   "The task expired. Your next task will use the current checkpoint.",
                   true,
                   {30}},
        ResultCase{"waiting",
                   0,
                   resultWith("waiting"),
                   false,
                   "Waiting for the next task",
                   "No more tasks are available in this set. Checking again in five minutes.",
                   true,
                   {300}},
        ResultCase{"busy",
                   0,
                   resultWith("busy"),
                   false,
                   "Waiting for the next task",
                   "Oskel is busy. Trying again in a minute.",
                   true,
                   {60}},
        ResultCase{"outcome in another case",
                   0,
                   resultWith("Accepted"),
                   false,
                   "Waiting for the next task",
                   savedText,
                   true,
                   {30}},
        ResultCase{"outcome with blanks",
                   0,
                   resultWith(" busy"),
                   false,
                   "Waiting for the next task",
                   savedText,
                   true,
                   {30}},
        ResultCase{"no status key",
                   0,
                   R"({"completed":8,"accountId":"acct-9"})",
                   false,
                   "Waiting for the next task",
                   savedText,
                   true,
                   {30}},
        ResultCase{"no output", 0, "", false, "Waiting for the next task", savedText, false, {30}},
        ResultCase{"text before the object",
                   0,
                   "progress 100%\n" + resultWith("accepted"),
                   false,
                   "Waiting for the next task",
                   savedText,
                   false,
                   {30}},
        ResultCase{"top-level array",
                   0,
                   "[" + resultWith("accepted") + "]",
                   false,
                   "Waiting for the next task",
                   savedText,
                   false,
                   {30}},
        ResultCase{
            "accepted after a pause", 0, resultWith("accepted"), true, "Paused", acceptedText, true, {}},
        ResultCase{"waiting after a pause",
                   0,
                   resultWith("waiting"),
                   true,
                   "Paused",
                   "No more tasks are available in this set. Checking again in five minutes.",
                   true,
                   {}},
        ResultCase{"no connection",
                   2,
                   resultWith("accepted"),
                   false,
                   "Waiting for a connection",
                   connection,
                   false,
                   {60}},
        ResultCase{"no connection after a pause", 2, "", true, "Paused", connection, false, {}},
        ResultCase{"failure with a message",
                   1,
                   R"({"message":"The disk is full."})",
                   false,
                   "Needs attention",
                   "The disk is full.",
                   false,
                   {}},
        ResultCase{"failure with a message past the bound",
                   1,
                   R"({"message":")" + std::string(2 * bound, 'd') + R"("})",
                   false,
                   "Needs attention",
                   std::string(bound - 5, 'd') + "\u2026",
                   false,
                   {}},
        ResultCase{"failure with a number as message",
                   1,
                   R"({"message":7})",
                   false,
                   "Needs attention",
                   stopped,
                   false,
                   {}},
        ResultCase{"failure without output", 1, "", false, "Needs attention", stopped, false, {}},
        ResultCase{"killed by a signal", 130, "", false, "Needs attention", stopped, false, {}},
        ResultCase{"failure after a pause",
                   3,
                   R"({"message":"Bad task."})",
                   true,
                   "Needs attention",
                   "Bad task.",
                   false,
                   {}}));

class ResultFields : public ModelFixture {};

TEST_F(ResultFields, KeepTheirValueWhenTheKeyHoldsAnotherType) {
    startWithWorkerInFlight();
    model().setCompleted(5);
    model().setTestBalance("2");
    model().setRewardStatus("earned");
    model().setSharedRevision(6);
    // Only accepted has the right type here. The string "9", the number 9, null and the fraction
    // 1.5 are skipped one by one, without spoiling the rest.
    finishWorker(0, R"({"status":"accepted","completed":"9","balance":9,"rewards":null,"accepted":7,
                        "sharedRevision":1.5})");
    EXPECT_EQ(model().completed(), 5);
    EXPECT_EQ(model().testBalance(), "2");
    EXPECT_EQ(model().rewardStatus(), "earned");
    EXPECT_EQ(model().accepted(), 7);
    EXPECT_EQ(model().sharedRevision(), 6);
}

// A result names only what it knows; every field it leaves out keeps what the window shows.
TEST_F(ResultFields, KeepTheirValueWhenTheKeyIsAbsent) {
    startWithWorkerInFlight();
    // All six fields get values other than the initial ones, so a reset by a missing key would
    // show.
    model().setCompleted(5);
    model().setAccepted(3);
    model().setSharedRevision(6);
    model().setTestBalance("2");
    model().setAccountId("acct-1");
    model().setRewardStatus("earned");
    finishWorker(0, R"({"status":"rejected"})");
    EXPECT_EQ(model().completed(), 5);
    EXPECT_EQ(model().accepted(), 3);
    EXPECT_EQ(model().sharedRevision(), 6);
    EXPECT_EQ(model().testBalance(), "2");
    EXPECT_EQ(model().accountId(), "acct-1");
    EXPECT_EQ(model().rewardStatus(), "earned");
}

// The worker keeps the coordinator's evidence in its saved progress; the model reads it after each task.
TEST_F(ResultFields, TheLastVerdictIsReadAfterEachTask) {
    const std::string progressPath = *model().folder() + "/workflow-state.json";
    // Takes the verdict as raw JSON and replaces the whole file. It has to run before
    // finishWorker, since the model reads the file when it applies the end.
    const auto save = [&](const std::string& verdict) {
        fake.files.files[progressPath] = R"({"completed":1,"lastVerdict":)" + verdict + "}";
    };
    model().setBalanced(true);
    startWithWorkerInFlight();
    EXPECT_EQ(model().lastVerdict(), std::nullopt);

    save(R"({"outcome":"rejected","reason":"fails 2 of 12 checks","solutionRight":10,"solutionTotal":12,
             "checkpointRight":11,"checkpointTotal":12})");
    finishWorker(0, R"({"status":"rejected"})");
    EXPECT_EQ(model().lastVerdict(), (LastVerdict{"rejected", "fails 2 of 12 checks", 10, 12, 11, 12}));

    // The second verdict lacks a reason and three counts; they must become absent, not stay from
    // the first.
    save(R"({"outcome":"accepted","solutionRight":12})");
    // Fires the timer and so launches the second worker, which finishWorker then ends.
    fake.loop->advance(WorkerModel::balancedDelay);
    finishWorker(0, R"({"status":"accepted"})");
    EXPECT_EQ(model().lastVerdict(),
              (LastVerdict{"accepted", std::nullopt, 12, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(model().completed(), 0) << "the counts still come from the result";
}

// Output of any size is read whole; only a text past the bound falls back, as a value of another type.
TEST_F(ResultFields, ALongResultIsReadWholeAndAnOverlongTextFallsBack) {
    startWithWorkerInFlight();
    model().setTestBalance("2");
    // 3u << 20 is 3,145,728 letters. They come first, so a reader that stopped early would lose
    // each key the checks look at.
    const std::string padding(3u << 20, 'p');
    const std::string overlong(bound, 'b');
    finishWorker(0, R"({"padding":")" + padding + R"(","balance":")" + overlong +
                        R"(","status":"accepted","completed":4,"accountId":"acct-9"})");
    EXPECT_EQ(model().completed(), 4);
    EXPECT_EQ(model().accountId(), "acct-9");
    EXPECT_EQ(model().testBalance(), "2");
    EXPECT_NE(model().detail(), savedText);
}

TEST_F(ResultFields, RunTaskAfterTaskAtThePace) {
    model().setBalanced(true);
    model().start();
    for (int task = 1; task <= 3; ++task) {
        finishWorker(0, R"({"status":"accepted","completed":)" + std::to_string(task) + "}");
        EXPECT_EQ(model().completed(), task);
        // The next worker has not been launched yet; it comes with the advance by the balanced
        // delay of 5. Three turns thus end with four launches.
        EXPECT_EQ(fake.launcher.launchCount(), task);
        fake.loop->advance(5);
    }
    EXPECT_EQ(fake.launcher.launchCount(), 4);
}

TEST_F(ResultFields, AnEndAfterTheModelIsGoneChangesNothing) {
    startWithWorkerInFlight();
    destroyModel();
    // With the model still there, this result would arm a timer of 30.
    fake.launcher.finish(0, resultWith("accepted"));
    fake.loop->runPosted();
    EXPECT_TRUE(fake.loop->armedDelays().empty());
}

} // namespace
} // namespace oskel::testing
