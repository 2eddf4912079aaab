// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/coordinator/IssuanceRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace oskel::coordinator {

struct StatementCache;

/// The coordinator's state in one SQLite file: accounts (credential digests only), task assignments,
/// the shared collection with its revision and each kind's checkpoints, and the issuance ledger. Not
/// thread-safe: the server serialises every call. Every statement binds its values; none is built from
/// request text.
class CoordinatorStore {
public:
    /// Opens or creates the database; throws std::runtime_error.
    explicit CoordinatorStore(const std::string& path);
    ~CoordinatorStore();
    CoordinatorStore(const CoordinatorStore&) = delete;
    CoordinatorStore& operator=(const CoordinatorStore&) = delete;

    struct Assignment {
        std::int64_t id = 0;
        std::string accountId;
        std::string taskId;
        std::int64_t baseRevision = 0;
        std::int64_t expiresAt = 0;
        std::optional<std::string> outcome;
        double accuracy = 0.0;
    };

    struct Entry {
        std::string taskId;
        std::string solution; ///< JSON text.
        double accuracy = 0.0;
        std::int64_t revision = 0;
        std::string accountId;
    };

    /// One accepted solution as the starting point of later tasks of its kind.
    struct Checkpoint {
        std::int64_t revision = 0;
        std::string kind;
        std::string solution; ///< JSON text.
        std::string taskId;
    };

    struct SignedRecord {
        protocol::coordinator::IssuanceRecord record;
        std::string signatureBase64;
    };

    std::optional<std::string> credentialDigest(const std::string& accountId);
    void addAccount(const std::string& accountId, const std::string& digest, std::int64_t now);
    bool accountExists(const std::string& accountId);

    std::int64_t revision();
    std::int64_t balance(const std::string& accountId);

    std::optional<Assignment> assignment(std::int64_t id);
    std::optional<Assignment> liveAssignment(const std::string& accountId, std::int64_t now);
    /// `baseRevision` is the revision of the checkpoint the task starts from.
    std::int64_t addAssignment(const std::string& accountId, const std::string& taskId,
                               std::int64_t baseRevision, std::int64_t expiresAt);
    void setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy);
    /// Tasks whose solution was judged (accepted, rejected or stale); an expired try may be made again.
    const std::unordered_set<std::string>& doneTasks();
    /// Tasks with a live assignment: leased to its worker until the assignment's deadline.
    std::unordered_set<std::string> leasedTasks(std::int64_t now);

    std::optional<Entry> entry(const std::string& taskId);
    std::vector<Entry> entries();

    /// The latest checkpoint of `kind`, or the one made at `revision`.
    std::optional<Checkpoint> checkpoint(const std::string& kind);
    std::optional<Checkpoint> checkpointAt(std::int64_t revision);
    /// Every checkpoint, oldest first.
    std::vector<Checkpoint> checkpoints();

    /// In one transaction: the revision rises, the solution enters the collection and becomes the
    /// checkpoint of `kind`, the assignment is marked accepted, and one unit is issued to the account,
    /// signed by `sign`.
    SignedRecord accept(const Assignment& assignment, const std::string& kind, const std::string& solution,
                        double accuracy, std::int64_t now,
                        const std::function<std::string(const protocol::coordinator::IssuanceRecord&)>& sign);

    std::vector<SignedRecord> records(const std::string& accountId);

private:
    void execute(const char* sql);
    void markOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy);

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
    std::optional<std::unordered_set<std::string>> done_; ///< doneTasks, once read.
};

} // namespace oskel::coordinator
