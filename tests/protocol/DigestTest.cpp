// SPDX-License-Identifier: MIT
#include "protocol/Digest.h"

#include <gtest/gtest.h>
#include <string>

namespace oskel::protocol {
namespace {

// Checks SHA-256 against known digests of three texts: one that fits a single block, one of 56
// bytes whose padding spills into a second, and a million bytes.
TEST(Sha256Hex, MatchesThePublishedVectors) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

} // namespace
} // namespace oskel::protocol
