// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::protocol::worker {

/// The keys the application reads from a task run's result object, each present only when it holds a
/// value of the expected type.
struct ResultObject {
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> accepted;
    std::optional<std::int64_t> sharedRevision;
    std::optional<std::string> rewards;
    std::optional<std::string> balance;
    std::optional<std::string> accountId;
    std::optional<std::string> status;
    std::optional<std::string> message;

    bool operator==(const ResultObject&) const = default;
};

/// Bytes that arrive over time, such as a worker's standard output.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Blocks until at least one byte is there and copies up to `size` bytes; 0 only at the end.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

/// The longest string or number token that is read, in the output's own bytes. A longer message is cut
/// at a character's end within the bound and ends in "…"; any other longer value reads as null, so its
/// key gets its fallback, and a longer key makes the output unparseable.
inline constexpr std::size_t resultTokenBound = std::size_t{1} << 20;

/// Any thread. The result object in a worker's whole standard output, read as it arrives, or none when
/// the output is not exactly one JSON object (white space around it allowed). Memory stays within a few
/// times `resultTokenBound` whatever the size of the output. Stops reading once the output cannot be
/// one object any more, so the caller drains the rest.
std::optional<ResultObject> readResultObject(ByteSource& output);

/// Any thread. The same for output that is already whole.
std::optional<ResultObject> parseResultObject(std::string_view output);

} // namespace oskel::protocol::worker
