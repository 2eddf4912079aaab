// SPDX-License-Identifier: MIT
#include "WorkerJson.h"

#include "protocol/Json.h"

namespace oskel::worker {
namespace {

/// Whether some array or object in `text` lies inside `limit` others. Exact for any text that parses, and
/// a text that does not is discarded whatever this says.
bool nestsDeeper(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth++ >= limit)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

/// The length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

nlohmann::json parseJson(std::string_view text) {
    // Measured before anything is built; the plain parser is much faster than one with a callback that
    // would watch the depth as it goes.
    if (nestsDeeper(text, maxJsonDepth))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

std::optional<std::int64_t> counterField(const nlohmann::json& object, const char* key) {
    const auto value = protocol::integerMember(object, key);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

std::optional<double> numberField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string relayed(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out = "The coordinator said: ";
    std::size_t codePoints = 0;
    std::size_t i = 0;
    while (i < text.size() && codePoints < maxRelayedCodePoints) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = std::min(sequenceLength(lead), text.size() - i);
        const bool c0OrDel = lead < 0x20 || lead == 0x7F;
        const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // Text from a parsed JSON string is valid UTF-8; a stray byte is replaced all the same.
        const bool stray = (lead >= 0x80 && lead < 0xC0) || lead > 0xF4;
        if (c0OrDel || c1 || stray)
            out += replacement;
        else
            out.append(text.substr(i, length));
        i += length;
        ++codePoints;
    }
    if (i < text.size())
        out += "\xE2\x80\xA6";
    return out;
}

} // namespace oskel::worker
