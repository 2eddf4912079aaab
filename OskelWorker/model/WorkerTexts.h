// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// What the model tells the person, on the status and detail lines.

namespace oskel::texts {

// Supplies the wording of the status and detail lines as constants, plus a function that picks the
// detail line for a finished task. The model pairs them: a status such as needsAttention says that
// something is wrong, and a detail line set beside it says what. Some lines name a waiting time,
// which has to agree with the delays in WorkerModel.
inline constexpr const char* ready = "Ready";
inline constexpr const char* welcome = "Help Oskel learn contact cleanup and request routing from examples.";

inline constexpr const char* paused = "Paused";
// Shown when the work is turned off while a worker is still in flight.
inline constexpr const char* pausing = "Pausing after this task\u2026";
// The run switch stays on behind this line; the power source is checked again at the next tick.
inline constexpr const char* onBattery = "Paused on battery";
inline constexpr const char* tooHot = "Waiting for your Mac to cool";
inline constexpr const char* training = "Training and sending result\u2026";
inline constexpr const char* needsAttention = "Needs attention";
inline constexpr const char* workerMissing = "The bundled worker is missing.";
inline constexpr const char* noHomeFolder =
    "The data folder cannot be found: the system does not say where this user's files are kept.";
// Chosen when the data home is known but the folder still cannot be named.
inline constexpr const char* noDigest =
    "The data folder cannot be named: the SHA-256 digest of the coordinator could not be computed.";
inline constexpr const char* waitingForConnection = "Waiting for a connection";
inline constexpr const char* waitingForNextTask = "Waiting for the next task";

// The minute is noConnectionDelay, 60 seconds; change the two together.
inline constexpr const char* workSaved = "Your work is saved. Oskel will try again in a minute.";
inline constexpr const char* trainingStopped =
    "Training stopped. Your saved work will be recovered on the next start.";

inline constexpr const char* verifying = "Verifying your contributions\u2026";
inline constexpr const char* couldNotSaveRecord = "Could not save the contribution record";
inline constexpr const char* recordSaved = "Contribution record saved";
inline constexpr const char* couldNotVerifyRecord = "Could not verify the contribution record";

/// The detail line for a result's outcome, compared exactly.
inline const char* detailForOutcome(std::string_view outcome) {
    if (outcome == "accepted")
        return "Your solution passed the checks and joined the shared collection. Your OSKEL test balance "
               "has been checked.";
    if (outcome == "rejected")
        return "Your task finished, but its solution did not pass all the checks.";
    if (outcome == "stale")
        return "Another Mac added an update first. Your next task will use the newer checkpoint.";
    if (outcome == "expired")
        return "The task expired. Your next task will use the current checkpoint.";
    // Five minutes is waitingDelay, 300 seconds, which applyResult schedules for this same
    // outcome.
    if (outcome == "waiting")
        return "No more tasks are available in this set. Checking again in five minutes.";
    // The minute is busyDelay, 60 seconds.
    if (outcome == "busy")
        return "Oskel is busy. Trying again in a minute.";
    // Catches every other outcome, including the "unknown" that applyResult substitutes when the
    // result has no status. "Accepted" with a capital also ends here.
    return "Your result is saved.";
}

} // namespace oskel::texts
