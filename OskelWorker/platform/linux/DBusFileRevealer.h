// SPDX-License-Identifier: MIT
#pragma once

#include "platform/FileRevealer.h"

#include <QDBusConnection>
#include <functional>
#include <optional>
#include <string>

namespace oskel {

/// Asks the desktop's file manager over D-Bus to show a file, falling back to opening its folder.
class DBusFileRevealer final : public FileRevealer {
public:
    /// Main thread. `bus` gives the connection, called when the first file is shown: an application that
    /// shows none never joins the bus, and its start does not wait for one. `timeoutMs` bounds the wait for
    /// the file manager before the folder is opened instead.
    explicit DBusFileRevealer(std::function<QDBusConnection()> bus = &QDBusConnection::sessionBus,
                              int timeoutMs = 3000);

    /// Main thread. Returns at once; the fallback, if needed, runs later from the event loop.
    void reveal(const std::string& path) override;

private:
    std::function<QDBusConnection()> connect_;
    std::optional<QDBusConnection> bus_;
    int timeoutMs_;
};

} // namespace oskel
