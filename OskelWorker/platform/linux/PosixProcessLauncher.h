#pragma once

#include "platform/ProcessLauncher.h"

namespace oskel {

/// Starts programs with a vfork-style clone and execve, so a failed exec is reported before `launch`
/// returns and the cost does not grow with the size of the application.
///
/// The child gets descriptors 0, 1 and 2 only, an empty signal mask with default dispositions, a process
/// group of its own, and SIGTERM once the application dies without quitting. Each program has a
/// detached reader thread that collects its output, reaps it and calls the termination handler, also
/// when nobody holds the Process handle any more.
///
/// Call `launch` on the main thread only: the kernel sends the parent-death signal when the thread that
/// started the child ends, so a child started from a short-lived thread would be stopped with it.
class PosixProcessLauncher : public ProcessLauncher {
public:
    /// Main thread. See ProcessLauncher::launch.
    LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) override;
};

} // namespace oskel
