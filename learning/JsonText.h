// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace oskel::learning::jsonText {

/// Appends `text` as a JSON string, exactly as nlohmann::json::dump() writes it. Stems and team names are
/// plain lowercase words, so the quick path is the one taken.
inline void appendString(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
            out += nlohmann::json(std::string(text)).dump();
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

} // namespace oskel::learning::jsonText
