// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

/// Reads back what the writers above write, and nothing else: no spaces, no escapes. Whatever it does not
/// know makes it give up, and its caller parse the text as JSON, so it only has to be fast, never lenient.
class Reader {
public:
    explicit Reader(std::string_view text)
        : text_(text) {}

    bool take(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected)
            return false;
        at_ += expected.size();
        return true;
    }
    bool atEnd() const { return at_ == text_.size(); }
    /// A string without escapes.
    std::optional<std::string_view> string() {
        if (!take("\""))
            return std::nullopt;
        const auto end = text_.find('"', at_);
        if (end == std::string_view::npos)
            return std::nullopt;
        const auto found = text_.substr(at_, end - at_);
        if (found.find('\\') != std::string_view::npos)
            return std::nullopt;
        at_ = end + 1;
        return found;
    }
    /// A key, and the colon after it.
    std::optional<std::string_view> key() {
        const auto found = string();
        return found && take(":") ? found : std::nullopt;
    }
    /// A count from 1 to 2^40, written without sign, point or leading zero.
    std::optional<std::int64_t> count() {
        std::int64_t value = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 14)
            value = value * 10 + (text_[at_++] - '0');
        if (at_ == start || text_[start] == '0' || value > (std::int64_t{1} << 40))
            return std::nullopt;
        return value;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace oskel::learning::jsonText
