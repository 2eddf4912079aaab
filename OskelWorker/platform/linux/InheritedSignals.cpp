// SPDX-License-Identifier: MIT
#include "platform/linux/InheritedSignals.h"

#include <csignal>
#include <initializer_list>

namespace oskel {

void resetInheritedSignals() {
    // Default with no flags also clears SA_NOCLDWAIT, which reaps children just as SIG_IGN does.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGCHLD, &defaultAction, nullptr);

    sigset_t quitSignals;
    ::sigemptyset(&quitSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaddset(&quitSignals, signal);
    ::sigprocmask(SIG_UNBLOCK, &quitSignals, nullptr);
}

} // namespace oskel
