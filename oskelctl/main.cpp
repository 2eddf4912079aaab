// SPDX-License-Identifier: MIT
// oskelctl: drives the running Oskel Worker over its control interface on the user's session bus, on this
// machine or, through SSH, on another. It never starts an instance itself.

#include "Client.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(OSKELCTL_VERSION));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return oskel::ctl::run(arguments);
}
