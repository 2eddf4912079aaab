// SPDX-License-Identifier: MIT
#pragma once

#include "DataDirectory.h"

#include <optional>
#include <string>

namespace oskel::worker {

/// The worker's own files in the data folder besides the saved progress.
namespace files {

inline constexpr const char* credential = "worker-credential";
inline constexpr const char* pinnedKey = "coordinator-key.json";

/// The worker credential; on first use (when `create` is true) drawn from the OS's random source and
/// stored with mode 0600. nullopt when there is none and `create` is false.
std::optional<std::string> loadCredential(const DataDirectory& folder, bool create);

/// The coordinator's signing key (base64 of its 32 raw bytes) as pinned at first contact.
std::optional<std::string> loadPinnedKey(const DataDirectory& folder);
void pinKey(const DataDirectory& folder, const std::string& publicKeyBase64);

} // namespace files
} // namespace oskel::worker
