// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

// A worker credential is 32 random bytes written as 64 lowercase hex digits. Both derived values below
// are one-way, and domain-separated so that neither can stand in for the other.
namespace oskel::protocol::coordinator {

inline constexpr std::size_t credentialBytes = 32;

bool isWellFormedCredential(std::string_view credential);

/// The public account id: "acct-" and 24 hex digits of a hash of the credential.
std::string accountIdFor(std::string_view credential);

/// What the coordinator stores in place of the credential.
std::string credentialDigest(std::string_view credential);

bool isWellFormedAccountId(std::string_view accountId);

} // namespace oskel::protocol::coordinator
