#pragma once

// Real processes for the worker tests: the oskel-worker and oskel-coordinator executables of this
// build, run on loopback in a temporary folder of their own.

#include "support/TemporaryTree.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace oskel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ScratchFolder = TemporaryTree;

inline std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline nlohmann::json readJson(const fs::path& path) {
    const auto text = readFile(path);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

/// A child process with its standard output in a pipe and its standard error discarded.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        std::vector<std::string> args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : environment)
            merged[key] = value;
        std::vector<std::string> envStrings;
        for (const auto& [key, value] : merged)
            envStrings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        // Drained on a thread, so a child with much output is never held up.
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                output_.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
        });
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(10s);
        }
        if (reader_.joinable())
            reader_.join();
    }

    void signal(int number) const { ::kill(pid_, number); }

    /// The exit status, -signal when killed by one, or nullopt while still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        if (reader_.joinable())
            reader_.join();
        return status_;
    }

    /// Standard output; complete once `wait` has returned a status.
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::string output_;
};

/// Polls `condition` until it holds or `limit` passes.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

/// oskel-coordinator on 127.0.0.1, on a free port unless one is given.
class Coordinator {
public:
    Coordinator(const fs::path& data, const fs::path& tasks, std::vector<std::string> extra = {},
                int port = 0)
        : portFile_(data.string() + ".port") {
        fs::remove(portFile_);
        std::vector<std::string> args = {"--port",  std::to_string(port), "--data",      data.string(),
                                         "--tasks", tasks.string(),       "--port-file", portFile_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(OSKEL_COORDINATOR_EXE, args);
        if (!eventually([&] { return readFile(portFile_).has_value(); }))
            throw std::runtime_error("the coordinator did not start");
        port_ = std::stoi(*readFile(portFile_));
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// Stops it the way a person would, and waits until it is gone.
    void stop() {
        child_->signal(SIGTERM);
        if (!child_->wait(10s))
            throw std::runtime_error("the coordinator did not stop");
    }

private:
    fs::path portFile_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

struct WorkerResult {
    int status = -1;
    std::string output;
    nlohmann::json json() const { return nlohmann::json::parse(output, nullptr, false); }
};

inline std::vector<std::string> workerArguments(const fs::path& dataDir, const std::string& coordinator,
                                                bool exportProof) {
    std::vector<std::string> args = {"--data-dir", dataDir.string(), "--coordinator", coordinator};
    if (exportProof)
        args.push_back("--export-proof");
    return args;
}

inline WorkerResult runWorker(const fs::path& dataDir, const std::string& coordinator,
                              const std::map<std::string, std::string>& environment = {},
                              bool exportProof = false) {
    Child child(OSKEL_WORKER_EXE, workerArguments(dataDir, coordinator, exportProof), environment);
    const auto status = child.wait(60s);
    return {status.value_or(-999), child.output()};
}

/// A task set file holding one contact-cleanup task, for runs that must exhaust the set.
inline fs::path writeOneTaskSet(const fs::path& folder) {
    fs::create_directories(folder);
    const nlohmann::json set = {{"tasks",
                                 {{{"id", "emails-lower"},
                                   {"kind", "contact-cleanup"},
                                   {"passThreshold", 0.9},
                                   {"train",
                                    {{{"input", " Ann@Example.COM"}, {"output", "ann@example.com"}},
                                     {{"input", "BOB@EXAMPLE.ORG "}, {"output", "bob@example.org"}},
                                     {{"input", "cy@example.net"}, {"output", "cy@example.net"}}}},
                                   {"check",
                                    {{{"input", "  Dee@Example.com "}, {"output", "dee@example.com"}},
                                     {{"input", "EVE@EXAMPLE.IO"}, {"output", "eve@example.io"}}}}}}}};
    std::ofstream(folder / "one.json") << set.dump();
    return folder;
}

} // namespace oskel::test
