// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorStore.h"
#include "EffortStats.h"
#include "ReadCheckpoints.h"
#include "RegistrationLimit.h"
#include "Rulebook.h"
#include "SigningKey.h"
#include "StatusPage.h"
#include "TaskCatalog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
    unsigned handlerThreads = 4;    ///< Threads that handle complete requests; see the constructor's stores.
    std::int64_t taskLimit = 0;     ///< The most tasks offered, shipped ones included; 0 for no limit.
    /// New accounts one source address may register at once, and then per minute (0 for no limit).
    unsigned registrationBurst = 20;
    unsigned registrationsPerMinute = 60;
    RulebookOptions rules;
};

/// The HTTP+JSON front of the test coordinator, bound to 127.0.0.1 only. One event thread holds every
/// connection and reads requests as their bytes arrive, so a slow client costs a connection slot and
/// nothing else. Complete requests go to a few handler threads, which judge solutions side by side.
class CoordinatorServer {
public:
    /// Handler thread i uses `stores[i % stores.size()]`, taking turns with the other threads of that
    /// store: one store for all of them (SQLite's one writer), or one each (a database connection each,
    /// so that their transactions and commits overlap). The stores share one database.
    CoordinatorServer(std::vector<CoordinatorStore*> stores, const SigningKey& key,
                      const TaskCatalog& catalog, ServerOptions options, std::function<std::int64_t()> clock);
    ~CoordinatorServer();
    CoordinatorServer(const CoordinatorServer&) = delete;
    CoordinatorServer& operator=(const CoordinatorServer&) = delete;

    /// Binds 127.0.0.1:`port` (0 picks a free one) and starts taking connections; the bound port, or -1.
    int bind(int port);
    /// Handles requests until `stop`; called once, after bind.
    void serve();
    /// Any thread.
    void stop();
    /// The store was found unavailable, and that said, before serving began.
    void storeFoundUnavailable() { storeDown_ = true; }

    struct Request {
        std::string method;
        std::string path;
        std::string authorization;
        std::string source; ///< The client's address.
        std::string body;
        std::vector<std::string> matches; ///< The route's captures, whole path first.
        std::string page;                 ///< The `page` argument of the query, for paged reads.
    };
    struct Response {
        Response(int statusCode = 200, nlohmann::json json = {}, std::string page = {})
            : status(statusCode)
            , body(std::move(json))
            , html(std::move(page)) {}
        int status;
        nlohmann::json body;
        long retryAfter = 0;  ///< Seconds, sent as Retry-After when above 0.
        std::string html;     ///< When set, the answer is this page instead of `body`.
        std::string jsonText; ///< When set, the answer is this JSON text instead of `body`.
    };

private:
    struct Http;

    /// One store and the lock held while a thread uses it.
    struct Lane {
        explicit Lane(CoordinatorStore& s)
            : store(s) {}
        CoordinatorStore& store;
        std::mutex lock;
    };

    Response hello(Lane& lane, const Request& request);
    Response requestTask(Lane& lane, const Request& request);
    Response submit(Lane& lane, const Request& request);
    Response account(Lane& lane, const Request& request);
    Response records(Lane& lane, const Request& request);
    Response collection(Lane& lane, const Request& request);
    Response collectionKinds(Lane& lane, const Request& request);
    /// Each kind with its merges, validation accuracy, whether it is done and the solution it answers with.
    nlohmann::json kindsJson(CoordinatorStore& store) const;
    Response publicKey(Lane& lane, const Request& request);
    /// The effort's figures, as JSON and as the public page; neither touches the store.
    Response stats(Lane& lane, const Request& request);
    Response statusPage(Lane& lane, const Request& request);

    /// Adds what the store holds to the figures, each kind's accuracy worked out once per checkpoint kept;
    /// at start, or once the store is back. Throws StoreUnavailable.
    void seedStats(CoordinatorStore& store);
    /// A checkpoint's accuracy on its kind's sealed test and validation pools, into `point`; false for a
    /// solution that does not read. Without the store.
    bool measureCheckpoint(const std::string& kind, const std::string& solution, EffortStats::Point& point,
                           std::optional<double> validation = std::nullopt) const;
    /// The kinds' checkpoints newer than the figures show, made by other coordinators on the store; looked
    /// for at most once per revision and second, with the lane's store locked.
    std::vector<CoordinatorStore::Checkpoint>
    checkpointsMadeElsewhere(CoordinatorStore& store, std::int64_t revision, std::int64_t now);
    /// Measures them into the figures, without the store.
    void noteCheckpoints(const std::vector<CoordinatorStore::Checkpoint>& checkpoints, std::int64_t now);
    Response keyProof(Lane& lane, const Request& request);

    /// The first open task whose result could still change its kind's collection, claimed for a while
    /// in the store; nullopt when there is none, as when every kind is done. Called with the lane's store
    /// locked by `held`, and returns with it locked; it is let go while each candidate is looked at.
    std::optional<learning::Task> nextOpenTask(Lane& lane, std::int64_t now,
                                               std::unique_lock<std::mutex>& held);
    /// With each handler thread on a store of its own: the first open task whose result could still
    /// change its kind's collection, claimed and assigned to the account in one transaction, or the
    /// account's live assignment; nullopt when there is none. The task is looked at inside it, which
    /// costs no other request a wait.
    std::optional<CoordinatorStore::Assignment>
    assignNextOpenTask(Lane& lane, const std::string& accountId, std::int64_t now,
                       std::optional<learning::Task>& task,
                       std::optional<CoordinatorStore::Checkpoint>& start);
    /// Calls `claim` with the kinds that take no more tasks until it claims something, adding the
    /// catalog's next tasks to the store whenever it holds none open; false when there are none to add.
    bool claimOffered(CoordinatorStore& store,
                      const std::function<bool(const std::vector<std::string>&)>& claim);
    /// Claims the first open task not of a done kind.
    std::optional<std::string> claimTask(CoordinatorStore& store, std::int64_t now);
    /// The kinds that take no more tasks.
    std::vector<std::string> doneKinds(CoordinatorStore& store);

    /// An accepted result waiting to be merged with others of its kind.
    struct Combining {
        CoordinatorStore::Result result;
        Rulebook::Merging merging;
        std::optional<CoordinatorStore::Accepted> accepted;
        std::exception_ptr failure;
        bool done = false;
        /// With the checkpoint its acceptance made: that checkpoint's share of the validation pool.
        std::optional<double> madeValidation;
    };
    /// Accepts `mine`, together with the other results of its kind that arrive while one is being
    /// merged: a kind's merges take turns at its row, and one turn for several costs about what one costs.
    /// The first to arrive merges them all on its lane while the rest wait without a lane.
    CoordinatorStore::Accepted acceptTogether(Lane& lane, const std::string& kind, Combining& mine);

    /// The caller's account, and what the store holds of it, when the request carries a registered
    /// credential.
    struct Caller {
        std::string accountId;
        CoordinatorStore::AccountView view;
    };
    std::optional<Caller> authenticate(CoordinatorStore& store, const Request& request);

    /// One per distinct store given; handler thread i uses lanes_[i % lanes_.size()].
    std::vector<std::unique_ptr<Lane>> lanes_;
    bool lanePerThread_ = false; ///< No handler thread ever waits for another's lane.
    const SigningKey& key_;
    const TaskCatalog& catalog_;
    ServerOptions options_;
    std::function<std::int64_t()> clock_;
    Rulebook rulebook_;
    mutable ReadCheckpoints checkpoints_;
    std::unique_ptr<EffortStats> stats_;
    std::atomic<bool> statsSeeded_{false}; ///< False while the store was out of reach since start.
    std::mutex seedLock_;                  ///< Held while the figures are seeded, so that once.
    std::mutex lookLock_;                  ///< Guards the two below; never held over a store call.
    std::int64_t lookedAtRevision_ = 0;
    std::int64_t nextLook_ = 0;
    StatusPage page_;
    std::unique_ptr<Http> http_;
    std::string listening_; ///< 127.0.0.1:port, once bound.
    /// Who gets which task and what the collection holds live in the store alone, so that any number of
    /// coordinators, and of connections in one, can share it. Nothing below is held over a store call,
    /// so a thread waiting in the database for another's row never holds what that other one needs.
    std::mutex registrationsLock_;
    RegistrationLimit registrations_; ///< With registrationsLock_.
    /// The results waiting to be accepted, by kind, and whether one of each kind's is being merged.
    struct KindTurn {
        std::vector<Combining*> waiting;
        bool merging = false;
    };
    std::mutex combineLock_;
    std::condition_variable combined_;
    std::map<std::string, KindTurn> turns_; ///< With combineLock_.
    /// The most results merged in one turn.
    static constexpr std::size_t maxTogether = 32;
    /// How long a claimed task is held while it is looked at; a coordinator that dies meanwhile lets it go.
    static constexpr std::int64_t claimSeconds = 60;
    /// Tasks added to the store at once, and how many times one request may add them.
    static constexpr std::int64_t fillAhead = 256;
    static constexpr int maxFills = 64;
    std::atomic<bool> storeDown_{false}; ///< The last request found the store unavailable.
};

} // namespace oskel::coordinator
