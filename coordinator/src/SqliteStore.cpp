// SPDX-License-Identifier: MIT
#include "SqliteStore.h"

#include <sqlite3.h>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace oskel::coordinator {

struct StatementCache {
    struct Slot {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };
    explicit StatementCache(sqlite3* database)
        : db(database) {}
    ~StatementCache() {
        for (auto& [sql, slot] : statements)
            sqlite3_finalize(slot.statement);
    }
    sqlite3* db;
    std::unordered_map<std::string, Slot> statements;
};

namespace {

/// A prepared statement, taken from the store's cache and given back reset, so that a request does not
/// parse its SQL again. A statement already in use (one query inside another) is prepared afresh.
class Statement {
public:
    Statement(StatementCache& cache, const std::string& sql)
        : db_(cache.db) {
        auto& slot = cache.statements[sql];
        if (slot.statement && !slot.inUse) {
            statement_ = slot.statement;
            cached_ = &slot;
        } else {
            if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
                SQLITE_OK)
                throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
            if (!slot.statement) {
                slot.statement = statement_;
                cached_ = &slot;
            }
        }
        if (cached_)
            cached_->inUse = true;
    }
    ~Statement() {
        if (!cached_) {
            sqlite3_finalize(statement_);
            return;
        }
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        cached_->inUse = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& value) {
        check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(statement_, index, value));
        return *this;
    }

    /// True while there is a row to read.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
        return false;
    }

    std::string text(int column) {
        const auto* data = sqlite3_column_text(statement_, column);
        return data ? std::string(reinterpret_cast<const char*>(data),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    double real(int column) { return sqlite3_column_double(statement_, column); }
    bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    void check(int result) {
        if (result != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    StatementCache::Slot* cached_ = nullptr;
};

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('revision', 0);
CREATE TABLE IF NOT EXISTS accounts(
    id TEXT PRIMARY KEY,
    credential_digest TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS assignments(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id),
    task_id TEXT NOT NULL,
    base_revision INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    outcome TEXT,
    accuracy REAL NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS assignments_by_account ON assignments(account_id);
CREATE INDEX IF NOT EXISTS assignments_open ON assignments(expires_at) WHERE outcome IS NULL;
-- A worker's open assignment is found among its few open ones, not among all it ever had.
CREATE INDEX IF NOT EXISTS assignments_open_by_account ON assignments(account_id, id) WHERE outcome IS NULL;
CREATE TABLE IF NOT EXISTS collection(
    task_id TEXT PRIMARY KEY,
    solution TEXT NOT NULL,
    accuracy REAL NOT NULL,
    revision INTEGER NOT NULL,
    account_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS checkpoints(
    revision INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    solution TEXT NOT NULL,
    task_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS issuance(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    units INTEGER NOT NULL,
    issued_at INTEGER NOT NULL,
    signature TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS issuance_by_account ON issuance(account_id, seq);
)sql";

} // namespace

SqliteStore::SqliteStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA foreign_keys=ON");
    execute(schema);
    upgrade();
    statements_ = std::make_unique<StatementCache>(db_);
}

void SqliteStore::upgrade() {
    bool hasBalance = false;
    {
        sqlite3_stmt* columns = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA table_info(accounts)", -1, &columns, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
        while (sqlite3_step(columns) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns, 1));
            hasBalance = hasBalance || (name && std::string_view(name) == "balance");
        }
        sqlite3_finalize(columns);
    }
    if (hasBalance)
        return;
    execute("BEGIN IMMEDIATE");
    try {
        execute("ALTER TABLE accounts ADD COLUMN balance INTEGER NOT NULL DEFAULT 0;"
                "UPDATE accounts SET balance = (SELECT COALESCE(SUM(units), 0) FROM issuance "
                "WHERE issuance.account_id = accounts.id)");
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteStore::~SqliteStore() {
    statements_.reset();
    sqlite3_close(db_);
}

void SqliteStore::execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("database: " + message);
    }
}

std::optional<std::string> SqliteStore::credentialDigest(const std::string& accountId) {
    Statement s(*statements_, "SELECT credential_digest FROM accounts WHERE id = ?1");
    s.bind(1, accountId);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

void SqliteStore::addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) {
    Statement s(*statements_, "INSERT INTO accounts(id, credential_digest, created_at) VALUES(?1, ?2, ?3)");
    s.bind(1, accountId).bind(2, digest).bind(3, now).step();
}

bool SqliteStore::accountExists(const std::string& accountId) {
    Statement s(*statements_, "SELECT 1 FROM accounts WHERE id = ?1");
    s.bind(1, accountId);
    return s.step();
}

std::int64_t SqliteStore::revision() {
    Statement s(*statements_, "SELECT value FROM meta WHERE key = 'revision'");
    return s.step() ? s.integer(0) : 0;
}

std::int64_t SqliteStore::balance(const std::string& accountId) {
    Statement s(*statements_, "SELECT balance FROM accounts WHERE id = ?1");
    s.bind(1, accountId);
    return s.step() ? s.integer(0) : 0;
}

namespace {

constexpr const char* assignmentColumns =
    "SELECT id, account_id, task_id, base_revision, expires_at, outcome, accuracy FROM assignments ";

CoordinatorStore::Assignment readAssignment(Statement& s) {
    CoordinatorStore::Assignment a;
    a.id = s.integer(0);
    a.accountId = s.text(1);
    a.taskId = s.text(2);
    a.baseRevision = s.integer(3);
    a.expiresAt = s.integer(4);
    if (!s.isNull(5))
        a.outcome = s.text(5);
    a.accuracy = s.real(6);
    return a;
}

} // namespace

std::optional<CoordinatorStore::Assignment> SqliteStore::assignment(std::int64_t id) {
    Statement s(*statements_, std::string(assignmentColumns) + "WHERE id = ?1");
    s.bind(1, id);
    if (!s.step())
        return std::nullopt;
    return readAssignment(s);
}

std::optional<CoordinatorStore::Assignment> SqliteStore::liveAssignment(const std::string& accountId,
                                                                        std::int64_t now) {
    Statement s(
        *statements_,
        std::string(assignmentColumns) +
            "WHERE account_id = ?1 AND outcome IS NULL AND expires_at >= ?2 ORDER BY id DESC LIMIT 1");
    s.bind(1, accountId).bind(2, now);
    if (!s.step())
        return std::nullopt;
    return readAssignment(s);
}

std::int64_t SqliteStore::addAssignment(const std::string& accountId, const std::string& taskId,
                                        std::int64_t baseRevision, std::int64_t expiresAt) {
    Statement s(
        *statements_,
        "INSERT INTO assignments(account_id, task_id, base_revision, expires_at) VALUES(?1, ?2, ?3, ?4)");
    s.bind(1, accountId).bind(2, taskId).bind(3, baseRevision).bind(4, expiresAt).step();
    return sqlite3_last_insert_rowid(db_);
}

void SqliteStore::markOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) {
    Statement s(*statements_,
                "UPDATE assignments SET outcome = ?2, accuracy = ?3 WHERE id = ?1 AND outcome IS NULL");
    s.bind(1, assignmentId).bind(2, outcome).bind(3, accuracy).step();
}

void SqliteStore::setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) {
    markOutcome(assignmentId, outcome, accuracy);
    if (done_ && (outcome == "accepted" || outcome == "rejected" || outcome == "stale")) {
        if (const auto judged = assignment(assignmentId))
            done_->insert(judged->taskId);
    }
}

std::unordered_set<std::string> SqliteStore::leasedTasks(std::int64_t now) {
    Statement s(*statements_,
                "SELECT DISTINCT task_id FROM assignments WHERE outcome IS NULL AND expires_at >= ?1");
    s.bind(1, now);
    std::unordered_set<std::string> out;
    while (s.step())
        out.insert(s.text(0));
    return out;
}

const std::unordered_set<std::string>& SqliteStore::doneTasks() {
    // Read once, then kept up to date by every judgement: a task never stops being done.
    if (!done_) {
        Statement s(*statements_, "SELECT DISTINCT task_id FROM assignments WHERE outcome IN ('accepted', "
                                  "'rejected', 'stale') UNION SELECT task_id FROM collection");
        done_.emplace();
        while (s.step())
            done_->insert(s.text(0));
    }
    return *done_;
}

std::optional<CoordinatorStore::Entry> SqliteStore::entry(const std::string& taskId) {
    Statement s(
        *statements_,
        "SELECT task_id, solution, accuracy, revision, account_id FROM collection WHERE task_id = ?1");
    s.bind(1, taskId);
    if (!s.step())
        return std::nullopt;
    return Entry{s.text(0), s.text(1), s.real(2), s.integer(3), s.text(4)};
}

std::vector<CoordinatorStore::Entry> SqliteStore::entries() {
    Statement s(*statements_,
                "SELECT task_id, solution, accuracy, revision, account_id FROM collection ORDER BY revision");
    std::vector<Entry> out;
    while (s.step())
        out.push_back({s.text(0), s.text(1), s.real(2), s.integer(3), s.text(4)});
    return out;
}

namespace {

constexpr const char* checkpointColumns = "SELECT revision, kind, solution, task_id FROM checkpoints ";

std::vector<CoordinatorStore::Checkpoint> readCheckpoints(Statement& s) {
    std::vector<CoordinatorStore::Checkpoint> out;
    while (s.step())
        out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3)});
    return out;
}

} // namespace

std::optional<CoordinatorStore::Checkpoint> SqliteStore::checkpoint(const std::string& kind) {
    Statement s(*statements_,
                std::string(checkpointColumns) + "WHERE kind = ?1 ORDER BY revision DESC LIMIT 1");
    s.bind(1, kind);
    auto found = readCheckpoints(s);
    return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

std::optional<CoordinatorStore::Checkpoint> SqliteStore::checkpointAt(std::int64_t revision) {
    Statement s(*statements_, std::string(checkpointColumns) + "WHERE revision = ?1");
    s.bind(1, revision);
    auto found = readCheckpoints(s);
    return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

std::vector<CoordinatorStore::Checkpoint> SqliteStore::checkpoints() {
    Statement s(*statements_, std::string(checkpointColumns) + "ORDER BY revision");
    return readCheckpoints(s);
}

CoordinatorStore::SignedRecord SqliteStore::accept(const Assignment& assignment, const std::string& kind,
                                                   const std::string& solution, double accuracy,
                                                   std::int64_t now, const Signer& sign) {
    execute("BEGIN IMMEDIATE");
    try {
        const std::int64_t next = revision() + 1;
        Statement(*statements_, "UPDATE meta SET value = ?1 WHERE key = 'revision'").bind(1, next).step();
        Statement(
            *statements_,
            "INSERT INTO collection(task_id, solution, accuracy, revision, account_id) "
            "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(task_id) DO UPDATE SET solution = excluded.solution, "
            "accuracy = excluded.accuracy, revision = excluded.revision, account_id = excluded.account_id")
            .bind(1, assignment.taskId)
            .bind(2, solution)
            .bind(3, accuracy)
            .bind(4, next)
            .bind(5, assignment.accountId)
            .step();
        Statement(*statements_,
                  "INSERT INTO checkpoints(revision, kind, solution, task_id) VALUES(?1, ?2, ?3, ?4)")
            .bind(1, next)
            .bind(2, kind)
            .bind(3, solution)
            .bind(4, assignment.taskId)
            .step();
        markOutcome(assignment.id, "accepted", accuracy);
        Statement(*statements_,
                  "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) "
                  "VALUES(?1, ?2, ?3, 1, ?4, '')")
            .bind(1, assignment.accountId)
            .bind(2, assignment.taskId)
            .bind(3, next)
            .bind(4, now)
            .step();
        Statement(*statements_, "UPDATE accounts SET balance = balance + 1 WHERE id = ?1")
            .bind(1, assignment.accountId)
            .step();
        const protocol::coordinator::IssuanceRecord record{
            sqlite3_last_insert_rowid(db_), assignment.accountId, assignment.taskId, next, 1, now};
        const std::string signature = sign(record);
        Statement(*statements_, "UPDATE issuance SET signature = ?2 WHERE seq = ?1")
            .bind(1, record.seq)
            .bind(2, signature)
            .step();
        execute("COMMIT");
        if (done_)
            done_->insert(assignment.taskId);
        return {record, signature};
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<CoordinatorStore::SignedRecord> SqliteStore::records(const std::string& accountId) {
    Statement s(*statements_,
                "SELECT seq, account_id, task_id, revision, units, issued_at, signature FROM issuance "
                "WHERE account_id = ?1 ORDER BY seq");
    s.bind(1, accountId);
    std::vector<SignedRecord> out;
    while (s.step())
        out.push_back(
            {{s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)}, s.text(6)});
    return out;
}

} // namespace oskel::coordinator
