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

/// Appends `items` between `open` and `close`, comma-separated, each written by `write(out, item)`.
template <typename Items, typename Write>
void appendEach(std::string& out, char open, const Items& items, Write write, char close) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += ',';
        first = false;
        write(out, item);
    }
    out += close;
}

/// Appends an object of `names` to integers, such as a map of counts.
template <typename Map> void appendCounts(std::string& out, const Map& counts) {
    appendEach(
        out, '{', counts,
        [](std::string& to, const auto& entry) {
            appendString(to, entry.first);
            to += ':';
            to += std::to_string(entry.second);
        },
        '}');
}

} // namespace oskel::learning::jsonText
