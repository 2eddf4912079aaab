// SPDX-License-Identifier: MIT
#include "protocol/worker/DataFolder.h"

#include "protocol/Digest.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::testing {
namespace {

using namespace protocol::worker;

// These tests follow a coordinator's text to its folder: blanks and slashes are trimmed from its
// ends, the rest is hashed, and the hex digest becomes the last part of the path. Most rows
// compare two spellings through the real SHA-256, and fixed digests anchor the result. The last
// test swaps in faulty digest functions to show that no folder is named without a whole digest.
constexpr const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::optional<std::string> key(std::string_view coordinator) {
    return coordinatorKey(coordinator, protocol::sha256Hex);
}

struct KeyCase {
    const char* coordinator;
    const char* sameKeyAs; ///< the bare text it must name the same folder as
};

class CoordinatorKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CoordinatorKeyTest, NamesTheSameFolderAsTheBareText) {
    EXPECT_EQ(key(GetParam().coordinator), key(GetParam().sameKeyAs));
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
    EXPECT_EQ(key(""), emptyDigest);
    EXPECT_EQ(key("  /abc/ "), abcDigest);
}

TEST(CoordinatorKey, KeepsWhatStandsInsideTheTrims) {
    // A blank between an end slash and the text survives: each trim runs once.
    EXPECT_NE(key("/ abc"), abcDigest);
    // No blank stands at the very start, so the first trim does nothing; the slash then goes, and
    // the blank behind it stays.
    EXPECT_EQ(normalizeCoordinator("/ abc"), " abc");
    EXPECT_EQ(normalizeCoordinator("a / b"), "a / b");
    // Zero-width space is not white space; malformed UTF-8 is kept as it is.
    EXPECT_EQ(normalizeCoordinator("\u200babc"), "\u200babc");
    EXPECT_EQ(normalizeCoordinator(" \xff\xfe "), "\xff\xfe");
}

TEST(DataFolderPath, JoinsBaseFolderNameAndKey) {
    EXPECT_EQ(dataFolderPath("/home/ada smith/.local/share", "abc", protocol::sha256Hex),
              std::string("/home/ada smith/.local/share/Oskel Worker/") + abcDigest);
}

// Were a stand-in taken, every coordinator would share one folder.
TEST(DataFolderPath, NoneWithoutAWholeDigest) {
    // In order: no digest, an empty one, capital letters, one digit short, and 64 good digits with
    // more behind them. The last would climb out of the folder as a path, so checking only the
    // first 64 characters is not enough.
    const std::vector<Sha256Hex> broken = {
        [](std::string_view) { return std::nullopt; },
        [](std::string_view) { return std::optional<std::string>(""); },
        [](std::string_view) { return std::optional<std::string>(std::string(64, 'A')); },
        [](std::string_view) { return std::optional<std::string>(std::string(63, 'a')); },
        [](std::string_view) { return std::optional<std::string>(std::string(64, 'a') + "/.."); },
    };
    // The functions have no names, so a failure reports the index, 0 to 4.
    for (std::size_t i = 0; i < broken.size(); ++i) {
        EXPECT_EQ(coordinatorKey("abc", broken[i]), std::nullopt) << "digest " << i;
        EXPECT_EQ(dataFolderPath("/home/u/.local/share", "abc", broken[i]), std::nullopt) << "digest " << i;
    }
}

} // namespace
} // namespace oskel::testing
