#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskel::worker {

/// A coordinator URL the worker may send its credential to: https to any host, or plain http only to
/// this computer.
struct CoordinatorAddress {
    bool secure = false;
    std::string host; ///< As written; an IPv6 literal without its brackets.
    int port = 0;
    std::string basePath; ///< Empty, or starting with "/" and not ending with one.

    /// "scheme://host:port", for the HTTP client.
    std::string origin() const;

    /// Parses the normalised coordinator text; throws WorkerFailure (exit 1) with a message naming the
    /// problem when it is not a URL the worker may use.
    static CoordinatorAddress parse(std::string_view text);

    static bool isLoopbackHost(std::string_view host);
};

} // namespace oskel::worker
