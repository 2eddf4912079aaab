// SPDX-License-Identifier: MIT
// The worker and the local test coordinator against hostile peers and under load, as real processes on
// loopback. Three parts, each printed beside a bare baseline run of the same programs:
//   hostile  each hostile reply against a worker, and hostile requests against the coordinator: peak
//            memory of each against a normal run, the answer or exit, and a normal worker served after;
//   slow     many connections that trickle a byte every few seconds while real workers run in loops;
//   load     many real workers in loops against the shipped task set repeated to 1,040 tasks;
//   scale    real workers in loops with tasks without end, at 30, 120 and 300 workers, side by side on
//            SQLite with one coordinator, and on PostgreSQL with one and with three behind nginx; their
//            routing tasks search a small part of the usual requests, so that the cores go to serving;
//   history  a volunteer with 100,000 past assignments against a new one, on each store.
//
//   coordinator-load [--part hostile|slow|load|scale|history] [--workers 120] [--seconds 60] [--slow 1000]
//                    [--slow-workers 100] [--slow-seconds 20] [--task-limit 1040] [--scale-seconds 20]
//                    [--scale-workers 30,120,300] [--threads N]
// --threads gives every coordinator of the scale part that many handler threads instead of its default.
// The load part offers the 1,040 tasks and no more; --task-limit 0 offers generated tasks after them.
// Exits 1 when a figure misses its goal.
#include "ScriptedServer.h"
#include "WorkerHarness.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "support/NginxBalancer.h"
#include "support/PostgresCluster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oskel::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

bool allGoalsMet = true;

void goal(bool met, const char* text) {
    std::printf("  %-4s %s\n", met ? "ok" : "MISS", text);
    allGoalsMet = allGoalsMet && met;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

struct Run {
    int exit = -1;
    long peakKiB = 0;
    nlohmann::json result;
};

/// "VmHWM" or "VmRSS" of a running process, in KiB; 0 once it has gone.
long memoryOf(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field) + 1));
    return 0;
}

/// One worker run. With `watch`, its peak resident memory is read from /proc while it runs: the
/// rusage of a child started by vfork also counts the parent's memory, so it cannot serve.
Run runWorker(const fs::path& folder, const std::string& url, bool watch = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = OSKEL_WORKER_EXE, a1 = "--data-dir", a2 = folder.string(), a3 = "--coordinator",
                a4 = url;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, a0.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Run run;
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    // As the application starts a task: in the background, ten steps nicer than itself.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    std::string output;
    char buffer[4096];
    for (;;) {
        if (watch) {
            run.peakKiB = std::max(run.peakKiB, memoryOf(pid, "VmHWM:"));
            pollfd ready{out[0], POLLIN, 0};
            ::poll(&ready, 1, 1);
            if (!(ready.revents & (POLLIN | POLLHUP)))
                continue;
            // Output means the reply has been handled: read the peak before the worker goes.
            run.peakKiB = std::max(run.peakKiB, memoryOf(pid, "VmHWM:"));
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.result = nlohmann::json::parse(output, nullptr, false);
    return run;
}

/// oskel-coordinator on a free loopback port, stopped with SIGTERM when it goes.
class Coordinator {
public:
    /// `taskLimit` 0 offers generated tasks after the set without end.
    Coordinator(const fs::path& data, const fs::path& tasks, int taskLimit = 0,
                const std::vector<std::string>& extra = {})
        : data_(data) {
        const fs::path portFile = data.string() + ".port";
        fs::remove(portFile);
        std::vector<std::string> args = {OSKEL_COORDINATOR_EXE, "--port", "0", "--data", data.string(),
                                         "--tasks", tasks.string(), "--port-file", portFile.string(),
                                         "--task-limit", std::to_string(taskLimit),
                                         // Its many workers register at once, as no one address would.
                                         "--registrations-per-minute", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A session of its own, as a coordinator run as a service has: the scheduler then shares the
        // machine between it and the workers, not between it and each worker.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, argv.data(), environ) != 0)
            std::abort();
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            std::ifstream(portFile) >> port_;
            std::this_thread::sleep_for(10ms);
        }
        if (port_ == 0)
            std::abort();
    }
    ~Coordinator() { stop(); }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    fs::path database() const { return data_ / "coordinator.sqlite"; }

    /// "VmHWM" or "VmRSS" of the running coordinator, in KiB.
    long memory(const char* field) const { return memoryOf(pid_, field); }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path data_;
    pid_t pid_ = -1;
    int port_ = 0;
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Sends `head`, then `fill` until `total` bytes have gone or the coordinator stops reading; the status
/// of its answer, 0 for a connection closed without one.
int sendRequest(int port, const std::string& head, const std::string& fill, std::uint64_t total,
                const std::string& tail = {}) {
    const int fd = connectTo(port);
    if (fd < 0)
        return -1;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto sendAll = [&](const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<std::size_t>(put);
        }
        return true;
    };
    bool open = sendAll(head);
    for (std::uint64_t sent = 0; open && sent < total; sent += fill.size())
        open = sendAll(fill);
    if (open)
        sendAll(tail);
    std::string answer;
    char c;
    while (answer.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        answer += c;
    ::close(fd);
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

/// Many connections, each sending one byte of a request every `interval`, opened again when the
/// coordinator cuts one off; on a thread of its own until stopped.
class Tricklers {
public:
    Tricklers(int port, int count, std::chrono::milliseconds interval)
        : thread_([=, this] { run(port, count, interval); }) {}
    ~Tricklers() {
        stopping_ = true;
        thread_.join();
    }
    int held() const { return held_; }
    int cut() const { return cut_; }

private:
    void run(int port, int count, std::chrono::milliseconds interval) {
        const std::string request =
            "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 'a');
        struct Slow {
            int fd;
            std::size_t sent;
        };
        std::vector<Slow> slow;
        auto next = Clock::now();
        while (!stopping_) {
            while (static_cast<int>(slow.size()) < count && !stopping_) {
                const int fd = connectTo(port);
                if (fd < 0)
                    break;
                slow.push_back({fd, 0});
            }
            held_ = static_cast<int>(slow.size());
            std::this_thread::sleep_until(next);
            next += interval;
            for (auto it = slow.begin(); it != slow.end();) {
                const char byte = request[it->sent % request.size()];
                if (::send(it->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    ::close(it->fd);
                    it = slow.erase(it);
                    ++cut_;
                } else {
                    ++it->sent;
                    ++it;
                }
            }
        }
        for (const auto& s : slow)
            ::close(s.fd);
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> held_{0};
    std::atomic<int> cut_{0};
    std::thread thread_;
};

/// The shipped task set, repeated with new ids until it holds `count` tasks.
fs::path repeatedTasks(const fs::path& folder, std::size_t count) {
    fs::create_directories(folder);
    std::vector<nlohmann::json> shipped;
    for (const auto& entry : fs::directory_iterator(OSKEL_SHIPPED_TASKS)) {
        std::ifstream in(entry.path());
        const auto document = nlohmann::json::parse(in);
        for (const auto& task : document["tasks"])
            shipped.push_back(task);
    }
    std::sort(shipped.begin(), shipped.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
    auto tasks = nlohmann::json::array();
    for (std::size_t i = 0; tasks.size() < count; ++i) {
        auto task = shipped[i % shipped.size()];
        task["id"] = task["id"].get<std::string>() + "-" + std::to_string(i / shipped.size());
        tasks.push_back(task);
    }
    std::ofstream(folder / "repeated.json") << nlohmann::json{{"tasks", tasks}}.dump();
    return folder;
}

struct Tally {
    std::mutex lock;
    std::map<int, long> exits;
    std::map<std::string, long> outcomes;
    std::vector<double> seconds;                 ///< Each run's wall time.
    std::optional<Clock::time_point> lastJudged; ///< When the last accepted, rejected or stale answer came.
    long runs = 0;
    void add(const Run& run, double took = 0.0) {
        std::lock_guard guard(lock);
        ++runs;
        seconds.push_back(took);
        const std::string status = run.result.is_object() ? run.result.value("status", "") : "";
        if (status == "accepted" || status == "rejected" || status == "stale")
            lastJudged = Clock::now();
        ++exits[run.exit];
        if (run.exit == 0 && run.result.is_object())
            ++outcomes[run.result.value("status", "unknown")];
    }
    long outcomeCount() {
        long total = 0;
        for (const auto& [name, n] : outcomes)
            total += n;
        return total;
    }
    std::string describe() {
        std::ostringstream out;
        out << runs << " runs; exits";
        for (const auto& [status, n] : exits)
            out << " " << status << ":" << n;
        out << "; outcomes";
        for (const auto& [name, n] : outcomes)
            out << " " << name << ":" << n;
        return out.str();
    }
};

/// `workers` loops of worker runs, each with a data folder of its own, for `duration`.
void runLoops(const fs::path& root, const std::string& url, int workers, std::chrono::seconds duration,
              Tally& tally) {
    const auto end = Clock::now() + duration;
    std::vector<std::thread> loops;
    for (int i = 0; i < workers; ++i) {
        loops.emplace_back([&, i] {
            const auto folder = root / ("worker-" + std::to_string(i));
            while (Clock::now() < end) {
                const auto start = Clock::now();
                const Run run = runWorker(folder, url);
                tally.add(run, std::chrono::duration<double>(Clock::now() - start).count());
            }
        });
    }
    for (auto& loop : loops)
        loop.join();
}

std::string gzipBomb(std::uint64_t inflated) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (std::uint64_t fed = 0; fed <= inflated; fed += zeros.size()) {
        const bool last = fed + zeros.size() > inflated;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

void hostilePart(const fs::path& root) {
    std::printf("hostile peers\n");
    Coordinator coordinator(root / "coordinator", repeatedTasks(root / "tasks", 13));
    const Run normal = runWorker(root / "normal", coordinator.url(), true);
    const long coordinatorBaseline = coordinator.memory("VmHWM:");
    std::printf(
        "  baseline: a normal worker run exits %d, peak %.1f MiB; the coordinator after it %.1f MiB\n",
        normal.exit, mib(normal.peakKiB), mib(coordinatorBaseline));

    // Replies, from a server that answers hello with each in turn.
    constexpr std::uint64_t threeGiB = 3ULL << 30;
    const std::string block(64 * 1024, 'x');
    std::string deep;
    for (int i = 0; i < 65581; ++i)
        deep += "{\"a\":";
    deep += "1" + std::string(65581, '}');
    const std::string bomb = gzipBomb(threeGiB);
    std::string flood(4 * 1024 * 1024, 'e');
    for (std::size_t i = 0; i < flood.size(); i += 7)
        flood[i] = '\x1b';
    const std::string floodJson = nlohmann::json{{"error", flood}}.dump();
    const struct {
        const char* name;
        ScriptedServer::Answer answer;
    } replies[] = {
        {"3 GiB by length",
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(threeGiB) + "\r\n\r\n", block, threeGiB}},
        {"3 GiB chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", block, threeGiB, true}},
        {"3 GiB to the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block, threeGiB}},
        {"3 GiB of headers",
         {"HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n", threeGiB}},
        {"gzip bomb", ScriptedServer::json(200, bomb, "Content-Encoding: gzip\r\n")},
        {"nested 65,581 deep", ScriptedServer::json(200, "{\"task\":" + deep + "}")},
        {"4 MiB error text", ScriptedServer::json(401, floodJson)},
    };
    long workerPeak = 0;
    bool clear = true;
    for (const auto& reply : replies) {
        ScriptedServer server([&](const ScriptedServer::Request&) { return reply.answer; });
        const auto start = Clock::now();
        const Run run = runWorker(root / "hostile" / reply.name, server.url(), true);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string message = run.result.is_object() ? run.result.value("message", "") : "";
        std::printf("  worker  %-20s exit %d in %5.2f s, peak %5.1f MiB (%.2fx normal): %.70s\n", reply.name,
                    run.exit, seconds, mib(run.peakKiB), double(run.peakKiB) / double(normal.peakKiB),
                    message.c_str());
        workerPeak = std::max(workerPeak, run.peakKiB);
        clear = clear && run.exit == 1 && !message.empty() && message.size() < 1500;
    }

    // Requests, all at once.
    const std::string chunk = "100000\r\n" + std::string(0x100000, '{') + "\r\n";
    const std::string chunkedHead =
        "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<std::thread> attacks;
    std::vector<int> statuses(9);
    for (int i = 0; i < 8; ++i)
        attacks.emplace_back([&, i] {
            statuses[i] = sendRequest(coordinator.port(), chunkedHead, chunk, 400ULL << 20, "0\r\n\r\n");
        });
    attacks.emplace_back([&] {
        statuses[8] = sendRequest(coordinator.port(), "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                  "X-Filler: " + std::string(1000, 'a') + "\r\n", 210ULL << 20);
    });
    for (auto& attack : attacks)
        attack.join();
    std::printf("  coordinator  8 chunked bodies of 400 MiB at once: answers");
    for (int i = 0; i < 8; ++i)
        std::printf(" %d", statuses[i]);
    std::printf("; 210 MB of headers: %d (0: closed)\n", statuses[8]);
    const Run after = runWorker(root / "after", coordinator.url());
    const long coordinatorPeak = coordinator.memory("VmHWM:");
    std::printf(
        "  coordinator peak %.1f MiB (%.2fx its baseline); a normal worker right after exits %d (%s)\n",
        mib(coordinatorPeak), double(coordinatorPeak) / double(coordinatorBaseline), after.exit,
        after.result.value("status", "?").c_str());

    goal(workerPeak < 64 * 1024, "the worker stays under 64 MiB against every hostile reply");
    goal(clear, "each hostile reply ends the worker with exit 1 and a short message");
    goal(coordinatorPeak < 64 * 1024, "the coordinator stays under 64 MiB");
    goal(std::all_of(statuses.begin(), statuses.begin() + 8, [](int s) { return s == 413; }) &&
             statuses[8] != 200,
         "oversized requests are answered 413 (or, headers, cut off), never 200");
    goal(after.exit == 0 && normal.exit == 0, "a normal worker is served before and after");
}

void slowPart(const fs::path& root, int slowCount, int workers, std::chrono::seconds duration) {
    std::printf("slow clients: %d connections trickling a byte every 3 s, %d workers for %lld s\n", slowCount,
                workers, static_cast<long long>(duration.count()));
    // A fresh coordinator for each side, so that both hand out the same tasks: once the task set is used
    // up, generated ones follow, which take a worker far longer. No kind closes for want of progress, or
    // the side that happens to close one first would go on to quick "waiting" runs.
    const auto tasks = repeatedTasks(root / "tasks", 1040);
    const std::vector<std::string> extra = {"--patience", "1000000"};
    Tally bare;
    {
        Coordinator coordinator(root / "bare-coordinator", tasks, 0, extra);
        runLoops(root / "bare", coordinator.url(), workers, duration, bare);
    }
    std::printf("  baseline without them: %s\n", bare.describe().c_str());
    Coordinator coordinator(root / "coordinator", tasks, 0, extra);
    Tally slowed;
    int held = 0;
    int cut = 0;
    {
        Tricklers tricklers(coordinator.port(), slowCount, 3000ms);
        for (int i = 0; i < 500 && tricklers.held() < slowCount; ++i)
            std::this_thread::sleep_for(10ms);
        held = tricklers.held();
        runLoops(root / "slowed", coordinator.url(), workers, duration, slowed);
        cut = tricklers.cut();
    }
    std::printf(
        "  with them (%d held at the start, %d cut off by the request deadline and opened again): %s\n", held,
        cut, slowed.describe().c_str());
    std::printf("  runs per second with them against without: %.2f; coordinator peak %.1f MiB\n",
                double(slowed.runs) / double(std::max(1L, bare.runs)), mib(coordinator.memory("VmHWM:")));
    goal(held >= slowCount, "every slow connection is held open");
    goal(cut >= slowCount, "the request deadline cuts each of them off, also while workers keep it busy");
    goal(slowed.exits.size() == 1 && slowed.exits.count(0), "every worker run exits 0 while they trickle");
    goal(coordinator.memory("VmHWM:") < 64 * 1024, "the coordinator stays under 64 MiB");
}

/// Per account: the completed and accepted totals in the coordinator's records.
std::map<std::string, std::pair<long, long>> recordedTotals(const fs::path& database,
                                                            std::string& integrity) {
    std::map<std::string, std::pair<long, long>> totals;
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            row(statement);
        sqlite3_finalize(statement);
    };
    auto text = [](sqlite3_stmt* s, int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, column)));
    };
    each("SELECT account_id, COUNT(*) FROM assignments WHERE outcome IS NOT NULL GROUP BY account_id",
         [&](sqlite3_stmt* s) { totals[text(s, 0)].first = sqlite3_column_int64(s, 1); });
    each("SELECT account_id, SUM(units) FROM issuance GROUP BY account_id",
         [&](sqlite3_stmt* s) { totals[text(s, 0)].second = sqlite3_column_int64(s, 1); });
    each("PRAGMA integrity_check", [&](sqlite3_stmt* s) { integrity += text(s, 0); });
    sqlite3_close(db);
    return totals;
}

void loadPart(const fs::path& root, int workers, std::chrono::seconds duration, int taskLimit) {
    std::printf("load: %d workers for %lld s against 1,040 tasks, %s\n", workers,
                static_cast<long long>(duration.count()),
                taskLimit > 0 ? "offered up to the limit" : "then generated ones without end");
    Tally single;
    {
        Coordinator coordinator(root / "single-coordinator", repeatedTasks(root / "tasks", 1040), taskLimit);
        runLoops(root / "single", coordinator.url(), 1, duration / 6, single);
    }
    std::printf("  baseline, one worker for %lld s: %s\n", static_cast<long long>((duration / 6).count()),
                single.describe().c_str());

    Coordinator coordinator(root / "coordinator", repeatedTasks(root / "tasks", 1040), taskLimit);
    Tally tally;
    runLoops(root / "workers", coordinator.url(), workers, duration, tally);
    const bool up = coordinator.running();
    const long peak = coordinator.memory("VmHWM:");
    coordinator.stop();
    std::printf("  %s\n", tally.describe().c_str());
    std::printf("  runs per second: %.1f against one worker's %.1f (%.1fx); coordinator peak %.1f MiB\n",
                double(tally.runs) / double(duration.count()),
                double(single.runs) / double((duration / 6).count()),
                (double(tally.runs) / double(duration.count())) /
                    std::max(1e-9, double(single.runs) / double((duration / 6).count())),
                mib(peak));

    std::string integrity;
    const auto recorded = recordedTotals(coordinator.database(), integrity);
    int matching = 0;
    for (int i = 0; i < workers; ++i) {
        std::ifstream in(root / "workers" / ("worker-" + std::to_string(i)) / "workflow-state.json");
        const auto state = nlohmann::json::parse(in, nullptr, false);
        const auto account = state.value("oskelTestBalance", nlohmann::json::object()).value("accountId", "");
        const auto it = recorded.find(account);
        const std::pair<long, long> mine{state.value("completed", -1L), state.value("accepted", -1L)};
        const std::pair<long, long> theirs = it == recorded.end() ? std::pair<long, long>{0, 0} : it->second;
        matching += mine == theirs;
    }
    const long outcomes = std::max(1L, tally.outcomeCount());
    const double stale = 100.0 * double(tally.outcomes["stale"]) / double(outcomes);
    const double busy = 100.0 * double(tally.outcomes["busy"]) / double(outcomes);
    std::printf("  stale %.2f %%, busy %.2f %% of %ld outcomes; counters equal to the records for %d of %d "
                "workers; integrity_check: %s\n",
                stale, busy, outcomes, matching, workers, integrity.c_str());
    goal(up && tally.exits.size() == 1 && tally.exits.count(0), "no run fails while the coordinator is up");
    goal(stale <= 10.0, "at most 10 % of outcomes stale");
    goal(busy <= 5.0, "at most 5 % of outcomes busy");
    goal(matching == workers, "every worker's counters equal the coordinator's records");
    goal(integrity == "ok", "PRAGMA integrity_check is ok");
}

/// The `share` quantile of `values`, 0 when there are none.
double quantile(std::vector<double> values, double share) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * double(values.size())))];
}

/// Coordinators of one effort: on SQLite alone, or any number on one PostgreSQL database sharing one
/// signing key, behind nginx when more than one.
class Deployment {
public:
    /// `threads`: each coordinator's handler threads, its own default when 0. `routingSearch`: the
    /// requests each routing task searches.
    Deployment(const fs::path& root, const fs::path& tasks, int coordinators,
               oskel::testing::PostgresCluster* cluster, const std::string& database, int threads,
               int routingSearch) {
        // Work to do: no kind is closed for want of progress, only when its pools are used up.
        std::vector<std::string> extra = {"--patience", "1000000", "--routing-search",
                                          std::to_string(routingSearch)};
        if (threads > 0)
            extra.insert(extra.end(), {"--threads", std::to_string(threads)});
        if (cluster)
            extra.insert(extra.end(), {"--store", cluster->connection(database)});
        for (int i = 0; i < coordinators; ++i) {
            const auto data = root / ("coordinator-" + std::to_string(i));
            if (i > 0)
                oskel::testing::shareSigningKey(root / "coordinator-0", data);
            coordinators_.push_back(std::make_unique<Coordinator>(data, tasks, 0, extra));
        }
        if (coordinators > 1) {
            std::vector<int> ports;
            for (const auto& coordinator : coordinators_)
                ports.push_back(coordinator->port());
            front_ = std::make_unique<oskel::testing::NginxBalancer>(ports);
        }
    }
    std::string url() const { return front_ ? front_->url() : coordinators_.front()->url(); }
    int port() const { return front_ ? front_->port() : coordinators_.front()->port(); }
    Coordinator& first() { return *coordinators_.front(); }

private:
    std::vector<std::unique_ptr<Coordinator>> coordinators_;
    std::unique_ptr<oskel::testing::NginxBalancer> front_;
};

struct Figures {
    double judgedPerSecond = 0.0;
    double busy = 0.0;     ///< Share of runs, in %.
    double stale = 0.0;    ///< Share of runs, in %.
    double waiting = 0.0;  ///< Share of runs, in %: told no task can help now.
    double accepted = 0.0; ///< Share of judged runs, in %.
    double p50 = 0.0;
    double p99 = 0.0;
};

/// One request on a connection of its own: the status and the answer's body.
std::pair<int, nlohmann::json> request(int port, const std::string& method, const std::string& path,
                                       const std::string& credential, const std::string& body = {}) {
    const int fd = connectTo(port);
    if (fd < 0)
        return {0, {}};
    const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             "Authorization: Bearer " + credential +
                             "\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    const int status = answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    const auto end = answer.find("\r\n\r\n");
    return {status,
            nlohmann::json::parse(end == std::string::npos ? "" : answer.substr(end + 4), nullptr, false)};
}

/// One task asked for and answered, as a worker does: its wall time in seconds and its outcome.
std::pair<double, std::string> serveOnce(int port, const std::string& credential) {
    const auto start = Clock::now();
    const auto took = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const auto [status, task] = request(port, "POST", "/v1/tasks", credential, "{}");
    if (status == 503)
        return {took(), "busy"};
    if (status != 200 || !task.is_object() || !task.contains("assignment"))
        return {took(), task.is_object() ? task.value("status", "failed") : "failed"};
    const auto& kind = task["task"].value("kind", "");
    const nlohmann::json solution = kind == "request-routing"
                                        ? nlohmann::json{{"kind", kind},
                                                         {"rules", nlohmann::json::array()},
                                                         {"default", task["task"]["teams"][0]}}
                                        : nlohmann::json{{"kind", kind}, {"program", {"trim"}}};
    const auto [answered, answer] =
        request(port, "POST",
                "/v1/assignments/" + std::to_string(task["assignment"].get<std::int64_t>()) + "/solution",
                credential, nlohmann::json{{"solution", solution}}.dump());
    if (answered == 503)
        return {took(), "busy"};
    return {took(), answer.is_object() ? answer.value("status", "failed") : "failed"};
}

/// `clients` loops of serveOnce, each an account of its own, for `duration`: the coordinators' own
/// ceiling, with no training in the way.
void runClients(int port, int clients, std::chrono::seconds duration, Tally& tally) {
    const auto end = Clock::now() + duration;
    std::vector<std::thread> loops;
    for (int i = 0; i < clients; ++i) {
        loops.emplace_back([&] {
            const std::string credential = oskel::protocol::toHex(
                oskel::protocol::coordinator::randomBytes(oskel::protocol::coordinator::credentialBytes)
                    .value());
            while (Clock::now() < end && request(port, "POST", "/v1/hello", credential, "{}").first != 200)
                std::this_thread::sleep_for(10ms);
            while (Clock::now() < end) {
                const auto [took, outcome] = serveOnce(port, credential);
                Run run;
                run.exit = 0;
                run.result = {{"status", outcome}};
                tally.add(run, took);
                // Told busy, a client waits a moment, as a worker waits far longer.
                if (outcome == "busy")
                    std::this_thread::sleep_for(50ms);
            }
        });
    }
    for (auto& loop : loops)
        loop.join();
}

void scalePart(const fs::path& root, std::chrono::seconds duration, bool clients,
               const std::vector<int>& sizes, int threads) {
    // A full routing search takes a worker a second of one core, so 120 of them would keep every core of
    // the machine searching and the part would measure the workers. A small one still offers pair rules
    // for the coordinators to judge.
    constexpr int routingSearch = 4096;
    std::printf("scale: %s in loops for %lld s each, with generated tasks without end (routing tasks "
                "search %d requests)\n",
                clients ? "protocol clients (a task asked for and answered at once, no training)"
                        : "real workers",
                static_cast<long long>(duration.count()), routingSearch);
    // Flushed to disk at each commit as SQLite is, so the two stores are compared doing the same work.
    oskel::testing::PostgresCluster cluster(true);
    const struct {
        const char* name;
        int coordinators;
        bool postgres;
    } setups[] = {{"SQLite, one coordinator", 1, false},
                  {"PostgreSQL, one coordinator", 1, true},
                  {"PostgreSQL, three behind nginx", 3, true}};
    std::map<std::pair<int, int>, Figures> figures;
    std::printf("  %-32s %7s %10s %9s %7s %7s %8s %7s %7s\n", "", "workers", "judged/s", "accepted", "busy",
                "stale", "waiting", "p50 s", "p99 s");
    int cell = 0;
    for (const int workers : sizes) {
        for (int s = 0; s < 3; ++s) {
            const auto& setup = setups[s];
            const auto folder = root / ("cell-" + std::to_string(cell));
            Deployment deployment(folder, OSKEL_SHIPPED_TASKS, setup.coordinators,
                                  setup.postgres ? &cluster : nullptr, "cell_" + std::to_string(cell),
                                  threads, routingSearch);
            ++cell;
            Tally tally;
            const auto start = Clock::now();
            if (clients)
                runClients(deployment.port(), workers, duration, tally);
            else
                runLoops(folder / "workers", deployment.url(), workers, duration, tally);
            const double runs = std::max(1.0, double(tally.runs));
            Figures f;
            // Over the time there was work: a seed's pools last for a few thousand tasks.
            const double worked =
                tally.lastJudged ? std::chrono::duration<double>(*tally.lastJudged - start).count() : 1.0;
            const double judged =
                double(tally.outcomes["accepted"] + tally.outcomes["rejected"] + tally.outcomes["stale"]);
            f.judgedPerSecond = judged / std::max(worked, 1e-3);
            f.accepted = 100.0 * double(tally.outcomes["accepted"]) / std::max(judged, 1.0);
            f.waiting = 100.0 * double(tally.outcomes["waiting"]) / runs;
            f.busy = 100.0 * double(tally.outcomes["busy"]) / runs;
            f.stale = 100.0 * double(tally.outcomes["stale"]) / runs;
            f.p50 = quantile(tally.seconds, 0.50);
            f.p99 = quantile(tally.seconds, 0.99);
            figures[{s, workers}] = f;
            std::printf("  %-32s %7d %10.1f %8.1f%% %6.1f%% %6.1f%% %7.1f%% %7.2f %7.2f\n", setup.name,
                        workers, f.judgedPerSecond, f.accepted, f.busy, f.stale, f.waiting, f.p50, f.p99);
            std::fflush(stdout);
        }
    }
    if (!figures.count({0, 120}))
        return;
    const double ratio =
        figures[{2, 120}].judgedPerSecond / std::max(1e-9, figures[{0, 120}].judgedPerSecond);
    std::printf(
        "  three on PostgreSQL against one on SQLite at 120 workers: %.2fx the judged runs a second\n",
        ratio);
    goal(ratio >= 2.0,
         "three coordinators on PostgreSQL judge at least twice the runs a second of one on SQLite");
}

void historyPart(const fs::path& root) {
    constexpr int past = 100000;
    constexpr int cycles = 400;
    std::printf("history: a volunteer with %d past assignments and a new one, %d tasks each, taken in turn\n",
                past, cycles);
    oskel::testing::PostgresCluster cluster(true);
    for (const bool postgres : {false, true}) {
        const auto folder = root / (postgres ? "postgresql" : "sqlite");
        std::vector<std::string> extra = {"--patience", "1000000"};
        if (postgres)
            extra.insert(extra.end(), {"--store", cluster.connection("history")});
        Coordinator coordinator(folder / "coordinator", OSKEL_SHIPPED_TASKS, 0, extra);
        const auto credential = [] {
            return oskel::protocol::toHex(
                oskel::protocol::coordinator::randomBytes(oskel::protocol::coordinator::credentialBytes)
                    .value());
        };
        const std::string veteran = credential();
        const std::string newcomer = credential();
        for (const auto& who : {veteran, newcomer})
            request(coordinator.port(), "POST", "/v1/hello", who, "{}");
        // Its past: judged assignments, each paid, as years of balanced work leave them.
        const std::string account = oskel::protocol::coordinator::accountIdFor(veteran);
        const std::string numbers =
            postgres ? "SELECT n FROM generate_series(1, " + std::to_string(past) + ") AS n"
                     : "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                           std::to_string(past) + ") SELECT n FROM c";
        const std::string seed =
            "INSERT INTO assignments(account_id, task_id, base_revision, expires_at, outcome, accuracy) "
            "SELECT '" +
            account + "', 'past-' || n, 0, 0, 'accepted', 1 FROM (" + numbers + ") AS numbers;" +
            "INSERT INTO issuance(account_id, task_id, revision, units, issued_at, signature) SELECT '" +
            account + "', 'past-' || n, 0, 1, 0, '' FROM (" + numbers + ") AS numbers;" +
            "UPDATE accounts SET balance = " + std::to_string(past) + " WHERE id = '" + account + "';";
        if (postgres) {
            cluster.execute(seed, "history");
        } else {
            sqlite3* db = nullptr;
            sqlite3_open(coordinator.database().c_str(), &db);
            sqlite3_busy_timeout(db, 10000);
            sqlite3_exec(db, seed.c_str(), nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        std::vector<double> old, fresh;
        // Taken in turn, each first every other time, so that neither gains from going first.
        for (int i = 0; i < cycles; ++i) {
            if (i % 2 == 0) {
                old.push_back(serveOnce(coordinator.port(), veteran).first);
                fresh.push_back(serveOnce(coordinator.port(), newcomer).first);
            } else {
                fresh.push_back(serveOnce(coordinator.port(), newcomer).first);
                old.push_back(serveOnce(coordinator.port(), veteran).first);
            }
        }
        const double oldMedian = quantile(old, 0.5);
        const double freshMedian = quantile(fresh, 0.5);
        const double ratio = oldMedian / std::max(1e-12, freshMedian);
        std::printf(
            "  %-10s a task asked for and answered: %.3f ms for the veteran, %.3f ms for the newcomer "
            "(median), %.2fx\n",
            postgres ? "PostgreSQL" : "SQLite", 1000.0 * oldMedian, 1000.0 * freshMedian, ratio);
        goal(ratio <= 1.10, postgres ? "PostgreSQL: the veteran is served within 10 % of a newcomer's time"
                                     : "SQLite: the veteran is served within 10 % of a newcomer's time");
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string part;
    int workers = 120;
    int seconds = 60;
    int slow = 1000;
    int slowWorkers = 100;
    int slowSeconds = 20;
    int taskLimit = 1040;
    int scaleSeconds = 20;
    std::vector<int> scaleWorkers = {30, 120, 300};
    int threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--part")
            part = value;
        else if (option == "--workers")
            workers = std::stoi(value);
        else if (option == "--seconds")
            seconds = std::stoi(value);
        else if (option == "--slow")
            slow = std::stoi(value);
        else if (option == "--slow-workers")
            slowWorkers = std::stoi(value);
        else if (option == "--slow-seconds")
            slowSeconds = std::stoi(value);
        else if (option == "--task-limit")
            taskLimit = std::stoi(value);
        else if (option == "--threads")
            threads = std::stoi(value);
        else if (option == "--scale-seconds")
            scaleSeconds = std::stoi(value);
        else if (option == "--scale-workers") {
            scaleWorkers.clear();
            for (std::size_t at = 0; at < value.size();) {
                const auto end = std::min(value.find(',', at), value.size());
                scaleWorkers.push_back(std::stoi(value.substr(at, end - at)));
                at = end + 1;
            }
        }
    }
    // Room for a thousand slow connections and the workers' pipes.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    char pattern[] = "/tmp/coordinator-load-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    if (part.empty() || part == "hostile")
        hostilePart(root / "hostile");
    if (part.empty() || part == "slow")
        slowPart(root / "slow", slow, slowWorkers, std::chrono::seconds(slowSeconds));
    if (part.empty() || part == "load")
        loadPart(root / "load", workers, std::chrono::seconds(seconds), taskLimit);
    if (part.empty() || part == "scale")
        scalePart(root / "scale", std::chrono::seconds(scaleSeconds), false, scaleWorkers, threads);
    if (part.empty() || part == "scale" || part == "scale-clients")
        scalePart(root / "scale-clients", std::chrono::seconds(scaleSeconds), true, scaleWorkers, threads);
    if (part.empty() || part == "history")
        historyPart(root / "history");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("%s\n", allGoalsMet ? "all goals met" : "some goals missed");
    return allGoalsMet ? 0 : 1;
}
