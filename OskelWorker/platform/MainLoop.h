// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

namespace oskel {

/// A one-shot timer armed on the main loop.
class Timer {
public:
    virtual ~Timer() = default;
    /// Main thread. Disarms the timer so its callback never runs; harmless once fired or disarmed.
    virtual void invalidate() = 0;
};

/// The main thread's event loop: posted tasks and one-shot timers.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    /// Any thread. Queues `task` to run on the main thread after the current step; a task posted once
    /// the loop is gone is dropped without running.
    virtual void post(std::function<void()> task) = 0;
    /// Main thread. Arms a one-shot timer; `callback` runs once on the main thread after `seconds`.
    /// Destroying the handle does not disarm it.
    virtual std::unique_ptr<Timer> startTimer(double seconds, std::function<void()> callback) = 0;
};

} // namespace oskel
