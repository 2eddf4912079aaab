#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel {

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
};

/// Any thread. The result object in a worker's whole standard output, or none when the output is not
/// exactly one JSON object (white space around it allowed).
std::optional<ResultObject> parseResultObject(std::string_view output);

} // namespace oskel
