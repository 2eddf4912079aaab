// SPDX-License-Identifier: MIT
#include "WorkerFiles.h"

#include "WorkerFailure.h"
#include "WorkerJson.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"

#include <nlohmann/json.hpp>

namespace oskel::worker::files {
namespace {

// Keeps two small files in the data folder: the worker's credential, made on demand, and the
// coordinator's public key. Both loaders tell a missing file from a damaged one: a missing file
// gives nullopt or a new credential, a damaged one throws, so that an identity or a pin is never
// quietly replaced.
constexpr const char* pinnedKeyMember = "publicKey";

} // namespace

std::optional<std::string> loadCredential(const DataDirectory& folder, bool create) {
    if (auto stored = folder.read(credential)) {
        std::string value = *stored;
        // Strips the newline that the write below adds, and a CRLF as well, before the form is
        // checked.
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        if (!protocol::coordinator::isWellFormedCredential(value))
            throw WorkerFailure(
                1, "The worker credential in " + folder.path() +
                       " is damaged. Restore it from a backup, or remove it to start a new account.");
        return value;
    }
    if (!create)
        return std::nullopt;
    const auto bytes = protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes);
    if (!bytes)
        throw WorkerFailure(
            1, "The system's random source gave no data, so no worker credential could be made.");
    const std::string value = protocol::toHex(*bytes);
    folder.write(credential, value + "\n", 0600);
    return value;
}

std::optional<std::string> loadPinnedKey(const DataDirectory& folder) {
    const auto stored = folder.read(pinnedKey);
    if (!stored)
        return std::nullopt;
    // Text that does not parse gives a discarded value, which is no object, and so reaches the
    // same throw as an object without the key.
    const auto json = parseJson(*stored);
    if (json.is_object())
        if (auto key = protocol::stringMember(json, pinnedKeyMember))
            return key;
    throw WorkerFailure(1, "The pinned coordinator key in " + folder.path() +
                               " is damaged. Remove the file " + pinnedKey + " to pin the key again.");
}

void pinKey(const DataDirectory& folder, const std::string& publicKeyBase64) {
    const nlohmann::json json = {{"algorithm", "Ed25519"}, {pinnedKeyMember, publicKeyBase64}};
    folder.write(pinnedKey, json.dump(2) + "\n", 0600);
}

} // namespace oskel::worker::files
