// SPDX-License-Identifier: MIT
// The application's digest must name the same data folders as the worker's libcrypto one.
#include "platform/linux/QtSha256.h"

#include "protocol/Digest.h"

#include <gtest/gtest.h>
#include <string>

namespace oskel {
namespace {

TEST(QtSha256, MatchesThePublishedVectorsAndLibcrypto) {
    const QtSha256 sha256;
    EXPECT_EQ(sha256.hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256.hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256.hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    for (const std::string bytes : {"https://coordinator.oskel.org", "\xff\xfe\x00 bytes", "\u00e9"})
        EXPECT_EQ(sha256.hex(bytes), protocol::sha256Hex(bytes)) << bytes;
}

} // namespace
} // namespace oskel
