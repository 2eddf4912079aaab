// SPDX-License-Identifier: MIT
#include "protocol/Digest.h"

#include <array>
#include <openssl/evp.h>

namespace oskel::protocol {

// Hashes with libcrypto's one-shot EVP call and hands `toHex` only the `length` bytes it reports,
// so 32 digest bytes come back as 64 digits.
std::optional<std::string> sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

} // namespace oskel::protocol
