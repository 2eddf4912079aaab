// SPDX-License-Identifier: MIT
#pragma once

#include "binding/ObservableModel.h"
#include "model/WorkerModel.h"
#include "platform/Platform.h"
#include "ui/AppDelegate.h"

namespace oskel {

/// The application without a window, for the background service: its termination hook, the one model of
/// the process and what the control interface observes of it. Construct it on the main thread once the
/// QCoreApplication exists. Starts no work.
class HeadlessApp {
public:
    explicit HeadlessApp(Platform platform);
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    AppDelegate& delegate() { return delegate_; }
    WorkerModel& worker() { return worker_; }
    ObservableModel& state() { return state_; }

private:
    AppDelegate delegate_;
    WorkerModel worker_;
    ObservableModel state_;
};

} // namespace oskel
