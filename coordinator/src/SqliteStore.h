// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorStore.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

struct sqlite3;

namespace oskel::coordinator {

struct StatementCache;

/// The store in one SQLite file: the embedded engine, for one coordinator on one machine.
class SqliteStore final : public CoordinatorStore {
public:
    /// Opens or creates the database; throws std::runtime_error.
    explicit SqliteStore(const std::string& path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    std::optional<std::string> credentialDigest(const std::string& accountId) override;
    void addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) override;
    bool accountExists(const std::string& accountId) override;
    std::int64_t revision() override;
    std::int64_t balance(const std::string& accountId) override;
    std::optional<Assignment> assignment(std::int64_t id) override;
    std::optional<Assignment> liveAssignment(const std::string& accountId, std::int64_t now) override;
    std::int64_t addAssignment(const std::string& accountId, const std::string& taskId,
                               std::int64_t baseRevision, std::int64_t expiresAt) override;
    void setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) override;
    const std::unordered_set<std::string>& doneTasks() override;
    std::unordered_set<std::string> leasedTasks(std::int64_t now) override;
    std::optional<Entry> entry(const std::string& taskId) override;
    std::vector<Entry> entries() override;
    std::optional<Checkpoint> checkpoint(const std::string& kind) override;
    std::optional<Checkpoint> checkpointAt(std::int64_t revision) override;
    std::vector<Checkpoint> checkpoints() override;
    SignedRecord accept(const Assignment& assignment, const std::string& kind, const std::string& solution,
                        double accuracy, std::int64_t now, const Signer& sign) override;
    std::vector<SignedRecord> records(const std::string& accountId) override;

private:
    void execute(const char* sql);
    void markOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy);
    /// Adds what an older file lacks: the balance kept with each account, filled from the ledger.
    void upgrade();

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
    std::optional<std::unordered_set<std::string>> done_; ///< doneTasks, once read.
};

} // namespace oskel::coordinator
