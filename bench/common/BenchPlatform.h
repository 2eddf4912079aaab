#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/PosixFileReader.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"

namespace oskel::bench {

/// The Qt main loop, but every timer fires at once, and every main-thread step is timed.
class ImmediateMainLoop : public MainLoop {
public:
    /// Runs just before a timer's callback; may take the place of it by returning false.
    std::function<bool()> beforeTimer;

    void post(std::function<void()> task) override
    {
        inner_->post([this, task = std::move(task)] { timed(task); });
    }
    std::unique_ptr<Timer> startTimer(double, std::function<void()> callback) override
    {
        return inner_->startTimer(0, [this, callback = std::move(callback)] {
            if (!beforeTimer || beforeTimer())
                timed(callback);
        });
    }
    /// Longest single main-thread step so far, in milliseconds.
    double longestStepMs() const { return longest_.count() * 1e3; }
    void timed(const std::function<void()>& step)
    {
        const auto begin = std::chrono::steady_clock::now();
        step();
        longest_ = std::max<std::chrono::duration<double>>(longest_, std::chrono::steady_clock::now() - begin);
    }

private:
    std::shared_ptr<QtMainLoop> inner_ = std::make_shared<QtMainLoop>();
    std::chrono::duration<double> longest_{0};
};

struct FixedEnvironment : Environment {
    std::map<std::string, std::string> variables;
    std::optional<std::string> variable(const std::string& name) const override
    {
        const auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional(it->second);
    }
};

struct FixedDirectories : UserDirectories {
    std::string home;
    std::string dataHome() const override { return home; }
};

struct FixedWorker : WorkerLocator {
    std::string path;
    std::optional<std::string> workerExecutable() override { return path; }
};

struct NoRevealer : FileRevealer {
    void reveal(const std::string&) override {}
};

/// The real Linux platform around a given worker, with timers that fire at once.
struct BenchPlatform {
    BenchPlatform(std::string workerPath, std::string dataHome)
    {
        worker.path = std::move(workerPath);
        directories.home = std::move(dataHome);
        environment.variables["OSKEL_TEST_COORDINATOR"] = "http://127.0.0.1:9";
    }

    std::shared_ptr<ImmediateMainLoop> loop = std::make_shared<ImmediateMainLoop>();
    PosixProcessLauncher launcher;
    SysfsPowerSource power;
    SysfsThermalMonitor thermal;
    NullActivityManager activities;
    FixedEnvironment environment;
    FixedDirectories directories;
    PosixFileReader files;
    FixedWorker worker;
    NoRevealer revealer;

    Platform platform()
    {
        return Platform{loop, launcher, power, thermal, activities, environment, directories, files, worker,
                        revealer};
    }
};

/// Process CPU time (all threads), in seconds.
inline double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace oskel::bench
