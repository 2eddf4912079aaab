// SPDX-License-Identifier: MIT
#include "SqlStore.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace oskel::coordinator {

// Keeps accounts, tasks, assignments, kinds, checkpoints and the issuance ledger in SQL, with a
// SqlDialect for the clauses that differ between databases. offerTasks queues a task,
// claimAndAssign, or claimTask followed by assign, leases it to an account, and setOutcome or
// accept closes it. accept also merges results into their kind, raises the revision and signs one
// ledger row per result, all in one transaction. The SqlRows readers convert whatever type a cell
// arrived in, with null read as empty text or zero.
std::string SqlRows::text(std::size_t row, std::size_t column) const {
    const auto& value = rows.at(row).at(column);
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return std::to_string(*integer);
    // The JSON form is the shortest text that reads back as the same double, where std::to_string
    // would cut it to six decimals.
    if (const auto* real = std::get_if<double>(&value))
        return nlohmann::json(*real).dump();
    return {};
}

// Text is parsed in base 10 up to the first character that does not fit, so "12x" gives 12 and "x"
// gives 0. A double loses its fraction: 2.9 gives 2. Null gives 0, which isNull tells apart from a
// stored 0.
std::int64_t SqlRows::integer(std::size_t row, std::size_t column) const {
    const auto& value = rows.at(row).at(column);
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return *integer;
    if (const auto* text = std::get_if<std::string>(&value))
        return std::strtoll(text->c_str(), nullptr, 10);
    if (const auto* real = std::get_if<double>(&value))
        return static_cast<std::int64_t>(*real);
    return 0;
}

// An integer cell is accepted too, as a database may hand back a whole number such as 1 for a real
// column. Text that is not a number, and null, give 0.0.
double SqlRows::real(std::size_t row, std::size_t column) const {
    const auto& value = rows.at(row).at(column);
    if (const auto* real = std::get_if<double>(&value))
        return *real;
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*integer);
    if (const auto* text = std::get_if<std::string>(&value))
        return std::strtod(text->c_str(), nullptr);
    return 0.0;
}

// The readers above turn null into an empty or zero value, so a caller to whom null means
// something has to ask here first.
bool SqlRows::isNull(std::size_t row, std::size_t column) const {
    return std::holds_alternative<std::monostate>(rows.at(row).at(column));
}

// Builds the table definitions for one database by putting its type names in the placeholders:
// with BIGINT as `integer`, "value {int} NOT NULL" becomes "value BIGINT NOT NULL". Each statement
// leaves alone what already exists, so the text can be run at every start; the revision row is
// inserted as 0 once and keeps its count afterwards.
std::string SqlStore::schema(const std::string& integer, const std::string& real, const std::string& serial) {
    // A leased task keeps the state 'open' and differs only by its leased_until, so a lapsed lease
    // needs no cleanup before the task can be claimed again. In the same way an assignment is
    // undecided as long as its outcome is null, which is what the partial indexes select.
    std::string text = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value {int} NOT NULL);
INSERT INTO meta(key, value) VALUES('revision', 0) ON CONFLICT(key) DO NOTHING;
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
    id TEXT PRIMARY KEY,
    credential_digest TEXT NOT NULL,
    created_at {int} NOT NULL,
    balance {int} NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS assignments(
    id {serial},
    account_id TEXT NOT NULL REFERENCES accounts(id),
    task_id TEXT NOT NULL,
    base_revision {int} NOT NULL,
    expires_at {int} NOT NULL,
    outcome TEXT,
    accuracy {real} NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS assignments_by_account ON assignments(account_id);
CREATE INDEX IF NOT EXISTS assignments_by_task ON assignments(task_id);
CREATE INDEX IF NOT EXISTS assignments_open ON assignments(expires_at) WHERE outcome IS NULL;
-- A worker's open assignment is found among its few open ones, not among all it ever had.
CREATE INDEX IF NOT EXISTS assignments_open_by_account ON assignments(account_id, id) WHERE outcome IS NULL;
-- The order of offering, filled ahead from the catalog: what is open, leased until when, or done.
CREATE TABLE IF NOT EXISTS tasks(
    position {int} PRIMARY KEY,
    task_id TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    generated {int} NOT NULL,
    state TEXT NOT NULL DEFAULT 'open',
    leased_until {int} NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS tasks_open ON tasks(position) WHERE state = 'open';
CREATE TABLE IF NOT EXISTS collection(
    task_id TEXT PRIMARY KEY,
    solution TEXT NOT NULL,
    accuracy {real} NOT NULL,
    revision {int} NOT NULL,
    account_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS checkpoints(
    revision {int} PRIMARY KEY,
    kind TEXT NOT NULL,
    solution TEXT NOT NULL,
    task_id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS checkpoints_by_kind ON checkpoints(kind, revision);
-- One row per kind: what its results add up to, locked by the transaction that merges one more.
CREATE TABLE IF NOT EXISTS kinds(
    kind TEXT PRIMARY KEY,
    merges {int} NOT NULL DEFAULT 0,
    since_rise {int} NOT NULL DEFAULT 0,
    since_publish {int} NOT NULL DEFAULT 0,
    validation {real} NOT NULL DEFAULT 0,
    solution TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL DEFAULT '',
    done {int} NOT NULL DEFAULT 0);
-- The data each kind was last judged on, so that new data for a done kind opens it again.
CREATE TABLE IF NOT EXISTS kind_editions(
    kind TEXT PRIMARY KEY,
    edition TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS issuance(
    seq {serial},
    account_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    revision {int} NOT NULL,
    units {int} NOT NULL,
    issued_at {int} NOT NULL,
    signature TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS issuance_by_account ON issuance(account_id, seq);
-- What each unit was issued for, beside the signed ledger.
CREATE TABLE IF NOT EXISTS issuance_evidence(
    seq {int} PRIMARY KEY,
    solution_right {int} NOT NULL,
    solution_total {int} NOT NULL,
    checkpoint_right {int} NOT NULL,
    checkpoint_total {int} NOT NULL);
)sql";
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{int}", integer}, {"{real}", real}, {"{serial}", serial}}) {
        // The search goes on behind the inserted value, so a value that held its own placeholder
        // could not make this loop forever.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// Takes over the connection and runs no statement, so the tables from schema must exist before the
// other methods are called.
SqlStore::SqlStore(std::unique_ptr<SqlConnection> connection, SqlDialect dialect)
    : connection_(std::move(connection))
    , dialect_(dialect) {}

// The join with the single revision row of meta brings digest, balance and revision back from one
// statement, so they belong to the same moment. nullopt means that no such account exists, given
// that the schema put the revision row there.
std::optional<CoordinatorStore::AccountView> SqlStore::accountView(const std::string& accountId) {
    const auto found =
        connection_->query("SELECT a.credential_digest, a.balance, m.value FROM accounts a, meta m "
                           "WHERE a.id = $1 AND m.key = 'revision'",
                           {accountId});
    if (found.empty())
        return std::nullopt;
    return AccountView{found.text(0, 0), found.integer(0, 1), found.integer(0, 2)};
}

// An id that is already taken keeps its first digest and balance, and the caller is not told. A
// new account starts with the table's default balance of 0.
void SqlStore::addAccount(const std::string& accountId, const std::string& digest, std::int64_t now) {
    connection_->query("INSERT INTO accounts(id, credential_digest, created_at) VALUES($1, $2, $3) "
                       "ON CONFLICT(id) DO NOTHING",
                       {accountId, digest, now});
}

bool SqlStore::accountExists(const std::string& accountId) {
    return !connection_->query("SELECT 1 FROM accounts WHERE id = $1", {accountId}).empty();
}

std::int64_t SqlStore::revision() {
    const auto found = connection_->query("SELECT value FROM meta WHERE key = 'revision'");
    return found.empty() ? 0 : found.integer(0, 0);
}

// An unknown account reads as 0, just like one that has earned nothing; accountExists tells them
// apart.
std::int64_t SqlStore::balance(const std::string& accountId) {
    const auto found = connection_->query("SELECT balance FROM accounts WHERE id = $1", {accountId});
    return found.empty() ? 0 : found.integer(0, 0);
}

namespace {

// readAssignment picks these columns by number, so their order and its indexes must change
// together. The trailing space lets callers append their WHERE clause.
constexpr const char* assignmentColumns =
    "SELECT id, account_id, task_id, base_revision, expires_at, outcome, accuracy FROM assignments ";

CoordinatorStore::Assignment readAssignment(const SqlRows& found, std::size_t row = 0) {
    CoordinatorStore::Assignment a;
    a.id = found.integer(row, 0);
    a.accountId = found.text(row, 1);
    a.taskId = found.text(row, 2);
    a.baseRevision = found.integer(row, 3);
    a.expiresAt = found.integer(row, 4);
    // Null has to stay nullopt, which marks the assignment as undecided; text would turn it into
    // an empty outcome.
    if (!found.isNull(row, 5))
        a.outcome = found.text(row, 5);
    a.accuracy = found.real(row, 6);
    return a;
}

// The outcomes that finish a task for everyone. Another one, such as 'expired', ends the
// assignment but leaves its task open for the next claim. offerTasks spells out the same three in
// its SQL, so a change here has to be made there as well.
bool isJudgement(const std::string& outcome) {
    return outcome == "accepted" || outcome == "rejected" || outcome == "stale";
}

} // namespace

std::optional<CoordinatorStore::Assignment> SqlStore::assignment(std::int64_t id) {
    const auto found = connection_->query(std::string(assignmentColumns) + "WHERE id = $1", {id});
    return found.empty() ? std::nullopt : std::optional(readAssignment(found));
}

// The deadline itself still counts as live. Claims use the opposite test, leased_until < now, so
// the two do not overlap: with a deadline of 100 the assignment is live at 100 and its task can be
// claimed from 101. If several are live, the newest is returned.
std::optional<CoordinatorStore::Assignment> SqlStore::liveAssignment(const std::string& accountId,
                                                                     std::int64_t now) {
    const auto found = connection_->query(
        std::string(assignmentColumns) +
            "WHERE account_id = $1 AND outcome IS NULL AND expires_at >= $2 ORDER BY id DESC LIMIT 1",
        {accountId, now});
    return found.empty() ? std::nullopt : std::optional(readAssignment(found));
}

CoordinatorStore::OfferedSoFar SqlStore::offeredTasks() {
    // One statement, so the counts and the next position agree however many coordinators add tasks.
    const auto found = connection_->query(
        "SELECT kind, generated, COUNT(*), MAX(position) FROM tasks GROUP BY kind, generated");
    OfferedSoFar out;
    for (std::size_t row = 0; row < found.rows.size(); ++row) {
        // The next position is one past the highest of all groups: groups that end at 4 and 9 give
        // 10.
        out.nextPosition = std::max(out.nextPosition, found.integer(row, 3) + 1);
        // Generated tasks are reported as a count per kind, while shipped ones are listed by id
        // below.
        if (found.integer(row, 1) != 0)
            out.generated[found.text(row, 0)] = static_cast<std::uint64_t>(found.integer(row, 2));
    }
    // task_id is a NOT NULL text column, so the cell is taken as a string directly; std::get would
    // throw on another type.
    for (const auto& row : connection_->query("SELECT task_id FROM tasks WHERE generated = 0").rows)
        out.shipped.insert(std::get<std::string>(row.at(0)));
    return out;
}

// Adds the tasks in one transaction, and skips one whose position or id is already there, so
// offering a task twice changes nothing.
void SqlStore::offerTasks(const std::vector<OfferedTask>& tasks) {
    transaction([&] {
        for (const auto& task : tasks) {
            // The row takes its state from what the store already knows of the task. A judged
            // assignment or a collection entry makes it 'done' from the start. Otherwise it is
            // open, leased until the latest deadline of its undecided assignments: deadlines of 50
            // and 90 give 90, and none gives 0, which can be claimed at once.
            connection_->query(
                "INSERT INTO tasks(position, task_id, kind, generated, state, leased_until) "
                "SELECT CAST($1 AS BIGINT), CAST($2 AS TEXT), CAST($3 AS TEXT), CAST($4 AS BIGINT), CASE "
                "WHEN EXISTS(SELECT 1 FROM assignments WHERE task_id = CAST($2 AS TEXT) AND "
                "outcome IN ('accepted', 'rejected', 'stale')) OR EXISTS(SELECT 1 FROM collection WHERE "
                "task_id = $2) THEN 'done' ELSE 'open' END, COALESCE((SELECT MAX(expires_at) FROM "
                "assignments WHERE task_id = $2 AND outcome IS NULL), 0) "
                "ON CONFLICT DO NOTHING",
                {task.position, task.taskId, task.kind, std::int64_t{task.generated ? 1 : 0}});
        }
    });
}

// Picks the lowest open position whose lease has lapsed and leases it in the same statement, so
// there is no gap between finding a task and holding it. Closed kinds hold back generated tasks
// only; a shipped task of such a kind is still handed out. No row comes back when nothing can be
// claimed.
SqlRows SqlStore::claimFirstOpen(std::int64_t now, std::int64_t until,
                                 const std::vector<std::string>& closedKinds) {
    // The statement text here uses $2 and $3 itself; $1, the closed kinds as one JSON array, is
    // for the dialect's jsonTexts, so that a list of any length needs a single parameter.
    return connection_->query(
        std::string("UPDATE tasks SET leased_until = $3 WHERE position = (SELECT position FROM tasks WHERE "
                    "state = 'open' AND leased_until < $2 AND (generated = 0 OR kind NOT IN (") +
            dialect_.jsonTexts + ")) ORDER BY position LIMIT 1" + dialect_.skipLocked + ") RETURNING task_id",
        {nlohmann::json(closedKinds).dump(), now, until});
}

// Leases a task without giving it to an account. assign is expected to follow and replace the hold
// with the real deadline; if it does not come, the task can be claimed again once holdUntil has
// passed.
std::optional<std::string> SqlStore::claimTask(std::int64_t now, std::int64_t holdUntil,
                                               const std::vector<std::string>& closedKinds) {
    const auto found = claimFirstOpen(now, holdUntil, closedKinds);
    return found.empty() ? std::nullopt : std::optional(found.text(0, 0));
}

// Does claim and assignment in one transaction. The answer has three forms: an assignment, either
// the one already held or a new one; passedOver, when `look` gave no base for the claimed task; or
// neither, when no task was open. After passedOver the caller can ask again and reach the next
// task.
CoordinatorStore::Claimed SqlStore::claimAndAssign(const std::string& accountId, std::int64_t now,
                                                   std::int64_t expiresAt,
                                                   const std::vector<std::string>& closedKinds,
                                                   const Look& look) {
    return transaction([&] {
        Claimed out;
        // The account's row first, as assign takes it; the task's row is skipped by others' claims while
        // this transaction holds it, so nothing else is waited for.
        connection_->query(std::string("SELECT id FROM accounts WHERE id = $1") + dialect_.forUpdate,
                           {accountId});
        // Checked after the account's row is locked and before anything is claimed, so two
        // requests of one account cannot both get a task and there is no lease to give back. The
        // held assignment keeps its old deadline.
        if ((out.assignment = liveAssignment(accountId, now)))
            return out;
        // The lease gets the assignment's own deadline, so both lapse together and no second
        // update of the task is needed.
        const auto found = claimFirstOpen(now, expiresAt, closedKinds);
        if (found.empty())
            return out;
        const std::string taskId = found.text(0, 0);
        // `look` runs inside the transaction, with the account and task rows held, so a slow one
        // keeps them locked for longer.
        const auto base = look(taskId);
        if (!base) {
            // Commits with this transaction, so the task is out of the queue before the caller
            // asks again; otherwise it would be the first in line once its lease lapsed.
            passOver(taskId);
            out.passedOver = taskId;
            return out;
        }
        const auto added = connection_->query(
            "INSERT INTO assignments(account_id, task_id, base_revision, expires_at) VALUES($1, $2, $3, $4) "
            "RETURNING id",
            {accountId, taskId, *base, expiresAt});
        out.assignment =
            Assignment{added.integer(0, 0), accountId, taskId, *base, expiresAt, std::nullopt, 0.0};
        return out;
    });
}

// Claims take only 'open' tasks, so a passed one is not handed out again. The test on the state
// keeps a task that is already done from being turned into a passed one.
void SqlStore::passOver(const std::string& taskId) {
    connection_->query("UPDATE tasks SET state = 'passed' WHERE task_id = $1 AND state = 'open'", {taskId});
}

// The second half of claimTask: records the assignment for a task the caller has already leased.
CoordinatorStore::Assignment SqlStore::assign(const std::string& accountId, const std::string& taskId,
                                              std::int64_t baseRevision, std::int64_t expiresAt,
                                              std::int64_t now) {
    return transaction([&] {
        // The account's row is the lock that makes "one live assignment" hold across coordinators.
        connection_->query(std::string("SELECT id FROM accounts WHERE id = $1") + dialect_.forUpdate,
                           {accountId});
        // The account got an assignment in the meantime, so the task claimed for this call goes
        // back: a lease of 0 lets the next claim take it without waiting for the hold to run out.
        if (auto held = liveAssignment(accountId, now)) {
            connection_->query("UPDATE tasks SET leased_until = 0 WHERE task_id = $1", {taskId});
            return *held;
        }
        const auto added = connection_->query(
            "INSERT INTO assignments(account_id, task_id, base_revision, expires_at) VALUES($1, $2, $3, $4) "
            "RETURNING id",
            {accountId, taskId, baseRevision, expiresAt});
        // Replaces the short hold from claimTask, so the task stays reserved exactly as long as
        // the assignment is live.
        connection_->query("UPDATE tasks SET leased_until = $2 WHERE task_id = $1", {taskId, expiresAt});
        return Assignment{added.integer(0, 0), accountId, taskId, baseRevision, expiresAt, std::nullopt, 0.0};
    });
}

// The first verdict wins. The update matches only a null outcome, so a later call for the same
// assignment changes nothing and gets false, as does one for an unknown id.
bool SqlStore::setOutcome(std::int64_t assignmentId, const std::string& outcome, double accuracy) {
    return transaction([&] {
        const auto marked = connection_->query(
            "UPDATE assignments SET outcome = $2, accuracy = $3 WHERE id = $1 AND outcome IS NULL "
            "RETURNING task_id",
            {assignmentId, outcome, accuracy});
        if (marked.empty())
            return false;
        // Without a judgement the task stays open and goes to someone else when its lease lapses.
        if (isJudgement(outcome))
            connection_->query("UPDATE tasks SET state = 'done' WHERE task_id = $1", {marked.text(0, 0)});
        return true;
    });
}

std::optional<CoordinatorStore::Entry> SqlStore::entry(const std::string& taskId) {
    const auto found = connection_->query(
        "SELECT task_id, solution, accuracy, revision, account_id FROM collection WHERE task_id = $1",
        {taskId});
    if (found.empty())
        return std::nullopt;
    return Entry{found.text(0, 0), found.text(0, 1), found.real(0, 2), found.integer(0, 3), found.text(0, 4)};
}

// Revision order is the order of acceptance. A task accepted again has its entry overwritten with
// the newer revision, so it moves towards the end.
std::vector<CoordinatorStore::Entry> SqlStore::entries() {
    const auto found = connection_->query(
        "SELECT task_id, solution, accuracy, revision, account_id FROM collection ORDER BY revision");
    std::vector<Entry> out;
    for (std::size_t row = 0; row < found.size(); ++row)
        out.push_back({found.text(row, 0), found.text(row, 1), found.real(row, 2), found.integer(row, 3),
                       found.text(row, 4)});
    return out;
}

namespace {

// readCheckpoints and checkpointHistory read these four columns by number in this order.
constexpr const char* checkpointColumns = "SELECT revision, kind, solution, task_id FROM checkpoints ";

std::vector<CoordinatorStore::Checkpoint> readCheckpoints(const SqlRows& found) {
    std::vector<CoordinatorStore::Checkpoint> out;
    for (std::size_t row = 0; row < found.size(); ++row)
        out.push_back({found.integer(row, 0), found.text(row, 1), found.text(row, 2), found.text(row, 3)});
    return out;
}

} // namespace

// Revisions only grow, so the highest one of the kind is its checkpoint in force. They are shared
// by all kinds, which leaves gaps within one.
std::optional<CoordinatorStore::Checkpoint> SqlStore::checkpoint(const std::string& kind) {
    auto found = readCheckpoints(connection_->query(
        std::string(checkpointColumns) + "WHERE kind = $1 ORDER BY revision DESC LIMIT 1", {kind}));
    return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

// An exact match: a revision that made no checkpoint gives nullopt, not the checkpoint before it.
std::optional<CoordinatorStore::Checkpoint> SqlStore::checkpointAt(std::int64_t revision) {
    auto found = readCheckpoints(
        connection_->query(std::string(checkpointColumns) + "WHERE revision = $1", {revision}));
    return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

std::vector<CoordinatorStore::Checkpoint> SqlStore::checkpoints() {
    return readCheckpoints(connection_->query(std::string(checkpointColumns) + "ORDER BY revision"));
}

namespace {

// The order is that of the indexes in readKind, which fills KindState by position; a new column
// has to be added to both.
constexpr const char* kindColumns =
    "SELECT kind, merges, since_rise, since_publish, validation, solution, state, done FROM kinds ";

CoordinatorStore::KindState readKind(const SqlRows& found, std::size_t row = 0) {
    return {found.text(row, 0), found.integer(row, 1), found.integer(row, 2), found.integer(row, 3),
            found.real(row, 4), found.text(row, 5),    found.text(row, 6),    found.integer(row, 7) != 0};
}

} // namespace

// A kind without a row gets a default state with its name filled in, and no row is created by
// asking.
CoordinatorStore::KindState SqlStore::kindState(const std::string& kind) {
    const auto found = connection_->query(std::string(kindColumns) + "WHERE kind = $1", {kind});
    if (found.empty()) {
        KindState fresh;
        fresh.kind = kind;
        return fresh;
    }
    return readKind(found);
}

// Holds just the kinds that have a row; one that was not merged, counted or marked yet is absent
// rather than listed with defaults.
std::map<std::string, CoordinatorStore::KindState> SqlStore::kindStates() {
    const auto found = connection_->query(kindColumns);
    std::map<std::string, KindState> out;
    for (std::size_t row = 0; row < found.size(); ++row) {
        auto state = readKind(found, row);
        // The key is copied from the state before the state is moved, as a pair builds its first
        // member first.
        out.emplace(state.kind, std::move(state));
    }
    return out;
}

// Counts one more result or passed-over task without a rise, and closes the kind when the count
// reaches `patience`. With a patience of 150, a stored 149 becomes 150 and sets done, while 148
// becomes 149 and leaves done as it was. Both expressions read the old count, hence the + 1 in
// each. Adding inside the statement keeps concurrent calls from losing a count.
void SqlStore::noteNoRise(const std::string& kind, std::int64_t patience) {
    connection_->query(
        "INSERT INTO kinds(kind, since_rise, done) VALUES($1, 1, CASE WHEN 1 >= $2 THEN 1 ELSE 0 "
        "END) ON CONFLICT(kind) DO UPDATE SET since_rise = kinds.since_rise + 1, done = CASE "
        "WHEN kinds.since_rise + 1 >= $2 THEN 1 ELSE kinds.done END",
        {kind, patience});
}

// Closes the kind whatever its count says and leaves the count alone; noteEdition opens it again
// when new data comes.
void SqlStore::markDone(const std::string& kind) {
    connection_->query("INSERT INTO kinds(kind, done) VALUES($1, 1) ON CONFLICT(kind) DO UPDATE SET done = 1",
                       {kind});
}

// Returns true only when a kind that already has a state meets data other than it was last judged
// on, and is opened again for it.
bool SqlStore::noteEdition(const std::string& kind, const std::string& edition,
                           const std::function<double(const KindState&)>& measure) {
    return transaction([&] {
        const auto found = connection_->query(
            std::string("SELECT edition FROM kind_editions WHERE kind = $1") + dialect_.forUpdate, {kind});
        // The usual case at a restart: the same data, so done and the count since the last rise
        // are kept.
        if (!found.empty() && found.text(0, 0) == edition)
            return false;
        const auto judged = connection_->query(std::string(kindColumns) + "WHERE kind = $1", {kind});
        connection_->query("INSERT INTO kind_editions(kind, edition) VALUES($1, $2) ON CONFLICT(kind) DO "
                           "UPDATE SET edition = $2",
                           {kind, edition});
        // A kind with no state has nothing to open again. Its edition is recorded all the same, so
        // the next call with this data stops at the comparison above.
        if (judged.empty())
            return false;
        // The stored share was measured on the old data, and later results are compared with it,
        // so it is measured afresh for the solution in force. The solution, the collected state
        // and the number of merges are kept.
        connection_->query("UPDATE kinds SET done = 0, since_rise = 0, validation = $2 WHERE kind = $1",
                           {kind, measure(readKind(judged))});
        return true;
    });
}

// Strictly after: with checkpoints at 5, 8 and 12, revision 8 gives 1. COUNT returns a row even
// when nothing matches, so reading the first cell is valid.
std::int64_t SqlStore::checkpointsSince(const std::string& kind, std::int64_t revision) {
    return connection_
        ->query("SELECT COUNT(*) FROM checkpoints WHERE kind = $1 AND revision > $2", {kind, revision})
        .integer(0, 0);
}

// Counts leases by the same >= test as liveAssignment. Tasks held by claimTask that have no
// assignment yet are included.
std::int64_t SqlStore::leasedTasks(const std::string& kind, std::int64_t now) {
    return connection_
        ->query("SELECT COUNT(*) FROM tasks WHERE kind = $1 AND state = 'open' AND leased_until >= $2",
                {kind, now})
        .integer(0, 0);
}

// Accepts several results of one kind in one transaction: lock the kind, mark the assignments,
// merge, credit the accounts, then take revisions and write collection, checkpoint and ledger. The
// results must all belong to `kind`, since they are merged into that one row. The answer has one
// entry per result, in the same order.
std::vector<CoordinatorStore::Accepted> SqlStore::accept(const std::vector<Result>& results,
                                                         const std::string& kind, const Merger& merge,
                                                         const Signer& sign) {
    // Already judged is the starting answer, so only results that get through the marking below
    // need their entry changed.
    std::vector<Accepted> out(results.size(),
                              Accepted{Acceptance::alreadyJudged, std::nullopt, std::nullopt});
    try {
        return transaction([&] {
            // The kind's row is taken first: merges of one kind, on any coordinator, take turns.
            connection_->query("INSERT INTO kinds(kind) VALUES($1) ON CONFLICT(kind) DO NOTHING", {kind});
            // Read with the lock held, so the merge starts from the last committed state; the
            // insert before it makes sure there is a row to lock.
            const auto current = readKind(connection_->query(
                std::string(kindColumns) + "WHERE kind = $1" + dialect_.forUpdate, {kind}));
            // Positions in `results` of those this call marked itself. An assignment judged
            // earlier, or listed twice, finds its outcome already set and is left out, so it is
            // credited once.
            std::vector<std::size_t> open;
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (!connection_
                         ->query("UPDATE assignments SET outcome = 'accepted', accuracy = $2 WHERE id = $1 "
                                 "AND outcome IS NULL RETURNING id",
                                 {results[i].assignment.id, results[i].accuracy})
                         .empty())
                    open.push_back(i);
            }
            // Nothing is left to merge, so the transaction is left by exception before the merger
            // runs or a revision is used up.
            if (open.empty())
                throw Abandon{Acceptance::alreadyJudged};
            // The merger gets the positions too, because results that were judged before must not
            // be counted into the kind a second time.
            const Merge merged = merge(current, open);
            const KindState& state = merged.next;
            // done can be set here but not cleared, so a kind closed by markDone stays closed even
            // if the merger's state says otherwise.
            connection_->query(
                "UPDATE kinds SET merges = $2, since_rise = $3, since_publish = $4, validation = "
                "$5, solution = $6, state = $7, done = CASE WHEN $8 = 1 THEN 1 ELSE done END "
                "WHERE kind = $1",
                {kind, state.merges, state.sinceRise, state.sincePublish, state.validation, state.solution,
                 state.state, std::int64_t{state.done ? 1 : 0}});
            // Accounts in one order, so that two coordinators' transactions never wait for each other's.
            std::map<std::string, std::int64_t> units;
            // Adds up the units per account, so an account with two results here gets one update
            // of 2. The map is sorted by id, which gives the fixed order.
            for (const auto i : open) {
                connection_->query("UPDATE tasks SET state = 'done' WHERE task_id = $1",
                                   {results[i].assignment.taskId});
                ++units[results[i].assignment.accountId];
            }
            // Every open result also gets a ledger row of one unit below, so balance and ledger
            // rise by the same amount.
            for (const auto& [accountId, count] : units)
                connection_->query("UPDATE accounts SET balance = balance + $2 WHERE id = $1",
                                   {accountId, count});
            // The one row every acceptance changes, of every kind, so it is taken last: after it, only what
            // names the new revisions.
            const auto taken = static_cast<std::int64_t>(open.size());
            // Reserves one revision per open result at once; the returned value is the last of
            // them.
            const std::int64_t last =
                connection_
                    ->query("UPDATE meta SET value = value + $1 WHERE key = 'revision' RETURNING value",
                            {taken})
                    .integer(0, 0);
            for (std::size_t k = 0; k < open.size(); ++k) {
                const Result& result = results[open[k]];
                const Assignment& assignment = result.assignment;
                // Counts up to `last`: if the revision was 40 and three results are open, last is
                // 43 and they get 41, 42 and 43.
                const std::int64_t revision = last - taken + 1 + static_cast<std::int64_t>(k);
                // One merge makes at most one checkpoint, from all the results together, so it is
                // filed under the last revision, when all of them are in.
                const bool lastOne = k + 1 == open.size();
                connection_->query(
                    "INSERT INTO collection(task_id, solution, accuracy, revision, account_id) "
                    "VALUES($1, $2, $3, $4, $5) ON CONFLICT(task_id) DO UPDATE SET solution = "
                    "excluded.solution, accuracy = excluded.accuracy, revision = excluded.revision, "
                    "account_id = excluded.account_id",
                    {assignment.taskId, result.solution, result.accuracy, revision, assignment.accountId});
                if (lastOne && merged.checkpoint) {
                    connection_->query(
                        "INSERT INTO checkpoints(revision, kind, solution, task_id) VALUES($1, $2, $3, $4)",
                        {revision, kind, *merged.checkpoint, assignment.taskId});
                }
                // The signed record contains seq, which exists only after the insert, so the row
                // goes in with an empty signature that is filled in further down, within the same
                // transaction.
                const auto seq = connection_->query(
                    "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) "
                    "VALUES($1, $2, $3, 1, $4, '') RETURNING seq",
                    {assignment.accountId, assignment.taskId, revision, result.now});
                const protocol::coordinator::IssuanceRecord record{
                    seq.integer(0, 0), assignment.accountId, assignment.taskId, revision, 1,
                    result.now,        result.evidence};
                const auto& evidence = result.evidence;
                connection_->query("INSERT INTO issuance_evidence(seq, solution_right, solution_total, "
                                   "checkpoint_right, checkpoint_total) VALUES($1, $2, $3, $4, $5)",
                                   {record.seq, evidence.solutionRight, evidence.solutionTotal,
                                    evidence.checkpointRight, evidence.checkpointTotal});
                // Signs exactly the record that is returned to the caller, with the evidence in
                // it, so the stored values must match it field by field for the signature to hold.
                const std::string signature = sign(record);
                connection_->query("UPDATE issuance SET signature = $2 WHERE seq = $1",
                                   {record.seq, signature});
                // Results that shared the merge but are not the last report no checkpoint, so the
                // caller sees it once.
                out[open[k]] = Accepted{Acceptance::accepted, SignedRecord{record, signature},
                                        lastOne ? merged.checkpoint : std::nullopt};
            }
            return out;
        });
    } catch (const Abandon&) {
        // Abandon means that no result was still undecided, so each one is answered as already
        // judged.
        for (auto& each : out)
            each = Accepted{Acceptance::alreadyJudged, std::nullopt, std::nullopt};
        return out;
    }
}

// An account's ledger in the order of issue, with each row put back into the record its signature
// belongs to.
std::vector<CoordinatorStore::SignedRecord> SqlStore::records(const std::string& accountId) {
    const auto found = connection_->query(
        "SELECT i.seq, account_id, task_id, revision, units, issued_at, signature, e.seq, solution_right, "
        "solution_total, checkpoint_right, checkpoint_total FROM issuance i LEFT JOIN issuance_evidence e ON "
        "e.seq = i.seq WHERE account_id = $1 ORDER BY i.seq",
        {accountId});
    std::vector<SignedRecord> out;
    for (std::size_t row = 0; row < found.size(); ++row) {
        std::optional<protocol::coordinator::Evidence> evidence;
        // Column 7 is the evidence row's own seq, null when the ledger row has none. Reading the
        // counts regardless would turn missing evidence into four zeros.
        if (!found.isNull(row, 7))
            evidence = protocol::coordinator::Evidence{found.integer(row, 8), found.integer(row, 9),
                                                       found.integer(row, 10), found.integer(row, 11)};
        out.push_back({{found.integer(row, 0), found.text(row, 1), found.text(row, 2), found.integer(row, 3),
                        found.integer(row, 4), found.integer(row, 5), evidence},
                       found.text(row, 6)});
    }
    return out;
}

// The first key to be stored stays, and each later caller gets that one back, so a coordinator
// holding a different key can tell by comparing the answer with its own.
std::string SqlStore::signingKey(const std::string& publicKey) {
    return transaction([&] {
        connection_->query(
            "INSERT INTO settings(key, value) VALUES('signing_key', $1) ON CONFLICT(key) DO NOTHING",
            {publicKey});
        return connection_->query("SELECT value FROM settings WHERE key = 'signing_key'").text(0, 0);
    });
}

EffortStats::History SqlStore::effortHistory(std::int64_t now) {
    EffortStats::History history;
    history.revision = revision();
    history.handedOut = connection_->query("SELECT COUNT(*) FROM assignments").integer(0, 0);
    // Expired assignments are kept out of the outcomes because they are counted separately below,
    // together with those whose deadline passed unmarked.
    const auto outcomes = connection_->query("SELECT outcome, COUNT(*) FROM assignments WHERE outcome IS NOT "
                                             "NULL AND outcome <> 'expired' GROUP BY outcome");
    for (std::size_t row = 0; row < outcomes.size(); ++row)
        history.outcomes[outcomes.text(row, 0)] = outcomes.integer(row, 1);
    // Expired is a deadline passed with no verdict, whether or not a late result came.
    history.expired = connection_
                          ->query("SELECT COUNT(*) FROM assignments WHERE outcome = 'expired' OR "
                                  "(outcome IS NULL AND expires_at < $1)",
                                  {now})
                          .integer(0, 0);
    // The complement of the deadline test above, so an undecided assignment is either open or
    // expired: at 100, a deadline of 99 is expired and one of 100 is open.
    const auto open = connection_->query(
        "SELECT id, expires_at FROM assignments WHERE outcome IS NULL AND expires_at >= $1", {now});
    for (std::size_t row = 0; row < open.size(); ++row)
        history.open.emplace_back(open.integer(row, 0), open.integer(row, 1));
    // Accounts with a balance of zero are left out, so a missing account means no credit.
    const auto credit = connection_->query("SELECT id, balance FROM accounts WHERE balance <> 0");
    for (std::size_t row = 0; row < credit.size(); ++row)
        history.credit.emplace_back(credit.text(row, 0), credit.integer(row, 1));
    return history;
}

// Lists checkpoints with the time their revision was issued and the assignment that led to them. A
// task can have several accepted assignments, so MAX picks the latest: 7 and 12 give 12, and one
// row per checkpoint remains. The left joins keep a checkpoint that has no match, with 0 in place
// of the time or the id.
std::vector<CoordinatorStore::CheckpointMade> SqlStore::checkpointHistory() {
    const auto found = connection_->query(
        "SELECT c.revision, c.kind, c.solution, c.task_id, COALESCE(MAX(i.issued_at), 0), "
        "COALESCE(MAX(a.id), 0) "
        "FROM checkpoints c LEFT JOIN issuance i ON i.revision = c.revision LEFT JOIN assignments a ON "
        "a.task_id = c.task_id AND a.outcome = 'accepted' GROUP BY c.revision ORDER BY c.revision");
    std::vector<CheckpointMade> out;
    for (std::size_t row = 0; row < found.size(); ++row) {
        out.push_back({{found.integer(row, 0), found.text(row, 1), found.text(row, 2), found.text(row, 3)},
                       found.integer(row, 4),
                       found.integer(row, 5)});
    }
    return out;
}

} // namespace oskel::coordinator
