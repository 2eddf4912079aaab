// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <array>
#include <csignal>

class QSocketNotifier;

namespace oskel {

/// Turns SIGTERM, SIGINT and SIGHUP into QCoreApplication::quit() on the main thread, so a logout or a
/// kill stops the worker the way the Quit button does. The handler only writes a byte to a socket pair;
/// the quit happens when the event loop reads it. One instance at a time; main thread only.
class UnixSignalQuitter : public QObject {
    Q_OBJECT

public:
    static constexpr std::array<int, 3> quitSignals = {SIGTERM, SIGINT, SIGHUP};

    /// Installs the handlers. SIGINT or SIGHUP ignored when the application started (nohup, a background
    /// job) stays ignored; SIGTERM is handled whatever was inherited.
    explicit UnixSignalQuitter(QObject* parent = nullptr);
    /// Puts the earlier dispositions back.
    ~UnixSignalQuitter() override;

    UnixSignalQuitter(const UnixSignalQuitter&) = delete;
    UnixSignalQuitter& operator=(const UnixSignalQuitter&) = delete;

private:
    void drain();

    std::array<int, 2> sockets_ = {-1, -1};
    std::array<struct sigaction, quitSignals.size()> previous_{};
    std::array<bool, quitSignals.size()> installed_{};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace oskel
