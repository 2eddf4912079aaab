// SPDX-License-Identifier: MIT
#pragma once

// An Ed25519 key for a scripted coordinator, so that it can prove holding a key as the real one does.

#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/Messages.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oskel::testing {

class ScriptedKey {
public:
    ScriptedKey()
        : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                                 &length) != 1)
            throw std::runtime_error("cannot make a test key");
        publicKey_ = protocol::coordinator::base64Encode(raw);
    }

    /// Base64 of the 32 raw bytes.
    const std::string& publicKey() const { return publicKey_; }

    /// Base64 of the signature of `message`.
    std::string sign(std::string_view message) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              &EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("cannot sign");
        return protocol::coordinator::base64Encode(signature);
    }

    /// The coordinator's answer to a key-proof request whose body is `request`, as the real one makes it.
    nlohmann::json proof(const std::string& request) const {
        namespace message = protocol::coordinator::messageKey;
        const auto body = nlohmann::json::parse(request, nullptr, false);
        const std::string challenge = body.is_object() ? body.value(message::challenge, "") : "";
        const std::string nonce = protocol::coordinator::base64Encode(std::string(32, 'n'));
        const std::string listening = "127.0.0.1:1";
        return {{message::algorithm, "Ed25519"},
                {message::publicKey, publicKey_},
                {message::challenge, challenge},
                {message::nonce, nonce},
                {message::listening, listening},
                {message::signature, sign(protocol::coordinator::keyProofText(challenge, nonce, listening))}};
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::string publicKey_;
};

} // namespace oskel::testing
