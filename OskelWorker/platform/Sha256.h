// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskel {

/// The SHA-256 digest, from a library the application maps anyway.
class Sha256 {
public:
    virtual ~Sha256() = default;
    /// Any thread. 64 lowercase hex digits of the digest of `bytes`, or none when it cannot be computed.
    virtual std::optional<std::string> hex(std::string_view bytes) const = 0;
};

} // namespace oskel
