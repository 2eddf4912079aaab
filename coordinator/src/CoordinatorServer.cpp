#include "CoordinatorServer.h"

#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/coordinator/Solution.h"

#include <httplib.h>

namespace oskel::coordinator {
namespace {

namespace route = protocol::coordinator::route;
namespace message = protocol::coordinator::messageKey;
namespace replyStatus = protocol::coordinator::replyStatus;

/// The routes that end in an id, as patterns whose first group is the id.
const std::string solutionPattern =
    std::string(route::assignmentsPrefix) + R"((\d{1,18}))" + std::string(route::solutionSuffix);
const std::string accountPattern = std::string(route::accountsPrefix) + "(acct-[0-9a-f]{24})";
const std::string recordsPattern = accountPattern + std::string(route::recordsSuffix);

void sendJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& text) {
    sendJson(response, status, {{message::error, text}});
}

/// The request body as a JSON object, or nullopt after answering 400.
std::optional<nlohmann::json> jsonBody(const httplib::Request& request, httplib::Response& response) {
    auto body = protocol::parseJson(request.body, protocol::IntegerRule::integerToken);
    if (!body || !body->is_object()) {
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
    s.Post(route::hello, guarded(std::bind(&CoordinatorServer::hello, this, _1, _2), true));
    s.Post(route::tasks, guarded(std::bind(&CoordinatorServer::requestTask, this, _1, _2), true));
    s.Post(solutionPattern, guarded(std::bind(&CoordinatorServer::submit, this, _1, _2), true));
    s.Get(accountPattern, guarded(std::bind(&CoordinatorServer::account, this, _1, _2), true));
    s.Get(recordsPattern, guarded(std::bind(&CoordinatorServer::records, this, _1, _2), true));
    s.Get(route::collection, guarded(std::bind(&CoordinatorServer::collection, this, _1, _2), true));
    s.Get(route::key,
          guarded(
              [this](const httplib::Request&, httplib::Response& response) {
                  sendJson(response, 200,
                           {{message::algorithm, protocol::coordinator::signatureAlgorithm},
                            {message::publicKey, protocol::coordinator::base64Encode(key_.publicKey())}});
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
            sendJson(response, 503,
                     {{message::status, replyStatus::busy}, {message::error, "too many requests at once"}});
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
    if (!protocol::coordinator::isWellFormedCredential(credential))
        return std::nullopt;
    const std::string accountId = protocol::coordinator::accountIdFor(credential);
    const auto stored = store_.credentialDigest(accountId);
    if (!stored || !protocol::coordinator::constantTimeEqual(
                       *stored, protocol::coordinator::credentialDigest(credential)))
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
    if (header.compare(0, scheme.size(), scheme) != 0 ||
        !protocol::coordinator::isWellFormedCredential(credential)) {
        sendError(response, 401, "a worker credential is required");
        return;
    }
    const std::string accountId = protocol::coordinator::accountIdFor(credential);
    if (!store_.accountExists(accountId))
        store_.addAccount(accountId, protocol::coordinator::credentialDigest(credential), clock_());
    if (!authenticate(request)) {
        sendError(response, 401, "the credential does not match this account");
        return;
    }
    sendJson(response, 200,
             {{message::accountId, accountId},
              {message::balance, std::to_string(store_.balance(accountId))},
              {message::sharedRevision, store_.revision()},
              {message::publicKey, protocol::coordinator::base64Encode(key_.publicKey())}});
}

std::optional<protocol::coordinator::Task> CoordinatorServer::nextOpenTask() {
    const auto done = store_.doneTasks();
    // Done tasks are few next to the generated ones, so this ends at most |done| steps past the start.
    for (std::uint64_t position = 0;
         options_.taskLimit <= 0 || position < static_cast<std::uint64_t>(options_.taskLimit); ++position) {
        const std::string id = catalog_.idAt(position);
        if (!done.count(id))
            return catalog_.find(id);
    }
    return std::nullopt;
}

void CoordinatorServer::requestTask(const httplib::Request& request, httplib::Response& response) {
    const auto accountId = authenticate(request);
    if (!accountId) {
        sendError(response, 401, "a registered worker credential is required");
        return;
    }
    const std::int64_t now = clock_();
    nlohmann::json body = {{message::accountId, *accountId},
                           {message::balance, std::to_string(store_.balance(*accountId))},
                           {message::sharedRevision, store_.revision()}};
    auto assignment = store_.liveAssignment(*accountId, now);
    auto task = assignment ? catalog_.find(assignment->taskId) : std::nullopt;
    if (!task) {
        task = nextOpenTask();
        if (!task) {
            body[message::status] = replyStatus::waiting;
            sendJson(response, 200, body);
            return;
        }
        const auto checkpoint = store_.checkpoint(protocol::coordinator::kindName(task->kind));
        const std::int64_t id = store_.addAssignment(
            *accountId, task->id, checkpoint ? checkpoint->revision : 0, now + options_.taskSeconds);
        assignment = store_.assignment(id);
    }
    // The checkpoint the assignment was made on, also when a newer one came since: the worker learns
    // from that one, and its answer will say it is stale.
    const auto checkpoint =
        assignment->baseRevision > 0 ? store_.checkpointAt(assignment->baseRevision) : std::nullopt;
    body[message::status] = replyStatus::assigned;
    body[message::assignment] = assignment->id;
    body[message::baseRevision] = assignment->baseRevision;
    body[message::expiresAt] = assignment->expiresAt;
    body[message::serverTime] = now;
    body[message::task] = protocol::coordinator::trainingJson(*task);
    body[message::checkpoint] = {
        {message::revision, assignment->baseRevision},
        {message::solution,
         checkpoint ? nlohmann::json::parse(checkpoint->solution, nullptr, false) : nlohmann::json()}};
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
    const auto task = catalog_.find(assignment->taskId);
    if (!task) {
        sendError(response, 404, "the task of this assignment is no longer offered");
        return;
    }
    const auto body = jsonBody(request, response);
    if (!body)
        return;
    const auto solutionValue = body->find(message::solution);
    const auto solution = solutionValue != body->end()
                              ? protocol::coordinator::Solution::fromJson(*task, *solutionValue)
                              : std::nullopt;
    if (!solution) {
        sendError(response, 400,
                  "the solution is not well-formed for a task of kind " +
                      std::string(protocol::coordinator::kindName(task->kind)));
        return;
    }

    nlohmann::json answer;
    if (assignment->outcome) {
        // A repeat of a submission whose answer was lost on the way: the same answer again.
        answer = {{message::status, *assignment->outcome},
                  {message::accuracy, assignment->accuracy},
                  {message::repeat, true}};
    } else {
        const std::int64_t now = clock_();
        const std::string kind = protocol::coordinator::kindName(task->kind);
        const double accuracy = solution->accuracy(task->check);
        const auto checkpoint = store_.checkpoint(kind);
        const auto current =
            checkpoint ? catalog_.readSolution(task->kind,
                                               nlohmann::json::parse(checkpoint->solution, nullptr, false))
                       : std::nullopt;
        std::string outcome;
        std::string reason;
        if (now > assignment->expiresAt) {
            outcome = replyStatus::expired;
            reason = "the task's deadline has passed";
        } else if (checkpoint && checkpoint->revision > assignment->baseRevision) {
            outcome = replyStatus::stale;
            reason = "another worker's update to this kind of task came first";
        } else if (accuracy < task->passThreshold) {
            outcome = replyStatus::rejected;
            reason = "the solution fails the checks";
        } else if (current && accuracy <= current->accuracy(task->check)) {
            outcome = replyStatus::rejected;
            reason = "the solution does not improve on the checkpoint";
        } else if (current && catalog_.heldOutAccuracy(task->kind, *solution) <
                                  catalog_.heldOutAccuracy(task->kind, *current)) {
            // The collection never gets worse on examples no worker trained on.
            outcome = replyStatus::rejected;
            reason = "the solution would lower the collection's held-out accuracy";
        } else {
            outcome = replyStatus::accepted;
            reason = "the solution passes the checks and improves the collection";
        }
        answer = {{message::status, outcome}, {message::accuracy, accuracy}, {message::reason, reason}};
        if (outcome == replyStatus::accepted) {
            const auto issued =
                store_.accept(*assignment, kind, solution->toJson().dump(), accuracy, now,
                              [this](const protocol::coordinator::IssuanceRecord& r) {
                                  return protocol::coordinator::base64Encode(key_.sign(r.signedText()));
                              });
            answer[message::record] = protocol::coordinator::toJson(issued.record, issued.signatureBase64);
        } else {
            store_.setOutcome(assignment->id, outcome, accuracy);
        }
    }
    answer[message::accountId] = *accountId;
    answer[message::balance] = std::to_string(store_.balance(*accountId));
    answer[message::sharedRevision] = store_.revision();
    sendJson(response, 200, answer);
}

void CoordinatorServer::account(const httplib::Request& request, httplib::Response& response) {
    const std::string accountId = request.matches[1].str();
    if (!store_.accountExists(accountId)) {
        sendError(response, 404, "no such account");
        return;
    }
    sendJson(response, 200,
             {{message::accountId, accountId},
              {message::balance, std::to_string(store_.balance(accountId))},
              {message::records, store_.records(accountId).size()}});
}

void CoordinatorServer::records(const httplib::Request& request, httplib::Response& response) {
    const std::string accountId = request.matches[1].str();
    if (!store_.accountExists(accountId)) {
        sendError(response, 404, "no such account");
        return;
    }
    auto list = nlohmann::json::array();
    for (const auto& signedRecord : store_.records(accountId))
        list.push_back(protocol::coordinator::toJson(signedRecord.record, signedRecord.signatureBase64));
    sendJson(response, 200,
             {{message::accountId, accountId},
              {message::balance, std::to_string(store_.balance(accountId))},
              {message::publicKey, protocol::coordinator::base64Encode(key_.publicKey())},
              {message::records, list}});
}

void CoordinatorServer::collection(const httplib::Request&, httplib::Response& response) {
    auto list = nlohmann::json::array();
    for (const auto& entry : store_.entries()) {
        list.push_back({{message::taskId, entry.taskId},
                        {message::accuracy, entry.accuracy},
                        {message::revision, entry.revision},
                        {message::solution, nlohmann::json::parse(entry.solution, nullptr, false)}});
    }
    auto checkpoints = nlohmann::json::array();
    for (const auto& checkpoint : store_.checkpoints()) {
        checkpoints.push_back(
            {{message::revision, checkpoint.revision},
             {message::kind, checkpoint.kind},
             {message::taskId, checkpoint.taskId},
             {message::solution, nlohmann::json::parse(checkpoint.solution, nullptr, false)}});
    }
    sendJson(response, 200,
             {{message::revision, store_.revision()},
              {message::entries, list},
              {message::checkpoints, checkpoints}});
}

} // namespace oskel::coordinator
