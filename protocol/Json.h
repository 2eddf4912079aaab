// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading the JSON the three programs send each other. A missing member and one of another type read
// the same, as nothing, so callers decide what a gap means.
namespace oskel::protocol {

/// When a JSON number counts as an integer. Each side keeps the rule it has always read by.
enum class IntegerRule {
    /// The application reads the worker's result object and saved progress by the exact value of each
    /// number token: 12.0 and 1.2e1 are the integer 12, 12.5 and 1e19 are no integer.
    wholeValue,
    /// The worker and the coordinator read each other's messages strictly: only a token written as an
    /// integer is one, so 7.0 is not.
    integerToken,
};

/// The exact value of a JSON number token when it is a whole number within the signed 64-bit range: the
/// integer rule `wholeValue`. Judged on the decimal text, never on a rounded double: 9007199254740993.5
/// is not whole, and -9223372036854775809 is out of range.
std::optional<std::int64_t> wholeValueOfToken(std::string_view token);

/// Parses one JSON text by RFC 8259, or gives none. Text with a NUL byte is refused: the parser would
/// otherwise stop reading at it. A number the rule counts as an integer within the signed 64-bit range
/// is stored as an integer; every other number is stored as a float. Duplicate keys keep the last value.
std::optional<nlohmann::json> parseJson(std::string_view text, IntegerRule rule);

/// The value as a signed 64-bit integer when it is stored as an integer within that range.
std::optional<std::int64_t> integerValue(const nlohmann::json& value);

/// `object[key]` when it is stored as an integer within the signed 64-bit range.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key);

/// `object[key]` when it is a string.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key);

} // namespace oskel::protocol
