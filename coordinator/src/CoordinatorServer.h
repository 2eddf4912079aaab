#pragma once

#include "CoordinatorStore.h"
#include "SigningKey.h"
#include "TaskCatalog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace oskel::coordinator {

struct ServerOptions {
    int busyLimit = 16;             ///< Requests handled at once; the next ones are told "busy".
    std::int64_t taskSeconds = 900; ///< How long an assignment stays valid.
    std::size_t maxRequestBytes = 64 * 1024;
    std::int64_t taskLimit = 0; ///< The most tasks offered, shipped ones included; 0 for no limit.
};

/// The HTTP+JSON front of the test coordinator, bound to 127.0.0.1 only.
class CoordinatorServer {
public:
    CoordinatorServer(CoordinatorStore& store, const SigningKey& key, const TaskCatalog& catalog,
                      ServerOptions options, std::function<std::int64_t()> clock);
    ~CoordinatorServer();

    /// Binds 127.0.0.1:`port` (0 picks a free one); the bound port, or -1 on failure.
    int bind(int port);
    /// Serves until `stop`; called once, on the thread that owns the server.
    void serve();
    /// Any thread.
    void stop();

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    Handler guarded(Handler handler, bool counts);

    void hello(const httplib::Request& request, httplib::Response& response);
    void requestTask(const httplib::Request& request, httplib::Response& response);
    void submit(const httplib::Request& request, httplib::Response& response);
    void account(const httplib::Request& request, httplib::Response& response);
    void records(const httplib::Request& request, httplib::Response& response);
    void collection(const httplib::Request& request, httplib::Response& response);

    /// The first task that is neither done nor beyond the limit.
    std::optional<protocol::coordinator::Task> nextOpenTask();

    /// The caller's account when the request carries a registered credential.
    std::optional<std::string> authenticate(const httplib::Request& request);

    CoordinatorStore& store_;
    const SigningKey& key_;
    const TaskCatalog& catalog_;
    ServerOptions options_;
    std::function<std::int64_t()> clock_;
    std::unique_ptr<httplib::Server> server_;
    std::mutex storeLock_;
    std::atomic<int> inFlight_{0};
};

} // namespace oskel::coordinator
