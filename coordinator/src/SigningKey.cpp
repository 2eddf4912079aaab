// SPDX-License-Identifier: MIT
#include "SigningKey.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace oskel::coordinator {

// Loads or creates the Ed25519 issuance key and signs messages with it. loadOrCreate reads the PEM
// file, or generates a key and writes the file on first start, and both paths end in this
// constructor. The constructor hands the raw pointer to key_ before its checks, so a throw here
// still frees the key. A key whose raw public part is not 32 bytes is refused, and sign then works
// on the shared handle.
SigningKey::SigningKey(EVP_PKEY* key)
    : key_(key, &EVP_PKEY_free) {
    std::size_t length = 32;
    publicKey_.assign(length, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey_.data()), &length) != 1 ||
        length != 32)
        throw std::runtime_error("the signing key is not an Ed25519 key");
}

SigningKey SigningKey::loadOrCreate(const StateFolder& folder, const std::string& name) {
    if (auto pem = folder.read(name)) {
        EVP_PKEY* key = nullptr;
        if (const std::unique_ptr<BIO, decltype(&BIO_free)> in(
                BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
            in)
            key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
        // Wiped before the result is checked, so the throw and the normal return both leave no
        // private key text in this buffer.
        OPENSSL_cleanse(pem->data(), pem->size());
        if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
            // Covers both failures: a key of another type is released, and freeing null after a
            // failed parse does nothing.
            EVP_PKEY_free(key);
            throw std::runtime_error("cannot read the signing key " + folder.file(name));
        }
        return SigningKey(key);
    }
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("cannot create a signing key");
    // Ownership passes here, so the throws below free the key; `key` stays usable while signingKey
    // lives.
    SigningKey signingKey(key);

    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_secmem()), &BIO_free);
    char* data = nullptr;
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the signing key " + folder.file(name));
    // `data` points into the BIO's own buffer, so it has to be copied while `out` is alive.
    const long length = BIO_get_mem_data(out.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    try {
        folder.replace(name, pem, 0600);
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    return signingKey;
}

std::string SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes in with one call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

} // namespace oskel::coordinator
