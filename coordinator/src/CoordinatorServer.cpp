#include "CoordinatorServer.h"

#include "Credential.h"
#include "Crypto.h"
#include "Solution.h"

#include <httplib.h>

namespace oskel::coordinator {
namespace {

void sendJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& message) {
    sendJson(response, status, {{"error", message}});
}

/// The request body as a JSON object, or nullopt after answering 400.
std::optional<nlohmann::json> jsonBody(const httplib::Request& request, httplib::Response& response) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(response, 400, "the request body must be one JSON object");
        return std::nullopt;
    }
    return body;
}

} // namespace

CoordinatorServer::CoordinatorServer(CoordinatorStore& store, const SigningKey& key,
                                     const TaskCatalog& catalog, ServerOptions options,
                                     std::function<std::int64_t()> clock)
    : store_(store)
    , key_(key)
    , catalog_(catalog)
    , options_(options)
    , clock_(std::move(clock))
    , server_(std::make_unique<httplib::Server>()) {
    auto& s = *server_;
    s.set_payload_max_length(options_.maxRequestBytes);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_timeout(2);
    using namespace std::placeholders;
    s.Post("/v1/hello", guarded(std::bind(&CoordinatorServer::hello, this, _1, _2), true));
    s.Post("/v1/tasks", guarded(std::bind(&CoordinatorServer::requestTask, this, _1, _2), true));
    s.Post(R"(/v1/assignments/(\d{1,18})/solution)",
           guarded(std::bind(&CoordinatorServer::submit, this, _1, _2), true));
    s.Get(R"(/v1/accounts/(acct-[0-9a-f]{24}))",
          guarded(std::bind(&CoordinatorServer::account, this, _1, _2), true));
    s.Get(R"(/v1/accounts/(acct-[0-9a-f]{24})/records)",
          guarded(std::bind(&CoordinatorServer::records, this, _1, _2), true));
    s.Get("/v1/collection", guarded(std::bind(&CoordinatorServer::collection, this, _1, _2), true));
    s.Get("/v1/key",
          guarded(
              [this](const httplib::Request&, httplib::Response& response) {
                  sendJson(response, 200,
                           {{"algorithm", "Ed25519"}, {"publicKey", work::base64Encode(key_.publicKey())}});
              },
              true));
    s.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty())
            return;
        const char* message = response.status == 413   ? "request too large"
                              : response.status == 404 ? "no such resource"
                              : response.status < 500  ? "malformed request"
                                                       : "internal error";
        sendError(response, response.status, message);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        sendError(response, 500, "internal error");
    });
}

CoordinatorServer::~CoordinatorServer() = default;

int CoordinatorServer::bind(int port) {
    if (port == 0)
        return server_->bind_to_any_port("127.0.0.1");
    return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

void CoordinatorServer::serve() {
    server_->listen_after_bind();
}

void CoordinatorServer::stop() {
    server_->stop();
}

CoordinatorServer::Handler CoordinatorServer::guarded(Handler handler, bool counts) {
    return [this, handler = std::move(handler), counts](const httplib::Request& request,
                                                        httplib::Response& response) {
        struct InFlight {
            std::atomic<int>& count;
            ~InFlight() { --count; }
        };
        const int now = ++inFlight_;
        InFlight release{inFlight_};
        if (counts && now > options_.busyLimit) {
            response.set_header("Retry-After", "60");
            sendJson(response, 503, {{"status", "busy"}, {"error", "too many requests at once"}});
            return;
        }
        std::lock_guard lock(storeLock_);
        handler(request, response);
    };
}

std::optional<std::string> CoordinatorServer::authenticate(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    const std::string credential = header.substr(scheme.size());
    if (!work::isWellFormedCredential(credential))
        return std::nullopt;
    const std::string accountId = work::accountIdFor(credential);
    const auto stored = store_.credentialDigest(accountId);
    if (!stored || !work::constantTimeEqual(*stored, work::credentialDigest(credential)))
        return std::nullopt;
    return accountId;
}

void CoordinatorServer::hello(const httplib::Request& request, httplib::Response& response) {
    // First contact registers the credential; an account id is a hash of it, so no one can claim
    // another's id with a credential of their own.
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    const std::string credential =
        header.size() > scheme.size() ? header.substr(scheme.size()) : std::string();
    if (header.compare(0, scheme.size(), scheme) != 0 || !work::isWellFormedCredential(credential)) {
        sendError(response, 401, "a worker credential is required");
        return;
    }
    const std::string accountId = work::accountIdFor(credential);
    if (!store_.accountExists(accountId))
        store_.addAccount(accountId, work::credentialDigest(credential), clock_());
    if (!authenticate(request)) {
        sendError(response, 401, "the credential does not match this account");
        return;
    }
    sendJson(response, 200,
             {{"accountId", accountId},
              {"balance", std::to_string(store_.balance(accountId))},
              {"sharedRevision", store_.revision()},
              {"publicKey", work::base64Encode(key_.publicKey())}});
}

void CoordinatorServer::requestTask(const httplib::Request& request, httplib::Response& response) {
    const auto accountId = authenticate(request);
    if (!accountId) {
        sendError(response, 401, "a registered worker credential is required");
        return;
    }
    const std::int64_t now = clock_();
    nlohmann::json body = {{"accountId", *accountId},
                           {"balance", std::to_string(store_.balance(*accountId))},
                           {"sharedRevision", store_.revision()}};
    auto assignment = store_.liveAssignment(*accountId, now);
    if (!assignment || !catalog_.find(assignment->taskId)) {
        const auto closed = store_.closedTasks();
        const auto answered = store_.answeredTasks(*accountId);
        const work::Task* next = nullptr;
        for (const auto& task : catalog_.tasks()) {
            if (!closed.count(task.id) && !answered.count(task.id)) {
                next = &task;
                break;
            }
        }
        if (!next) {
            body["status"] = "waiting";
            sendJson(response, 200, body);
            return;
        }
        const std::int64_t revision = store_.revision();
        const std::int64_t id =
            store_.addAssignment(*accountId, next->id, revision, now + options_.taskSeconds);
        assignment = store_.assignment(id);
    }
    const auto* task = catalog_.find(assignment->taskId);
    body["status"] = "assigned";
    body["assignment"] = assignment->id;
    body["baseRevision"] = assignment->baseRevision;
    body["expiresAt"] = assignment->expiresAt;
    body["serverTime"] = now;
    body["task"] = work::trainingJson(*task);
    sendJson(response, 200, body);
}

void CoordinatorServer::submit(const httplib::Request& request, httplib::Response& response) {
    const auto accountId = authenticate(request);
    if (!accountId) {
        sendError(response, 401, "a registered worker credential is required");
        return;
    }
    auto assignment = store_.assignment(std::stoll(request.matches[1].str()));
    // Another account's assignment answers exactly as a missing one, so ids cannot be probed.
    if (!assignment || assignment->accountId != *accountId) {
        sendError(response, 404, "no such assignment for this account");
        return;
    }
    const auto* task = catalog_.find(assignment->taskId);
    if (!task) {
        sendError(response, 404, "the task of this assignment is no longer offered");
        return;
    }
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const auto solutionValue = body->find("solution");
    const auto solution =
        solutionValue != body->end() ? work::Solution::fromJson(*task, *solutionValue) : std::nullopt;
    if (!solution) {
        sendError(response, 400,
                  "the solution is not well-formed for a task of kind " +
                      std::string(work::kindName(task->kind)));
        return;
    }

    nlohmann::json answer;
    if (assignment->outcome) {
        // A repeat of a submission whose answer was lost on the way: the same answer again.
        answer = {{"status", *assignment->outcome}, {"accuracy", assignment->accuracy}, {"repeat", true}};
    } else {
        const std::int64_t now = clock_();
        const double accuracy = solution->accuracy(task->check);
        const auto current = store_.entry(task->id);
        std::string outcome;
        std::string reason;
        if (now > assignment->expiresAt) {
            outcome = "expired";
            reason = "the task's deadline has passed";
        } else if (current && current->revision > assignment->baseRevision) {
            outcome = "stale";
            reason = "another worker's update to this task came first";
        } else if (accuracy < task->passThreshold) {
            outcome = "rejected";
            reason = "the solution fails the checks";
        } else if (current && accuracy <= current->accuracy) {
            outcome = "rejected";
            reason = "the solution does not improve the collection";
        } else {
            outcome = "accepted";
            reason = "the solution passes the checks and improves the collection";
        }
        answer = {{"status", outcome}, {"accuracy", accuracy}, {"reason", reason}};
        if (outcome == "accepted") {
            const auto issued = store_.accept(*assignment, solution->toJson().dump(), accuracy, now,
                                              [this](const work::IssuanceRecord& r) {
                                                  return work::base64Encode(key_.sign(r.signedText()));
                                              });
            answer["record"] = work::toJson(issued.record, issued.signatureBase64);
        } else {
            store_.setOutcome(assignment->id, outcome, accuracy);
        }
    }
    answer["accountId"] = *accountId;
    answer["balance"] = std::to_string(store_.balance(*accountId));
    answer["sharedRevision"] = store_.revision();
    sendJson(response, 200, answer);
}

void CoordinatorServer::account(const httplib::Request& request, httplib::Response& response) {
    const std::string accountId = request.matches[1].str();
    if (!store_.accountExists(accountId)) {
        sendError(response, 404, "no such account");
        return;
    }
    sendJson(response, 200,
             {{"accountId", accountId},
              {"balance", std::to_string(store_.balance(accountId))},
              {"records", store_.records(accountId).size()}});
}

void CoordinatorServer::records(const httplib::Request& request, httplib::Response& response) {
    const std::string accountId = request.matches[1].str();
    if (!store_.accountExists(accountId)) {
        sendError(response, 404, "no such account");
        return;
    }
    auto list = nlohmann::json::array();
    for (const auto& signedRecord : store_.records(accountId))
        list.push_back(work::toJson(signedRecord.record, signedRecord.signatureBase64));
    sendJson(response, 200,
             {{"accountId", accountId},
              {"balance", std::to_string(store_.balance(accountId))},
              {"publicKey", work::base64Encode(key_.publicKey())},
              {"records", list}});
}

void CoordinatorServer::collection(const httplib::Request&, httplib::Response& response) {
    auto list = nlohmann::json::array();
    for (const auto& entry : store_.entries()) {
        list.push_back({{"taskId", entry.taskId},
                        {"accuracy", entry.accuracy},
                        {"revision", entry.revision},
                        {"solution", nlohmann::json::parse(entry.solution, nullptr, false)}});
    }
    sendJson(response, 200, {{"revision", store_.revision()}, {"entries", list}});
}

} // namespace oskel::coordinator
