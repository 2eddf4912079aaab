// SPDX-License-Identifier: MIT
#include "ScriptedServer.h"
#include "WorkerHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/IssuanceRecord.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

namespace oskel::testing {
namespace {

/// Runs one statement on the coordinator's database, as someone with access to its disk could.
void tamper(const fs::path& database, const std::string& sql, const std::string& accountId) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // The coordinator is still running on this database, so a lock it holds is waited for, up to
    // five seconds, instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in the text is compiled, so each case has to fit in one.
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_text(statement, 1, accountId.c_str(), -1, SQLITE_TRANSIENT);
    // Expects the statement to finish without returning a row, as an UPDATE or INSERT does.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Works out the account from the first 64 characters of the credential file without asking the
// coordinator. The folder must already hold a credential, so a worker has to have run there first.
std::string accountOf(const fs::path& folder) {
    return protocol::coordinator::accountIdFor(readFile(folder / "worker-credential").value().substr(0, 64));
}

class ProofExportTest : public ::testing::Test {
protected:
    ProofExportTest()
        : coordinator_(scratch_.root() / "coordinator", OSKEL_SHIPPED_TASKS) {}
    fs::path folder(const std::string& name) const { return scratch_.root() / "Oskel Worker" / name; }
    fs::path database() const { return scratch_.root() / "coordinator" / "coordinator.sqlite"; }

    /// A worker folder whose account has earned `units` units. Not every task improves the collection,
    /// so it takes tasks until enough were accepted.
    fs::path earn(const std::string& name, int units) const {
        const auto path = folder(name);
        int earned = 0;
        // The cap on runs keeps a coordinator that stops accepting from looping forever; the check
        // after the loop then reports the shortfall. The loop stops at the accepted unit that
        // reaches the goal, so the account never earns more than asked for.
        for (int run = 0; run < 40 && earned < units; ++run) {
            const auto result = runWorker(path, coordinator_.url());
            EXPECT_EQ(result.status, 0) << result.output;
            earned += result.json()["status"] == "accepted" ? 1 : 0;
        }
        EXPECT_EQ(earned, units);
        return path;
    }

    // Must stay above coordinator_: members are built in this order and destroyed in reverse, so
    // the folder exists before the coordinator uses it and outlives it.
    ScratchFolder scratch_;
    Coordinator coordinator_;
};

TEST_F(ProofExportTest, ExportedRecordsVerifyAgainstThePinnedKey) {
    const auto path = earn("a", 2);
    // The application may pass the coordinator untrimmed; the export must reach the same coordinator.
    const auto result = runWorker(path, "\t" + coordinator_.url() + "//  ", {}, true);
    ASSERT_EQ(result.status, 0) << result.output;

    const auto proof = readJson(path / "contribution-proof.json");
    ASSERT_TRUE(proof.is_object());
    EXPECT_EQ(proof["accountId"], accountOf(path));
    EXPECT_EQ(proof["summary"]["records"], 2);
    EXPECT_EQ(proof["summary"]["units"], 2);
    // The key comes from the worker's own folder, not from the proof, since a proof checked
    // against the key it brings along would show nothing about who signed it.
    const auto pinned = readJson(path / "coordinator-key.json")["publicKey"];
    ASSERT_EQ(proof["publicKey"]["key"], pinned);
    const auto key = protocol::coordinator::base64Decode(pinned.get<std::string>()).value();
    ASSERT_EQ(proof["records"].size(), 2u);
    for (const auto& value : proof["records"]) {
        const auto record = protocol::coordinator::parseSignedRecord(value);
        ASSERT_TRUE(record);
        // The signed text is rebuilt from the parsed fields, so a signature verifies only if those
        // fields are the ones that were signed.
        EXPECT_TRUE(
            protocol::coordinator::verifyEd25519(key, record->record.signedText(), record->signature));
    }
}

TEST_F(ProofExportTest, TamperedLedgerFailsAndWritesNothing) {
    const struct {
        const char* name;
        const char* sql; ///< ?1 is the account.
    } cases[] = {
        {"a record's revision changed", "UPDATE issuance SET revision = revision + 7 WHERE account_id = ?1"},
        {"a record's units raised", "UPDATE issuance SET units = 5 WHERE account_id = ?1"},
        {"a signature taken from another record",
         "UPDATE issuance SET signature = (SELECT signature FROM issuance WHERE account_id <> ?1 LIMIT 1) "
         "WHERE account_id = ?1"},
        {"a record added with a copied signature",
         "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) "
         "SELECT ?1, task_id, revision, units, issued_at, signature FROM issuance WHERE account_id = ?1"},
        {"a record moved to another account",
         "UPDATE issuance SET account_id = 'acct-000000000000000000000000' "
         "WHERE account_id = ?1"},
    };
    // Gives the case that copies a signature another account's row to take it from, whatever the
    // order of the cases.
    earn("someone else", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a folder of its own and so a separate account, which keeps one case's
        // damage out of the next.
        const auto path = earn(c.name, 1);
        tamper(database(), c.sql, accountOf(path));
        const auto result = runWorker(path, coordinator_.url(), {}, true);
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_FALSE(fs::exists(path / "contribution-proof.json"));
    }
}

TEST_F(ProofExportTest, SignedRecordsRepeatedOrReorderedFailAndWriteNothing) {
    const auto path = earn("a", 2);
    // Fetches the real key and the real records, so that the cases below differ from an honest
    // answer only in how the records are listed.
    httplib::Client client("127.0.0.1", coordinator_.port());
    const auto key = client.Get("/v1/key");
    const auto listed = client.Get("/v1/accounts/" + accountOf(path) + "/records");
    ASSERT_TRUE(key && listed);
    const auto ledger = nlohmann::json::parse(listed->body);
    const auto& records = ledger["records"];
    ASSERT_EQ(records.size(), 2u);

    const struct {
        const char* name;
        nlohmann::json records; ///< Each genuinely signed; the balance shown is their sum.
    } cases[] = {
        {"a record listed twice", nlohmann::json::array({records[0], records[0], records[1]})},
        {"the last record listed again", nlohmann::json::array({records[0], records[1], records[1]})},
        {"records out of order", nlohmann::json::array({records[1], records[0]})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the coordinator: the key is passed on unchanged and any other path gets
        // the altered ledger. The balance is set to match, three for three records of one unit
        // each, so the totals give no reason to refuse.
        ScriptedServer server([&](const ScriptedServer::Request& request) {
            if (request.path == "/v1/key")
                return ScriptedServer::json(200, key->body);
            auto body = ledger;
            body["records"] = c.records;
            body["balance"] = std::to_string(c.records.size());
            return ScriptedServer::json(200, body.dump());
        });
        const auto result = runWorker(path, server.url(), {}, true);
        EXPECT_EQ(result.status, 1) << result.output;
        // Checks the reason as well as the status, so that a failure from some other cause does
        // not pass for this one.
        EXPECT_NE(result.json().value("message", "").find("out of order or repeated"), std::string::npos)
            << result.output;
        EXPECT_FALSE(fs::exists(path / "contribution-proof.json"));
    }
}

TEST_F(ProofExportTest, AnotherSigningKeyThanThePinnedOneFails) {
    const auto path = earn("a", 1);
    // A different coordinator on the same address: a fresh database and a fresh key.
    const int port = coordinator_.port();
    // Stopping frees the port for the second coordinator, so the worker meets the new key at the
    // address it already knows.
    coordinator_.stop();
    Coordinator impostor(scratch_.root() / "impostor", OSKEL_SHIPPED_TASKS, {}, port);
    const auto result = runWorker(path, impostor.url(), {}, true);
    EXPECT_NE(result.status, 0);
    EXPECT_FALSE(fs::exists(path / "contribution-proof.json"));

    // Without the export flag this is an ordinary task run, which must also compare the key with
    // the pinned one.
    const auto task = runWorker(path, impostor.url());
    EXPECT_EQ(task.status, 1) << "a task run refuses it too";
    EXPECT_NE(task.json()["message"].get<std::string>().find("different key"), std::string::npos);
}

} // namespace
} // namespace oskel::testing
