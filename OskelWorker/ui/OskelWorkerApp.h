// SPDX-License-Identifier: MIT
#pragma once

#include "binding/ObservableModel.h"
#include "model/WorkerModel.h"
#include "platform/Platform.h"
#include "ui/AppDelegate.h"
#include "ui/WorkerView.h"

#include <QIcon>

namespace oskel {

/// The application: its termination hook, the one model of the process, what the front ends observe of it
/// and the one window showing it.
/// Construct it on the main thread once the QApplication exists, and keep it until the loop has returned.
class OskelWorkerApp {
public:
    static constexpr const char* displayName = "Oskel Worker";
    // The installed desktop entry, org.oskel.Worker.desktop: how a desktop matches the window to its
    // launcher.
    static constexpr const char* desktopFileName = "org.oskel.Worker";

    /// Main thread. The application's icon, decoded from the sizes built in; slow enough to wait for the
    /// first frame.
    static QIcon windowIcon();

    explicit OskelWorkerApp(Platform platform);
    OskelWorkerApp(const OskelWorkerApp&) = delete;
    OskelWorkerApp& operator=(const OskelWorkerApp&) = delete;

    /// Main thread. Shows the window; its appearance installs the termination hook. Starts no work.
    void show();

    /// Main thread. Shows the window and brings it to the front; `activationToken` is the one a launcher
    /// handed the launch that asked for it, which lets the window manager raise it. May be empty.
    void activate(const QString& activationToken);

    AppDelegate& delegate() { return delegate_; }
    WorkerModel& worker() { return worker_; }
    ObservableModel& state() { return state_; }
    WorkerView& window() { return window_; }

private:
    AppDelegate delegate_;
    WorkerModel worker_;
    ObservableModel state_;
    WorkerView window_;
};

} // namespace oskel
