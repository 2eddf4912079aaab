// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorStore.h"
#include "SigningKey.h"
#include "TaskCatalog.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace oskel::coordinator {

struct ServerOptions {
    int busyLimit = 16;             ///< Requests handled at once; past it the next ones are told "busy".
    std::int64_t taskSeconds = 900; ///< How long an assignment, and its task's lease, stays valid.
    std::size_t maxRequestBytes = 64 * 1024; ///< A request body, however it is framed.
    std::size_t maxHeaderBytes = 16 * 1024;  ///< The request line and headers of one request.
    /// From a connection's start, or the end of its previous request, until the request is in.
    std::chrono::milliseconds requestDeadline{10000};
    unsigned idleSeconds = 5;       ///< A connection with no traffic for this long is closed.
    unsigned maxConnections = 4096; ///< Held at once, lowered to what the descriptor limit allows.
    unsigned handlerThreads = 4;    ///< Threads that handle complete requests, one store between them.
    std::int64_t taskLimit = 0;     ///< The most tasks offered, shipped ones included; 0 for no limit.
};

/// The HTTP+JSON front of the test coordinator, bound to 127.0.0.1 only. One event thread holds every
/// connection and reads requests as their bytes arrive, so a slow client costs a connection slot and
/// nothing else. Complete requests go to a few handler threads, which take turns at the store and judge
/// solutions side by side.
class CoordinatorServer {
public:
    CoordinatorServer(CoordinatorStore& store, const SigningKey& key, const TaskCatalog& catalog,
                      ServerOptions options, std::function<std::int64_t()> clock);
    ~CoordinatorServer();
    CoordinatorServer(const CoordinatorServer&) = delete;
    CoordinatorServer& operator=(const CoordinatorServer&) = delete;

    /// Binds 127.0.0.1:`port` (0 picks a free one) and starts taking connections; the bound port, or -1.
    int bind(int port);
    /// Handles requests until `stop`; called once, after bind.
    void serve();
    /// Any thread.
    void stop();

    struct Request {
        std::string method;
        std::string path;
        std::string authorization;
        std::string body;
        std::vector<std::string> matches; ///< The route's captures, whole path first.
    };
    struct Response {
        int status = 200;
        nlohmann::json body;
    };

private:
    struct Http;

    Response hello(const Request& request);
    Response requestTask(const Request& request);
    Response submit(const Request& request);
    Response account(const Request& request);
    Response records(const Request& request);
    Response collection(const Request& request);
    Response publicKey(const Request& request);

    /// The first task that is neither done, nor leased to another worker, nor passed over as having
    /// nothing left to learn, nor beyond the limit; nullopt too when every kind's checkpoint answers all
    /// of its held-out examples, as then no generated task has anything left to teach. Called with
    /// `store` locked, and returns with it locked; it is let go while each candidate is looked at.
    std::optional<learning::Task> nextOpenTask(std::int64_t now, std::unique_lock<std::mutex>& store);
    /// The first task not done, leased, passed over, of a learned kind or already being looked at,
    /// reserved for the caller.
    std::optional<std::string> nextCandidate(std::int64_t now);
    /// Whether the kind's checkpoint answers every held-out example; with the store locked.
    bool kindLearned(learning::TaskKind kind);

    /// The held-out accuracy of the checkpoint made at `revision`, worked out once.
    double checkpointHeldOut(std::int64_t revision, learning::TaskKind kind,
                             const learning::Solution& solution);

    /// The caller's account when the request carries a registered credential.
    std::optional<std::string> authenticate(const Request& request);

    CoordinatorStore& store_;
    const SigningKey& key_;
    const TaskCatalog& catalog_;
    ServerOptions options_;
    std::function<std::int64_t()> clock_;
    std::unique_ptr<Http> http_;
    std::mutex storeLock_; ///< Held while the store, the scan's position or the passed-over tasks are used.
    std::uint64_t firstOpen_ = 0;                ///< Every task before this position is done or passed over.
    std::unordered_set<std::string> passedOver_; ///< Tasks the collection already answers entirely.
    std::unordered_set<std::string> reserved_;   ///< Candidates being looked at by nextOpenTask.
    std::mutex checkpointHeldOutLock_;
    std::map<std::int64_t, double> checkpointHeldOut_; ///< By checkpoint revision.
    /// Per kind: the checkpoint revision last judged, and whether it answers every held-out example.
    std::map<std::string, std::pair<std::int64_t, bool>> learned_;
};

} // namespace oskel::coordinator
