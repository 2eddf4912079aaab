// SPDX-License-Identifier: MIT
#include "protocol/worker/ResultObject.h"

#include "protocol/Json.h"
#include "protocol/worker/ResultObjectKeys.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <istream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <vector>

namespace oskel::protocol::worker {
namespace {

using json = nlohmann::json;

constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::string_view ellipsis = "\u2026";

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Stands between the output and the parser, which builds every string and number whole before its
// handler sees it, and keeps the text since the last one for its error messages. This follows JSON's
// string and escape states and hands on a number token longer than the bound as null, a longer string
// token cut at the bound with an ellipsis (the reader decides whose value may be cut), and a run of
// blanks as one blank, holding at most one bound's worth. Between strings and numbers the parser's
// text grows with every byte, so a longer stretch without one (brackets and literals only) makes the
// output unparseable instead of growing it.
class TokenBoundFilter final : public std::streambuf {
public:
    explicit TokenBoundFilter(ByteSource& source)
        : source_(source) {}

    /// The output held a NUL byte or an overlong stretch without a string or number.
    bool refused() const { return refused_; }

    /// Parser's side, for the string tokens in order, keys among them: whether the next one was cut.
    bool nextStringWasCut() {
        const bool cut = !cuts_.empty() && cuts_.front() == stringsRead_;
        if (cut)
            cuts_.pop_front();
        ++stringsRead_;
        return cut;
    }

private:
    enum class State { between, string, stringEscape, number };

    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        out_.clear();
        while (out_.empty() && !ended_) {
            const std::size_t count = refused_ ? 0 : source_.read(in_.get(), chunkSize);
            if (count == 0) {
                finish();
                ended_ = true;
            } else {
                filter(in_.get(), count);
            }
        }
        if (out_.empty())
            return traits_type::eof();
        setg(out_.data(), out_.data(), out_.data() + out_.size());
        return traits_type::to_int_type(out_[0]);
    }

    void filter(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size && !refused_;) {
            const char c = data[i];
            if (c == '\0') {
                refuse();
                return;
            }
            switch (state_) {
            case State::between:
                if (c == '"') {
                    begin(State::string, c);
                    ++stringsSeen_;
                } else if ((c >= '0' && c <= '9') || c == '-') {
                    begin(State::number, c);
                } else if (isJsonBlank(c)) {
                    if (!afterBlank_)
                        emitBetween(' ');
                    afterBlank_ = true;
                } else {
                    emitBetween(c);
                    afterBlank_ = false;
                }
                ++i;
                break;
            case State::string: {
                // The run up to the next quote, backslash or NUL is taken at once.
                std::size_t end = i;
                while (end < size && data[end] != '"' && data[end] != '\\' && data[end] != '\0')
                    ++end;
                hold(data + i, end - i);
                i = end;
                if (i < size && data[i] != '\0') {
                    hold(data + i, 1);
                    if (data[i] == '"')
                        endToken();
                    else
                        state_ = State::stringEscape;
                    ++i;
                }
                break;
            }
            case State::stringEscape:
                hold(data + i, 1);
                state_ = State::string;
                ++i;
                break;
            case State::number:
                if (isNumberByte(c)) {
                    hold(data + i, 1);
                    ++i;
                } else {
                    endToken(); // the byte is looked at again, between tokens
                }
                break;
            }
        }
    }

    void begin(State state, char first) {
        state_ = state;
        token_.assign(1, first);
        overlong_ = false;
        afterBlank_ = false;
        stretch_ = 0;
    }

    void hold(const char* data, std::size_t size) {
        if (overlong_)
            return;
        if (token_.size() + size > resultTokenBound) {
            // A string keeps what fits, to be cut there; a number has no use for it.
            overlong_ = true;
            if (state_ == State::number)
                std::string().swap(token_);
            else
                token_.append(data, resultTokenBound - token_.size());
            return;
        }
        token_.append(data, size);
    }

    void endToken() {
        if (overlong_ && state_ == State::number) {
            out_.insert(out_.end(), {'n', 'u', 'l', 'l'});
        } else if (overlong_) {
            const std::size_t cut = cutPosition(token_, resultTokenBound - ellipsis.size() - 1);
            out_.insert(out_.end(), token_.begin(), token_.begin() + static_cast<std::ptrdiff_t>(cut));
            out_.insert(out_.end(), ellipsis.begin(), ellipsis.end());
            out_.push_back('"');
            // Token numbers start at 0; the count already includes this one.
            cuts_.push_back(stringsSeen_ - 1);
        } else {
            out_.insert(out_.end(), token_.begin(), token_.end());
        }
        token_.clear();
        state_ = State::between;
    }

    // The end of the last whole character of the string token `text` (its opening quote included) that
    // lies within `limit` bytes: never inside an escape, a surrogate pair of escapes or a UTF-8 sequence.
    static std::size_t cutPosition(std::string_view text, std::size_t limit) {
        std::size_t safe = 1;
        for (std::size_t pos = 1; pos < text.size();) {
            const std::size_t length = characterLength(text.substr(pos));
            if (pos + length > std::min(limit, text.size()))
                break;
            pos += length;
            safe = pos;
        }
        return safe;
    }

    static bool isHighSurrogateEscape(std::string_view text) {
        return text.size() >= 6 && text.substr(0, 2) == "\\u" && (text[2] == 'd' || text[2] == 'D') &&
               std::string_view("89abAB").find(text[3]) != std::string_view::npos;
    }

    // Of the character that `text` starts with, in the string token's bytes.
    static std::size_t characterLength(std::string_view text) {
        const auto lead = static_cast<unsigned char>(text[0]);
        if (lead == '\\') {
            if (isHighSurrogateEscape(text) && text.substr(6, 2) == "\\u")
                return 12;
            return text.size() > 1 && text[1] == 'u' ? 6 : 2;
        }
        if (lead >= 0xC0)
            return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        return 1;
    }

    void emitBetween(char c) {
        if (++stretch_ > resultTokenBound) {
            refuse();
            return;
        }
        out_.push_back(c);
    }

    void finish() {
        if (refused_)
            return;
        if (state_ == State::number) {
            endToken();
        } else if (state_ != State::between) {
            // Unterminated: it stays so, and unparseable.
            if (overlong_)
                out_.push_back('"');
            else
                out_.insert(out_.end(), token_.begin(), token_.end());
        }
    }

    void refuse() {
        refused_ = true;
        out_.clear();
    }

    ByteSource& source_;
    // Not zeroed: every output pays for its chunk, and the reads overwrite it anyway.
    std::unique_ptr<char[]> in_ = std::make_unique_for_overwrite<char[]>(chunkSize);
    std::vector<char> out_;
    std::string token_;
    // The numbers of the string tokens that were cut and that the parser has not reached yet: one at most
    // per bound's worth of output ahead of it.
    std::deque<std::size_t> cuts_;
    std::size_t stringsSeen_ = 0;
    std::size_t stringsRead_ = 0;
    State state_ = State::between;
    std::size_t stretch_ = 0;
    bool overlong_ = false;
    bool afterBlank_ = false;
    bool refused_ = false;
    bool ended_ = false;
};

// Keeps the top-level members the application reads; what is nested deeper is only checked.
class ResultKeys final : public nlohmann::json_sax<json> {
public:
    explicit ResultKeys(TokenBoundFilter& filter)
        : filter_(filter) {}

    bool isObject() const { return isObject_; }
    ResultObject take() { return std::move(result_); }

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t value) override { return whole(value); }
    bool number_unsigned(number_unsigned_t value) override {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return whole(static_cast<std::int64_t>(value));
        return other();
    }
    bool number_float(number_float_t, const string_t& token) override {
        // Judged on the token, so 12.0 is whole and 9007199254740993.5 is not.
        if (const auto value = protocol::wholeValueOfToken(token))
            return whole(*value);
        return other();
    }
    bool string(string_t& value) override {
        // Only the message is worth showing in part; any other cut value falls back as a whole.
        if (filter_.nextStringWasCut() && !(depth_ == 1 && pending_ == &members_[messageMember]))
            return other();
        return member(std::nullopt, std::move(value));
    }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0)
            isObject_ = true;
        else if (!other())
            return false;
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (filter_.nextStringWasCut())
            return false;
        if (depth_ == 1)
            pending_ = find(name);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // A top-level array is no result object, so there is no point in reading on.
        if (depth_ == 0 || !other())
            return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Member {
        const char* name;
        std::optional<std::int64_t>* number;
        std::optional<std::string>* text;
    };

    const Member* find(const std::string& name) const {
        for (const Member& member : members_) {
            if (name == member.name)
                return &member;
        }
        return nullptr;
    }

    // A top-level member's value goes to its field when it has the field's type and clears it otherwise,
    // as the last duplicate decides. A top-level value is no result object, so reading stops there.
    bool member(std::optional<std::int64_t> number, std::optional<std::string> text) {
        if (depth_ == 0)
            return false;
        if (depth_ == 1 && pending_ != nullptr) {
            if (pending_->number != nullptr)
                *pending_->number = number;
            else
                *pending_->text = std::move(text);
            pending_ = nullptr;
        }
        return true;
    }
    bool whole(std::int64_t value) { return member(value, std::nullopt); }
    bool other() { return member(std::nullopt, std::nullopt); }

    static constexpr std::size_t messageMember = 7;

    TokenBoundFilter& filter_;
    ResultObject result_;
    const std::array<Member, 8> members_ = {{
        {protocol::worker::resultKey::completed, &result_.completed, nullptr},
        {protocol::worker::resultKey::accepted, &result_.accepted, nullptr},
        {protocol::worker::resultKey::sharedRevision, &result_.sharedRevision, nullptr},
        {protocol::worker::resultKey::rewards, nullptr, &result_.rewards},
        {protocol::worker::resultKey::balance, nullptr, &result_.balance},
        {protocol::worker::resultKey::accountId, nullptr, &result_.accountId},
        {protocol::worker::resultKey::status, nullptr, &result_.status},
        {protocol::worker::resultKey::message, nullptr, &result_.message},
    }};
    const Member* pending_ = nullptr;
    std::size_t depth_ = 0;
    bool isObject_ = false;
};

class WholeOutput final : public ByteSource {
public:
    explicit WholeOutput(std::string_view output)
        : left_(output) {}
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t count = std::min(size, left_.size());
        std::memcpy(buffer, left_.data(), count);
        left_.remove_prefix(count);
        return count;
    }

private:
    std::string_view left_;
};

} // namespace

std::optional<ResultObject> readResultObject(ByteSource& output) {
    TokenBoundFilter filter(output);
    std::istream stream(&filter);
    ResultKeys keys(filter);
    const bool parsed = json::sax_parse(stream, &keys, nlohmann::detail::input_format_t::json, true);
    if (!parsed || filter.refused() || !keys.isObject())
        return std::nullopt;
    return keys.take();
}

std::optional<ResultObject> parseResultObject(std::string_view output) {
    WholeOutput source(output);
    return readResultObject(source);
}

} // namespace oskel::protocol::worker
