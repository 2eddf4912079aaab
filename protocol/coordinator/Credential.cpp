// SPDX-License-Identifier: MIT
#include "protocol/coordinator/Credential.h"

#include "protocol/Digest.h"

namespace oskel::protocol::coordinator {
namespace {

bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

bool isWellFormedCredential(std::string_view credential) {
    return credential.size() == 2 * credentialBytes && isLowerHex(credential);
}

std::string accountIdFor(std::string_view credential) {
    return "acct-" + sha256Hex("oskel account id\n" + std::string(credential)).substr(0, 24);
}

std::string credentialDigest(std::string_view credential) {
    return sha256Hex("oskel credential\n" + std::string(credential));
}

bool isWellFormedAccountId(std::string_view accountId) {
    return accountId.size() == 29 && accountId.substr(0, 5) == "acct-" && isLowerHex(accountId.substr(5));
}

} // namespace oskel::protocol::coordinator
