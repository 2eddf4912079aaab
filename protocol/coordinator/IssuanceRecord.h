// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::protocol::coordinator {

/// What a verdict rests on: how many of the task's checks the solution passed, and how many of the
/// same checks the checkpoint it started from passed.
struct Evidence {
    std::int64_t solutionRight = 0;
    std::int64_t solutionTotal = 0;
    std::int64_t checkpointRight = 0;
    std::int64_t checkpointTotal = 0;
};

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

    /// Beside the signed fields, as workers that know only those must still verify the signature.
    std::optional<Evidence> evidence;
};

/// Task ids and account ids are plain tokens, so the signed text cannot be forged by a field holding a
/// newline.
bool isPlainToken(std::string_view text);

/// The record as it travels and is kept in the contribution record, with its base64 signature, and its
/// evidence when it has one.
nlohmann::json toJson(const IssuanceRecord& record, std::string_view signatureBase64);
/// The evidence as its four counts; the same keys in a verdict and in a record.
nlohmann::json toJson(const Evidence& evidence);

struct SignedRecord {
    IssuanceRecord record;
    std::string signature; ///< Raw bytes.
};

/// Strict reading: every field present with its type, tokens plain, signature valid base64.
std::optional<SignedRecord> parseSignedRecord(const nlohmann::json& value);

} // namespace oskel::protocol::coordinator
