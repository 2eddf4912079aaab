// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct Curl_URL CURLU;

namespace oskel::worker {

/// A coordinator URL the worker may send its credential to: https to any host, or plain http only to
/// this computer. Parsed once, by the HTTP library's own URL parser, and the connection is made from
/// that same parse, so the host checked here is the host connected to.
struct CoordinatorAddress {
    bool secure = false;
    std::string host; ///< As the parser gives it; an IPv6 literal keeps its brackets.
    int port = 0;
    std::string basePath;       ///< Empty, or starting with "/" and not ending with one.
    std::shared_ptr<CURLU> url; ///< The parsed URL; never changed after parsing, only copied.

    /// Parses the normalised coordinator text; throws WorkerFailure (exit 1) with a message naming the
    /// problem when it is not a URL the worker may use.
    static CoordinatorAddress parse(std::string_view text);

    static bool isLoopbackHost(std::string_view host);
};

} // namespace oskel::worker
