// SPDX-License-Identifier: MIT
#include "protocol/worker/DataFolder.h"

#include "protocol/Digest.h"
#include "protocol/worker/WorkerContract.h"

#include <optional>

namespace oskel::protocol::worker {
namespace {

// Derives the folder path that belongs to one coordinator. The address loses its outer white space
// and slashes, the caller's hash function turns the rest into a hex key, and the key becomes the
// last part of the path. Addresses that normalise alike share a folder, so a change to the
// trimming can give a known coordinator another one. White space is judged by code point, which is
// why the text is decoded from UTF-8 first.
bool isWhitespace(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

/// Decodes the UTF-8 sequence at `pos`; a malformed one reads as one byte that is not white space.
struct CodePoint {
    std::optional<char32_t> value;
    // At least 1, so a scan that adds it to its position comes to an end.
    std::size_t length;
};

CodePoint decodeAt(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return {lead, 1};
    // A byte from 0x80 to 0xBF cannot begin a sequence and gives 0.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > text.size())
        return {std::nullopt, 1};
    // The mask keeps the lead byte's payload bits. For E3 80 80 the length is 3 and the mask 0x0F,
    // so value goes from 3 to 0xC0 to 0x3000, which isWhitespace accepts.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80)
            return {std::nullopt, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

} // namespace

std::string trimWhitespace(std::string_view text) {
    // The bounds start crossed, so an empty or all-blank text leaves begin at or past end.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto point = decodeAt(text, pos);
        if (!point.value || !isWhitespace(*point.value)) {
            begin = std::min(begin, pos);
            end = pos + point.length;
        }
        pos += point.length;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string normalizeCoordinator(std::string_view coordinator) {
    const std::string trimmed = trimWhitespace(coordinator);
    const auto first = trimmed.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    // Inner slashes stay: "//a/b/" gives first 2 and last 4, hence "a/b".
    return trimmed.substr(first, trimmed.find_last_not_of('/') - first + 1);
}

std::optional<std::string> coordinatorKey(std::string_view coordinator, const Sha256Hex& sha256Hex) {
    // The key becomes a folder name, so a failed hash or a result of another form ends here.
    auto key = sha256Hex(normalizeCoordinator(coordinator));
    if (!key || !isSha256Hex(*key))
        return std::nullopt;
    return key;
}

std::optional<std::string> dataFolderPath(std::string_view dataHome, std::string_view coordinator,
                                          const Sha256Hex& sha256Hex) {
    const auto key = coordinatorKey(coordinator, sha256Hex);
    if (!key)
        return std::nullopt;
    return dataFolderPathForKey(dataHome, *key);
}

std::string dataFolderPathForKey(std::string_view dataHome, std::string_view key) {
    std::string path(dataHome);
    path += '/';
    path += dataFolderName;
    path += '/';
    path += key;
    return path;
}

} // namespace oskel::protocol::worker
