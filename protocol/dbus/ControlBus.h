// SPDX-License-Identifier: MIT
#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

// Where the application's control interface is on the session bus, for the instance that serves it and the
// clients that call it (see org.oskel.Worker1.xml and org.freedesktop.Application.xml beside this file).

namespace oskel::protocol::dbus {

inline constexpr const char* serviceName = "org.oskel.Worker";
inline constexpr const char* objectPath = "/org/oskel/Worker";
inline constexpr const char* workerInterface = "org.oskel.Worker1";
inline constexpr const char* applicationInterface = "org.freedesktop.Application";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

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
