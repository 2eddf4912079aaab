// SPDX-License-Identifier: MIT
#include "PostgresStore.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace oskel::coordinator {
using Clock = std::chrono::steady_clock;

/// What the connections of one coordinator know together of the database.
struct PostgresStore::Reach {
    std::mutex lock;
    std::optional<Clock::time_point> failedAt; ///< The last try to connect that failed, until one works.
    std::uint64_t losses = 0;                  ///< Connections found gone.

    /// Whether a try to connect now would come too soon after one that failed.
    bool tooSoon(Clock::time_point now) {
        std::lock_guard guard(lock);
        return failedAt && now - *failedAt < std::chrono::seconds(1);
    }
    void failed(Clock::time_point now) {
        std::lock_guard guard(lock);
        failedAt = now;
    }
    /// Connected: the losses it knows of so far.
    std::uint64_t connected() {
        std::lock_guard guard(lock);
        failedAt.reset();
        return losses;
    }
    void lost() {
        std::lock_guard guard(lock);
        ++losses;
    }
    std::uint64_t lossesSoFar() {
        std::lock_guard guard(lock);
        return losses;
    }

    /// Runs `make` (the schema) once for all the connections, the first time one gets through: run by
    /// another connection while this coordinator's transactions hold their tables, its index statements
    /// would wait for them and they for it. The others wait for it, holding nothing in the database.
    template <typename Make> void madeOnce(Make&& make) {
        std::lock_guard guard(schemaLock);
        if (!schemaMade) {
            make();
            schemaMade = true;
        }
    }

private:
    std::mutex schemaLock;
    bool schemaMade = false;
};

namespace {

/// The error's SQLSTATE, empty when the server sent none.
std::string stateOf(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

class PostgresConnection final : public SqlConnection {
public:
    PostgresConnection(const std::string& connection, std::shared_ptr<PostgresStore::Reach> reach)
        : reach_(std::move(reach)) {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
        if (!options) {
            // libpq's message may quote a piece of the string, and the piece may be a password.
            PQfreemem(error);
            throw std::runtime_error("the --store connection string cannot be read");
        }
        for (auto* option = options; option->keyword; ++option) {
            if (option->val && *option->val)
                settings_[option->keyword] = option->val;
        }
        PQconninfoFree(options);
        // Connects as itself, so that a database administrator sees which sessions are coordinators.
        settings_.try_emplace("application_name", "oskel-coordinator");
        settings_.try_emplace("connect_timeout", "5");
    }
    ~PostgresConnection() override { PQfinish(db_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    std::string name() const {
        const auto setting = [&](const char* key) {
            const auto found = settings_.find(key);
            return found != settings_.end() ? found->second : std::string();
        };
        std::string host = setting("host").empty() ? setting("hostaddr") : setting("host");
        std::string text = "the database " + (setting("dbname").empty() ? "of the user" : setting("dbname"));
        text += " on " + (host.empty() ? std::string("the local socket") : host);
        if (!setting("port").empty())
            text += " port " + setting("port");
        if (!setting("user").empty())
            text += " as " + setting("user");
        return text;
    }
    const std::string& fault() const { return fault_; }

    /// Connected, or throws StoreUnavailable; tries again at most once a second while no connection of the
    /// coordinator's gets through.
    PGconn* connected() {
        if (db_ && PQstatus(db_) == CONNECTION_OK) {
            // Another connection found the database gone since this one was made: this one most likely
            // went with it, and a statement would find that out only by failing its request.
            if (inTransaction_ || reach_->lossesSoFar() == lossesSeen_)
                return db_;
            PQfinish(db_);
            db_ = nullptr;
        }
        // A transaction whose connection went has ended; its remaining statements must not run alone.
        if (inTransaction_)
            throw StoreUnavailable("the database connection was lost");
        const auto now = Clock::now();
        if (reach_->tooSoon(now))
            throw StoreUnavailable(name() + " is unavailable");
        PQfinish(db_);
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : settings_) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // A new session has none of the old one's prepared statements.
        prepared_.clear();
        db_ = PQconnectdbParams(keys.data(), values.data(), 0);
        if (!db_ || PQstatus(db_) != CONNECTION_OK) {
            fault_ = scrubbed(db_ ? PQerrorMessage(db_) : "out of memory");
            reach_->failed(now);
            throw StoreUnavailable(name() + " is unavailable: " + fault_);
        }
        // The server's notices (a table that exists already, a shutdown) are not the coordinator's to print.
        PQsetNoticeProcessor(
            db_, [](void*, const char*) {}, nullptr);
        fault_.clear();
        lossesSeen_ = reach_->connected();
        try {
            reach_->madeOnce([this] { initialise(); });
        } catch (...) {
            // Connected again, it tries again.
            PQfinish(db_);
            db_ = nullptr;
            throw;
        }
        return db_;
    }

    SqlRows query(const std::string& sql, std::initializer_list<SqlValue> values) override {
        PGconn* db = connected();
        std::vector<std::string> texts;
        std::vector<const char*> pointers;
        texts.reserve(values.size());
        for (const auto& value : values) {
            if (std::holds_alternative<std::monostate>(value)) {
                texts.emplace_back();
                continue;
            }
            if (const auto* integer = std::get_if<std::int64_t>(&value)) {
                texts.push_back(std::to_string(*integer));
            } else if (const auto* real = std::get_if<double>(&value)) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.17g", *real);
                texts.emplace_back(buffer);
            } else {
                texts.push_back(std::get<std::string>(value));
            }
        }
        std::size_t index = 0;
        for (const auto& value : values) {
            pointers.push_back(std::holds_alternative<std::monostate>(value) ? nullptr
                                                                             : texts[index].c_str());
            ++index;
        }
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(
            PQexecPrepared(db, prepared(db, sql, static_cast<int>(pointers.size())).c_str(),
                           static_cast<int>(pointers.size()), pointers.data(), nullptr, nullptr, 0),
            &PQclear);
        check(result.get());
        SqlRows out;
        const int rows = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        out.rows.reserve(static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) {
            auto& cells = out.rows.emplace_back();
            for (int column = 0; column < columns; ++column) {
                if (PQgetisnull(result.get(), row, column))
                    cells.emplace_back();
                else
                    cells.emplace_back(
                        std::string(PQgetvalue(result.get(), row, column),
                                    static_cast<std::size_t>(PQgetlength(result.get(), row, column))));
            }
        }
        return out;
    }

    void begin() override {
        query("BEGIN", {});
        inTransaction_ = true;
    }
    void commit() override {
        // A commit whose answer is lost may or may not have happened; the caller's retry finds out.
        inTransaction_ = false;
        query("COMMIT", {});
    }
    void rollback() noexcept override {
        const bool was = inTransaction_;
        inTransaction_ = false;
        if (was && db_ && PQstatus(db_) == CONNECTION_OK)
            PQclear(PQexec(db_, "ROLLBACK"));
    }

private:
    /// The name of `sql` prepared on this connection, so that the server parses and plans each statement
    /// once per connection rather than once per request.
    const std::string& prepared(PGconn* db, const std::string& sql, int parameters) {
        const auto known = prepared_.find(sql);
        if (known != prepared_.end())
            return known->second;
        const std::string name = "s" + std::to_string(prepared_.size());
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(
            PQprepare(db, name.c_str(), sql.c_str(), parameters, nullptr), &PQclear);
        check(result.get());
        return prepared_.emplace(sql, name).first->second;
    }

    void check(const PGresult* result) {
        const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return;
        const std::string state = stateOf(result);
        const std::string message = scrubbed(PQerrorMessage(db_));
        // Gone, going, or a conflict that a later try resolves: the request may be made again.
        const bool gone =
            PQstatus(db_) != CONNECTION_OK || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
        if (gone)
            reach_->lost();
        if (gone || state == "40001" || state == "40P01" || state.empty())
            throw StoreUnavailable(name() + " is unavailable: " + message);
        throw std::runtime_error("database: " + message);
    }

    /// The schema, made once by whichever coordinator comes first.
    void initialise() {
        const std::string sql = "BEGIN; SELECT pg_advisory_xact_lock(5377);" +
                                SqlStore::schema("BIGINT", "DOUBLE PRECISION", "BIGSERIAL PRIMARY KEY") +
                                // A kind's counts and solution are written again on every merge, under
                                // its lock: compressed by lz4, not the slower default.
                                "DO $$ BEGIN IF (SELECT attcompression FROM pg_attribute WHERE attrelid = "
                                "'kinds'::regclass AND attname = 'state') <> 'l' THEN "
                                "ALTER TABLE kinds ALTER COLUMN state SET COMPRESSION lz4, "
                                "ALTER COLUMN solution SET COMPRESSION lz4; "
                                "ALTER TABLE checkpoints ALTER COLUMN solution SET COMPRESSION lz4; "
                                "ALTER TABLE collection ALTER COLUMN solution SET COMPRESSION lz4; "
                                "END IF; END $$;"
                                "COMMIT;";
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(db_, sql.c_str()), &PQclear);
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
            PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            const std::string message = scrubbed(PQerrorMessage(db_));
            PQclear(PQexec(db_, "ROLLBACK"));
            throw StoreUnavailable("database: " + message);
        }
    }

    /// `text` with the password, should a message ever carry it, cut out.
    std::string scrubbed(std::string text) const {
        const auto password = settings_.find("password");
        if (password != settings_.end() && !password->second.empty()) {
            for (auto at = text.find(password->second); at != std::string::npos;
                 at = text.find(password->second, at))
                text.replace(at, password->second.size(), "…");
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        for (auto& c : text)
            c = c == '\n' || c == '\t' ? ' ' : c;
        return text;
    }

    std::shared_ptr<PostgresStore::Reach> reach_;
    std::uint64_t lossesSeen_ = 0; ///< The coordinator's lost connections when this one was made.
    std::map<std::string, std::string> settings_;
    PGconn* db_ = nullptr;
    bool inTransaction_ = false;
    std::string fault_;
    std::map<std::string, std::string> prepared_; ///< By statement text, on this connection.
};

PostgresConnection& postgres(SqlConnection& connection) {
    return static_cast<PostgresConnection&>(connection);
}
const PostgresConnection& postgres(const SqlConnection& connection) {
    return static_cast<const PostgresConnection&>(connection);
}

} // namespace

PostgresStore::PostgresStore(const std::string& connection)
    : PostgresStore(connection, std::make_shared<Reach>(), true) {}

std::vector<std::unique_ptr<PostgresStore>> PostgresStore::several(const std::string& connection,
                                                                   std::size_t count) {
    const auto reach = std::make_shared<Reach>();
    std::vector<std::unique_ptr<PostgresStore>> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(std::unique_ptr<PostgresStore>(new PostgresStore(connection, reach, i == 0)));
    return out;
}

PostgresStore::PostgresStore(const std::string& connection, std::shared_ptr<Reach> reach, bool connectNow)
    : SqlStore(std::make_unique<PostgresConnection>(connection, std::move(reach)),
               SqlDialect{.forUpdate = " FOR UPDATE",
                          .skipLocked = " FOR UPDATE SKIP LOCKED",
                          .jsonTexts = "SELECT json_array_elements_text($1::json)"}) {
    if (!connectNow)
        return;
    try {
        postgres(this->connection()).connected();
    } catch (const StoreUnavailable&) {
        // Said by the caller, which goes on answering busy until the database is back.
    }
}

PostgresStore::~PostgresStore() = default;

std::string PostgresStore::name() const {
    return postgres(connection()).name();
}

std::string PostgresStore::fault() const {
    return postgres(connection()).fault();
}

} // namespace oskel::coordinator
