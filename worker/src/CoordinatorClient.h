// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorAddress.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

typedef void CURL;

namespace oskel::worker {

/// The worker's side of the coordinator's HTTP+JSON protocol. Every call is bounded: a connect time-out,
/// a low-speed time-out, a deadline for the whole call, and a size limit that holds while the reply
/// arrives. It speaks http and https only, follows no redirect, decompresses nothing and uses no proxy.
/// A SIGTERM ends a call at once. Callers save their work before each call, so an exit loses nothing.
/// Failures are thrown as WorkerFailure: exit 2 when the coordinator cannot be reached, 1 otherwise.
class CoordinatorClient {
public:
    struct Timeouts {
        std::chrono::milliseconds connect{5000};
        std::chrono::milliseconds read{15000};
        std::chrono::milliseconds write{15000};
    };

    /// The reply of a call: a JSON object, or "busy" when the coordinator turned the request away (too
    /// many requests at once, or too many new accounts).
    struct Reply {
        bool busy = false;
        nlohmann::json body;
    };

    /// The largest reply body, and the most header bytes, taken from the coordinator.
    static constexpr std::size_t maxReplyBytes = 8 * 1024 * 1024;
    static constexpr std::size_t maxHeaderBytes = 64 * 1024;

    /// `credential` is sent only in the Authorization header of the calls that need it.
    CoordinatorClient(CoordinatorAddress address, std::string displayName, std::string credential,
                      Timeouts timeouts);
    ~CoordinatorClient();
    CoordinatorClient(const CoordinatorClient&) = delete;
    CoordinatorClient& operator=(const CoordinatorClient&) = delete;

    Reply hello();
    Reply requestTask();
    /// nullopt when the coordinator does not know the assignment (any more).
    std::optional<Reply> submit(std::int64_t assignment, const nlohmann::json& solution);
    Reply publicKey();
    /// The coordinator's proof that it holds its key: its signature over `challengeBase64`.
    Reply keyProof(const std::string& challengeBase64);
    /// nullopt when the coordinator has no such account.
    std::optional<Reply> records(const std::string& accountId);

    /// Reads OSKEL_WORKER_NET_TIMEOUT_MS when set, else the defaults.
    static Timeouts timeoutsFromEnvironment();

    /// What one transfer has seen so far; public only for the library's callbacks.
    struct Transfer {
        bool plainHttp = false;
        std::string body;
        std::size_t headerBytes = 0;
        bool tooLarge = false;
        bool refusedAddress = false;
    };

private:
    std::optional<Reply> call(const std::string& method, const std::string& path, const std::string& body,
                              bool authorised, bool notFoundIsAnswer);

    CoordinatorAddress address_;
    std::string displayName_;
    std::string credential_;
    Timeouts timeouts_;
    std::unique_ptr<CURL, void (*)(CURL*)> curl_;
};

} // namespace oskel::worker
