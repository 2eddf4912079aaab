// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/coordinator/IssuanceRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace oskel::coordinator {

/// The coordinator's state: accounts (credential digests only), task assignments, the shared collection
/// with its revision and each kind's checkpoints, and the issuance ledger. An engine is not thread-safe:
/// the server serialises every call. Every statement binds its values; none is built from request text.
class CoordinatorStore {
public:
    virtual ~CoordinatorStore() = default;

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

    using Signer = std::function<std::string(const protocol::coordinator::IssuanceRecord&)>;

    virtual std::optional<std::string> credentialDigest(const std::string& accountId) = 0;
    virtual void addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) = 0;
    virtual bool accountExists(const std::string& accountId) = 0;

    virtual std::int64_t revision() = 0;
    /// The units issued to the account, kept with it rather than summed from the ledger.
    virtual std::int64_t balance(const std::string& accountId) = 0;

    virtual std::optional<Assignment> assignment(std::int64_t id) = 0;
    virtual std::optional<Assignment> liveAssignment(const std::string& accountId, std::int64_t now) = 0;
    /// `baseRevision` is the revision of the checkpoint the task starts from.
    virtual std::int64_t addAssignment(const std::string& accountId, const std::string& taskId,
                                       std::int64_t baseRevision, std::int64_t expiresAt) = 0;
    virtual void setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) = 0;
    /// Tasks whose solution was judged (accepted, rejected or stale); an expired try may be made again.
    virtual const std::unordered_set<std::string>& doneTasks() = 0;
    /// Tasks with a live assignment: leased to its worker until the assignment's deadline.
    virtual std::unordered_set<std::string> leasedTasks(std::int64_t now) = 0;

    virtual std::optional<Entry> entry(const std::string& taskId) = 0;
    virtual std::vector<Entry> entries() = 0;

    /// The latest checkpoint of `kind`, or the one made at `revision`.
    virtual std::optional<Checkpoint> checkpoint(const std::string& kind) = 0;
    virtual std::optional<Checkpoint> checkpointAt(std::int64_t revision) = 0;
    /// Every checkpoint, oldest first.
    virtual std::vector<Checkpoint> checkpoints() = 0;

    /// In one transaction: the revision rises, the solution enters the collection and becomes the
    /// checkpoint of `kind`, the assignment is marked accepted, and one unit is issued to the account,
    /// signed by `sign`.
    virtual SignedRecord accept(const Assignment& assignment, const std::string& kind,
                                const std::string& solution, double accuracy, std::int64_t now,
                                const Signer& sign) = 0;

    virtual std::vector<SignedRecord> records(const std::string& accountId) = 0;
};

} // namespace oskel::coordinator
