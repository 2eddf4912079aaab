// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::protocol::coordinator {

/// One test unit issued to an account for one accepted solution.
struct IssuanceRecord {
    std::int64_t seq = 0;
    std::string accountId;
    std::string taskId;
    std::int64_t revision = 0;
    std::int64_t units = 0;
    std::int64_t issuedAt = 0; ///< Seconds since the epoch.

    /// The exact bytes that are signed: one field a line, so no JSON serialiser has to agree with another.
    std::string signedText() const;
};

/// Task ids and account ids are plain tokens, so the signed text cannot be forged by a field holding a
/// newline.
bool isPlainToken(std::string_view text);

/// The record as it travels and is kept in the contribution record, with its base64 signature.
nlohmann::json toJson(const IssuanceRecord& record, std::string_view signatureBase64);

struct SignedRecord {
    IssuanceRecord record;
    std::string signature; ///< Raw bytes.
};

/// Strict reading: every field present with its type, tokens plain, signature valid base64.
std::optional<SignedRecord> parseSignedRecord(const nlohmann::json& value);

} // namespace oskel::protocol::coordinator
