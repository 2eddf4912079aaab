#include "protocol/Digest.h"

#include <array>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace oskel::protocol {
namespace {

std::string referenceSha256Hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    return toHex(std::string(reinterpret_cast<const char*>(digest.data()), length));
}

TEST(Sha256Hex, MatchesThePublishedVectors) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and the padding boundaries, and bytes of every value, against libcrypto.
TEST(Sha256Hex, MatchesLibcryptoAcrossPaddingBoundaries) {
    for (std::size_t length = 0; length <= 200; ++length) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>((i * 151 + length) & 0xFF);
        EXPECT_EQ(sha256Hex(bytes), referenceSha256Hex(bytes)) << length << " bytes";
    }
}

} // namespace
} // namespace oskel::protocol
