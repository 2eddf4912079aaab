#include "WorkerHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace oskel::test {
namespace {

std::string newCredential() {
    return protocol::toHex(
        protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes).value());
}

httplib::Headers bearer(const std::string& credential) {
    return {{"Authorization", "Bearer " + credential}};
}

const std::string goodSolution = R"({"solution":{"kind":"contact-cleanup","program":["trim","lower"]}})";

TEST(CoordinatorHostileTest, RequestsThatMustBeTurnedAway) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"));
    httplib::Client client("127.0.0.1", coordinator.port());
    client.set_read_timeout(5, 0);

    // Alice holds an assignment; Mallory has an account of her own.
    const std::string alice = newCredential();
    const std::string mallory = newCredential();
    ASSERT_EQ(client.Post("/v1/hello", bearer(alice), "{}", "application/json")->status, 200);
    ASSERT_EQ(client.Post("/v1/hello", bearer(mallory), "{}", "application/json")->status, 200);
    const auto task = client.Post("/v1/tasks", bearer(alice), "{}", "application/json");
    ASSERT_EQ(task->status, 200);
    const auto assignment = nlohmann::json::parse(task->body)["assignment"].get<std::int64_t>();
    const std::string submitPath = "/v1/assignments/" + std::to_string(assignment) + "/solution";
    const std::string aliceId = protocol::coordinator::accountIdFor(alice);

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
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status) << response->body;
        EXPECT_TRUE(nlohmann::json::parse(response->body, nullptr, false).is_object())
            << "errors are JSON too";
    }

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
        EXPECT_EQ(response->body.find(alice), std::string::npos);
        EXPECT_EQ(response->body.find(protocol::coordinator::credentialDigest(alice)), std::string::npos);
    }
}

} // namespace
} // namespace oskel::test
