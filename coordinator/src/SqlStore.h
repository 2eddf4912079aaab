// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorStore.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace oskel::coordinator {

/// A bound value or a read one: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

/// The rows a statement gave, read as the caller needs them. An engine that hands over text (as libpq
/// does) is read by parsing it.
class SqlRows {
public:
    std::vector<std::vector<SqlValue>> rows;

    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
    std::string text(std::size_t row, std::size_t column) const;
    std::int64_t integer(std::size_t row, std::size_t column) const;
    double real(std::size_t row, std::size_t column) const;
    bool isNull(std::size_t row, std::size_t column) const;
};

/// One connection to a database, in the SQL both engines speak: placeholders `$1`, `$2`…
class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    /// Throws StoreUnavailable when the database cannot be reached, std::runtime_error on other faults.
    virtual SqlRows query(const std::string& sql, std::initializer_list<SqlValue> values = {}) = 0;
    /// Starts a transaction that writes.
    virtual void begin() = 0;
    virtual void commit() = 0;
    /// Never throws: a transaction whose connection is gone has ended.
    virtual void rollback() noexcept = 0;
};

/// What differs in the SQL of the two engines.
struct SqlDialect {
    /// Appended to a query whose rows the transaction changes next, so that others wait for it.
    const char* forUpdate = "";
    /// Appended to the query that picks a task, so that claims at once each skip rows others hold.
    const char* skipLocked = "";
    /// Turns a JSON array of texts (parameter $1) into rows of one column.
    const char* jsonTexts = "";
};

/// The store's rules in SQL, over one connection: what both engines share.
class SqlStore : public CoordinatorStore {
public:
    std::optional<AccountView> accountView(const std::string& accountId) override;
    void addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) override;
    bool accountExists(const std::string& accountId) override;
    std::int64_t revision() override;
    std::int64_t balance(const std::string& accountId) override;
    std::optional<Assignment> assignment(std::int64_t id) override;
    std::optional<Assignment> liveAssignment(const std::string& accountId, std::int64_t now) override;
    OfferedSoFar offeredTasks() override;
    void offerTasks(const std::vector<OfferedTask>& tasks) override;
    std::optional<std::string> claimTask(std::int64_t now, std::int64_t holdUntil,
                                         const std::vector<std::string>& closedKinds) override;
    Claimed claimAndAssign(const std::string& accountId, std::int64_t now, std::int64_t expiresAt,
                           const std::vector<std::string>& closedKinds, const Look& look) override;
    void passOver(const std::string& taskId) override;
    Assignment assign(const std::string& accountId, const std::string& taskId, std::int64_t baseRevision,
                      std::int64_t expiresAt, std::int64_t now) override;
    bool setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) override;
    std::optional<Entry> entry(const std::string& taskId) override;
    std::vector<Entry> entries() override;
    std::optional<Checkpoint> checkpoint(const std::string& kind) override;
    std::optional<Checkpoint> checkpointAt(std::int64_t revision) override;
    std::vector<Checkpoint> checkpoints() override;
    std::vector<Accepted> accept(const std::vector<Result>& results, const std::string& kind,
                                 const Merger& merge, const Signer& sign) override;
    KindState kindState(const std::string& kind) override;
    std::map<std::string, KindState> kindStates() override;
    void noteNoRise(const std::string& kind, std::int64_t patience) override;
    void markDone(const std::string& kind) override;
    bool noteEdition(const std::string& kind, const std::string& edition,
                     const std::function<double(const KindState&)>& measure) override;
    std::int64_t checkpointsSince(const std::string& kind, std::int64_t revision) override;
    std::int64_t leasedTasks(const std::string& kind, std::int64_t now) override;
    std::vector<SignedRecord> records(const std::string& accountId) override;
    std::string signingKey(const std::string& publicKey) override;
    EffortStats::History effortHistory(std::int64_t now) override;
    std::vector<CheckpointMade> checkpointHistory() override;

    /// The tables and indexes of both engines, in the engine's names for a 64-bit integer, a real and a
    /// key that numbers itself.
    static std::string schema(const std::string& integer, const std::string& real, const std::string& serial);

protected:
    SqlStore(std::unique_ptr<SqlConnection> connection, SqlDialect dialect);

    SqlConnection& connection() { return *connection_; }
    const SqlConnection& connection() const { return *connection_; }

    /// Runs `work` in a transaction that writes: committed when it returns, rolled back when it throws.
    template <typename Work> auto transaction(Work&& work) {
        connection_->begin();
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                connection_->commit();
            } else {
                auto result = work();
                connection_->commit();
                return result;
            }
        } catch (...) {
            connection_->rollback();
            throw;
        }
    }

private:
    /// Raised inside a transaction to end it without its changes.
    struct Abandon {
        Acceptance acceptance;
    };

    /// Leases the first open task that no one holds, until $3; its id, or no row.
    SqlRows claimFirstOpen(std::int64_t now, std::int64_t until, const std::vector<std::string>& closedKinds);

    std::unique_ptr<SqlConnection> connection_;
    SqlDialect dialect_;
};

} // namespace oskel::coordinator
