// SPDX-License-Identifier: MIT
// Feeds arbitrary coordinator text to the data folder rule and checks what the folder name promises.
#include "FuzzCheck.h"
#include "protocol/Digest.h"
#include "protocol/worker/DataFolder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace oskel::protocol::worker;
using oskel::fuzz::require;

// Takes each input as coordinator text and checks the steps in turn: normalizing, trimming, the
// key and the full path. Any byte sequence is allowed, including an empty one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string normalized = normalizeCoordinator(text);
    // The result must be one unbroken piece of the input; an empty result passes, as it is found
    // at position 0.
    require(text.find(normalized) != std::string::npos);
    require(normalized.empty() || (normalized.front() != '/' && normalized.back() != '/'));
    const std::string trimmed = trimWhitespace(text);
    require(trimWhitespace(trimmed) == trimmed);

    const auto key = coordinatorKey(text, oskel::protocol::sha256Hex);
    // SHA-256 gives 32 bytes, hence 64 lowercase hex digits. This also establishes the value that
    // *key needs below.
    require(key && key->size() == 64 && key->find_first_not_of("0123456789abcdef") == std::string::npos);

    const auto path = dataFolderPath("/home/u/.local/share", text, oskel::protocol::sha256Hex);
    require(path == "/home/u/.local/share/Oskel Worker/" + *key);
    return 0;
}
