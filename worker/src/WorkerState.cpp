#include "WorkerState.h"

#include "JsonFields.h"
#include "WorkerJson.h"

namespace oskel::worker {
namespace {

std::int64_t integer(const nlohmann::json& object, const char* key) {
    return work::integerField(object, key).value_or(0);
}

std::string text(const nlohmann::json& object, const char* key, std::string fallback = {}) {
    return work::stringField(object, key).value_or(std::move(fallback));
}

nlohmann::json member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json();
}

} // namespace

std::string WorkerState::rewardStatus() const {
    return balance != "0" && !balance.empty() ? "earned" : "not-earned";
}

nlohmann::json WorkerState::toJson() const {
    nlohmann::json out = {
        {"completed", completed},
        {"accepted", accepted},
        {"sharedRevision", sharedRevision},
        {"oskelTestBalance", {{"balance", balance}, {"accountId", accountId}}},
        {"rewardStatus", rewardStatus()},
        {"formatVersion", 1},
        {"lastOutcome", lastOutcome},
        {"lastTask", lastTask},
        {"lastCountedAssignment", lastCountedAssignment},
        {"task", nullptr},
    };
    if (task) {
        out["task"] = {{"assignment", task->assignment}, {"baseRevision", task->baseRevision},
                       {"validUntil", task->validUntil}, {"task", task->task},
                       {"progress", task->progress},     {"trainedMs", task->trainedMs},
                       {"sessions", task->sessions},     {"solution", task->solution}};
    }
    return out;
}

WorkerState WorkerState::fromJson(const std::string& contents) {
    WorkerState state;
    const auto json = parseJson(contents);
    if (json.is_discarded() || !json.is_object())
        return state;
    state.completed = integer(json, "completed");
    state.accepted = integer(json, "accepted");
    state.sharedRevision = integer(json, "sharedRevision");
    const auto balance = member(json, "oskelTestBalance");
    if (balance.is_object()) {
        state.balance = text(balance, "balance", "0");
        state.accountId = text(balance, "accountId");
    }
    state.lastOutcome = text(json, "lastOutcome");
    state.lastTask = member(json, "lastTask");
    state.lastCountedAssignment = integer(json, "lastCountedAssignment");
    const auto task = member(json, "task");
    if (task.is_object() && integer(task, "assignment") > 0 && member(task, "task").is_object()) {
        state.task = TaskInHand{integer(task, "assignment"), integer(task, "baseRevision"),
                                integer(task, "validUntil"), member(task, "task"),
                                member(task, "progress"),    integer(task, "trainedMs"),
                                integer(task, "sessions"),   member(task, "solution")};
    }
    return state;
}

} // namespace oskel::worker
