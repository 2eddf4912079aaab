// SPDX-License-Identifier: MIT
// oskelctl: drives the running Oskel Worker over its control interface on the user's session bus, on this
// machine or, through SSH, on another. It never starts an instance itself.

#include "Client.h"

#include <QCoreApplication>
#include <QDBusVariant>
#include <QStringList>

int main(int argc, char** argv) {
    // Before any connection: Qt's registry of types is then made before QtDBus's thread, and so outlives it
    // when the program ends. Otherwise that thread, still reading what the bus sent on connecting, warns of
    // "an invalid type" on standard error.
    qRegisterMetaType<QDBusVariant>();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(OSKELCTL_VERSION));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return oskel::ctl::run(arguments);
}
