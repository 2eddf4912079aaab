// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/dbus/ControlNames.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

// Calling the application's control interface, for the clients and the instance's own second launch.

namespace oskel::protocol::dbus {

/// A method call to the instance, which never has the bus start one.
inline QDBusMessage callToInstance(const QString& interface, const QString& method,
                                   const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName),
                                                       QString::fromLatin1(objectPath), interface, method);
    call.setArguments(arguments);
    // The installed D-Bus service file would otherwise start the windowed application for the call.
    call.setAutoStartService(false);
    return call;
}

/// Whether the reply says that nobody owns the name, or no longer does.
inline bool nobodyOwnsTheName(const QDBusMessage& reply) {
    return QDBusError(reply).type() == QDBusError::ServiceUnknown ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

/// Blocks for the reply. An instance owns the name a moment before its object is on the bus (a service is
/// "started" once it owns the name), so a call answered by the bare connection in between is repeated for
/// a short while.
inline QDBusMessage callAsItRegisters(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
    constexpr int registrationGraceMs = 2000;
    constexpr int registrationPollMs = 50;
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        const QDBusError::ErrorType error = QDBusError(reply).type();
        const bool notYetRegistered = error == QDBusError::UnknownObject ||
                                      error == QDBusError::UnknownInterface ||
                                      error == QDBusError::UnknownMethod;
        if (!notYetRegistered || elapsed.elapsed() > registrationGraceMs)
            return reply;
        QThread::msleep(registrationPollMs);
    }
}

} // namespace oskel::protocol::dbus
