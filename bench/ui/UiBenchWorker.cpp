// The worker the window benchmark bundles: one accepted result with counters that grow by one a task, and
// one line in $OSKEL_UI_BENCH_WORKER_LOG with when it ran and the CPU it used, so the benchmark can tell
// the application's CPU from the worker's.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long long readNumber(const std::string& path) {
    long long value = 0;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%lld", &value) != 1)
            value = 0;
        std::fclose(file);
    }
    return value;
}

} // namespace

int main(int argc, char** argv) {
    std::string dataDir;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0)
            dataDir = argv[i + 1];
    }
    if (dataDir.empty())
        return 64;
    ::mkdir(dataDir.c_str(), 0700);

    const std::string counterPath = dataDir + "/ui-bench-count";
    const long long task = readNumber(counterPath) + 1;
    if (FILE* file = std::fopen(counterPath.c_str(), "w")) {
        std::fprintf(file, "%lld\n", task);
        std::fclose(file);
    }
    std::printf("{\"status\":\"accepted\",\"completed\":%lld,\"accepted\":%lld,\"sharedRevision\":%lld,"
                "\"rewards\":\"earned\",\"balance\":\"%lld\",\"accountId\":\"acct-bench\"}\n",
                task, task, 1000 + task, task);
    std::fflush(stdout);

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The whole life of this task so far, from the clone in the launcher on: its first field, in ns.
    const long long cpuNs = readNumber("/proc/self/schedstat");
    if (const char* log = std::getenv("OSKEL_UI_BENCH_WORKER_LOG")) {
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[64];
            const int length = std::snprintf(line, sizeof line, "%lld %lld\n",
                                             now.tv_sec * 1000000000LL + now.tv_nsec, cpuNs);
            [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<std::size_t>(length));
            ::close(fd);
        }
    }
    return 0;
}
