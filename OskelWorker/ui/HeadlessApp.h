// SPDX-License-Identifier: MIT
#pragma once

#include "model/WorkerModel.h"
#include "platform/Platform.h"
#include "ui/AppDelegate.h"

namespace oskel {

/// The application without a window, for the background service: its termination hook and the one model
/// of the process. Construct it on the main thread once the QCoreApplication exists. Starts no work.
class HeadlessApp {
public:
    explicit HeadlessApp(Platform platform);
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    AppDelegate& delegate() { return delegate_; }
    WorkerModel& worker() { return worker_; }

private:
    AppDelegate delegate_;
    WorkerModel worker_;
};

} // namespace oskel
