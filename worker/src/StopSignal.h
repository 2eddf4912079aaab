// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

namespace oskel::worker {

/// SIGTERM as a flag that long work polls. The handler only sets the flag, so the two or three
/// signals a quit may deliver are as harmless as one. It is installed without SA_RESTART, so a blocking
/// call returns EINTR and its caller can look at the flag.
class StopSignal {
public:
    /// Installs the handler; call once, before any work.
    static void install();
    static bool requested();
    /// Throws the stop's WorkerFailure when a stop was requested; for callers that saw EINTR.
    static void checkpoint();
    /// Sleeps up to `duration`, returning early when a stop is requested.
    static void sleepFor(std::chrono::milliseconds duration);
    /// The exit status of a run ended by a stop.
    static constexpr int exitStatus = 128 + 15;
};

} // namespace oskel::worker
