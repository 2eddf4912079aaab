// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace oskel::protocol {

/// 64 lowercase hex digits of the SHA-256 of `bytes`; empty in the unlikely case libcrypto fails.
std::string sha256Hex(std::string_view bytes);

/// Two lowercase hex digits per byte.
std::string toHex(std::string_view bytes);

} // namespace oskel::protocol
