// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace oskel::ctl {

/// A value for a D-Bus address: every byte outside the always-safe set is %-escaped, so a value can never
/// end its key (",") or add one ("=", ";").
inline QString escapedAddressValue(const QString& value) {
    static constexpr char hex[] = "0123456789abcdef";
    QString escaped;
    for (const char byte : value.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (safe) {
            escaped += QLatin1Char(static_cast<char>(c));
        } else {
            escaped += QLatin1Char('%');
            escaped += QLatin1Char(hex[c >> 4]);
            escaped += QLatin1Char(hex[c & 0xF]);
        }
    }
    return escaped;
}

/// The user bus of `destination` (USER@HOST, or anything else ssh takes), reached through ssh and the
/// bridge that systemd installs there: the unixexec transport runs the command and speaks D-Bus over its
/// standard input and output. The bridge of systemd 252 ignores --user and joins the system bus, so the
/// user bus is named by its path too; the remote shell expands the runtime folder of the user who logs in.
inline QString remoteUserBusAddress(const QString& destination) {
    const QStringList argv = {QStringLiteral("ssh"),
                              QStringLiteral("-xT"),
                              QStringLiteral("--"),
                              destination,
                              QStringLiteral("systemd-stdio-bridge"),
                              QStringLiteral("--user"),
                              QStringLiteral("--bus-path=unix:path=$XDG_RUNTIME_DIR/bus")};
    QString address = QStringLiteral("unixexec:path=ssh");
    for (qsizetype i = 0; i < argv.size(); ++i)
        address +=
            QStringLiteral(",argv") + QString::number(i) + QLatin1Char('=') + escapedAddressValue(argv[i]);
    return address;
}

} // namespace oskel::ctl
