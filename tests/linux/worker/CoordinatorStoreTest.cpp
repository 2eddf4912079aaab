// SPDX-License-Identifier: MIT
#include "WorkerHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

namespace oskel::testing {
namespace {

TEST(CoordinatorStoreTest, AFileFromBeforeBalancesWereKeptKeepsEveryAccountsUnits) {
    ScratchFolder scratch;
    const auto data = scratch.root() / "coordinator";
    fs::create_directories(data);
    const std::string credential =
        protocol::toHex(protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes).value());
    const std::string accountId = protocol::coordinator::accountIdFor(credential);
    // The tables as an earlier coordinator left them: the balance only in the ledger.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "coordinator.sqlite").c_str(), &db), SQLITE_OK);
    char* sql = sqlite3_mprintf(
        "CREATE TABLE accounts(id TEXT PRIMARY KEY, credential_digest TEXT NOT NULL, created_at INTEGER "
        "NOT NULL);"
        "CREATE TABLE issuance(seq INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, task_id "
        "TEXT NOT NULL, revision INTEGER NOT NULL, units INTEGER NOT NULL, issued_at INTEGER NOT NULL, "
        "signature TEXT NOT NULL);"
        "INSERT INTO accounts VALUES(%Q, %Q, 1);"
        "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) VALUES"
        "(%Q, 'a', 1, 1, 1, ''), (%Q, 'b', 2, 1, 2, ''), ('acct-000000000000000000000000', 'c', 3, 1, 3, "
        "'');",
        accountId.c_str(), protocol::coordinator::credentialDigest(credential).c_str(), accountId.c_str(),
        accountId.c_str());
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_free(sql);
    sqlite3_close(db);

    Coordinator coordinator(data, writeOneTaskSet(scratch.root() / "tasks"));
    httplib::Client client("127.0.0.1", coordinator.port());
    const auto account = client.Get("/v1/accounts/" + accountId);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->status, 200) << account->body;
    EXPECT_EQ(nlohmann::json::parse(account->body)["balance"], "2");
}

} // namespace
} // namespace oskel::testing
