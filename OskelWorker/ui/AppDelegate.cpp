// SPDX-License-Identifier: MIT
#include "ui/AppDelegate.h"

#include <QCoreApplication>

namespace oskel {

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent) {
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

void AppDelegate::applicationWillTerminate() {
    // Calling an empty std::function would throw, so a quit before the hook is set does nothing
    // here.
    if (onQuit)
        onQuit();
}

} // namespace oskel
