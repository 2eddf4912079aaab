// SPDX-License-Identifier: MIT
#include "protocol/Digest.h"

namespace oskel::protocol {

// Writes bytes as lowercase hex and tests text for the exact form of a SHA-256 digest, with no
// call into libcrypto.
std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Unsigned first, since a negative char would shift to a negative index.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace oskel::protocol
