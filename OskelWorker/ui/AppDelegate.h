// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <functional>

namespace oskel {

/// The application's termination hook. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    /// Connects to QCoreApplication::aboutToQuit when an application object exists.
    explicit AppDelegate(QObject* parent = nullptr);

    /// Called once by each termination; empty until the window first appears.
    std::function<void()> onQuit;

    /// Main thread, as the application's loop ends. Calls `onQuit` once when it is set.
    void applicationWillTerminate();
};

} // namespace oskel
