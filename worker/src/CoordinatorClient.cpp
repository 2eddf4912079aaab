// SPDX-License-Identifier: MIT
#include "CoordinatorClient.h"

#include "StopSignal.h"
#include "WorkerFailure.h"
#include "WorkerJson.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/worker/WorkerContract.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <sys/socket.h>

namespace oskel::worker {
namespace {

namespace route = protocol::coordinator::route;
namespace message = protocol::coordinator::messageKey;
using Transfer = CoordinatorClient::Transfer;

// libcurl calls this for each piece of the body as it arrives. A piece that would pass the bound
// is not stored, and tooLarge tells call the reason, since libcurl itself would report just a
// write error.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    // Returning less than was offered stops the transfer: the bound holds however the body is framed.
    if (transfer.body.size() + bytes > CoordinatorClient::maxReplyBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// Header lines are counted and not kept. The count runs on over the whole transfer, so many short
// lines reach the bound just as one long line does.
std::size_t onHeader(char*, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.headerBytes += size * count;
    if (transfer.headerBytes > CoordinatorClient::maxHeaderBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    return size * count;
}

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl
// also calls this while no data moves, so a stop request is noticed during a long wait.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return StopSignal::requested() ? 1 : 0;
}

// Looks at the numeric address about to be connected to, where CoordinatorAddress::isLoopbackHost
// looks at text. Address families other than IPv4 and IPv6 count as not loopback.
bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

/// Every socket the library opens passes here: plain http may reach this computer only, whatever a
/// name lookup said.
curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.plainHttp && !isLoopback(&address->addr)) {
        transfer.refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by a program this process executes.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The library's global set-up has to come before the first easy handle. If the lambda throws,
// call_once does not count it as done, and the next client tries again.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw WorkerFailure(1, "The worker's network library could not start.");
    });
}

} // namespace

CoordinatorClient::CoordinatorClient(CoordinatorAddress address, std::string displayName,
                                     std::string credential, Timeouts timeouts)
    : address_(std::move(address))
    , displayName_(std::move(displayName))
    , credential_(std::move(credential))
    , timeouts_(timeouts)
    , curl_(nullptr, curl_easy_cleanup) {
    // curl_ starts out null in the initialiser list so that the global set-up can run before
    // curl_easy_init.
    initialiseOnce();
    curl_.reset(curl_easy_init());
    if (!curl_)
        throw WorkerFailure(1, "The worker's network library could not start.");
}

CoordinatorClient::~CoordinatorClient() = default;

CoordinatorClient::Timeouts CoordinatorClient::timeoutsFromEnvironment() {
    Timeouts timeouts;
    if (const char* value = std::getenv("OSKEL_WORKER_NET_TIMEOUT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(value, &end, 10);
        // Takes a whole number from 1 to 600000; "500ms", "0" or an empty value leaves the
        // defaults. The one number sets all three limits, so 5000 lets a full exchange in call
        // last 15 seconds.
        if (end != value && *end == '\0' && ms > 0 && ms <= 600000)
            timeouts.connect = timeouts.read = timeouts.write = std::chrono::milliseconds(ms);
    }
    return timeouts;
}

// Sends one request and sorts its outcome: a Reply starting with true when the coordinator is
// busy, one starting with false for a 200, nullopt for a 404 if notFoundIsAnswer, and otherwise an
// exception. Calls share the one curl_ handle, so two must not run at the same time on the same
// client.
std::optional<CoordinatorClient::Reply> CoordinatorClient::call(const std::string& method,
                                                                const std::string& path,
                                                                const std::string& body, bool authorised,
                                                                bool notFoundIsAnswer) {
    CURL* curl = curl_.get();
    // Clears the options of the previous call but keeps its open connections for reuse. A GET
    // below sets no method of its own, so without the reset it would go out as a POST after an
    // earlier POST.
    curl_easy_reset(curl);
    // The request's URL is the parsed coordinator address with only its path changed.
    const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url_dup(address_.url.get()), curl_url_cleanup);
    // The path is stored as given, without percent-encoding, so it must already be in URL form.
    const std::string target = address_.basePath + path;
    if (!url || curl_url_set(url.get(), CURLUPART_PATH, target.c_str(), 0) != CURLUE_OK)
        throw WorkerFailure(1, "The worker could not form a request to the coordinator.");

    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append copies the line and returns the head of the list, which headers then owns
    // again.
    auto addHeader = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    addHeader("Accept: application/json");
    if (authorised)
        addHeader("Authorization: Bearer " + credential_);
    if (method == "POST")
        addHeader("Content-Type: application/json");
    // A header with no value is left out by libcurl. Otherwise it could add "Expect: 100-continue"
    // to a larger POST and wait for an answer before sending the body.
    addHeader("Expect:");

    Transfer transfer;
    transfer.plainHttp = !address_.secure;
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
    // The handle keeps pointers to url, headers, body and transfer instead of copies, so these
    // must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_CURLU, url.get());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect could lead the credential somewhere else; the worker follows none.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment would carry plain http off this computer.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Asking for no encoding is not enough on its own: nothing is decoded, whatever is sent.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    // onProgress is not called unless this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    // An announced length past the bound is refused before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms(timeouts_.connect));
    // This limit covers the whole exchange, from name lookup to the last byte, hence the sum.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms(timeouts_.connect + timeouts_.read + timeouts_.write));
    // Less than one byte a second over the time below ends the transfer as a timeout, so a stalled
    // connection need not use up the whole limit above.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option takes whole seconds, so 1500 ms is rounded up to 2. The floor of 1 matters
    // because 0 would turn the test off.
    curl_easy_setopt(
        curl, CURLOPT_LOW_SPEED_TIME,
        std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(timeouts_.read).count())));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host in the URL; the option above checks who signed
    // it.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store follows OpenSSL's own environment variables, as the system's other clients do.
    if (const char* file = std::getenv("SSL_CERT_FILE"))
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (const char* folder = std::getenv("SSL_CERT_DIR"))
        curl_easy_setopt(curl, CURLOPT_CAPATH, folder);

    const CURLcode code = curl_easy_perform(curl);
    const std::string where = "the coordinator at " + displayName_;
    // The stop request and the flags set by the callbacks are looked at before the switch, because
    // libcurl's codes for them are too general: a socket refused by openSocket would show up as a
    // failed connection and be reported as "Could not reach".
    if (code == CURLE_ABORTED_BY_CALLBACK && StopSignal::requested())
        StopSignal::checkpoint();
    // The flag covers a body or headers that grew past their bound; the code covers a length
    // announced in advance.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        throw WorkerFailure(1, "The reply of " + where + " is too large to be a coordinator's.");
    if (transfer.refusedAddress)
        throw WorkerFailure(
            1, "The name in the address of " + where +
                   " leads away from this computer, so the worker did not connect over plain http.");
    switch (code) {
    case CURLE_OK:
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        throw WorkerFailure(1, "The certificate of " + where +
                                   " could not be verified, so the worker did not send anything to it.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
        throw WorkerFailure(1, "A secure connection to " + where + " could not be set up.");
    // Failures of the connection get an exit code of their own, apart from the 1 used for the
    // others. A reply that breaks off halfway belongs here too, since its body cannot be relied
    // on.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        throw WorkerFailure(protocol::worker::exitNoConnection,
                            "Could not reach " + where + ". Your work is saved.");
    default:
        throw WorkerFailure(1, "The exchange with " + where + " failed (" + curl_easy_strerror(code) + ").");
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    auto json = parseJson(transfer.body);
    // A body that is not JSON is no failure yet, as the status decides what it means. isObject
    // guards the member look-ups below.
    const bool isObject = !json.is_discarded() && json.is_object();

    // The status alone does not mean busy; the body must say so too. Without that a 503 ends as an
    // internal error and a 429 as a refused request.
    if ((status == 503 || status == 429) && isObject &&
        protocol::stringMember(json, message::status) == protocol::coordinator::replyStatus::busy)
        return Reply{true, std::move(json)};
    if (status == 404 && notFoundIsAnswer)
        return std::nullopt;
    // Other success codes are not accepted, and a redirect, which is not followed, ends in the
    // last throw as well.
    if (status == 200) {
        if (!isObject)
            throw WorkerFailure(1, "The coordinator at " + displayName_ +
                                       " sent a reply this worker does not understand. Check the address.");
        return Reply{false, std::move(json)};
    }
    const auto error = isObject ? protocol::stringMember(json, message::error) : std::nullopt;
    // Either empty or starting with a blank, so it can follow the full stop of a message.
    const std::string said = error ? " " + relayed(*error) : std::string();
    const std::string code3 = std::to_string(status);
    if (status == 401 || status == 403)
        throw WorkerFailure(1, "The coordinator at " + displayName_ +
                                   " did not accept this worker's credential (HTTP " + code3 + ")." + said);
    if (status >= 500)
        throw WorkerFailure(1, "The coordinator at " + displayName_ + " reported an internal error (HTTP " +
                                   code3 + "). Try again later." + said);
    throw WorkerFailure(1, "The coordinator at " + displayName_ + " refused the request (HTTP " + code3 +
                               "). Check the address." + said);
}

CoordinatorClient::Reply CoordinatorClient::hello() {
    // The dereference relies on notFoundIsAnswer being false: call then returns a Reply or throws.
    // The same holds for requestTask, publicKey and keyProof.
    return *call("POST", route::hello, "{}", true, false);
}

CoordinatorClient::Reply CoordinatorClient::requestTask() {
    return *call("POST", route::tasks, "{}", true, false);
}

// A 404 comes back as nullopt for the caller to interpret; other refusals throw. dump throws too
// if solution holds a string that is not valid UTF-8.
std::optional<CoordinatorClient::Reply> CoordinatorClient::submit(std::int64_t assignment,
                                                                  const nlohmann::json& solution) {
    const nlohmann::json body = {{message::solution, solution}};
    return call("POST", route::solution(assignment), body.dump(), true, true);
}

// Sent without the credential, as are keyProof and records, so no Authorization header goes out.
CoordinatorClient::Reply CoordinatorClient::publicKey() {
    return *call("GET", route::key, "", false, false);
}

// The challenge must already be base64 text; it is neither encoded nor checked here.
CoordinatorClient::Reply CoordinatorClient::keyProof(const std::string& challengeBase64) {
    const nlohmann::json body = {{message::challenge, challengeBase64}};
    return *call("POST", route::keyProof, body.dump(), false, false);
}

// nullopt means the coordinator answered 404 for this account, which differs from a Reply whose
// content is empty.
std::optional<CoordinatorClient::Reply> CoordinatorClient::records(const std::string& accountId) {
    return call("GET", route::records(accountId), "", false, true);
}

} // namespace oskel::worker
