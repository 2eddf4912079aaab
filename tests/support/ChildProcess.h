// SPDX-License-Identifier: MIT
#pragma once

#include "support/WaitFor.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace oskel::testing {

/// A child process with its standard output in a pipe, read as it comes, and its standard error
/// discarded or, with `keepErrors`, read into the same output. Killed and reaped when it goes, if it has
/// not ended.
class Child {
public:
    /// `environment` adds to this process's own, or replaces a variable of it.
    Child(const std::string& program, const std::vector<std::string>& arguments = {},
          const std::map<std::string, std::string>& environment = {}, bool keepErrors = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (keepErrors)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        else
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
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                const std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(fd);
        });
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(10));
        }
        if (reader_.joinable())
            reader_.join();
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    /// The exit status, -signal when killed by one, or nullopt while still running after `limit`. Once it
    /// has returned a status, the output is complete.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        waitFor(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                return status_.has_value();
            },
            limit);
        if (status_ && reader_.joinable())
            reader_.join();
        return status_;
    }

    /// Standard output so far; all of it once `wait` has returned a status.
    std::string output() const {
        const std::lock_guard lock(mutex_);
        return output_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

} // namespace oskel::testing
