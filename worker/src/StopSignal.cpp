// SPDX-License-Identifier: MIT
#include "StopSignal.h"

#include "WorkerFailure.h"

#include <atomic>
#include <csignal>
#include <ctime>

namespace oskel::worker {
namespace {

volatile std::sig_atomic_t stopFlag = 0;

void onStop(int) {
    stopFlag = 1;
}

} // namespace

void StopSignal::install() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESETHAND: a second or third SIGTERM must not kill the worker while it saves. No
    // SA_RESTART: a call blocked on a file or a socket must return, or the stop would never be seen.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    // The parent may go away with our standard output; a write must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopSignal::requested() {
    return stopFlag != 0;
}

void StopSignal::checkpoint() {
    if (requested())
        throw WorkerFailure(exitStatus,
                            "The worker was stopped. Its work is saved and goes on at the next start.");
}

void StopSignal::sleepFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!requested()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return;
        const auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(20));
        timespec request{0, static_cast<long>(slice.count())};
        nanosleep(&request, nullptr);
    }
}

} // namespace oskel::worker
