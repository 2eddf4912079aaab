// SPDX-License-Identifier: MIT
// Preloaded into both programs of the window benchmark: on SIGUSR2 it appends the process's voluntary and
// involuntary context switches, from getrusage, to $OSKEL_UI_BENCH_PROBE. getrusage counts threads that
// have ended, which /proc forgets, and leaves out children, so the workers stay out.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

char probePath[4096];

// Async-signal-safe: no stdio in a handler.
char* appendNumber(char* at, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

void answer(int) {
    const int savedErrno = errno;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        char line[64];
        char* end = appendNumber(line, usage.ru_nvcsw);
        *end++ = ' ';
        end = appendNumber(end, usage.ru_nivcsw);
        *end++ = '\n';
        const int fd = ::open(probePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<std::size_t>(end - line));
            ::close(fd);
        }
    }
    errno = savedErrno;
}

__attribute__((constructor)) void install() {
    const char* path = std::getenv("OSKEL_UI_BENCH_PROBE");
    // The program's own children (the workers) run without it.
    ::unsetenv("LD_PRELOAD");
    if (path == nullptr || std::strlen(path) >= sizeof probePath)
        return;
    std::strcpy(probePath, path);
    ::unsetenv("OSKEL_UI_BENCH_PROBE");
    struct sigaction action {};
    action.sa_handler = answer;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR2, &action, nullptr);
}

} // namespace
