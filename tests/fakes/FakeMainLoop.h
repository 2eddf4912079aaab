// SPDX-License-Identifier: MIT
#pragma once

#include "platform/MainLoop.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace oskel::testing {

/// A main loop on a virtual clock. Posted tasks run only when the test lets the loop turn, and timers
/// fire only when the test advances time, so the real order of events is kept and minutes pass at once.
class FakeMainLoop : public MainLoop {
public:
    void post(std::function<void()> task) override;
    std::unique_ptr<Timer> startTimer(double seconds, std::function<void()> callback) override;

    /// Runs posted tasks, including those they post, until none is left.
    void runPosted();
    /// Moves the clock forward, firing due timers in order and running what they post.
    void advance(double seconds);
    /// Moves the clock forward and fires due timers, leaving what they post queued.
    void fireTimers(double seconds);

    double now() const { return now_; }
    /// Delays of the timers still armed, in the order they were armed.
    std::vector<double> armedDelays() const;
    int timersStarted() const { return timersStarted_; }

private:
    struct Entry {
        double due;
        double delay;
        std::function<void()> callback;
        bool armed = true;
    };
    class FakeTimer;
    void step(double seconds, bool runPostedTasks);

    double now_ = 0;
    int timersStarted_ = 0;
    std::vector<std::shared_ptr<Entry>> timers_;
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
};

} // namespace oskel::testing
