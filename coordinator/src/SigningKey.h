// SPDX-License-Identifier: MIT
#pragma once

#include "StateFolder.h"

#include <memory>
#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace oskel::coordinator {

/// The coordinator's Ed25519 issuance key, kept as a PEM file that only its owner can read.
class SigningKey {
public:
    /// Loads the key `name` of `folder`, or creates it there (mode 0600) on first start; throws
    /// std::runtime_error.
    static SigningKey loadOrCreate(const StateFolder& folder, const std::string& name);

    /// The 32 raw bytes of the public key.
    const std::string& publicKey() const { return publicKey_; }
    /// The 64 raw bytes of the signature of `message`.
    std::string sign(std::string_view message) const;

private:
    explicit SigningKey(EVP_PKEY* key);

    std::shared_ptr<EVP_PKEY> key_;
    std::string publicKey_;
};

} // namespace oskel::coordinator
