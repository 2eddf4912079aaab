#include "CoordinatorClient.h"

#include "WorkerFailure.h"
#include "WorkerJson.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/worker/ResultObjectKeys.h"
#include "protocol/worker/WorkerContract.h"

#include <cstdlib>
#include <httplib.h>
#include <unistd.h>

namespace oskel::worker {
namespace {

namespace route = protocol::coordinator::route;
namespace message = protocol::coordinator::messageKey;

constexpr std::size_t maxReplyBytes = 8 * 1024 * 1024;

std::pair<time_t, long> split(std::chrono::milliseconds ms) {
    return {static_cast<time_t>(ms.count() / 1000), static_cast<long>((ms.count() % 1000) * 1000)};
}

} // namespace

CoordinatorClient::CoordinatorClient(CoordinatorAddress address, std::string displayName,
                                     std::string credential, Timeouts timeouts)
    : address_(std::move(address))
    , displayName_(std::move(displayName))
    , credential_(std::move(credential))
    , timeouts_(timeouts)
    , client_(std::make_unique<httplib::Client>(address_.origin())) {
    auto [cs, cus] = split(timeouts_.connect);
    auto [rs, rus] = split(timeouts_.read);
    auto [ws, wus] = split(timeouts_.write);
    client_->set_connection_timeout(cs, cus);
    client_->set_read_timeout(rs, rus);
    client_->set_write_timeout(ws, wus);
    client_->set_keep_alive(false);
    // A redirect could lead the credential somewhere else; the worker follows none.
    client_->set_follow_location(false);
    if (address_.secure)
        client_->enable_server_certificate_verification(true);

    // Made before the thread starts: on time-out it only writes and exits.
    const std::string lateText =
        nlohmann::json{{protocol::worker::resultKey::message,
                        "The coordinator did not answer in time. Your work is saved."}}
            .dump() +
        "\n";
    watchdog_ = std::thread([this, lateText] {
        std::unique_lock lock(watchdogLock_);
        while (!quitting_) {
            if (!deadline_) {
                watchdogWake_.wait(lock);
                continue;
            }
            if (watchdogWake_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                std::chrono::steady_clock::now() >= *deadline_) {
                [[maybe_unused]] const auto ignored =
                    ::write(STDOUT_FILENO, lateText.data(), lateText.size());
                ::_exit(protocol::worker::exitNoConnection);
            }
        }
    });
}

CoordinatorClient::~CoordinatorClient() {
    {
        std::lock_guard lock(watchdogLock_);
        quitting_ = true;
    }
    watchdogWake_.notify_all();
    watchdog_.join();
}

CoordinatorClient::Timeouts CoordinatorClient::timeoutsFromEnvironment() {
    Timeouts timeouts;
    if (const char* value = std::getenv("OSKEL_WORKER_NET_TIMEOUT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && ms > 0 && ms <= 600000)
            timeouts.connect = timeouts.read = timeouts.write = std::chrono::milliseconds(ms);
    }
    return timeouts;
}

void CoordinatorClient::armWatchdog() {
    {
        std::lock_guard lock(watchdogLock_);
        deadline_ = std::chrono::steady_clock::now() + timeouts_.connect + timeouts_.read + timeouts_.write +
                    std::chrono::seconds(5);
    }
    watchdogWake_.notify_all();
}

void CoordinatorClient::disarmWatchdog() {
    {
        std::lock_guard lock(watchdogLock_);
        deadline_.reset();
    }
    watchdogWake_.notify_all();
}

std::optional<CoordinatorClient::Reply> CoordinatorClient::call(const std::string& method,
                                                                const std::string& path,
                                                                const std::string& body, bool authorised,
                                                                bool notFoundIsAnswer) {
    httplib::Headers headers = {{"Accept", "application/json"}};
    if (authorised)
        headers.emplace("Authorization", "Bearer " + credential_);
    const std::string target = address_.basePath + path;

    armWatchdog();
    auto result = method == "GET" ? client_->Get(target, headers)
                                  : client_->Post(target, headers, body, "application/json");
    disarmWatchdog();

    const std::string where = "the coordinator at " + displayName_;
    if (!result) {
        switch (result.error()) {
        case httplib::Error::SSLServerVerification:
            throw WorkerFailure(1, "The certificate of " + where +
                                       " could not be verified, so the worker did not send anything to it.");
        case httplib::Error::SSLConnection:
        case httplib::Error::SSLLoadingCerts:
            throw WorkerFailure(1, "A secure connection to " + where + " could not be set up.");
        case httplib::Error::Connection:
        case httplib::Error::ConnectionTimeout:
        case httplib::Error::Read:
        case httplib::Error::Write:
        case httplib::Error::Canceled:
            throw WorkerFailure(protocol::worker::exitNoConnection,
                                "Could not reach " + where + ". Your work is saved.");
        default:
            throw WorkerFailure(1, "The exchange with " + where + " failed (" +
                                       httplib::to_string(result.error()) + ").");
        }
    }
    const auto& response = *result;
    if (response.body.size() > maxReplyBytes)
        throw WorkerFailure(1, "The reply of " + where + " is too large to be a coordinator's.");
    auto json = parseJson(response.body);
    const bool isObject = !json.is_discarded() && json.is_object();

    if (response.status == 503 && isObject &&
        protocol::stringMember(json, message::status) == protocol::coordinator::replyStatus::busy)
        return Reply{true, std::move(json)};
    if (response.status == 404 && notFoundIsAnswer)
        return std::nullopt;
    if (response.status == 200) {
        if (!isObject)
            throw WorkerFailure(1,
                                where + " sent a reply this worker does not understand. Check the address.");
        return Reply{false, std::move(json)};
    }
    const auto error = isObject ? protocol::stringMember(json, message::error) : std::nullopt;
    const std::string said = error ? " " + relayed(*error) : std::string();
    const std::string status = std::to_string(response.status);
    if (response.status == 401 || response.status == 403)
        throw WorkerFailure(1, "The coordinator at " + displayName_ +
                                   " did not accept this worker's credential (HTTP " + status + ")." + said);
    if (response.status >= 500)
        throw WorkerFailure(1, "The coordinator at " + displayName_ + " reported an internal error (HTTP " +
                                   status + "). Try again later." + said);
    throw WorkerFailure(1, "The coordinator at " + displayName_ + " refused the request (HTTP " + status +
                               "). Check the address." + said);
}

CoordinatorClient::Reply CoordinatorClient::hello() {
    return *call("POST", route::hello, "{}", true, false);
}

CoordinatorClient::Reply CoordinatorClient::requestTask() {
    return *call("POST", route::tasks, "{}", true, false);
}

std::optional<CoordinatorClient::Reply> CoordinatorClient::submit(std::int64_t assignment,
                                                                  const nlohmann::json& solution) {
    const nlohmann::json body = {{message::solution, solution}};
    return call("POST", route::solution(assignment), body.dump(), true, true);
}

CoordinatorClient::Reply CoordinatorClient::publicKey() {
    return *call("GET", route::key, "", false, false);
}

std::optional<CoordinatorClient::Reply> CoordinatorClient::records(const std::string& accountId) {
    return call("GET", route::records(accountId), "", false, true);
}

} // namespace oskel::worker
