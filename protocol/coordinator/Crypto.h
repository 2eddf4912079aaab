// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Digest.h"

#include <optional>
#include <string>
#include <string_view>

// Small wrappers over libcrypto for the worker and the coordinator. Byte strings travel as
// std::string; nothing here logs or throws.
namespace oskel::protocol::coordinator {

/// The bytes that `toHex` wrote, in either case; nullopt for anything else.
std::optional<std::string> fromHex(std::string_view hex);

std::string base64Encode(std::string_view bytes);
/// Strict: no white space, correct padding; nullopt otherwise.
std::optional<std::string> base64Decode(std::string_view text);

/// `count` bytes from the kernel's random source, or nullopt when it cannot deliver them.
std::optional<std::string> randomBytes(std::size_t count);

/// Whether `signature` (64 raw bytes) is an Ed25519 signature of `message` by `publicKey` (32 raw bytes).
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

/// Equality whose time does not depend on where the texts first differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace oskel::protocol::coordinator
