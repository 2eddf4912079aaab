// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskel::protocol {

/// 64 lowercase hex digits of the SHA-256 of `bytes`, by libcrypto; none when libcrypto fails. Only in
/// `oskel_protocol_digest`, which the application does not link.
std::optional<std::string> sha256Hex(std::string_view bytes);

/// Two lowercase hex digits per byte.
std::string toHex(std::string_view bytes);

/// Whether `text` is what `sha256Hex` gives: 64 lowercase hex digits.
bool isSha256Hex(std::string_view text);

} // namespace oskel::protocol
