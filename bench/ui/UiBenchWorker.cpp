// SPDX-License-Identifier: MIT
// The worker both windows of the window benchmark run: one accepted result with counters that grow by one a
// task, then one line in $OSKEL_UI_BENCH_WORKER_LOG with the time it ended its output, so the benchmark
// can count tasks. With $OSKEL_UI_BENCH_OUTPUT_MIB set, the result also carries a text of that many MiB,
// written a MiB at a time with a short pause between, so that a reader's hold on its loop shows.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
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

void writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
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
    // With its parents: the application names a folder inside one that may not exist yet, and a counter
    // that cannot be kept would leave that window's rows unchanged, and so unpainted, from task to task.
    std::error_code error;
    std::filesystem::create_directories(dataDir, error);

    const std::string counterPath = dataDir + "/ui-bench-count";
    const long long task = readNumber(counterPath) + 1;
    if (FILE* file = std::fopen(counterPath.c_str(), "w")) {
        std::fprintf(file, "%lld\n", task);
        std::fclose(file);
    }

    char members[256];
    const int length = std::snprintf(members, sizeof members,
                                     "\"status\":\"accepted\",\"completed\":%lld,\"accepted\":%lld,"
                                     "\"sharedRevision\":%lld,\"rewards\":\"earned\",\"balance\":\"%lld\","
                                     "\"accountId\":\"acct-bench\"}\n",
                                     task, task, 1000 + task, task);
    const char* mib = std::getenv("OSKEL_UI_BENCH_OUTPUT_MIB");
    if (const long pieces = mib != nullptr ? std::atol(mib) : 0; pieces > 0) {
        const std::string piece(std::size_t{1} << 20, 'x');
        writeAll("{\"padding\":\"", 12);
        for (long i = 0; i < pieces; ++i) {
            writeAll(piece.data(), piece.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writeAll("\",", 2);
        writeAll(members, static_cast<std::size_t>(length));
    } else {
        // In one write, as a real worker prints its result: each write can wake the reader.
        const std::string result = "{" + std::string(members, static_cast<std::size_t>(length));
        writeAll(result.data(), result.size());
    }

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (const char* log = std::getenv("OSKEL_UI_BENCH_WORKER_LOG")) {
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[32];
            const int size =
                std::snprintf(line, sizeof line, "%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
            [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<std::size_t>(size));
            ::close(fd);
        }
    }
    return 0;
}
