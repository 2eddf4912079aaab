// SPDX-License-Identifier: MIT
#pragma once

#include "EffortStats.h"
#include "protocol/coordinator/IssuanceRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace oskel::coordinator {

/// The coordinator's state: accounts (credential digests only), task assignments, the shared collection
/// with its revision and each kind's checkpoints, and the issuance ledger. An engine is not thread-safe:
/// the server serialises every call. Every statement binds its values; none is built from request text.
/// The store cannot be reached now; the request may be tried again, and nothing of it was kept.
class StoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

    /// A task at its place in the order of offering, as the catalog makes it.
    struct OfferedTask {
        std::int64_t position = 0;
        std::string taskId;
        std::string kind;
        bool generated = false; ///< Made from the seed; a shipped task is offered whatever its kind.
    };

    enum class Acceptance {
        accepted,
        alreadyJudged, ///< The assignment has its outcome already.
    };

    /// What the collection holds of one kind. Kept in the store, so that several coordinators over one
    /// store combine results alike.
    struct KindState {
        std::string kind;
        std::int64_t merges = 0;       ///< Results merged into it.
        std::int64_t sinceRise = 0;    ///< Results and passed-over tasks since its validation accuracy rose.
        std::int64_t sincePublish = 0; ///< Results merged since its last checkpoint.
        double validation = 0.0;       ///< Of `solution` on the kind's validation pool.
        std::string solution;          ///< JSON text of what it answers with now; empty for nothing yet.
        std::string state; ///< JSON text of what results add up to (routing counts); may be empty.
        bool done = false;
    };

    /// A kind's merge of results, worked out inside the accepting transaction from the kind as it is.
    struct Merge {
        KindState next;
        /// When set, this solution becomes the kind's checkpoint, which later tasks start from.
        std::optional<std::string> checkpoint;
    };
    /// A result that passed its checks, to be accepted.
    struct Result {
        Assignment assignment;
        std::string solution; ///< JSON text.
        double accuracy = 0.0;
        std::int64_t now = 0; ///< When it was judged.
        protocol::coordinator::Evidence evidence;
    };
    /// Merges the results at `open`, those whose assignments had no outcome yet, in that order.
    using Merger = std::function<Merge(const KindState& current, const std::vector<std::size_t>& open)>;
    struct Accepted {
        Acceptance acceptance = Acceptance::accepted;
        std::optional<SignedRecord> issued; ///< When accepted.
        /// The kind's new checkpoint, when the merge made one (at the issued record's revision).
        std::optional<std::string> checkpoint;
    };

    /// What a request of the account's is answered from: its credential digest and balance, and the
    /// shared revision, in one read.
    struct AccountView {
        std::string digest;
        std::int64_t balance = 0;
        std::int64_t revision = 0;
    };
    virtual std::optional<AccountView> accountView(const std::string& accountId) = 0;
    /// Adds the account unless it exists already.
    virtual void addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) = 0;
    virtual bool accountExists(const std::string& accountId) = 0;

    virtual std::int64_t revision() = 0;
    /// The units issued to the account, kept with it rather than summed from the ledger.
    virtual std::int64_t balance(const std::string& accountId) = 0;

    virtual std::optional<Assignment> assignment(std::int64_t id) = 0;
    virtual std::optional<Assignment> liveAssignment(const std::string& accountId, std::int64_t now) = 0;

    /// What the store holds of the order of offering, read at one instant: tasks are added ahead of need,
    /// each kind's generated ones from where it stopped.
    struct OfferedSoFar {
        std::int64_t nextPosition = 0;
        std::set<std::string> shipped;                  ///< Ids of the task sets' tasks in it.
        std::map<std::string, std::uint64_t> generated; ///< Per kind, how many generated tasks.
    };
    virtual OfferedSoFar offeredTasks() = 0;
    /// Adds tasks, each once however many coordinators offer it; a task judged in an earlier file starts
    /// done, and one with a live assignment leased.
    virtual void offerTasks(const std::vector<OfferedTask>& tasks) = 0;
    /// Leases the first open task that no one holds until `holdUntil`, skipping generated tasks of
    /// `closedKinds`; nullopt when there is none. Concurrent claims, here or on another coordinator, get
    /// different tasks.
    virtual std::optional<std::string> claimTask(std::int64_t now, std::int64_t holdUntil,
                                                 const std::vector<std::string>& closedKinds) = 0;
    /// A claimed task looked at with the store: the revision of the checkpoint its assignment would start
    /// from, or nullopt when its result could not change the collection.
    using Look = std::function<std::optional<std::int64_t>(const std::string& taskId)>;
    struct Claimed {
        std::optional<Assignment> assignment;  ///< The new one, or the live one the account held already.
        std::optional<std::string> passedOver; ///< A task `look` found of no use: never offered again.
    };
    /// In one transaction, unless the account holds a live assignment (then that one): claims the first
    /// open task as claimTask does, calls `look` on it, and assigns it to the account until `expiresAt`
    /// or passes it over. Neither claim nor assignment is seen by others before both are made, so the
    /// two take one commit. Empty when no task is open.
    virtual Claimed claimAndAssign(const std::string& accountId, std::int64_t now, std::int64_t expiresAt,
                                   const std::vector<std::string>& closedKinds, const Look& look) = 0;
    /// Never offers the task again: the collection already answers it entirely.
    virtual void passOver(const std::string& taskId) = 0;
    /// A claimed task's assignment to the account, leasing the task until `expiresAt`; `baseRevision` is
    /// the revision of the checkpoint the task starts from. When the account holds a live assignment
    /// already, that one, and the claimed task is let go: one worker holds one lease.
    virtual Assignment assign(const std::string& accountId, const std::string& taskId,
                              std::int64_t baseRevision, std::int64_t expiresAt, std::int64_t now) = 0;
    /// Stores the outcome unless the assignment has one; whether it did. A judged task is done.
    virtual bool setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) = 0;

    virtual std::optional<Entry> entry(const std::string& taskId) = 0;
    virtual std::vector<Entry> entries() = 0;

    /// The latest checkpoint of `kind`, or the one made at `revision`.
    virtual std::optional<Checkpoint> checkpoint(const std::string& kind) = 0;
    virtual std::optional<Checkpoint> checkpointAt(std::int64_t revision) = 0;
    /// Every checkpoint, oldest first.
    virtual std::vector<Checkpoint> checkpoints() = 0;

    /// In one transaction, for each of `results` of `kind` whose assignment has no outcome: the revision
    /// rises, the solution enters the collection, the assignment is marked accepted, its task done, and
    /// one unit is issued to the account with the result's evidence, signed by `sign`. `merge` turns the
    /// kind's state (its row locked, so merges on any coordinator take turns) into its next one, once for
    /// them all, and maybe a new checkpoint of `kind` at the last of their revisions. One answer per
    /// result, in order.
    virtual std::vector<Accepted> accept(const std::vector<Result>& results, const std::string& kind,
                                         const Merger& merge, const Signer& sign) = 0;

    /// The kind's state; a kind never merged into has the default one.
    virtual KindState kindState(const std::string& kind) = 0;
    /// Every kind the store holds a state of, in one read; a kind missing has the default one.
    virtual std::map<std::string, KindState> kindStates() = 0;
    /// A task of the kind that could not change the collection was passed over: one more without a
    /// rise, and the kind is done once `patience` come in a row.
    virtual void noteNoRise(const std::string& kind, std::int64_t patience) = 0;
    virtual void markDone(const std::string& kind) = 0;
    /// Notes the data the catalog has for `kind` now. A kind that was last judged on other data takes
    /// tasks again, with its patience counted afresh and `measure` of its state, its solution's share of
    /// the new validation pool, as its best so far; true when that reopened it.
    virtual bool noteEdition(const std::string& kind, const std::string& edition,
                             const std::function<double(const KindState&)>& measure) = 0;
    /// How many checkpoints of `kind` came after `revision`.
    virtual std::int64_t checkpointsSince(const std::string& kind, std::int64_t revision) = 0;
    /// How many tasks of `kind` are leased to a worker at `now`.
    virtual std::int64_t leasedTasks(const std::string& kind, std::int64_t now) = 0;

    virtual std::vector<SignedRecord> records(const std::string& accountId) = 0;

    /// The public key the store's records are signed with: the one stored, or `publicKey` when none is.
    virtual std::string signingKey(const std::string& publicKey) = 0;

    /// The totals the effort's figures start from; read once, at start, as it reads every table.
    virtual EffortStats::History effortHistory(std::int64_t now) = 0;
    /// A checkpoint with when it was made and the assignment whose result made it.
    struct CheckpointMade {
        Checkpoint checkpoint;
        std::int64_t madeAt = 0;
        std::int64_t assignmentId = 0;
    };
    /// Every checkpoint, oldest first; read once, at start.
    virtual std::vector<CheckpointMade> checkpointHistory() = 0;
};

} // namespace oskel::coordinator
