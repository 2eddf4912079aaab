// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ProcessLauncher.h"

#include <memory>

namespace oskel {

/// Starts programs with a vfork-style clone and execve, so a failed exec is reported before `launch`
/// returns and the cost does not grow with the size of the application.
///
/// The child gets descriptors 0, 1 and 2 only, an empty signal mask with default dispositions, a process
/// group of its own, and SIGTERM once the application dies without quitting.
///
/// Each launched program gets one supervising thread of its own, which waits on the program's output pipe
/// and its process handle together, parses the output as it arrives (the pipe is all that is in flight, so
/// memory stays bounded whatever the program writes), reaps the program and calls the termination handler
/// once. The thread needs neither the launcher nor the Process handle, so a program is reaped and its
/// handler called also when nobody holds them any more. Handlers must be quick (post, return).
///
/// Call `launch` on the main thread only: the kernel sends the parent-death signal when the thread that
/// started the child ends, so a child started from a short-lived thread would be stopped with it.
class PosixProcessLauncher : public ProcessLauncher {
public:
    PosixProcessLauncher() = default;
    /// Main thread. Leaves running programs to their supervising threads.
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    /// Main thread. See ProcessLauncher::launch.
    LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) override;

private:
    // The clone child's stack, kept from one launch to the next: the child runs on it only until its exec,
    // while `launch` is suspended, and `launch` runs on one thread.
    void* childStack_ = nullptr;
};

} // namespace oskel
