// SPDX-License-Identifier: MIT
#include "protocol/Json.h"

#include <limits>
#include <string>
#include <vector>

namespace oskel::protocol {
namespace {

using json = nlohmann::json;

/// Builds the document like nlohmann's own DOM parser, but judges each number by its token.
class WholeValueDomBuilder : public nlohmann::json_sax<json> {
public:
    explicit WholeValueDomBuilder(json& root)
        : root_(root) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    // Stored as signed when it fits, so 12 and 12.0 end up as the same type; 9223372036854775808
    // is one too large and becomes a float.
    bool number_unsigned(number_unsigned_t value) override {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(static_cast<number_integer_t>(value));
        return add(static_cast<number_float_t>(value));
    }
    // Tokens with a fraction or exponent arrive here, and integers too large for the parser's
    // integer types. `value` is already rounded, so the token decides.
    bool number_float(number_float_t value, const string_t& token) override {
        if (const auto whole = wholeValueOfToken(token))
            return add(*whole);
        return add(value);
    }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    // Held until the value arrives. Keys of a nested object may overwrite it, because `place` has
    // used it by then.
    bool key(string_t& value) override {
        pendingKey_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    // Returning false ends the parse and makes `sax_parse` return false, which `parseJson` turns
    // into none.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Stores the value as the root, as the next array element or under the pending key, and
    // returns its address for `open` to push.
    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Duplicate keys keep the last value, as most parsers do.
        json& slot = parent[pendingKey_];
        slot = std::move(value);
        return &slot;
    }
    bool add(json&& value) {
        place(std::move(value));
        return true;
    }
    // The pushed pointer stays valid because the parent gains no further element until this
    // container is closed and popped.
    bool open(json&& container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    // The open containers, outermost first; empty before the root value and again after it is
    // complete.
    std::vector<json*> stack_;
    string_t pendingKey_;
};

} // namespace

// Collects the digits without the point and tracks a power of ten: 1.2e1 gives digits 12, one
// fraction digit and exponent 1, so scale 0 and the result 12. The token must already be a valid
// JSON number, as characters are not checked here.
std::optional<std::int64_t> wholeValueOfToken(std::string_view token) {
    std::size_t pos = 0;
    const bool negative = pos < token.size() && token[pos] == '-';
    if (negative)
        ++pos;

    std::string digits;
    std::int64_t fractionDigits = 0;
    bool inFraction = false;
    for (; pos < token.size() && token[pos] != 'e' && token[pos] != 'E'; ++pos) {
        if (token[pos] == '.') {
            inFraction = true;
            continue;
        }
        digits.push_back(token[pos]);
        if (inFraction)
            ++fractionDigits;
    }

    // The exponent saturates: a huge one only needs to stay huge.
    std::int64_t exponent = 0;
    if (pos < token.size()) {
        ++pos;
        bool negativeExponent = false;
        if (pos < token.size() && (token[pos] == '+' || token[pos] == '-'))
            negativeExponent = token[pos++] == '-';
        for (; pos < token.size(); ++pos)
            exponent = std::min<std::int64_t>(exponent * 10 + (token[pos] - '0'), 1'000'000'000);
        if (negativeExponent)
            exponent = -exponent;
    }

    // For all zeros the search gives npos, which `min` cuts to the size, so everything is erased
    // and 0.00 or 0e5 returns 0.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty())
        return 0;
    // value = digits × 10^scale
    std::int64_t scale = exponent - fractionDigits;
    // Trailing zeros cancel fraction places: 12.50e1 starts as 1250 with scale -1 and becomes 125
    // with scale 0. The first digit is not zero, so `digits` never runs empty.
    while (scale < 0 && digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    // A nonzero digit is still behind the point, as in 12.5.
    if (scale < 0)
        return std::nullopt;
    // Must come before the append, or 1e1000000000 would build a string of a billion zeros.
    if (static_cast<std::int64_t>(digits.size()) + scale > 19)
        return std::nullopt;
    digits.append(static_cast<std::size_t>(scale), '0');

    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    // At equal length, comparing the text orders it as numbers; anything shorter fits.
    if (digits.size() == limit.size() && digits > limit)
        return std::nullopt;
    // Unsigned, because the magnitude of the smallest value, 2^63, does not fit the signed type.
    std::uint64_t magnitude = 0;
    for (const char digit : digits)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
    // 2^63 cannot be negated as a signed value, so the minimum is returned directly.
    if (negative)
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<nlohmann::json> parseJson(std::string_view text, IntegerRule rule) {
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (rule == IntegerRule::integerToken) {
        // The last argument turns exceptions off, so a syntax error comes back as a discarded
        // value.
        auto document = json::parse(text.begin(), text.end(), nullptr, false);
        if (document.is_discarded())
            return std::nullopt;
        return document;
    }
    json root;
    WholeValueDomBuilder builder(root);
    // The final `true` is strict mode: text left over after the value fails the parse.
    if (!json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    return root;
}

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    // `is_number_integer` is also true for unsigned values, which need the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    // Beyond the signed range a number is no integer here, rather than one that wrapped around.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

// On a value that is not an object, `find` gives `end()`, so it reads as a missing member.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return integerValue(*it);
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace oskel::protocol
