// SPDX-License-Identifier: MIT
#include "CoordinatorServer.h"

#include "StatusPage.h"
#include "learning/Solution.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/coordinator/TaskMessage.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <variant>

namespace oskel::coordinator {
namespace {

namespace route = protocol::coordinator::route;
namespace message = protocol::coordinator::messageKey;
namespace replyStatus = protocol::coordinator::replyStatus;
namespace pc = protocol::coordinator;

/// The routes that end in an id, as patterns whose first group is the id.
const std::string solutionPattern =
    std::string(route::assignmentsPrefix) + R"((\d{1,18}))" + std::string(route::solutionSuffix);
const std::string accountPattern = std::string(route::accountsPrefix) + "(acct-[0-9a-f]{24})";
const std::string recordsPattern = accountPattern + std::string(route::recordsSuffix);

using Clock = std::chrono::steady_clock;
using Request = CoordinatorServer::Request;
using Response = CoordinatorServer::Response;

Response error(int status, const std::string& text) {
    return {status, {{message::error, text}}};
}

/// The kind's state among `states`; the default one for a kind never merged into.
CoordinatorStore::KindState stateOf(const std::map<std::string, CoordinatorStore::KindState>& states,
                                    const std::string& kind) {
    const auto found = states.find(kind);
    if (found != states.end())
        return found->second;
    CoordinatorStore::KindState fresh;
    fresh.kind = kind;
    return fresh;
}

/// A `page` argument as a page number: 1 unless it is a plain positive number.
std::int64_t pageNumber(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 1;
    return std::max<std::int64_t>(std::stoll(text), 1);
}

/// A "busy" answer that says in how many seconds to try again.
Response busyFor(int status, const std::string& text, long seconds) {
    Response answer(status, {{message::status, replyStatus::busy}, {message::error, text}});
    answer.retryAfter = seconds;
    return answer;
}

const Response busy = busyFor(503, "too many requests at once", 60);
const Response storeUnavailable = busyFor(503, "the coordinator's store is unavailable", 60);

/// The request body as a JSON object, or the 400 answer.
std::variant<nlohmann::json, Response> jsonBody(const Request& request) {
    auto body = protocol::parseJson(request.body, protocol::IntegerRule::integerToken);
    if (!body || !body->is_object())
        return error(400, "the request body must be one JSON object");
    return *body;
}

/// One connection as the deadline sweep sees it.
struct Connection {
    int fd = -1;
    Clock::time_point since; ///< Its start, or the end of its previous request.
    bool handling = false;   ///< Its request is complete and waits for the store: no deadline runs.
    bool cut = false;
};

/// Raises the soft descriptor limit to the hard one, so that many idle clients and the real ones fit
/// together; the limit in force.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

/// The client's address as text.
std::string sourceOf(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (info && info->client_addr) {
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        else if (address->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                        sizeof text);
    }
    return text;
}

/// The longest listen queue the system allows; a shorter one refuses connections under load.
unsigned systemBacklog() {
    unsigned value = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> value;
    return value > 0 ? value : SOMAXCONN;
}

} // namespace

struct CoordinatorServer::Http {
    using Handler = Response (CoordinatorServer::*)(Lane&, const Request&);
    struct Route {
        const char* method;
        std::regex path;
        Handler handler;
        bool usesStore;
        bool locksItself = false; ///< Takes the store's lock for only the parts that need it.
        /// Drawn on the page thread, so that neither the event thread nor judging waits for it.
        bool pageThread = false;
    };
    /// One request on its way through: kept by the library between the calls about it.
    struct Exchange {
        Request request;
        const Route* route = nullptr;
        std::optional<Response> answer;
        bool tooLarge = false;
    };
    struct Job {
        Exchange* exchange;
        MHD_Connection* connection;
    };

    explicit Http(CoordinatorServer& owner)
        : server(owner) {
        routes.push_back({"POST", std::regex(route::hello), &CoordinatorServer::hello, true});
        routes.push_back({"POST", std::regex(route::tasks), &CoordinatorServer::requestTask, true, true});
        routes.push_back({"POST", std::regex(solutionPattern), &CoordinatorServer::submit, true, true});
        routes.push_back({"GET", std::regex(accountPattern), &CoordinatorServer::account, true});
        routes.push_back({"GET", std::regex(recordsPattern), &CoordinatorServer::records, true});
        routes.push_back({"GET", std::regex(route::collection), &CoordinatorServer::collection, true});
        routes.push_back(
            {"GET", std::regex(route::collectionKinds), &CoordinatorServer::collectionKinds, true});
        routes.push_back({"GET", std::regex(route::key), &CoordinatorServer::publicKey, false});
        // Never queued behind judging, so judging at its limit does not make them "busy".
        routes.push_back({"GET", std::regex(route::stats), &CoordinatorServer::stats, false, false, true});
        routes.push_back(
            {"GET", std::regex(route::page), &CoordinatorServer::statusPage, false, false, true});
        routes.push_back({"POST", std::regex(route::keyProof), &CoordinatorServer::keyProof, false});
    }

    ~Http() {
        if (daemon)
            MHD_stop_daemon(daemon);
    }

    const Route* match(Request& request) const {
        for (const auto& route : routes) {
            std::smatch found;
            if (request.method == route.method && std::regex_match(request.path, found, route.path)) {
                for (const auto& part : found)
                    request.matches.push_back(part.str());
                return &route;
            }
        }
        return nullptr;
    }

    static MHD_Result send(MHD_Connection* connection, const Response& answer) {
        const bool page = !answer.html.empty();
        const std::string text =
            page || !answer.jsonText.empty()
                ? std::string()
                : answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const std::string& out = page ? answer.html : !answer.jsonText.empty() ? answer.jsonText : text;
        MHD_Response* response =
            MHD_create_response_from_buffer(out.size(), const_cast<char*>(out.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        if (page) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
            MHD_add_response_header(response, "Content-Security-Policy",
                                    StatusPage::contentSecurityPolicy().c_str());
            MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        } else {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
        }
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        if (answer.retryAfter > 0)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                    std::to_string(answer.retryAfter).c_str());
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static Connection* connectionOf(MHD_Connection* connection) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    /// Requests waiting for the threads that take them.
    struct Queue {
        std::deque<Job> jobs;
        int handling = 0; ///< Queued, or in a thread's hands.
        std::condition_variable wake;
    };

    /// Hands a complete request to the threads of `queue`, or answers "busy" when `limit` are queued
    /// there or in their hands already.
    MHD_Result enqueue(MHD_Connection* connection, Exchange* exchange, Queue& queue, int limit) {
        std::unique_lock guard(lock);
        if (!accepting || stopRequested || queue.handling >= limit) {
            guard.unlock();
            return send(connection, busy);
        }
        ++queue.handling;
        if (auto* entry = connectionOf(connection))
            entry->handling = true;
        // Suspended before the job is visible, so no thread can resume it first.
        MHD_suspend_connection(connection);
        queue.jobs.push_back({exchange, connection});
        guard.unlock();
        queue.wake.notify_one();
        return MHD_YES;
    }

    static MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload, std::size_t* uploadSize,
                                void** state) {
        auto& http = *static_cast<Http*>(context);
        const std::size_t limit = http.server.options_.maxRequestBytes;
        auto* exchange = static_cast<Exchange*>(*state);
        if (!exchange) {
            // The headers are in; the body, if any, follows in later calls.
            exchange = new Exchange;
            *state = exchange;
            exchange->request.method = method;
            exchange->request.path = url;
            if (const char* value =
                    MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION))
                exchange->request.authorization = value;
            if (const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "page"))
                exchange->request.page = value;
            exchange->request.source = sourceOf(connection);
            exchange->route = http.match(exchange->request);
            if (!exchange->route)
                return send(connection, error(404, "no such resource"));
            const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && std::strtoull(length, nullptr, 10) > limit)
                return send(connection, error(413, "request too large"));
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // Past the bound the rest is read and dropped, so that the answer can still be a clear 413;
            // the request deadline ends a body that never ends.
            if (!exchange->tooLarge && exchange->request.body.size() + *uploadSize <= limit) {
                exchange->request.body.append(upload, *uploadSize);
            } else if (!exchange->tooLarge) {
                exchange->tooLarge = true;
                std::string().swap(exchange->request.body);
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (exchange->answer)
            return send(connection, *exchange->answer);
        if (exchange->tooLarge)
            return send(connection, error(413, "request too large"));
        // A flood of requests for the public figures costs the page thread, and past a few waiting they
        // are told "busy".
        if (exchange->route->pageThread)
            return http.enqueue(connection, exchange, http.pages, 8);
        if (!exchange->route->usesStore) {
            // On the event thread, where nothing may be thrown back into the library.
            try {
                return send(connection, (http.server.*exchange->route->handler)(*http.server.lanes_.front(),
                                                                                exchange->request));
            } catch (const std::exception&) {
                return send(connection, error(500, "internal error"));
            }
        }
        return http.enqueue(connection, exchange, http.store, http.server.options_.busyLimit);
    }

    static void onCompleted(void* context, MHD_Connection* connection, void** state,
                            MHD_RequestTerminationCode) {
        auto& http = *static_cast<Http*>(context);
        delete static_cast<Exchange*>(*state);
        *state = nullptr;
        std::lock_guard guard(http.lock);
        if (auto* entry = connectionOf(connection)) {
            entry->since = Clock::now();
            entry->handling = false;
        }
    }

    static void onConnection(void* context, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        auto& http = *static_cast<Http*>(context);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* entry = new Connection;
            const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            entry->fd = info ? info->connect_fd : -1;
            entry->since = Clock::now();
            std::lock_guard guard(http.lock);
            http.connections.insert(entry);
            *socketContext = entry;
            return;
        }
        auto* entry = static_cast<Connection*>(*socketContext);
        {
            // The library closes the descriptor only after this, so the sweep never touches a reused one.
            std::lock_guard guard(http.lock);
            http.connections.erase(entry);
        }
        delete entry;
    }

    /// Ends every connection whose request has not come in within the deadline, however steadily its
    /// bytes trickle: the library's own time-out measures only silence. Called with `lock` held.
    void sweep() {
        const auto now = Clock::now();
        for (auto* entry : connections) {
            if (!entry->handling && !entry->cut && entry->fd >= 0 &&
                now - entry->since > server.options_.requestDeadline) {
                ::shutdown(entry->fd, SHUT_RDWR);
                entry->cut = true;
            }
        }
    }

    CoordinatorServer& server;
    std::vector<Route> routes;
    MHD_Daemon* daemon = nullptr;

    std::mutex lock; ///< Guards everything below.
    std::condition_variable wake;
    Queue store; ///< For the handler threads.
    Queue pages; ///< For the page thread.
    bool accepting = true;
    bool stopRequested = false;
    std::set<Connection*> connections;
};

CoordinatorServer::CoordinatorServer(std::vector<CoordinatorStore*> stores, const SigningKey& key,
                                     const TaskCatalog& catalog, ServerOptions options,
                                     std::function<std::int64_t()> clock)
    : key_(key)
    , catalog_(catalog)
    , options_(options)
    , clock_(std::move(clock))
    , rulebook_(catalog, options.rules)
    , checkpoints_(catalog)
    , stats_(std::make_unique<EffortStats>(EffortStats::History{}, clock_()))
    , http_(std::make_unique<Http>(*this))
    , registrations_(options_.registrationBurst, options_.registrationsPerMinute) {
    if (stores.empty())
        throw std::invalid_argument("a coordinator needs a store");
    for (auto* store : stores)
        lanes_.push_back(std::make_unique<Lane>(*store));
    lanePerThread_ = lanes_.size() >= std::max(1u, options_.handlerThreads);
    try {
        seedStats(lanes_.front()->store);
    } catch (const StoreUnavailable&) {
        // Seeded by the first request that finds the store back.
    }
}

CoordinatorServer::~CoordinatorServer() = default;

int CoordinatorServer::bind(int port) {
    const rlim_t descriptors = raiseDescriptorLimit();
    // Room is left for the database, the listener and the library's own descriptors.
    const auto room = descriptors > 128 ? descriptors - 64 : descriptors / 2;
    const auto connections = static_cast<unsigned>(std::min<rlim_t>(options_.maxConnections, room));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    http_->daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Http::onRequest,
        http_.get(), MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(options_.maxHeaderBytes), MHD_OPTION_CONNECTION_LIMIT, connections,
        MHD_OPTION_CONNECTION_TIMEOUT, options_.idleSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, systemBacklog(),
        MHD_OPTION_NOTIFY_COMPLETED, &Http::onCompleted, http_.get(), MHD_OPTION_NOTIFY_CONNECTION,
        &Http::onConnection, http_.get(), MHD_OPTION_END);
    if (!http_->daemon)
        return -1;
    const auto* info = MHD_get_daemon_info(http_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    if (!info)
        return -1;
    listening_ = "127.0.0.1:" + std::to_string(info->port);
    return info->port;
}

void CoordinatorServer::serve() {
    auto& http = *http_;
    // One thread sweeps the deadlines too, by the clock, also while requests keep it busy; all of them
    // take requests from the queue.
    constexpr auto sweepInterval = std::chrono::milliseconds(100);
    constexpr auto trimInterval = std::chrono::seconds(1);
    const auto handle = [&](Lane& lane, bool sweeps) {
        auto lastSweep = Clock::now();
        auto lastTrim = lastSweep;
        const auto sweepWhenDue = [&] {
            if (sweeps && Clock::now() - lastSweep >= sweepInterval) {
                http.sweep();
                lastSweep = Clock::now();
            }
        };
        // What each thread's judging and merging freed goes back to the system now and then: the allocator
        // keeps it in the thread's arena otherwise, and the next peak is added on top. Without the queue's
        // lock, which the event thread takes for every request.
        const auto trimWhenDue = [&] {
            if (sweeps && Clock::now() - lastTrim >= trimInterval) {
                ::malloc_trim(0);
                lastTrim = Clock::now();
            }
        };
        std::unique_lock guard(http.lock);
        for (;;) {
            http.store.wake.wait_for(guard, sweepInterval,
                                     [&] { return !http.store.jobs.empty() || http.stopRequested; });
            sweepWhenDue();
            if (http.stopRequested)
                http.accepting = false;
            if (sweeps && http.store.jobs.empty()) {
                guard.unlock();
                trimWhenDue();
                guard.lock();
            }
            while (!http.store.jobs.empty()) {
                sweepWhenDue();
                const Http::Job job = http.store.jobs.front();
                http.store.jobs.pop_front();
                guard.unlock();
                trimWhenDue();
                auto& exchange = *job.exchange;
                try {
                    if (!statsSeeded_) {
                        std::lock_guard once(seedLock_);
                        std::lock_guard store(lane.lock);
                        if (!statsSeeded_)
                            seedStats(lane.store);
                    }
                    if (exchange.route->locksItself) {
                        exchange.answer = (this->*exchange.route->handler)(lane, exchange.request);
                    } else {
                        std::lock_guard store(lane.lock);
                        exchange.answer = (this->*exchange.route->handler)(lane, exchange.request);
                    }
                    if (storeDown_.exchange(false))
                        std::cerr << "oskel-coordinator: the store is back\n";
                } catch (const StoreUnavailable& e) {
                    // Nothing of the request was kept, so the worker's try again is answered in full.
                    if (!storeDown_.exchange(true))
                        std::cerr << "oskel-coordinator: " << e.what()
                                  << "; answering busy until it is back\n";
                    exchange.answer = storeUnavailable;
                } catch (const std::exception&) {
                    exchange.answer = error(500, "internal error");
                }
                guard.lock();
                --http.store.handling;
                MHD_resume_connection(job.connection);
            }
            if (!http.accepting)
                return;
        }
    };
    std::thread pages([&] {
        std::unique_lock guard(http.lock);
        for (;;) {
            http.pages.wake.wait(guard, [&] { return !http.pages.jobs.empty() || http.stopRequested; });
            if (http.pages.jobs.empty())
                return;
            const Http::Job job = http.pages.jobs.front();
            http.pages.jobs.pop_front();
            guard.unlock();
            try {
                job.exchange->answer =
                    (this->*job.exchange->route->handler)(*lanes_.front(), job.exchange->request);
            } catch (const std::exception&) {
                job.exchange->answer = error(500, "internal error");
            }
            guard.lock();
            --http.pages.handling;
            MHD_resume_connection(job.connection);
        }
    });
    std::vector<std::thread> helpers;
    const unsigned threads = std::max(1u, options_.handlerThreads);
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back(handle, std::ref(*lanes_[i % lanes_.size()]), false);
    handle(*lanes_.front(), true);
    for (auto& helper : helpers)
        helper.join();
    pages.join();
    // Nothing is suspended any more; stopping closes every connection, idle ones too.
    MHD_stop_daemon(http.daemon);
    http.daemon = nullptr;
}

void CoordinatorServer::stop() {
    {
        std::lock_guard guard(http_->lock);
        http_->stopRequested = true;
    }
    http_->store.wake.notify_all();
    http_->pages.wake.notify_all();
}

std::optional<CoordinatorServer::Caller> CoordinatorServer::authenticate(CoordinatorStore& store,
                                                                         const Request& request) {
    constexpr std::string_view scheme = "Bearer ";
    const std::string& header = request.authorization;
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    const std::string credential = header.substr(scheme.size());
    if (!pc::isWellFormedCredential(credential))
        return std::nullopt;
    const std::string accountId = pc::accountIdFor(credential);
    auto stored = store.accountView(accountId);
    if (!stored || !pc::constantTimeEqual(stored->digest, pc::credentialDigest(credential)))
        return std::nullopt;
    stats_->seen(accountId, clock_());
    return Caller{accountId, std::move(*stored)};
}

Response CoordinatorServer::hello(Lane& lane, const Request& request) {
    auto& store = lane.store;
    // First contact registers the credential; an account id is a hash of it, so no one can claim
    // another's id with a credential of their own.
    constexpr std::string_view scheme = "Bearer ";
    const std::string& header = request.authorization;
    const std::string credential =
        header.size() > scheme.size() ? header.substr(scheme.size()) : std::string();
    if (header.compare(0, scheme.size(), scheme) != 0 || !pc::isWellFormedCredential(credential))
        return error(401, "a worker credential is required");
    const std::string accountId = pc::accountIdFor(credential);
    if (!store.accountExists(accountId)) {
        long wait = 0;
        {
            std::lock_guard limit(registrationsLock_);
            wait = registrations_.take(request.source, std::chrono::steady_clock::now());
        }
        if (wait)
            return busyFor(429, "too many new accounts from this address; try again later", wait);
        store.addAccount(accountId, pc::credentialDigest(credential), clock_());
    }
    const auto caller = authenticate(store, request);
    if (!caller)
        return error(401, "the credential does not match this account");
    return {200,
            {{message::accountId, accountId},
             {message::balance, std::to_string(caller->view.balance)},
             {message::sharedRevision, caller->view.revision},
             {message::publicKey, pc::base64Encode(key_.publicKey())}}};
}

std::vector<std::string> CoordinatorServer::doneKinds(CoordinatorStore& store) {
    std::vector<std::string> out;
    const auto states = store.kindStates();
    for (const auto& kind : catalog_.kinds()) {
        if (rulebook_.done(stateOf(states, kind)))
            out.push_back(kind);
    }
    // Read here on every claim, from the store, so a kind done by another coordinator shows too.
    stats_->kinds(catalog_.kinds(), out);
    return out;
}

std::optional<std::string> CoordinatorServer::claimTask(CoordinatorStore& store, std::int64_t now) {
    std::optional<std::string> id;
    claimOffered(store, [&](const std::vector<std::string>& closed) {
        id = store.claimTask(now, now + claimSeconds, closed);
        return id.has_value();
    });
    return id;
}

bool CoordinatorServer::claimOffered(CoordinatorStore& store,
                                     const std::function<bool(const std::vector<std::string>&)>& claim) {
    const auto closed = doneKinds(store);
    for (int filled = 0;; ++filled) {
        if (claim(closed))
            return true;
        // Nothing open in what the store holds: the next tasks of the catalog go in, each once whichever
        // coordinator adds it. A done kind gets no more generated ones.
        const auto held = store.offeredTasks();
        std::int64_t room = fillAhead;
        if (options_.taskLimit > 0)
            room = std::min(room, options_.taskLimit - held.nextPosition);
        std::vector<CoordinatorStore::OfferedTask> tasks;
        if (room > 0) {
            std::int64_t position = held.nextPosition;
            for (auto& offered :
                 catalog_.nextOffered(held.shipped, held.generated, closed, static_cast<std::size_t>(room)))
                tasks.push_back(
                    {position++, std::move(offered.id), std::move(offered.kind), offered.generated});
        }
        // Tasks that another thread or coordinator added after this one's claim found none are claimed
        // before the answer is "none".
        if (tasks.empty() || filled >= maxFills)
            return claim(closed);
        store.offerTasks(tasks);
    }
}

std::optional<CoordinatorStore::Assignment>
CoordinatorServer::assignNextOpenTask(Lane& lane, const std::string& accountId, std::int64_t now,
                                      std::optional<learning::Task>& task,
                                      std::optional<CoordinatorStore::Checkpoint>& start) {
    auto& store = lane.store;
    for (;;) {
        task.reset();
        start.reset();
        const CoordinatorStore::Look look = [&](const std::string& id) -> std::optional<std::int64_t> {
            task = catalog_.find(id);
            if (!task || !rulebook_.canHelp(*task, store.kindState(task->collection())))
                return std::nullopt;
            start = store.checkpoint(task->collection());
            return start ? start->revision : 0;
        };
        CoordinatorStore::Claimed claimed;
        const bool any = claimOffered(store, [&](const std::vector<std::string>& closed) {
            claimed = store.claimAndAssign(accountId, now, now + options_.taskSeconds, closed, look);
            return claimed.assignment || claimed.passedOver;
        });
        if (!any)
            return std::nullopt;
        if (claimed.assignment)
            return claimed.assignment;
        // Its result could not change the collection: a step towards the kind being done, noted outside
        // the claim so that it never waits for the kind's row while holding the account's.
        if (task)
            store.noteNoRise(task->collection(), rulebook_.options().patience);
    }
}

std::optional<learning::Task> CoordinatorServer::nextOpenTask(Lane& lane, std::int64_t now,
                                                              std::unique_lock<std::mutex>& held) {
    auto& store = lane.store;
    for (;;) {
        const auto id = claimTask(store, now);
        if (!id)
            return std::nullopt;
        // The claim holds the task for a while in the store, so the costly look at it is made without
        // the lock.
        held.unlock();
        auto task = catalog_.find(*id);
        held.lock();
        const auto state = task ? store.kindState(task->collection()) : CoordinatorStore::KindState{};
        held.unlock();
        const bool helps = task && rulebook_.canHelp(*task, state);
        held.lock();
        if (helps)
            return task;
        // Its result could not change the collection: never offered again, and a step towards the
        // kind being done.
        store.passOver(*id);
        if (task)
            store.noteNoRise(task->collection(), rulebook_.options().patience);
    }
}

Response CoordinatorServer::requestTask(Lane& lane, const Request& request) {
    auto& store = lane.store;
    std::unique_lock held(lane.lock);
    const auto caller = authenticate(store, request);
    if (!caller)
        return error(401, "a registered worker credential is required");
    const std::string* accountId = &caller->accountId;
    const std::int64_t now = clock_();
    nlohmann::json body = {{message::accountId, *accountId},
                           {message::balance, std::to_string(caller->view.balance)},
                           {message::sharedRevision, caller->view.revision}};
    const auto elsewhere =
        checkpointsMadeElsewhere(store, body[message::sharedRevision].get<std::int64_t>(), now);
    auto assignment = store.liveAssignment(*accountId, now);
    auto task = assignment ? catalog_.find(assignment->taskId) : std::nullopt;
    std::optional<CoordinatorStore::Checkpoint> checkpoint;
    if (!task && lanePerThread_) {
        std::optional<learning::Task> claimed;
        assignment = assignNextOpenTask(lane, *accountId, now, claimed, checkpoint);
        if (!assignment) {
            held.unlock();
            noteCheckpoints(elsewhere, now);
            body[message::status] = replyStatus::waiting;
            return {200, body};
        }
        if (claimed && claimed->id == assignment->taskId) {
            task = std::move(claimed);
            stats_->handedOut(assignment->id, assignment->expiresAt, now);
        } else {
            // The account's live assignment, made meanwhile by another request of this worker's.
            task = catalog_.find(assignment->taskId);
            checkpoint.reset();
        }
        if (!task)
            return error(404, "the task of this assignment is no longer offered");
    } else if (!task) {
        task = nextOpenTask(lane, now, held);
        if (!task) {
            held.unlock();
            noteCheckpoints(elsewhere, now);
            body[message::status] = replyStatus::waiting;
            return {200, body};
        }
        checkpoint = store.checkpoint(task->collection());
        // Another request of this worker's, here or on another coordinator, may have got a task
        // meanwhile: that one stands, so that one worker holds one lease.
        assignment = store.assign(*accountId, task->id, checkpoint ? checkpoint->revision : 0,
                                  now + options_.taskSeconds, now);
        if (assignment->taskId != task->id)
            task = catalog_.find(assignment->taskId);
        else
            stats_->handedOut(assignment->id, assignment->expiresAt, now);
        if (!task)
            return error(404, "the task of this assignment is no longer offered");
    }
    // The checkpoint the assignment was made on, also when a newer one came since: the worker learns
    // from that one, and its answer says whether it came too late.
    if (assignment->baseRevision <= 0)
        checkpoint.reset();
    else if (!checkpoint || checkpoint->revision != assignment->baseRevision)
        checkpoint = store.checkpointAt(assignment->baseRevision);
    held.unlock();
    noteCheckpoints(elsewhere, now);

    // The bulk of the reply needs no store, so other requests go on while it is made.
    body[message::status] = replyStatus::assigned;
    body[message::assignment] = assignment->id;
    body[message::baseRevision] = assignment->baseRevision;
    body[message::expiresAt] = assignment->expiresAt;
    body[message::serverTime] = now;
    body[message::task] = protocol::coordinator::trainingJson(*task);
    if (!checkpoint) {
        body[message::checkpoint] = {{message::revision, assignment->baseRevision},
                                     {message::solution, nullptr}};
        return {200, body};
    }
    // The checkpoint goes as the store holds it: a routing one carries its counts, and reading it only
    // to write it out again would be most of the answer's cost.
    const auto rest = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Response answer{200};
    answer.jsonText = "{\"" + std::string(message::checkpoint) + "\":{\"" + message::revision +
                      "\":" + std::to_string(assignment->baseRevision) + ",\"" + message::solution +
                      "\":" + checkpoint->solution + "}," + rest.substr(1);
    return answer;
}

Response CoordinatorServer::submit(Lane& lane, const Request& request) {
    auto& store = lane.store;
    // Under the store's lock: who asks, and about which assignment.
    std::unique_lock held(lane.lock);
    const auto caller = authenticate(store, request);
    if (!caller)
        return error(401, "a registered worker credential is required");
    const std::string* accountId = &caller->accountId;
    auto assignment = store.assignment(std::stoll(request.matches[1]));
    // Another account's assignment answers exactly as a missing one, so ids cannot be probed.
    if (!assignment || assignment->accountId != *accountId)
        return error(404, "no such assignment for this account");
    const auto base =
        assignment->baseRevision > 0 ? store.checkpointAt(assignment->baseRevision) : std::nullopt;
    const auto kindOf = catalog_.kindOf(assignment->taskId);
    const std::string kind = kindOf.value_or(std::string());
    const std::int64_t newer =
        kindOf && !assignment->outcome ? store.checkpointsSince(kind, assignment->baseRevision) : 0;
    // A contact kind's head as it stands, for the merge to be worked out against before its lock.
    const bool contact =
        kindOf && !assignment->outcome && catalog_.familyOf(kind) != learning::TaskKind::requestRouting;
    const auto head = contact ? std::optional(store.kindState(kind)) : std::nullopt;
    held.unlock();

    // Without the lock, so that other requests go on meanwhile: the task, the solution, its start and
    // its verdict.
    const auto task = kindOf ? catalog_.find(assignment->taskId) : std::nullopt;
    if (!task)
        return error(404, "the task of this assignment is no longer offered");
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed))
        return *refusal;
    const auto* body = &std::get<nlohmann::json>(parsed);
    const auto solutionValue = body->find(message::solution);
    const auto solution =
        solutionValue != body->end() ? learning::Solution::fromJson(*task, *solutionValue) : std::nullopt;
    if (!solution)
        return error(400, "the solution is not well-formed for a task of kind " +
                              std::string(learning::kindName(task->kind)));
    const auto start = base ? checkpoints_.read(base->revision, base->kind, base->solution)
                            : std::make_shared<const std::optional<learning::Solution>>();
    const std::int64_t judgedAt = clock_();
    const auto verdict = assignment->outcome ? Rulebook::Verdict()
                                             : rulebook_.judge(*task, *solution, *start, newer,
                                                               judgedAt > assignment->expiresAt);
    const auto prepared = head && verdict.outcome == replyStatus::accepted
                              ? std::optional(rulebook_.prepare(*head, *task, *solution))
                              : std::nullopt;

    // A result that passed joins the others of its kind that are being merged now.
    std::optional<CoordinatorStore::Accepted> accepted;
    std::optional<double> madeValidation;
    if (!assignment->outcome && verdict.outcome == replyStatus::accepted) {
        Combining mine{{*assignment, solution->toJson().dump(), verdict.accuracy, judgedAt, verdict.evidence},
                       {*task, *solution, prepared ? &*prepared : nullptr},
                       std::nullopt,
                       nullptr,
                       false,
                       std::nullopt};
        accepted = acceptTogether(lane, kind, mine);
        madeValidation = mine.madeValidation;
    }

    // Under the lock again, against the store as it is now.
    held.lock();
    nlohmann::json answer;
    std::optional<EffortStats::KindFigures> made;
    std::string madeSolution;
    bool credited = false;
    auto repeat = [&] {
        // A repeat of a submission whose answer was lost on the way, or one that another coordinator
        // judged first: the answer it got.
        assignment = store.assignment(assignment->id);
        answer = {{message::status, assignment->outcome.value_or(replyStatus::expired)},
                  {message::accuracy, assignment->accuracy},
                  {message::repeat, true}};
    };
    if (accepted ? !accepted->issued : assignment->outcome.has_value()) {
        repeat();
    } else {
        answer = {{message::status, verdict.outcome},
                  {message::accuracy, verdict.accuracy},
                  {message::reason, verdict.reason}};
        answer.update(protocol::coordinator::toJson(verdict.evidence));
        if (accepted) {
            answer[message::record] =
                protocol::coordinator::toJson(accepted->issued->record, accepted->issued->signatureBase64);
            if (accepted->checkpoint) {
                made = EffortStats::KindFigures{
                    kind, assignment->taskId, {judgedAt, assignment->id, accepted->issued->record.revision}};
                madeSolution = *accepted->checkpoint;
            }
            credited = true;
            stats_->judged(assignment->id, assignment->expiresAt, verdict.outcome, judgedAt);
        } else if (store.setOutcome(assignment->id, verdict.outcome, verdict.accuracy)) {
            stats_->judged(assignment->id, assignment->expiresAt, verdict.outcome, judgedAt);
        } else {
            repeat();
        }
    }
    answer[message::accountId] = *accountId;
    // After judging: what it changed.
    const auto after = store.accountView(*accountId);
    answer[message::balance] = std::to_string(after ? after->balance : 0);
    answer[message::sharedRevision] = after ? after->revision : 0;
    held.unlock();
    if (credited)
        stats_->credited(*accountId, 1);
    if (made && measureCheckpoint(kind, madeSolution, made->point, madeValidation))
        stats_->checkpoint(*made);
    return {200, answer};
}

CoordinatorStore::Accepted CoordinatorServer::acceptTogether(Lane& lane, const std::string& kind,
                                                             Combining& mine) {
    std::unique_lock guard(combineLock_);
    auto& turn = turns_[kind];
    turn.waiting.push_back(&mine);
    combined_.wait(guard, [&] { return mine.done || !turn.merging; });
    if (!mine.done) {
        // This one's turn: it merges what waits, its own result among them.
        turn.merging = true;
        std::erase(turn.waiting, &mine);
        std::vector<Combining*> batch{&mine};
        const auto others = static_cast<std::ptrdiff_t>(std::min(turn.waiting.size(), maxTogether - 1));
        batch.insert(batch.end(), turn.waiting.begin(), turn.waiting.begin() + others);
        turn.waiting.erase(turn.waiting.begin(), turn.waiting.begin() + others);
        guard.unlock();
        std::vector<CoordinatorStore::Accepted> results;
        std::optional<Rulebook::Made> made;
        std::exception_ptr failure;
        try {
            std::vector<CoordinatorStore::Result> inputs;
            for (const auto* each : batch)
                inputs.push_back(each->result);
            const std::lock_guard held(lane.lock);
            const auto live = lane.store.leasedTasks(kind, mine.result.now);
            results = lane.store.accept(
                inputs, kind,
                [&](const CoordinatorStore::KindState& current, const std::vector<std::size_t>& open) {
                    std::vector<Rulebook::Merging> merging;
                    for (const auto at : open)
                        merging.push_back(batch[at]->merging);
                    return rulebook_.merge(current, merging, live, &made);
                },
                [this](const protocol::coordinator::IssuanceRecord& r) {
                    return protocol::coordinator::base64Encode(key_.sign(r.signedText()));
                });
        } catch (...) {
            failure = std::current_exception();
        }
        // The checkpoint made is kept as read for the results that will start from it, and is measured
        // without being read again. It is only a cache: whatever goes wrong here, the waiting results are
        // answered, and the checkpoint is read from its text when it is needed.
        try {
            for (std::size_t i = 0; i < results.size() && made; ++i) {
                if (results[i].checkpoint && results[i].issued) {
                    checkpoints_.keep(results[i].issued->record.revision, kind, *results[i].checkpoint,
                                      rulebook_.solutionOf(*made));
                    batch[i]->madeValidation = made->validation;
                }
            }
        } catch (const std::exception&) {
        }
        guard.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->done = true;
            batch[i]->failure = failure;
            if (!failure)
                batch[i]->accepted = results[i];
        }
        turn.merging = false;
        combined_.notify_all();
    }
    if (mine.failure)
        std::rethrow_exception(mine.failure);
    return *mine.accepted;
}

Response CoordinatorServer::account(Lane& lane, const Request& request) {
    auto& store = lane.store;
    const std::string accountId = request.matches[1];
    if (!store.accountExists(accountId))
        return error(404, "no such account");
    return {200,
            {{message::accountId, accountId},
             {message::balance, std::to_string(store.balance(accountId))},
             {message::records, store.records(accountId).size()}}};
}

Response CoordinatorServer::records(Lane& lane, const Request& request) {
    auto& store = lane.store;
    const std::string accountId = request.matches[1];
    if (!store.accountExists(accountId))
        return error(404, "no such account");
    auto list = nlohmann::json::array();
    for (const auto& signedRecord : store.records(accountId))
        list.push_back(protocol::coordinator::toJson(signedRecord.record, signedRecord.signatureBase64));
    return {200,
            {{message::accountId, accountId},
             {message::balance, std::to_string(store.balance(accountId))},
             {message::publicKey, protocol::coordinator::base64Encode(key_.publicKey())},
             {message::records, list}}};
}

Response CoordinatorServer::collection(Lane& lane, const Request&) {
    auto& store = lane.store;
    // The rules only: a routing solution's counts are for the tasks that start from it, and with them
    // every merge would add its whole vocabulary to this answer.
    auto rulesOf = [](const std::string& text) {
        auto solution = nlohmann::json::parse(text, nullptr, false);
        if (solution.is_object())
            solution.erase("counts");
        return solution;
    };
    auto list = nlohmann::json::array();
    for (const auto& entry : store.entries()) {
        list.push_back({{message::taskId, entry.taskId},
                        {message::accuracy, entry.accuracy},
                        {message::revision, entry.revision},
                        {message::solution, rulesOf(entry.solution)}});
    }
    auto checkpoints = nlohmann::json::array();
    for (const auto& checkpoint : store.checkpoints()) {
        auto solution = rulesOf(checkpoint.solution);
        checkpoints.push_back({{message::revision, checkpoint.revision},
                               {message::kind, learning::kindName(catalog_.familyOf(checkpoint.kind))},
                               {message::collectionKind, checkpoint.kind},
                               {message::taskId, checkpoint.taskId},
                               {message::solution, std::move(solution)}});
    }
    return {200,
            {{message::revision, store.revision()},
             {message::entries, list},
             {message::checkpoints, checkpoints},
             {message::kinds, kindsJson(store)}}};
}

Response CoordinatorServer::collectionKinds(Lane& lane, const Request&) {
    return {200, {{message::revision, lane.store.revision()}, {message::kinds, kindsJson(lane.store)}}};
}

nlohmann::json CoordinatorServer::kindsJson(CoordinatorStore& store) const {
    auto kinds = nlohmann::json::array();
    const auto states = store.kindStates();
    for (const auto& kind : catalog_.kinds()) {
        const auto state = stateOf(states, kind);
        kinds.push_back({{message::kind, kind},
                         {message::merges, state.merges},
                         {message::validation, state.validation},
                         {message::done, rulebook_.done(state)},
                         {message::solution, state.solution.empty()
                                                 ? nlohmann::json()
                                                 : nlohmann::json::parse(state.solution, nullptr, false)}});
    }
    return kinds;
}

Response CoordinatorServer::keyProof(Lane&, const Request& request) {
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed))
        return *refusal;
    const auto challenge = protocol::stringMember(std::get<nlohmann::json>(parsed), message::challenge);
    const auto bytes = challenge ? pc::base64Decode(*challenge) : std::nullopt;
    // Exactly this many bytes, so that the caller cannot steer any more of what is signed.
    if (!bytes || bytes->size() != pc::keyProofNonceBytes)
        return error(400, "the challenge must be " + std::to_string(pc::keyProofNonceBytes) +
                              " random bytes in base64");
    const auto own = pc::randomBytes(pc::keyProofNonceBytes);
    if (!own)
        return error(500, "internal error");
    const std::string nonce = pc::base64Encode(*own);
    return {
        200,
        {{message::algorithm, pc::signatureAlgorithm},
         {message::publicKey, pc::base64Encode(key_.publicKey())},
         {message::challenge, *challenge},
         {message::nonce, nonce},
         {message::listening, listening_},
         {message::signature, pc::base64Encode(key_.sign(pc::keyProofText(*challenge, nonce, listening_)))}}};
}

Response CoordinatorServer::publicKey(Lane&, const Request&) {
    return {200,
            {{message::algorithm, pc::signatureAlgorithm},
             {message::publicKey, pc::base64Encode(key_.publicKey())}}};
}

Response CoordinatorServer::stats(Lane&, const Request& request) {
    return {200, stats_->snapshot(clock_(), pageNumber(request.page))};
}

Response CoordinatorServer::statusPage(Lane&, const Request& request) {
    return {200, {}, page_.render(*stats_, clock_(), pageNumber(request.page))};
}

std::vector<CoordinatorStore::Checkpoint> CoordinatorServer::checkpointsMadeElsewhere(CoordinatorStore& store,
                                                                                      std::int64_t revision,
                                                                                      std::int64_t now) {
    {
        std::lock_guard look(lookLock_);
        if (revision <= lookedAtRevision_ || now < nextLook_)
            return {};
        lookedAtRevision_ = revision;
        nextLook_ = now + 1;
    }
    std::vector<CoordinatorStore::Checkpoint> out;
    for (const auto& kind : catalog_.kinds()) {
        auto latest = store.checkpoint(kind);
        if (latest && latest->revision > stats_->checkpointRevision(kind))
            out.push_back(std::move(*latest));
    }
    return out;
}

void CoordinatorServer::noteCheckpoints(const std::vector<CoordinatorStore::Checkpoint>& checkpoints,
                                        std::int64_t now) {
    for (const auto& checkpoint : checkpoints) {
        // Seen now, with the work asked for by now: within a request's time of when it was made.
        EffortStats::KindFigures figures{
            checkpoint.kind, checkpoint.taskId, {now, stats_->latestAssignment(), checkpoint.revision}};
        if (measureCheckpoint(checkpoint.kind, checkpoint.solution, figures.point))
            stats_->checkpoint(figures);
    }
}

bool CoordinatorServer::measureCheckpoint(const std::string& kind, const std::string& solution,
                                          EffortStats::Point& point, std::optional<double> validation) const {
    const auto read = checkpoints_.read(point.revision, kind, solution);
    const auto& checkpoint = *read;
    if (!checkpoint)
        return false;
    point.testAccuracy = catalog_.accuracy(kind, *checkpoint, TaskCatalog::Pool::sealedTest);
    point.validationAccuracy =
        validation ? *validation : catalog_.accuracy(kind, *checkpoint, TaskCatalog::Pool::validation);
    return true;
}

void CoordinatorServer::seedStats(CoordinatorStore& store) {
    // New data for a done kind, found here once the store is reachable, opens it again. Its best share
    // of the validation pool was of the old pool: a rise is counted against the new one.
    for (const auto& kind : catalog_.kinds()) {
        store.noteEdition(kind, catalog_.edition(kind), [&](const CoordinatorStore::KindState& state) {
            const auto solution = rulebook_.solutionOf(state);
            return solution ? catalog_.accuracy(kind, *solution, TaskCatalog::Pool::validation) : 0.0;
        });
    }
    auto totals = store.effortHistory(clock_());
    const auto history = store.checkpointHistory();
    doneKinds(store); // Tells the figures the kinds and which are done.
    stats_->seed(totals);
    statsSeeded_ = true;
    std::map<std::string, std::vector<std::size_t>> byKind;
    for (std::size_t i = 0; i < history.size(); ++i)
        byKind[history[i].checkpoint.kind].push_back(i);
    for (const auto& [name, indices] : byKind) {
        // Evenly spaced checkpoints and the latest: what the chart keeps anyway, each measured once.
        const std::size_t step = indices.size() / EffortStats::maxPoints + 1;
        for (std::size_t n = 0; n < indices.size(); ++n) {
            if (n % step != 0 && n + 1 != indices.size())
                continue;
            const auto& made = history[indices[n]];
            EffortStats::KindFigures figures{
                name, made.checkpoint.taskId, {made.madeAt, made.assignmentId, made.checkpoint.revision}};
            if (measureCheckpoint(name, made.checkpoint.solution, figures.point))
                stats_->checkpoint(figures);
        }
    }
}

} // namespace oskel::coordinator
