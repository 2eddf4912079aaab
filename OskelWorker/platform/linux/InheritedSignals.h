// SPDX-License-Identifier: MIT
#pragma once

namespace oskel {

/// Main thread, first thing in `main`, before any thread exists (threads take the mask they are created
/// with). Undoes two things a launcher or service manager may hand down: SIGCHLD ignored, with which the
/// kernel reaps every worker itself and its exit status is lost, and SIGTERM, SIGINT or SIGHUP blocked,
/// with which the application would never hear that it should quit. Ignored quit signals are left to
/// UnixSignalQuitter.
void resetInheritedSignals();

} // namespace oskel
