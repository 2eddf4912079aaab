// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/FakePlatform.h"
#include "platform/Platform.h"
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/PosixFileReader.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/QtSha256.h"
#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace oskel::bench {

/// The Qt main loop, but every timer fires at once, and every main-thread step is timed.
class ImmediateMainLoop : public MainLoop {
public:
    /// Runs just before a timer's callback; may take the place of it by returning false.
    std::function<bool()> beforeTimer;
    /// Runs after every main-thread step, when the model is between two steps.
    std::function<void()> afterStep;

    void post(std::function<void()> task) override {
        // A task a timer posts still counts as that timer's, until it has run.
        inner_->post([this, task = std::move(task), timer = firing_] { timed(task, timer.get()); });
        if (firing_)
            firingPosted_ = true;
    }
    std::unique_ptr<Timer> startTimer(double, std::function<void()> callback) override {
        auto pending = std::make_shared<bool>(true);
        ++pendingTimers_;
        auto inner = inner_->startTimer(0, [this, pending, callback = std::move(callback)] {
            if (!*pending)
                return;
            firing_ = pending;
            firingPosted_ = false;
            if (!beforeTimer || beforeTimer())
                callback();
            firing_.reset();
            if (!firingPosted_)
                settle(*pending);
        });
        return std::make_unique<CountedTimer>(*this, std::move(inner), std::move(pending));
    }
    /// Timers armed and neither fired nor disarmed yet.
    int pendingTimers() const { return pendingTimers_; }
    /// Longest single main-thread step so far, in milliseconds.
    double longestStepMs() const { return longest_.count() * 1e3; }
    void timed(const std::function<void()>& step, bool* timerPending = nullptr) {
        const auto begin = std::chrono::steady_clock::now();
        step();
        longest_ =
            std::max<std::chrono::duration<double>>(longest_, std::chrono::steady_clock::now() - begin);
        if (timerPending)
            settle(*timerPending);
        if (afterStep)
            afterStep();
    }

private:
    class CountedTimer : public Timer {
    public:
        CountedTimer(ImmediateMainLoop& loop, std::unique_ptr<Timer> inner, std::shared_ptr<bool> pending)
            : loop_(loop)
            , inner_(std::move(inner))
            , pending_(std::move(pending)) {}
        void invalidate() override {
            inner_->invalidate();
            loop_.settle(*pending_);
        }

    private:
        ImmediateMainLoop& loop_;
        std::unique_ptr<Timer> inner_;
        std::shared_ptr<bool> pending_;
    };

    void settle(bool& pending) {
        if (pending)
            --pendingTimers_;
        pending = false;
    }

    std::shared_ptr<QtMainLoop> inner_ = std::make_shared<QtMainLoop>();
    std::chrono::duration<double> longest_{0};
    int pendingTimers_ = 0;
    std::shared_ptr<bool> firing_;
    bool firingPosted_ = false;
};

/// The Linux launcher, counting successful launches.
class CountingLauncher : public ProcessLauncher {
public:
    /// Runs after each successful launch, inside the model's step, with the number of launches so far.
    std::function<void(int)> afterLaunch;

    LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) override {
        LaunchResult result = inner_.launch(request, std::move(onEnd));
        if (result.process && afterLaunch)
            afterLaunch(++launches_);
        else if (result.process)
            ++launches_;
        return result;
    }
    int launches() const { return launches_; }

private:
    PosixProcessLauncher inner_;
    int launches_ = 0;
};

/// Activities that hold nothing, counted so their pairing can be checked.
class CountingActivities : public ActivityManager {
public:
    std::unique_ptr<Activity> beginActivity(ActivityKind kind, const std::string& reason) override {
        ++active_;
        return inner_.beginActivity(kind, reason);
    }
    void endActivity(std::unique_ptr<Activity> token) override {
        --active_;
        inner_.endActivity(std::move(token));
    }
    int active() const { return active_; }

private:
    NullActivityManager inner_;
    int active_ = 0;
};

/// The real Linux platform around a given worker, with timers that fire at once.
struct BenchPlatform {
    BenchPlatform(std::string workerPath, std::string dataHome) {
        worker.path = std::move(workerPath);
        directories.home = std::move(dataHome);
        environment.variables["OSKEL_TEST_COORDINATOR"] = "http://127.0.0.1:9";
    }

    std::shared_ptr<ImmediateMainLoop> loop = std::make_shared<ImmediateMainLoop>();
    CountingLauncher launcher;
    DeviceChanges deviceChanges;
    SysfsPowerSource power{SysfsPowerSource::systemRoot, &deviceChanges};
    SysfsThermalMonitor thermal{SysfsThermalMonitor::systemRoot, &deviceChanges};
    CountingActivities activities;
    testing::FakeEnvironment environment;
    testing::FakeUserDirectories directories;
    PosixFileReader files;
    testing::FakeWorkerLocator worker;
    testing::FakeFileRevealer revealer;
    QtSha256 sha256;

    Platform platform() {
        return Platform{loop,        launcher, power,  thermal,  activities, environment,
                        directories, files,    worker, revealer, sha256};
    }
};

/// Process CPU time (all threads), in seconds.
inline double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace oskel::bench
