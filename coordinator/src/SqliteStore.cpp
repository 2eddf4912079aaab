// SPDX-License-Identifier: MIT
#include "SqliteStore.h"

#include "SqlStore.h"

#include <filesystem>
#include <iterator>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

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
    int columns() { return sqlite3_column_count(statement_); }
    int type(int column) { return sqlite3_column_type(statement_, column); }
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

/// `$1`, `$2`… as SQLite numbers its parameters, `?1`, `?2`…: named ones would be numbered in the order
/// they first appear.
std::string numberedParameters(const std::string& sql) {
    std::string out = sql;
    for (auto& c : out)
        c = c == '$' ? '?' : c;
    return out;
}

/// The tables every store of this coordinator has had, its accounts and its ledger; a database without
/// them is someone else's. Tables that came later are made when missing.
constexpr const char* ownTables[] = {"accounts", "issuance"};

std::uint32_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

/// Why an existing file is not a whole SQLite database, judged from its header and size before SQLite
/// may write to it; nullopt when it is one. With a write-ahead log in place the log says how large the
/// database is, so only the header's page count is not held against the size.
std::optional<std::string> notWholeDatabase(const std::string& header, std::uintmax_t size, bool logged) {
    constexpr std::string_view magic("SQLite format 3\0", 16);
    if (size == 0)
        return "is empty";
    if (header.size() < 100 || header.compare(0, magic.size(), magic) != 0)
        return "is not an SQLite database";
    const std::uint32_t field = bigEndian(header, 16, 2);
    const std::uintmax_t pageSize = field == 1 ? 65536 : field;
    // The page count in the header counts only when the change counter vouches for it.
    const std::uint32_t pages = bigEndian(header, 28, 4);
    const bool countValid = pages != 0 && bigEndian(header, 24, 4) == bigEndian(header, 92, 4);
    if (pageSize < 512 || size % pageSize != 0 || (countValid && !logged && size < pages * pageSize))
        return "is truncated";
    return std::nullopt;
}

class SqliteConnection final : public SqlConnection {
public:
    /// Opens the database `name` of `folder`, or creates it when there is none. A file that is there
    /// but is not a whole coordinator's store is refused before anything is written to it.
    SqliteConnection(const StateFolder& folder, const std::string& name) {
        const std::string path = folder.file(name);
        // SQLite opens these beside the store by name, so they are held to the same rule.
        bool logged = false;
        for (const std::string companion : {"-wal", "-shm", "-journal"})
            logged = (folder.check(name + companion) && companion == "-wal") || logged;
        const bool existed = folder.check(name);
        const auto refuse = [&](const std::string& why) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error(
                path + " " + why +
                ", so the coordinator cannot take it for its store; it is left as it is. "
                "Restore it from a backup, or remove it to start a new coordinator.");
        };
        if (existed) {
            std::error_code error;
            const auto size = std::filesystem::file_size(path, error);
            if (const auto why = notWholeDatabase(*folder.read(name, 100), error ? 0 : size, logged))
                refuse(*why);
        }
        // An existing store is only opened, never made anew, whatever happens to it meanwhile.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                          (existed ? 0 : SQLITE_OPEN_CREATE);
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + message);
        }
        sqlite3_busy_timeout(db_, 5000);
        if (existed) {
            // Read before anything is written, so that a refused file stays as it was.
            if (const auto verdict = single("PRAGMA quick_check"); verdict != "ok")
                refuse("is damaged (" + verdict.substr(0, 200) + ")");
            std::string list;
            for (const char* table : ownTables)
                list += std::string(list.empty() ? "'" : ", '") + table + "'";
            if (single("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (" + list +
                       ")") != std::to_string(std::size(ownTables)))
                refuse("holds other tables than a coordinator's");
        }
        statements_ = std::make_unique<StatementCache>(db_);
    }
    ~SqliteConnection() override {
        statements_.reset();
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void execute(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("database: " + message);
        }
    }

    SqlRows query(const std::string& sql, std::initializer_list<SqlValue> values) override {
        Statement s(*statements_, numberedParameters(sql));
        int index = 1;
        for (const auto& value : values) {
            std::visit(
                [&](const auto& v) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                        s.bind(index, v);
                },
                value);
            ++index;
        }
        SqlRows out;
        while (s.step()) {
            auto& row = out.rows.emplace_back();
            for (int column = 0; column < s.columns(); ++column) {
                switch (s.type(column)) {
                case SQLITE_NULL:
                    row.emplace_back();
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(s.integer(column));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(s.real(column));
                    break;
                default:
                    row.emplace_back(s.text(column));
                }
            }
        }
        return out;
    }

    void begin() override { execute("BEGIN IMMEDIATE"); }
    void commit() override { execute("COMMIT"); }
    void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

private:
    /// The first column of the first row of `sql` as text, or the error that stopped it.
    std::string single(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            value = text ? reinterpret_cast<const char*>(text) : "";
        } else {
            value = sqlite3_errmsg(db_);
        }
        sqlite3_finalize(statement);
        return value;
    }

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
};

} // namespace

SqliteStore::SqliteStore(const StateFolder& folder, const std::string& name)
    : SqlStore(
          std::make_unique<SqliteConnection>(folder, name),
          SqlDialect{.forUpdate = "", .skipLocked = "", .jsonTexts = "SELECT value FROM json_each($1)"}) {
    auto& sqlite = static_cast<SqliteConnection&>(connection());
    sqlite.execute("PRAGMA journal_mode=WAL");
    sqlite.execute("PRAGMA foreign_keys=ON");
    // An older file lacks the balance kept with each account: it is added first, so the schema's
    // indexes and later statements find it.
    const bool hadAccounts =
        !connection().query("SELECT 1 FROM sqlite_master WHERE name = 'accounts'").empty();
    bool hasBalance = false;
    for (const auto& row : connection().query("PRAGMA table_info(accounts)").rows)
        hasBalance = hasBalance || std::get<std::string>(row.at(1)) == "balance";
    const bool upgrading = hadAccounts && !hasBalance;
    transaction([&] {
        if (upgrading)
            sqlite.execute("ALTER TABLE accounts ADD COLUMN balance INTEGER NOT NULL DEFAULT 0");
        sqlite.execute(schema("INTEGER", "REAL", "INTEGER PRIMARY KEY AUTOINCREMENT"));
        if (upgrading) {
            sqlite.execute("UPDATE accounts SET balance = (SELECT COALESCE(SUM(units), 0) FROM issuance "
                           "WHERE issuance.account_id = accounts.id)");
        }
    });
}

SqliteStore::~SqliteStore() = default;

} // namespace oskel::coordinator
