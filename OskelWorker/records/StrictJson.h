#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace oskel {

/// Parses one JSON text by RFC 8259, or gives none. Text with a NUL byte is refused: the parser would
/// otherwise stop reading at it. A number token whose exact value is a whole number within the signed
/// 64-bit range is stored as an integer (so 12.0 becomes 12); every other number is stored as a float.
std::optional<nlohmann::json> parseStrictJson(std::string_view text);

/// The value as a signed 64-bit integer when it is a JSON number with a whole value in range.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

/// `object[key]` when it is a string.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key);

/// `object[key]` when it is a whole number within the signed 64-bit range.
std::optional<std::int64_t> wholeNumberMember(const nlohmann::json& object, const char* key);

} // namespace oskel
