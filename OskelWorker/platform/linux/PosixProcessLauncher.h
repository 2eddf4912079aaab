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
/// One supervisor thread per launcher, started by the first launch, waits on all running programs at once:
/// it moves their output on, reaps them and calls the termination handlers of those whose output is not
/// captured. Captured output goes to a thread of the program's own, which parses it as it arrives and calls
/// the handler once the program has ended. The supervisor lives on until the launcher is gone and the last
/// of its programs has been reaped, so a program is reaped and its handler called also when nobody holds
/// the launcher or the Process handle any more. Handlers must be quick (post, return): one on the
/// supervisor holds up every other program's output.
///
/// Call `launch` on the main thread only: the kernel sends the parent-death signal when the thread that
/// started the child ends, so a child started from a short-lived thread would be stopped with it.
class PosixProcessLauncher : public ProcessLauncher {
public:
    PosixProcessLauncher() = default;
    /// Main thread. Leaves running programs to the supervisor, which ends once they have been reaped.
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    /// Main thread. See ProcessLauncher::launch.
    LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) override;

private:
    class Supervisor;

    std::shared_ptr<Supervisor> supervisor_;
    // The clone child's stack, kept from one launch to the next: the child runs on it only until its exec,
    // while `launch` is suspended, and `launch` runs on one thread.
    void* childStack_ = nullptr;
};

} // namespace oskel
