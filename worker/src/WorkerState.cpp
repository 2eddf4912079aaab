// SPDX-License-Identifier: MIT
#include "WorkerState.h"

#include "WorkerJson.h"
#include "protocol/Json.h"
#include "protocol/worker/SavedProgressKeys.h"

namespace oskel::worker {
namespace {

namespace key = protocol::worker::savedProgressKey;
namespace taskKey = protocol::worker::savedProgressKey::taskInHandKey;

// Turns the worker's state into JSON and back. Reading is lenient: a missing number or string
// falls back to a default, and contents that are no JSON object give a fresh state instead of a
// failure. Both directions share their keys, so a new field has to be added to each. The reward
// status is written but not read back, since it follows from the balance.
std::int64_t integer(const nlohmann::json& object, const char* name) {
    return protocol::integerMember(object, name).value_or(0);
}

std::string text(const nlohmann::json& object, const char* name, std::string fallback = {}) {
    return protocol::stringMember(object, name).value_or(std::move(fallback));
}

// Returns a copy, or null for an absent member, so callers can test the type without a lookup of
// their own.
nlohmann::json member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() ? *it : nlohmann::json();
}

} // namespace

// Works on the text: "0" and an empty balance are not earned, while "25" is.
std::string WorkerState::rewardStatus() const {
    return balance != "0" && !balance.empty() ? "earned" : "not-earned";
}

nlohmann::json WorkerState::toJson() const {
    nlohmann::json out = {
        {key::completed, completed},
        {key::accepted, accepted},
        {key::sharedRevision, sharedRevision},
        {key::testBalance, {{key::balance, balance}, {key::accountId, accountId}}},
        {key::rewardStatus, rewardStatus()},
        {key::formatVersion, 1},
        {key::lastOutcome, lastOutcome},
        {key::lastTask, lastTask},
        {key::lastCountedAssignment, lastCountedAssignment},
        {key::task, nullptr},
    };
    // Left out when there is none, unlike the task, which is written as null.
    if (!lastVerdict.is_null())
        out[key::lastVerdict] = lastVerdict;
    if (task) {
        out[key::task] = {
            {taskKey::assignment, task->assignment}, {taskKey::baseRevision, task->baseRevision},
            {taskKey::validUntil, task->validUntil}, {taskKey::task, task->task},
            {taskKey::progress, task->progress},     {taskKey::trainedMs, task->trainedMs},
            {taskKey::sessions, task->sessions},     {taskKey::solution, task->solution},
            {taskKey::checkpoint, task->checkpoint}};
    }
    return out;
}

WorkerState WorkerState::fromJson(const std::string& contents) {
    WorkerState state;
    const auto json = parseJson(contents);
    if (json.is_discarded() || !json.is_object())
        return state;
    state.completed = integer(json, key::completed);
    state.accepted = integer(json, key::accepted);
    state.sharedRevision = integer(json, key::sharedRevision);
    // Without this object the account id stays at its default, and run, finding that it differs
    // from the credential's, starts afresh.
    const auto balance = member(json, key::testBalance);
    if (balance.is_object()) {
        state.balance = text(balance, key::balance, "0");
        state.accountId = text(balance, key::accountId);
    }
    state.lastOutcome = text(json, key::lastOutcome);
    state.lastTask = member(json, key::lastTask);
    if (const auto verdict = member(json, key::lastVerdict); verdict.is_object())
        state.lastVerdict = verdict;
    state.lastCountedAssignment = integer(json, key::lastCountedAssignment);
    const auto task = member(json, key::task);
    // integer gives 0 for a missing number, so this one test refuses both an absent assignment and
    // one that is not positive. The examples themselves are not parsed until train.
    if (task.is_object() && integer(task, taskKey::assignment) > 0 &&
        member(task, taskKey::task).is_object()) {
        state.task = TaskInHand{integer(task, taskKey::assignment), integer(task, taskKey::baseRevision),
                                integer(task, taskKey::validUntil), member(task, taskKey::task),
                                member(task, taskKey::progress),    integer(task, taskKey::trainedMs),
                                integer(task, taskKey::sessions),   member(task, taskKey::solution),
                                member(task, taskKey::checkpoint)};
    }
    return state;
}

} // namespace oskel::worker
