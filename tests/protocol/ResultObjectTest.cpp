// SPDX-License-Identifier: MIT
#include "protocol/worker/ResultObject.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace oskel::protocol::worker {

// What a failed comparison shows of a result: the fields that are set, long texts cut.
void PrintTo(const ResultObject& result, std::ostream* stream) {
    std::ostream& out = *stream;
    // Generic, because the fields are optionals of both integers and texts.
    auto field = [&](const char* name, const auto& value) {
        if (value)
            out << name << "=" << *value << " ";
    };
    field("completed", result.completed);
    field("accepted", result.accepted);
    field("sharedRevision", result.sharedRevision);
    // An unset text stays unset through the conditional, so field() skips it.
    field("rewards", result.rewards ? result.rewards->substr(0, 40) : result.rewards);
    field("balance", result.balance ? result.balance->substr(0, 40) : result.balance);
    field("accountId", result.accountId);
    field("status", result.status);
    field("message", result.message ? result.message->substr(0, 40) : result.message);
}

namespace {

// Hands the output on in pieces of 1 to 7 bytes, so every state of the reader meets a piece's end.
class Trickle final : public ByteSource {
public:
    explicit Trickle(std::string_view output)
        : left_(output) {}
    std::size_t read(char* buffer, std::size_t size) override {
        // The pieces are 1, 2, up to 7 bytes long and then 1 again, cut to the buffer and to what
        // is left. Once nothing is left the count is 0, which tells the reader that the output has
        // ended.
        const std::size_t count = std::min({size, left_.size(), 1 + next_++ % 7});
        std::memcpy(buffer, left_.data(), count);
        left_.remove_prefix(count);
        return count;
    }

private:
    // A view, so the text given to the constructor must outlive this source; the test passes its
    // own parameter.
    std::string_view left_;
    std::size_t next_ = 0;
};

struct ReadCase {
    const char* name;
    std::string output;
    // Nothing means that the output was refused as a whole. An empty ResultObject means that it
    // was read but held no usable value.
    std::optional<ResultObject> expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadResultObject : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadResultObject, GivesTheSameWholeOrInPieces) {
    // One expected value serves both entry points, so a result that depends on where a piece ends
    // fails the second check.
    EXPECT_EQ(parseResultObject(GetParam().output), GetParam().expected);
    Trickle pieces(GetParam().output);
    EXPECT_EQ(readResultObject(pieces), GetParam().expected) << "read in pieces";
}

// `length` counts the two quotes, so quoted(bound) holds bound - 2 characters. It must be at least
// 2, or the unsigned subtraction wraps around.
std::string quoted(std::size_t length, char fill = 'x') {
    return "\"" + std::string(length - 2, fill) + "\"";
}

std::string repeated(std::size_t count, std::string_view text) {
    std::string all;
    all.reserve(count * text.size());
    for (std::size_t i = 0; i < count; ++i)
        all += text;
    return all;
}

// The bound applies to a token with its quotes. The rows are written relative to it, so they
// follow a change of its value, but it must stay even: in the row of backslashes each pair is one
// escape, and the quote after the last pair has to close the text. Among the literals, bound / 5 +
// 1 repeats of the five-byte "true," just pass it.
const std::size_t bound = resultTokenBound;
// Three bytes in UTF-8. With the two quotes that makes the 5 taken off the bound in the rows that
// cut a message; the rest is divided by the bytes one character takes in the output: 2 plain, 6 as
// an escape, 12 as a surrogate pair. With a bound of 100 that would leave 95 / 2 = 47, 95 / 6 =
// 15, and, after the leading "a", 94 / 12 = 7 whole characters.
const std::string ellipsis = "\u2026";

// A later duplicate replaces an earlier one even when its type is wrong, so
// `"status":"a","status":3` leaves no status. 9007199254740993.5 must read as nothing; as a double
// it would round to the whole number 9007199254740994. Past the bound, only a top-level message is
// cut. Other texts and numbers are dropped and reading goes on, while an overlong key refuses the
// whole output.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ReadResultObject,
    ::testing::Values(
        ReadCase{"AllKeys",
                 R"( {"completed":8,"accepted":4,"sharedRevision":42,"rewards":"earned","balance":"4",
                      "accountId":"acct","status":"accepted","message":"m"} )",
                 ResultObject{8, 4, 42, "earned", "4", "acct", "accepted", "m"}},
        ReadCase{"LastDuplicateWinsAlsoWithAnotherType",
                 R"({"completed":1,"completed":2,"status":"a","status":3,"balance":null,"balance":"5"})",
                 ResultObject{.completed = 2, .balance = "5"}},
        ReadCase{"NumbersByTheirToken",
                 R"({"completed":12.0,"accepted":1.5e1,"sharedRevision":9007199254740993.5})",
                 ResultObject{.completed = 12, .accepted = 15}},
        ReadCase{"OutOfRangeNumbers", R"({"completed":9223372036854775808,"accepted":-9223372036854775808})",
                 ResultObject{.accepted = INT64_MIN}},
        ReadCase{"NestedKeysAreNotTopLevelKeys",
                 R"({"inner":{"completed":5,"status":"x"},"list":[{"accepted":3}],"status":"ok"})",
                 ResultObject{.status = "ok"}},
        ReadCase{"AContainerInPlaceOfAValue", R"({"completed":7,"completed":[7],"message":{"a":1}})",
                 ResultObject{}},
        ReadCase{"EscapesAndBlanksInsideTexts", "{\"message\":\"a\\\" \\\\\\\"  \\u00e9\\t  b\"}",
                 ResultObject{.message = "a\" \\\"  \u00e9\t  b"}},
        ReadCase{"ATextOfExactlyTheBound", R"({"completed":1,"balance":)" + quoted(bound) + "}",
                 ResultObject{.completed = 1, .balance = std::string(bound - 2, 'x')}},
        ReadCase{"ATextPastTheBoundFallsBack", R"({"balance":)" + quoted(bound + 1) + R"(,"completed":1})",
                 ResultObject{.completed = 1}},
        ReadCase{"ANumberPastTheBoundFallsBack",
                 R"({"completed":)" + std::string(bound + 1, '1') + R"(,"accepted":2})",
                 ResultObject{.accepted = 2}},
        ReadCase{"AnOverlongEscapedTextEndsAtItsQuote",
                 R"({"rewards":")" + std::string(bound, '\\') + R"(","status":"s"})",
                 ResultObject{.status = "s"}},
        // A message past the bound is cut at the end of a whole character within it.
        ReadCase{"AnOverlongMessageIsCut", R"({"message":)" + quoted(3 * bound) + R"(,"status":"s"})",
                 ResultObject{.status = "s", .message = std::string(bound - 5, 'x') + ellipsis}},
        ReadCase{"AnOverlongMessageIsCutAfterAWholeCharacter",
                 R"({"message":")" + repeated(bound, "\u00e9") + R"("})",
                 ResultObject{.message = repeated((bound - 5) / 2, "\u00e9") + ellipsis}},
        ReadCase{"AnOverlongMessageIsCutAfterAWholeEscape",
                 R"({"message":")" + repeated(bound, "\\u00e9") + R"("})",
                 ResultObject{.message = repeated((bound - 5) / 6, "\u00e9") + ellipsis}},
        ReadCase{"AnOverlongMessageIsCutAfterAWholeSurrogatePair",
                 R"({"message":"a)" + repeated(bound, "\\ud83d\\ude00") + R"("})",
                 ResultObject{.message = "a" + repeated((bound - 6) / 12, "\U0001F600") + ellipsis}},
        ReadCase{"AnOverlongMessageInsideAnotherValueIsNoMessage",
                 R"({"inner":{"message":)" + quoted(bound + 1) + R"(},"message":"m"})",
                 ResultObject{.message = "m"}},
        ReadCase{"AKeyPastTheBound", "{" + quoted(bound + 1) + R"(:1,"completed":1})", std::nullopt},
        ReadCase{"LongBlankRuns",
                 "{" + std::string(3 * bound, ' ') + R"("completed":1)" + std::string(bound, '\n') + "}",
                 ResultObject{.completed = 1}},
        // Between strings and numbers the parser keeps every byte, so such a stretch is not read on.
        ReadCase{"AStretchOfLiteralsPastTheBound",
                 R"({"completed":1,"flags":[)" + repeated(bound / 5 + 1, "true,") + "true]}", std::nullopt},
        ReadCase{"AStretchOfLiteralsWithinTheBound",
                 R"({"flags":[)" + repeated(bound / 10, "true,") + R"(true],"completed":1})",
                 ResultObject{.completed = 1}},
        ReadCase{"NulAfterTheObject", std::string(R"({"completed":1})") + '\0', std::nullopt},
        ReadCase{"NulInsideAText", std::string(R"({"message":"a)") + '\0' + R"(b"})", std::nullopt},
        ReadCase{"ObjectFollowedByAnother", R"({"completed":1}{"completed":2})", std::nullopt},
        ReadCase{"TopLevelArray", R"([{"completed":1}])", std::nullopt},
        ReadCase{"TopLevelText", R"("completed")", std::nullopt},
        ReadCase{"UnterminatedText", R"({"message":"abc)", std::nullopt},
        ReadCase{"UnterminatedOverlongText", R"({"message":)" + quoted(bound + 10).substr(0, bound + 5),
                 std::nullopt},
        ReadCase{"Empty", "", std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace oskel::protocol::worker
