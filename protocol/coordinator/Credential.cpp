// SPDX-License-Identifier: MIT
#include "protocol/coordinator/Credential.h"

#include "protocol/Digest.h"

#include <stdexcept>
#include <utility>

namespace oskel::protocol::coordinator {
namespace {

// Checks the form of credentials and account ids, and derives the account id and the stored digest
// from a credential. Each derivation hashes its own prefix line followed by the credential,
// through `digestOf`, which throws when hashing fails. Empty text passes this check, so callers
// test the length as well.
bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// An empty or made-up digest would give every credential the same account.
std::string digestOf(const std::string& bytes) {
    auto digest = sha256Hex(bytes);
    if (!digest)
        throw std::runtime_error("SHA-256 failed in libcrypto");
    return std::move(*digest);
}

} // namespace

bool isWellFormedCredential(std::string_view credential) {
    return credential.size() == 2 * credentialBytes && isLowerHex(credential);
}

std::string accountIdFor(std::string_view credential) {
    return "acct-" + digestOf("oskel account id\n" + std::string(credential)).substr(0, 24);
}

std::string credentialDigest(std::string_view credential) {
    return digestOf("oskel credential\n" + std::string(credential));
}

bool isWellFormedAccountId(std::string_view accountId) {
    // 29 is the 5 characters of "acct-" plus 24 digits. Testing the size first keeps `substr(5)`
    // within the text.
    return accountId.size() == 29 && accountId.substr(0, 5) == "acct-" && isLowerHex(accountId.substr(5));
}

} // namespace oskel::protocol::coordinator
