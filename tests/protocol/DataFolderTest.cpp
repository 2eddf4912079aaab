// SPDX-License-Identifier: MIT
#include "protocol/worker/DataFolder.h"

#include <gtest/gtest.h>

namespace oskel::testing {
namespace {

using namespace protocol::worker;

constexpr const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct KeyCase {
    const char* coordinator;
    const char* sameKeyAs; ///< the bare text it must name the same folder as
};

class CoordinatorKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CoordinatorKeyTest, NamesTheSameFolderAsTheBareText) {
    EXPECT_EQ(coordinatorKey(GetParam().coordinator), coordinatorKey(GetParam().sameKeyAs));
}

INSTANTIATE_TEST_SUITE_P(Vectors, CoordinatorKeyTest,
                         ::testing::Values(KeyCase{" \t\nhttps://c.test\r\n", "https://c.test"},
                                           KeyCase{"//https://c.test///", "https://c.test"},
                                           KeyCase{"  /https://c.test/ \n", "https://c.test"},
                                           KeyCase{"\u3000\u00a0https://c.test\u2028\u0085",
                                                   "https://c.test"},
                                           KeyCase{"\u2000\u200a\u202f\u205f\u1680x\v\f", "x"},
                                           KeyCase{" / ", ""}, KeyCase{"\u2029", ""}));

TEST(CoordinatorKey, IsTheLowercaseSha256OfTheNormalisedText) {
    EXPECT_EQ(coordinatorKey(""), emptyDigest);
    EXPECT_EQ(coordinatorKey("  /abc/ "), abcDigest);
}

TEST(CoordinatorKey, KeepsWhatStandsInsideTheTrims) {
    // A blank between an end slash and the text survives: each trim runs once.
    EXPECT_NE(coordinatorKey("/ abc"), abcDigest);
    EXPECT_EQ(normalizeCoordinator("/ abc"), " abc");
    EXPECT_EQ(normalizeCoordinator("a / b"), "a / b");
    // Zero-width space is not white space; malformed UTF-8 is kept as it is.
    EXPECT_EQ(normalizeCoordinator("\u200babc"), "\u200babc");
    EXPECT_EQ(normalizeCoordinator(" \xff\xfe "), "\xff\xfe");
}

TEST(DataFolderPath, JoinsBaseFolderNameAndKey) {
    EXPECT_EQ(dataFolderPath("/home/ada smith/.local/share", "abc"),
              std::string("/home/ada smith/.local/share/Oskel Worker/") + abcDigest);
}

} // namespace
} // namespace oskel::testing
