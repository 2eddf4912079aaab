#pragma once

#include "CoordinatorAddress.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Client;
}

namespace oskel::worker {

/// The worker's side of the coordinator's HTTP+JSON protocol. Every call is bounded: connect, read and
/// write time-outs, and a watchdog for what those cannot cover (a name lookup that hangs), which ends
/// the run with exit status 2. Callers save their work before each call, so that exit loses nothing.
/// Failures are thrown as WorkerFailure: exit 2 when the coordinator cannot be reached, 1 otherwise.
class CoordinatorClient {
public:
    struct Timeouts {
        std::chrono::milliseconds connect{5000};
        std::chrono::milliseconds read{15000};
        std::chrono::milliseconds write{15000};
    };

    /// The reply of a call: a JSON object, or "busy" when the coordinator turned the request away.
    struct Reply {
        bool busy = false;
        nlohmann::json body;
    };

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
    /// nullopt when the coordinator has no such account.
    std::optional<Reply> records(const std::string& accountId);

    /// Reads OSKEL_WORKER_NET_TIMEOUT_MS when set, else the defaults.
    static Timeouts timeoutsFromEnvironment();

private:
    std::optional<Reply> call(const std::string& method, const std::string& path, const std::string& body,
                              bool authorised, bool notFoundIsAnswer);
    void armWatchdog();
    void disarmWatchdog();

    CoordinatorAddress address_;
    std::string displayName_;
    std::string credential_;
    Timeouts timeouts_;
    std::unique_ptr<httplib::Client> client_;

    std::mutex watchdogLock_;
    std::condition_variable watchdogWake_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool quitting_ = false;
    std::thread watchdog_;
};

} // namespace oskel::worker
