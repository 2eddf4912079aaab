// SPDX-License-Identifier: MIT
#include "SigningKey.h"

#include <cstdio>
#include <fcntl.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <unistd.h>

namespace oskel::coordinator {

SigningKey::SigningKey(EVP_PKEY* key)
    : key_(key, &EVP_PKEY_free) {
    std::size_t length = 32;
    publicKey_.assign(length, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey_.data()), &length) != 1 ||
        length != 32)
        throw std::runtime_error("the signing key is not an Ed25519 key");
}

SigningKey SigningKey::loadOrCreate(const std::string& path) {
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
            EVP_PKEY_free(key);
            throw std::runtime_error("cannot read the signing key " + path);
        }
        return SigningKey(key);
    }
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("cannot create a signing key");
    SigningKey signingKey(key);

    // Written under a temporary name and renamed, so a half-written key is never picked up.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write the signing key " + path);
    FILE* file = ::fdopen(fd, "w");
    const bool written = file &&
                         PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         std::fflush(file) == 0 && ::fsync(fd) == 0;
    if (file)
        std::fclose(file);
    else
        ::close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write the signing key " + path);
    }
    return signingKey;
}

std::string SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

} // namespace oskel::coordinator
