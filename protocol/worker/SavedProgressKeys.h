// SPDX-License-Identifier: MIT
#pragma once

// The keys of workflow-state.json. The worker writes all of them; the application reads the totals,
// the balance object and the reward status.
namespace oskel::protocol::worker::savedProgressKey {

inline constexpr const char* completed = "completed";
inline constexpr const char* accepted = "accepted";
inline constexpr const char* sharedRevision = "sharedRevision";
/// An object holding `balance` and `accountId`, which only count together.
inline constexpr const char* testBalance = "oskelTestBalance";
inline constexpr const char* balance = "balance";
inline constexpr const char* accountId = "accountId";
inline constexpr const char* rewardStatus = "rewardStatus";

// The worker's own: how far it got, for resuming and for people reading the file.
inline constexpr const char* formatVersion = "formatVersion";
inline constexpr const char* lastOutcome = "lastOutcome";
/// What became of the previous task, an object with the keys in `lastTaskKey`.
inline constexpr const char* lastTask = "lastTask";
inline constexpr const char* lastCountedAssignment = "lastCountedAssignment";
/// The task in hand: an object with the keys in `taskInHandKey`, or null.
inline constexpr const char* task = "task";
/// The coordinator's evidence for its last verdict: an object with the keys in `lastVerdictKey`, or
/// absent before the first judged task. The window does not read it; the control interface shows it.
inline constexpr const char* lastVerdict = "lastVerdict";

namespace taskInHandKey {
inline constexpr const char* assignment = "assignment";
inline constexpr const char* baseRevision = "baseRevision";
inline constexpr const char* validUntil = "validUntil";
inline constexpr const char* task = "task";
inline constexpr const char* progress = "progress";
inline constexpr const char* trainedMs = "trainedMs";
inline constexpr const char* sessions = "sessions";
inline constexpr const char* solution = "solution";
/// The collection's solution the task starts from, as the coordinator sent it; null for none.
inline constexpr const char* checkpoint = "checkpoint";
} // namespace taskInHandKey

namespace lastTaskKey {
inline constexpr const char* assignment = "assignment";
inline constexpr const char* taskId = "taskId";
inline constexpr const char* kind = "kind";
/// The revision of the checkpoint the task started from.
inline constexpr const char* checkpointRevision = "checkpointRevision";
inline constexpr const char* outcome = "outcome";
inline constexpr const char* accuracy = "accuracy";
inline constexpr const char* sessions = "sessions";
inline constexpr const char* trainedMs = "trainedMs";
inline constexpr const char* solution = "solution";
} // namespace lastTaskKey

namespace lastVerdictKey {
/// The verdict's word as the coordinator sent it: "accepted", "rejected", "stale", …
inline constexpr const char* outcome = "outcome";
/// The coordinator's reason in its own words; text from a peer, so shown escaped.
inline constexpr const char* reason = "reason";
/// How many of the checks the solution passed, of how many.
inline constexpr const char* solutionRight = "solutionRight";
inline constexpr const char* solutionTotal = "solutionTotal";
/// How many of the same checks the checkpoint it started from passed, of how many.
inline constexpr const char* checkpointRight = "checkpointRight";
inline constexpr const char* checkpointTotal = "checkpointTotal";
} // namespace lastVerdictKey

} // namespace oskel::protocol::worker::savedProgressKey
