// SPDX-License-Identifier: MIT
#include "protocol/Json.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace oskel::testing {
namespace {

using protocol::IntegerRule;

struct IntegerCase {
    const char* number;
    std::optional<std::int64_t> wholeValue;   ///< as the application reads the worker
    std::optional<std::int64_t> integerToken; ///< as the worker and the coordinator read each other
};

class IntegerRules : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerRules, ReadTheNumberAsTheirSideAlwaysHas) {
    const std::string text = std::string(R"({"n": )") + GetParam().number + "}";
    for (const auto& [rule, expected] : {std::pair{IntegerRule::wholeValue, GetParam().wholeValue},
                                         std::pair{IntegerRule::integerToken, GetParam().integerToken}}) {
        const auto document = protocol::parseJson(text, rule);
        // Even a number that is out of range must parse: 9223372036854775808 makes a good
        // document, and only its member reads as nothing.
        ASSERT_TRUE(document) << text;
        EXPECT_EQ(protocol::integerMember(*document, "n"), expected)
            << text << (rule == IntegerRule::wholeValue ? " by whole value" : " by integer token");
    }
}

// Both signed limits must come back exactly, which a detour through double would not give: it
// rounds 9223372036854775807 up to 9223372036854775808.
INSTANTIATE_TEST_SUITE_P(
    Numbers, IntegerRules,
    ::testing::Values(IntegerCase{"7", 7, 7}, IntegerCase{"-7", -7, -7}, IntegerCase{"7.0", 7, std::nullopt},
                      IntegerCase{"1.2e1", 12, std::nullopt}, IntegerCase{"12.5", std::nullopt, std::nullopt},
                      IntegerCase{"9223372036854775807", INT64_MAX, INT64_MAX},
                      IntegerCase{"-9223372036854775808", INT64_MIN, INT64_MIN},
                      // Beyond the signed range neither side wraps it around to a negative count.
                      IntegerCase{"9223372036854775808", std::nullopt, std::nullopt},
                      IntegerCase{"18446744073709551615", std::nullopt, std::nullopt},
                      IntegerCase{"-9223372036854775809", std::nullopt, std::nullopt}));

TEST(JsonReading, RefusesWhatIsNotOneJsonText) {
    for (const auto rule : {IntegerRule::wholeValue, IntegerRule::integerToken}) {
        // The two texts with a NUL are built with their length. Without it the string would end at
        // the NUL, and the first would become a valid "{}".
        for (const std::string& text : {std::string(), std::string("{} {}"), std::string("{\"a\":1,}"),
                                        std::string("{}\0", 3), std::string("{\"a\":\"\0\"}", 9)})
            EXPECT_FALSE(protocol::parseJson(text, rule)) << text;
    }
}

TEST(JsonReading, MembersOfAnotherTypeReadAsNothing) {
    const auto document =
        protocol::parseJson(R"({"s": "x", "n": 3, "f": 1.5, "b": true, "o": {}})", IntegerRule::integerToken);
    ASSERT_TRUE(document);
    EXPECT_EQ(protocol::stringMember(*document, "s"), "x");
    // Nothing is converted between types: 3 is not read as text, nor "x" or true as an integer.
    EXPECT_EQ(protocol::stringMember(*document, "n"), std::nullopt);
    EXPECT_EQ(protocol::integerMember(*document, "s"), std::nullopt);
    EXPECT_EQ(protocol::integerMember(*document, "f"), std::nullopt);
    EXPECT_EQ(protocol::integerMember(*document, "b"), std::nullopt);
    EXPECT_EQ(protocol::integerMember(*document, "missing"), std::nullopt);
    // A document that is no object has no members.
    EXPECT_EQ(protocol::integerMember(*protocol::parseJson("[3]", IntegerRule::integerToken), "n"),
              std::nullopt);
}

} // namespace
} // namespace oskel::testing
