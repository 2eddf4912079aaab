// SPDX-License-Identifier: MIT
#include "fakes/FakeMainLoop.h"

#include <algorithm>

namespace oskel::testing {

// Runs posted tasks and timers on a virtual clock, on the thread that calls runPosted, advance or
// fireTimers. The timer list and the handle returned by startTimer meet in one Entry: invalidating
// the handle or firing the timer clears its armed flag, and step later drops it. The handle holds
// it weakly, so invalidating after the drop does nothing. The mutex covers just the task queue,
// not the clock or the timers.
class FakeMainLoop::FakeTimer : public Timer {
public:
    explicit FakeTimer(std::weak_ptr<Entry> entry)
        : entry_(std::move(entry)) {}
    void invalidate() override {
        if (const auto entry = entry_.lock())
            entry->armed = false;
    }

private:
    std::weak_ptr<Entry> entry_;
};

void FakeMainLoop::post(std::function<void()> task) {
    const std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
}

std::unique_ptr<Timer> FakeMainLoop::startTimer(double seconds, std::function<void()> callback) {
    ++timersStarted_;
    auto entry = std::make_shared<Entry>(Entry{now_ + seconds, seconds, std::move(callback)});
    timers_.push_back(entry);
    return std::make_unique<FakeTimer>(entry);
}

void FakeMainLoop::runPosted() {
    for (;;) {
        std::function<void()> task;
        {
            const std::lock_guard lock(postedMutex_);
            if (posted_.empty())
                return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        // Runs outside the lock, so a task may itself call post; the mutex is not recursive.
        task();
    }
}

void FakeMainLoop::advance(double seconds) {
    runPosted();
    step(seconds, true);
}

void FakeMainLoop::fireTimers(double seconds) {
    step(seconds, false);
}

void FakeMainLoop::step(double seconds, bool runPostedTasks) {
    const double target = now_ + seconds;
    for (;;) {
        // Repeated each round, because a callback may start or invalidate timers and so change
        // which one is next.
        std::erase_if(timers_, [](const auto& entry) { return !entry->armed; });
        const auto next = std::min_element(timers_.begin(), timers_.end(),
                                           [](const auto& a, const auto& b) { return a->due < b->due; });
        if (next == timers_.end() || (*next)->due > target)
            break;
        // A copy of the shared pointer, since a callback that starts a timer can reallocate
        // timers_ and invalidate next.
        const auto entry = *next;
        // A timer started by the callback counts from this due time. From 0, advance(10) with a 5
        // s timer that starts another fires both, at 5 and at 10.
        now_ = std::max(now_, entry->due);
        entry->armed = false;
        entry->callback();
        if (runPostedTasks)
            runPosted();
    }
    now_ = target;
}

std::vector<double> FakeMainLoop::armedDelays() const {
    std::vector<double> delays;
    for (const auto& entry : timers_)
        if (entry->armed)
            delays.push_back(entry->delay);
    return delays;
}

} // namespace oskel::testing
