// SPDX-License-Identifier: MIT
#pragma once

#include "platform/MainLoop.h"

#include <functional>
#include <memory>

namespace oskel {

/// The Qt event loop of the main thread. Construct it on the main thread once the QCoreApplication
/// exists; it may be destroyed on any thread.
class QtMainLoop final : public MainLoop {
public:
    /// Main thread. Without a QCoreApplication every post and timer is dropped.
    QtMainLoop();
    /// Any thread. Tasks still queued are dropped.
    ~QtMainLoop() override;

    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    /// Any thread. Runs `task` on the main thread after the current event, in posting order; dropped once
    /// the application is being destroyed.
    void post(std::function<void()> task) override;
    /// Main thread. One-shot; `callback` runs on the main thread unless the loop is gone by then.
    std::unique_ptr<Timer> startTimer(double seconds, std::function<void()> callback) override;

private:
    struct Gate;
    class Receiver;

    std::shared_ptr<Gate> gate_;
};

} // namespace oskel
