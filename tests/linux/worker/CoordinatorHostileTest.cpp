// SPDX-License-Identifier: MIT
#include "StoreHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

namespace oskel::testing {
namespace {

/// A client that speaks raw bytes, for requests no HTTP library would send.
class RawClient {
public:
    /// From `source` when given, another loopback address than the usual one.
    explicit RawClient(int port, const char* source = nullptr) {
        // Close-on-exec keeps this connection out of programs the tests start. An inherited copy
        // would hold the connection open after the destructor closed this one.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection is recorded, not reported, so a test that depends on it has to ask
        // `connected`.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Twenty seconds without progress make a blocked send or receive fail, which ends the
        // loops below. Without the limit a silent coordinator would hang the test. It is set after
        // connecting, so it does not bound the connection attempt itself.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // The object owns its descriptor and closes it once. A copy would close the same number a
    // second time, perhaps after it had been given to another connection.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    /// False once the coordinator has closed the connection.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        // One call may take just part of the bytes, so the loop goes on from where the last one
        // stopped. MSG_NOSIGNAL turns a write to a closed connection into an error return;
        // otherwise SIGPIPE would end the whole test program.
        while (sent < bytes.size()) {
            const ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }
    /// The status of the answer, 0 when the connection ended without one.
    int status() {
        // Reads one byte at a time and stops right after the first line break, so the header lines
        // stay in the socket for `headers` or `body`. Call this first, and once per answer.
        std::string head;
        char c;
        while (head.find("\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1)
            head += c;
        // The prefix is nine characters long, so the number starts at index 9: "HTTP/1.1 413 ..."
        // gives 413, as atoi stops at the space. An empty or different first line gives 0.
        return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
    }
    /// The answer's header lines, read after `status`.
    std::string headers() {
        char c;
        // Stops at the blank line and leaves the body unread. The text is kept in a member, so a
        // second call finds the blank line already there and returns the same headers without
        // touching the socket; failure messages rely on that.
        while (headers_.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1)
            headers_ += c;
        headRead_ = true;
        return headers_;
    }
    /// The answer's body as JSON, read until the coordinator closes.
    nlohmann::json body() {
        std::string out;
        char buffer[4096];
        ssize_t got;
        // Ends when the coordinator closes, which is why `helloHead` asks for "Connection: close".
        // On a connection kept open it would wait for the receive limit.
        while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            out.append(buffer, static_cast<std::size_t>(got));
        // If `headers` has run, everything received is body and the text is used from 0. Otherwise
        // the remaining header lines come first: in "A: b\r\n\r\n{}" the blank line is found at 4
        // and the body starts at 8. With no blank line an empty text is parsed, which gives a
        // discarded value instead of an exception, so `is_object` is false.
        const auto end = headRead_ ? 0 : out.find("\r\n\r\n");
        const auto start = headRead_ ? 0 : end + 4;
        return nlohmann::json::parse(end == std::string::npos ? "" : out.substr(start), nullptr, false);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string headers_;
    // Tells `body` whether the header lines have already been taken from the socket.
    bool headRead_ = false;
};

// `framing` holds whole header lines, each with its own line break; the last "\r\n" here is the
// blank line that ends the head. The caller appends the body, so "Content-Length: 2\r\n" goes with
// "{}".
std::string helloHead(const std::string& credential, const std::string& framing) {
    return "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
           credential + "\r\n" + framing + "\r\n";
}

// Accepted when its owner sends it, as the end of the first test shows. The refusals that use it
// are therefore due to the credential or the assignment id, not to the solution.
const std::string goodSolution = R"({"solution":{"kind":"contact-cleanup","program":["trim","lower"]}})";

/// Requests whose answer the coordinator's store decides, against each engine.
class CoordinatorRequestTest : public ::testing::TestWithParam<Engine> {
protected:
    // GoogleTest builds a new fixture for every test and parameter, so each run gets its own store
    // object for its engine.
    TestStore store_{GetParam()};
};

// Sends a series of bad requests at one live assignment, then submits the right answer to it. The
// final acceptance and a balance of 1 show that no refusal used up the assignment or changed the
// account.
TEST_P(CoordinatorRequestTest, RequestsThatMustBeTurnedAway) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"),
                            store_.arguments());
    httplib::Client client("127.0.0.1", coordinator.port());
    client.set_read_timeout(5, 0);

    // Alice holds an assignment; Mallory has an account of her own.
    const std::string alice = newCredential();
    const std::string mallory = newCredential();
    // Hello registers a credential. Both accounts must exist before the table runs, or Mallory's
    // case would be answered 401 as unregistered instead of 404.
    ASSERT_EQ(client.Post("/v1/hello", bearer(alice), "{}", "application/json")->status, 200);
    ASSERT_EQ(client.Post("/v1/hello", bearer(mallory), "{}", "application/json")->status, 200);
    const auto task = client.Post("/v1/tasks", bearer(alice), "{}", "application/json");
    ASSERT_EQ(task->status, 200);
    const auto assignment = nlohmann::json::parse(task->body)["assignment"].get<std::int64_t>();
    const std::string submitPath = "/v1/assignments/" + std::to_string(assignment) + "/solution";
    const std::string aliceId = protocol::coordinator::accountIdFor(alice);

    // An unsuitable body gives 413 or 400, a missing or unknown credential 401. Another account's
    // assignment gives the same 404 as an id that does not exist, so the status does not tell
    // Mallory that Alice's assignment is there.
    const struct {
        const char* name;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {"oversized body", submitPath, bearer(alice), std::string(200 * 1024, '{'), 413},
        {"malformed JSON", submitPath, bearer(alice), "{\"solution\": [", 400},
        {"JSON that is not an object", submitPath, bearer(alice), "[1, 2]", 400},
        {"a solution of another kind", submitPath, bearer(alice),
         R"({"solution":{"kind":"request-routing","rules":[],"default":"x"}})", 400},
        {"a program step that does not exist", submitPath, bearer(alice),
         R"({"solution":{"kind":"contact-cleanup","program":["rm -rf"]}})", 400},
        {"no credential", submitPath, {}, goodSolution, 401},
        {"a malformed credential", submitPath, bearer("' OR 1=1 --"), goodSolution, 401},
        {"an unregistered credential", submitPath, bearer(newCredential()), goodSolution, 401},
        {"another account's credential", submitPath, bearer(mallory), goodSolution, 404},
        {"an assignment id that does not exist", "/v1/assignments/999999/solution", bearer(alice),
         goodSolution, 404},
        {"a task request without a credential", "/v1/tasks", {}, "{}", 401},
        {"hello with a credential of the wrong length", "/v1/hello", bearer(alice.substr(2)), "{}", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = client.Post(c.path, c.headers, c.body, "application/json");
        // A transport failure gives an empty result, which must not be dereferenced below.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status) << response->body;
        EXPECT_TRUE(nlohmann::json::parse(response->body, nullptr, false).is_object())
            << "errors are JSON too";
    }

    // These are plain GET requests without a credential. The first id carries quotes and encoded
    // spaces; it has to be treated as an unknown account, not as part of a query.
    const struct {
        const char* name;
        std::string path;
        int status;
    } reads[] = {
        {"SQL in an account id", "/v1/accounts/acct-x'%20OR%20'1'='1/records", 404},
        {"an account that does not exist", "/v1/accounts/acct-000000000000000000000000", 404},
        {"a path outside the protocol", "/etc/passwd", 404},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.Get(c.path)->status, c.status);
    }

    // None of that touched Alice's assignment: her own answer is still the first one.
    const auto answer = client.Post(submitPath, bearer(alice), goodSolution, "application/json");
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(nlohmann::json::parse(answer->body)["status"], "accepted");

    // Public reads show her balance and records, and nothing that stands for her credential.
    for (const std::string& path : {"/v1/accounts/" + aliceId, "/v1/accounts/" + aliceId + "/records"}) {
        const auto response = client.Get(path);
        ASSERT_EQ(response->status, 200);
        EXPECT_EQ(nlohmann::json::parse(response->body)["balance"], "1");
        // Both forms are searched for in the raw text, the credential and its digest, so a leak
        // under any key would be found.
        EXPECT_EQ(response->body.find(alice), std::string::npos);
        EXPECT_EQ(response->body.find(protocol::coordinator::credentialDigest(alice)), std::string::npos);
    }
}

// Runs four abusive senders in threads, adds 300 unfinished connections, and then expects an
// ordinary hello to be answered within its five-second limits. The senders are joined last, so
// each one's own outcome is checked too.
TEST(CoordinatorHostileTest, FloodsAndTricklesAreCutOffWhileOthersAreServed) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"));
    const int port = coordinator.port();
    using namespace std::chrono;

    const struct {
        const char* name;
        std::function<void(RawClient&)> send;
        std::set<int> statuses; ///< Answers that count as clear; 0 is a connection closed without one.
    } cases[] = {
        {"a chunked body past the bound",
         [](RawClient& client) {
             // The size line is hexadecimal: 10000 is 0x10000, or 65536 bytes. Up to 128 such
             // chunks make 8 MiB, and the loop stops early once a send fails.
             std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
             client.send(helloHead(newCredential(), "Transfer-Encoding: chunked\r\n"));
             for (int i = 0; i < 128 && client.send(chunk); ++i) {
             }
             client.send("0\r\n\r\n");
         },
         {413}},
        {"a length of 400 MiB",
         [](RawClient& client) { client.send(helloHead(newCredential(), "Content-Length: 419430400\r\n")); },
         {413}},
        {"headers without end",
         [](RawClient& client) {
             client.send("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n");
             // Each line is 1012 bytes with its name and line break, so the loop could send about
             // 212 MB if nothing stopped it. The blank line that would end the head is never sent.
             const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
             for (int i = 0; i < 210000 && client.send(line); ++i) {
             }
         },
         {0, 413, 414, 431}},
        {"a request sent one byte every half second",
         [](RawClient& client) {
             // The head and body have 108 bytes besides the credential, so at two bytes a second
             // the request would need more than 54 seconds. The connection has to be closed before
             // that, without an answer.
             const std::string head = helloHead(newCredential(), "Content-Length: 2\r\n") + "{}";
             for (const char c : head) {
                 if (!client.send(std::string(1, c)))
                     return;
                 std::this_thread::sleep_for(500ms);
             }
         },
         {0}},
    };
    // All at once, as an attacker would send them.
    std::vector<std::thread> attacks;
    for (const auto& c : cases) {
        // The threads hold references to the table entry and the port, so they must be joined
        // before this test's locals go. A failed assertion here leaves just this lambda, and the
        // trace belongs to this thread alone.
        attacks.emplace_back([&] {
            SCOPED_TRACE(c.name);
            RawClient client(port);
            ASSERT_TRUE(client.connected());
            c.send(client);
            const int status = client.status();
            EXPECT_TRUE(c.statuses.count(status)) << status;
            // `headers` has not been called, so `body` skips the header lines itself.
            if (status == 413) {
                EXPECT_TRUE(client.body().is_object()) << "the coordinator's own answers are JSON";
            }
        });
    }

    // Hundreds of clients that never finish their request hold connections, not the coordinator.
    std::vector<std::unique_ptr<RawClient>> idle;
    // The vector keeps the connections open until the test ends. It holds pointers because a
    // RawClient can be neither copied nor moved. Each request breaks off inside a header value, so
    // its head stays incomplete.
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        idle.back()->send("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto served = client.Post("/v1/hello", bearer(newCredential()), "{}", "application/json");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    for (auto& attack : attacks)
        attack.join();
}

TEST_P(CoordinatorRequestTest, TaskRequestsOfOneWorkerAtOnceAllGetItsOneAssignment) {
    ScratchFolder scratch;
    // The limit of 100 lies above the 64 requests, so none is turned away as busy and all compete
    // for the assignment.
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"),
                            store_.arguments() + std::vector<std::string>{"--busy-limit", "100"});
    const std::string credential = newCredential();
    httplib::Client hello("127.0.0.1", coordinator.port());
    // Registered beforehand, so that the threads race for an assignment and not for the account.
    ASSERT_EQ(hello.Post("/v1/hello", bearer(credential), "{}", "application/json")->status, 200);

    // As a worker that sends many requests at once would, to hold many leases.
    constexpr int requests = 64;
    // Sized before the threads start, so the vector never reallocates and each thread writes just
    // its own element without a lock. An element keeps -1 if its request fails.
    std::vector<std::int64_t> assignments(requests, -1);
    std::vector<std::thread> senders;
    for (int i = 0; i < requests; ++i) {
        // The index is copied because the loop goes on changing it; the rest is shared by
        // reference until the joins.
        senders.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", coordinator.port());
            client.set_read_timeout(10, 0);
            const auto reply = client.Post("/v1/tasks", bearer(credential), "{}", "application/json");
            if (reply && reply->status == 200)
                assignments[i] = nlohmann::json::parse(reply->body).value("assignment", std::int64_t{-1});
        });
    }
    for (auto& sender : senders)
        sender.join();
    // A single failed request would add -1 as a second value and break the size check. If every
    // request failed, the set would be {-1} with size 1, which the next check catches.
    EXPECT_EQ(std::set<std::int64_t>(assignments.begin(), assignments.end()).size(), 1u);
    EXPECT_NE(assignments.front(), -1);
}

TEST(CoordinatorHostileTest, MoreRequestsThanTheLimitBeingHandledAreToldBusy) {
    ScratchFolder scratch;
    const auto data = scratch.root() / "coordinator";
    Coordinator coordinator(data, writeOneTaskSet(scratch.root() / "tasks"), {"--busy-limit", "1"});
    // Holding the database's write lock keeps the first request being handled for as long as we like.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "coordinator.sqlite").c_str(), &db), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first statement.
    // Registering the first credential has to write, so that request waits and fills the one
    // permitted place.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RawClient first(coordinator.port());
    first.send(helloHead(newCredential(), "Content-Length: 2\r\n") + "{}");
    // Gives the first request time to reach its handler. If the second arrived before it, the
    // second would take the place and the first would be told busy.
    std::this_thread::sleep_for(300ms);
    RawClient second(coordinator.port());
    second.send(helloHead(newCredential(), "Content-Length: 2\r\n") + "{}");
    // Status, headers and body are read in this order because each continues on the socket where
    // the last one stopped.
    EXPECT_EQ(second.status(), 503);
    EXPECT_NE(second.headers().find("\r\nRetry-After: 60\r\n"), std::string::npos)
        << "a busy answer says when to come back: " << second.headers();
    const auto body = second.body();
    EXPECT_EQ(body.value("status", ""), "busy") << body;

    // Releases the lock so the waiting request can finish. Its answer must arrive within the
    // receive limit of RawClient.
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(first.status(), 200) << "the request being handled is answered once the store is free";
}

// Runs each test of the fixture once per engine, with `engineName` supplying the suffix of the
// test name. The CoordinatorHostileTest cases are plain tests and run once.
INSTANTIATE_TEST_SUITE_P(Stores, CoordinatorRequestTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql), engineName);

} // namespace
} // namespace oskel::testing

namespace oskel::testing {
namespace {

TEST(CoordinatorHostileTest, TheHeaderBoundIsSixteenKiBAndNoMore) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"));
    // The fillers lie on both sides of 16384 bytes: 8192 leaves ample room for the other header
    // lines, while 20480 exceeds the bound by itself. The exact edge is not tested.
    const struct {
        std::size_t fillerBytes;
        std::set<int> statuses; ///< 0 is a connection closed without an answer.
    } cases[] = {
        {8 * 1024, {200}},
        {20 * 1024, {0, 413, 431}},
        {64 * 1024, {0, 413, 431}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fillerBytes);
        RawClient client(coordinator.port());
        // The filler travels in the framing argument, ahead of the length, so the request is well
        // formed and differs between cases just in its size.
        client.send(helloHead(newCredential(),
                              "X-Filler: " + std::string(c.fillerBytes, 'a') + "\r\nContent-Length: 2\r\n") +
                    "{}");
        const int status = client.status();
        EXPECT_TRUE(c.statuses.count(status)) << status;
    }
}

TEST(CoordinatorHostileTest, NewAccountsPastTheBurstOfOneAddressAreToldWhenToComeBack) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"),
                            {"--registration-burst", "3", "--registrations-per-minute", "1"});
    // Opens a new connection for each hello and closes it on return. The status is read before the
    // headers, as RawClient requires. Without a source the connection comes from the usual
    // loopback address.
    const auto hello = [&](const std::string& credential, const char* source = nullptr) {
        RawClient client(coordinator.port(), source);
        client.send(helloHead(credential, "Content-Length: 2\r\n") + "{}");
        const int status = client.status();
        return std::pair{status, client.headers()};
    };
    const std::string first = newCredential();
    EXPECT_EQ(hello(first).first, 200);
    EXPECT_EQ(hello(newCredential()).first, 200);
    EXPECT_EQ(hello(newCredential()).first, 200);

    // Three new accounts have used up the burst of 3, so this fourth one is refused.
    const auto [status, headers] = hello(newCredential());
    EXPECT_EQ(status, 429);
    const auto at = headers.find("\r\nRetry-After: ");
    ASSERT_NE(at, std::string::npos) << headers;
    // The searched text is 15 characters long, counting its line break and space, so the number
    // starts right after it. At one registration a minute the next place is at most 60 seconds
    // away, and 0 would invite an immediate retry.
    const int seconds = std::atoi(headers.c_str() + at + 15);
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 60);

    // The burst is still spent at this point, so a 200 shows that a known credential is not
    // counted against it.
    EXPECT_EQ(hello(first).first, 200) << "an account already made is no registration";
    EXPECT_EQ(hello(newCredential(), "127.0.0.2").first, 200) << "another address has a burst of its own";
    // A worker that meets the limit waits, as it does for a busy coordinator.
    const auto worker = runWorker(scratch.root() / "worker", coordinator.url());
    // Being told to wait is no failure for the worker: it exits with 0 and reports "busy" in its
    // result.
    EXPECT_EQ(worker.status, 0) << worker.output;
    EXPECT_EQ(worker.json().value("status", ""), "busy") << worker.output;
}

} // namespace
} // namespace oskel::testing
