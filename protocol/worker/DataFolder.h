// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::protocol::worker {

/// `text` without the Unicode white space and line breaks at either end (tab, line feed, vertical tab,
/// form feed, carriage return, U+0085 and every space, line or paragraph separator).
std::string trimWhitespace(std::string_view text);

/// The coordinator text as the data folder names it: white space trimmed, then "/" trimmed, once each.
std::string normalizeCoordinator(std::string_view coordinator);

/// Gives 64 lowercase hex digits of the SHA-256 of its bytes, or none when it cannot.
using Sha256Hex = std::function<std::optional<std::string>(std::string_view bytes)>;

/// 64 lowercase hex digits: the SHA-256 of the normalised coordinator's UTF-8 bytes, by `sha256Hex`; none
/// when that gives none or anything but such digits, as no stand-in may name a data folder.
std::optional<std::string> coordinatorKey(std::string_view coordinator, const Sha256Hex& sha256Hex);

/// `<dataHome>/Oskel Worker/<key>`: where one user's work for one coordinator lives; none without a key.
std::optional<std::string> dataFolderPath(std::string_view dataHome, std::string_view coordinator,
                                          const Sha256Hex& sha256Hex);

/// The same, from a key `coordinatorKey` already gave.
std::string dataFolderPathForKey(std::string_view dataHome, std::string_view key);

} // namespace oskel::protocol::worker
