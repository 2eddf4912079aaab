// SPDX-License-Identifier: MIT
#include "WorkerHarness.h"
#include "protocol/worker/ResultObject.h"
#include "records/SavedProgress.h"

#include <gtest/gtest.h>
#include <ostream>

namespace oskel {

// GoogleTest finds this overload by argument-dependent lookup, so it stays outside the anonymous
// namespace. The last comparison of the first test then names each field that differs.
void PrintTo(const SavedProgress& p, std::ostream* out) {
    *out << "{completed " << p.completed << ", accepted " << p.accepted << ", sharedRevision "
         << p.sharedRevision << ", testBalance " << p.testBalance << ", accountId " << p.accountId
         << ", rewardStatus " << p.rewardStatus << "}";
}

namespace testing {
namespace {

using protocol::worker::parseResultObject;

// What the real worker prints and saves, read by the application's own parsers: a key renamed on
// either side leaves a field unread or at its default here.
TEST(WorkerContractTest, TheApplicationReadsEveryKeyOfTheResultAndTheSavedProgress) {
    // Declared first and so destroyed last, because the coordinator and the worker both keep files
    // below it.
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"));
    const auto folder = scratch.root() / "data";

    const auto run = runWorker(folder, coordinator.url());
    ASSERT_EQ(run.status, 0) << run.output;
    const auto result = parseResultObject(run.output);
    ASSERT_TRUE(result.has_value()) << run.output;
    EXPECT_EQ(result->status, "accepted");
    EXPECT_EQ(result->completed, 1);
    EXPECT_EQ(result->accepted, 1);
    EXPECT_EQ(result->sharedRevision, 1);
    EXPECT_EQ(result->rewards, "earned");
    EXPECT_EQ(result->balance, "1");
    // An assertion rather than an expectation, since the id is dereferenced here and again for the
    // expected progress. The id is made during the run, so the saved file is compared with what
    // the worker printed.
    ASSERT_TRUE(result->accountId.has_value()) << run.output;
    EXPECT_FALSE(result->accountId->empty());
    ASSERT_TRUE(result->message.has_value()) << run.output;

    // Every field away from its default, so none can pass unread.
    const SavedProgress expected{1, 1, 1, "1", *result->accountId, "earned"};
    EXPECT_EQ(readSavedProgress(readFile(folder / "workflow-state.json")), expected);
}

TEST(WorkerContractTest, TheApplicationReadsTheMessageOfAFailure) {
    // Two different exits: 1 when no coordinator is named, 2 when one is named but cannot be
    // reached. Both must still print a result with a message.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"no coordinator", {"--data-dir", "/nonexistent"}, 1},
        {"coordinator unreachable", {"--data-dir", "", "--coordinator", "http://127.0.0.1:1"}, 2},
    };
    // Taken by copy because the table is const and the next step may change the arguments.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        // The size tells the cases apart: the first has two arguments and keeps its path, the
        // second has four and gets a real folder in place of the empty string at index 1.
        if (c.arguments.size() > 2)
            c.arguments[1] = (scratch.root() / "data").string();
        Child worker(OSKEL_WORKER_EXE, c.arguments, {{"OSKEL_WORKER_NET_TIMEOUT_MS", "300"}});
        ASSERT_EQ(worker.wait(60s), c.status) << worker.output();
        const auto result = parseResultObject(worker.output());
        ASSERT_TRUE(result.has_value()) << worker.output();
        ASSERT_TRUE(result->message.has_value()) << worker.output();
        EXPECT_FALSE(result->message->empty());
    }
}

} // namespace
} // namespace testing
} // namespace oskel
