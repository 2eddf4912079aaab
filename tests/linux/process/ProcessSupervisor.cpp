// SPDX-License-Identifier: MIT
// Launches one scripted worker through PosixProcessLauncher and waits to be killed, so a test can check
// what the worker sees when its application dies without quitting.
// Usage: process-supervisor <worker> <data-dir>

#include "platform/linux/PosixProcessLauncher.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 64;
    oskel::PosixProcessLauncher launcher;
    const oskel::LaunchResult launched =
        launcher.launch({argv[1],
                         {"--data-dir", argv[2], "--coordinator", "http://127.0.0.1:9"},
                         false,
                         oskel::QualityOfService::utility},
                        [](oskel::ProcessEnd) {});
    if (!launched.process) {
        std::fprintf(stderr, "%s\n", launched.error.c_str());
        return 1;
    }
    for (;;)
        ::pause();
}
