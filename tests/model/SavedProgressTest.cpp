// SPDX-License-Identifier: MIT
#include "records/SavedProgress.h"

#include "protocol/worker/ResultObject.h"

#include <gtest/gtest.h>
#include <string>

namespace oskel {
namespace {

using protocol::worker::parseResultObject;

// Checks the strict reading of two JSON sources: the saved progress, with the last verdict inside
// it, and the result object a worker prints. Both have to be one top-level object with nothing but
// white space around it. Text that fails this gives the initial values, no verdict or no result.
// Inside the object each key is read on its own, so a value of another type costs only its own
// field. This helper spells out an expected record, and its defaults are the initial texts, so a
// case names only what its content changes.
SavedProgress progress(std::int64_t completed, std::int64_t accepted, std::int64_t revision,
                       std::string balance = "0", std::string account = "Created when you start",
                       std::string reward = "not-earned") {
    return {completed, accepted, revision, std::move(balance), std::move(account), std::move(reward)};
}

struct ProgressCase {
    const char* name;
    std::string content;
    SavedProgress expected;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.name;
}

class SavedProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(SavedProgressTest, ReadsKeyByKey) {
    EXPECT_EQ(readSavedProgress(GetParam().content), GetParam().expected);
}

// Balance and account sit in a nested object, the reward beside it. Without that object the reward
// is ignored too, though an empty object is enough to make it count.
const std::string full = R"({"completed":7,"accepted":3,"sharedRevision":41,
    "oskelTestBalance":{"balance":"12.5","accountId":"acct-1"},"rewardStatus":"earned"})";

INSTANTIATE_TEST_SUITE_P(
    Files, SavedProgressTest,
    ::testing::Values(
        ProgressCase{"everything", full, progress(7, 3, 41, "12.5", "acct-1", "earned")},
        ProgressCase{"no balance object",
                     R"({"completed":7,"accepted":3,"sharedRevision":41,"rewardStatus":"earned"})",
                     progress(7, 3, 41)},
        ProgressCase{"balance object not an object",
                     R"({"completed":7,"oskelTestBalance":"12","rewardStatus":"earned"})", progress(7, 0, 0)},
        ProgressCase{"empty balance object", R"({"oskelTestBalance":{}})", progress(0, 0, 0)},
        ProgressCase{"empty balance object and reward", R"({"oskelTestBalance":{},"rewardStatus":"earned"})",
                     progress(0, 0, 0, "0", "Created when you start", "earned")},
        ProgressCase{"reward inside the balance object is ignored",
                     R"({"oskelTestBalance":{"balance":"1","rewardStatus":"earned"}})",
                     progress(0, 0, 0, "1")},
        ProgressCase{"string values of other types",
                     R"({"oskelTestBalance":{"balance":12,"accountId":null},"rewardStatus":[]})",
                     progress(0, 0, 0)},
        ProgressCase{"empty strings are strings",
                     R"({"oskelTestBalance":{"balance":"","accountId":""},"rewardStatus":""})",
                     progress(0, 0, 0, "", "", "")},
        ProgressCase{"digit string", R"({"completed":"7"})", progress(0, 0, 0)},
        ProgressCase{"zero fraction", R"({"completed":7.0,"accepted":1.50e1,"sharedRevision":1e2})",
                     progress(7, 15, 100)},
        ProgressCase{"fraction", R"({"completed":7.5,"accepted":1e-2})", progress(0, 0, 0)},
        ProgressCase{"above double precision, not whole", R"({"completed":9007199254740993.5})",
                     progress(0, 0, 0)},
        ProgressCase{"64-bit limits", R"({"completed":9223372036854775807,"accepted":-9223372036854775808})",
                     progress(INT64_MAX, INT64_MIN, 0)},
        ProgressCase{"64-bit limits as floats",
                     R"({"completed":9223372036854775807.0,"accepted":-9.223372036854775808e18})",
                     progress(INT64_MAX, INT64_MIN, 0)},
        ProgressCase{
            "past the 64-bit limits",
            R"({"completed":9223372036854775808,"accepted":-9223372036854775809,"sharedRevision":1e19})",
            progress(0, 0, 0)},
        ProgressCase{"negative zero and booleans", R"({"completed":-0.0,"accepted":true,"sharedRevision":3})",
                     progress(0, 0, 3)},
        ProgressCase{"nested containers", R"({"completed":[7],"accepted":{"v":3}})", progress(0, 0, 0)},
        ProgressCase{"top-level array", "[" + full + "]", progress(0, 0, 0)},
        ProgressCase{"not JSON", "completed: 7", progress(0, 0, 0)},
        ProgressCase{"trailing text", full + " x", progress(0, 0, 0)},
        ProgressCase{"NUL byte after the object", full + std::string(1, '\0'), progress(0, 0, 0)},
        ProgressCase{"raw control character in a string",
                     "{\"completed\":2,\"oskelTestBalance\":{\"balance\":\"1\t2\"}}", progress(0, 0, 0)},
        ProgressCase{"invalid UTF-8", "{\"completed\":2,\"oskelTestBalance\":{\"balance\":\"\xff\"}}",
                     progress(0, 0, 0)},
        ProgressCase{"white space around", " \n" + full + "\n\t",
                     progress(7, 3, 41, "12.5", "acct-1", "earned")},
        ProgressCase{"empty", "", progress(0, 0, 0)}));

TEST(SavedProgress, MissingFileGivesTheInitialValues) {
    EXPECT_EQ(readSavedProgress(std::nullopt), SavedProgress{});
}

// The evidence of the last verdict, read part by part; a part of another type is absent, as in the rest.
TEST(SavedProgress, ReadsTheLastVerdictPartByPart) {
    const auto none = std::nullopt;
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<LastVerdict> expected;
    };
    // An empty object is a verdict with each part absent, which differs from no verdict at all.
    // Whole counts may carry a fraction of zero, so 12.0 reads as 12, but 1.5 and "12" are absent.
    const Case cases[] = {
        {"every part",
         R"({"completed":1,"lastVerdict":{"outcome":"rejected","reason":"does not improve on the checkpoint",
             "solutionRight":12,"solutionTotal":12,"checkpointRight":12.0,"checkpointTotal":12}})",
         LastVerdict{"rejected", "does not improve on the checkpoint", 12, 12, 12, 12}},
        {"parts of other types",
         R"({"lastVerdict":{"outcome":3,"reason":"r","solutionRight":"12","solutionTotal":1.5,"checkpointRight":null}})",
         LastVerdict{none, "r", none, none, none, none}},
        {"empty object", R"({"lastVerdict":{}})", LastVerdict{}},
        {"before the first verdict", full, none},
        {"not an object", R"({"lastVerdict":"rejected"})", none},
        {"not JSON", "lastVerdict", none},
        {"no file", none, none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readLastVerdict(c.content), c.expected) << c.name;
}

// The result object shares the strict reading, but its keys are flat and each absent key is absent.
TEST(ResultObject, ReadsOnlyValuesOfTheExpectedType) {
    const auto result = parseResultObject(
        R"({"status":"accepted","completed":"9","accepted":4.0,"sharedRevision":2.5,"rewards":"earned",
            "balance":3,"accountId":"acct","message":null})");
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "accepted");
    // An absent value stays absent instead of turning into an initial one; that lets the model
    // tell it apart and keep what it shows.
    EXPECT_EQ(result->completed, std::nullopt);
    EXPECT_EQ(result->accepted, 4);
    EXPECT_EQ(result->sharedRevision, std::nullopt);
    EXPECT_EQ(result->rewards, "earned");
    EXPECT_EQ(result->balance, std::nullopt);
    EXPECT_EQ(result->accountId, "acct");
    EXPECT_EQ(result->message, std::nullopt);
}

// The rejected outputs include an array around an object, text before it, two objects in a row and
// a cut-off object, so neither a search for the first brace nor a lenient parser would pass.
TEST(ResultObject, OnlyOneObjectIsAResult) {
    for (const char* output :
         {"", "[]", "[{\"status\":\"accepted\"}]", "log line\n{\"status\":\"accepted\"}",
          "{\"status\":\"accepted\"}{}", "\"accepted\"", "{\"status\":\"accepted\"", "null"})
        EXPECT_FALSE(parseResultObject(output)) << output;
    // White space, carriage returns included, may surround the object.
    EXPECT_TRUE(parseResultObject(" \r\n{\"status\":\"accepted\"}\n"));
}

} // namespace
} // namespace oskel
