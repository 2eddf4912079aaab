// SPDX-License-Identifier: MIT
#include "ui/OskelWorkerApp.h"

#include <QAccessibleObject>
#include <QGuiApplication>
#include <QIcon>
#include <utility>

namespace oskel {
namespace {

// Screen readers announce the application by its display name, as the window reads, rather than by the
// application name, which stays the executable's because the window's class is matched to the desktop entry.
class AccessibleApplication : public QAccessibleApplication {
public:
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return QGuiApplication::applicationDisplayName();
        return QAccessibleApplication::text(kind);
    }
};

QAccessibleInterface* applicationFactory(const QString& /*className*/, QObject* object) {
    return object != nullptr && object == QCoreApplication::instance() ? new AccessibleApplication : nullptr;
}

} // namespace

OskelWorkerApp::OskelWorkerApp(Platform platform)
    : worker_(std::move(platform))
    , window_(worker_) {
    // The window sets no title of its own, so its title bar shows the application's name.
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(displayName));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(desktopFileName));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(applicationFactory);
        return true;
    }();
    (void)factoryInstalled;
    // The installed theme's icon when there is one, so a theme may restyle it; else the copy built in.
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QString::fromUtf8(desktopFileName),
                                                    QIcon(QStringLiteral(":/icons/org.oskel.Worker.svg"))));

    // Every appearance installs the same hook; there is only one model to stop.
    window_.setOnAppear([this] { delegate_.onQuit = [this] { worker_.shutdown(); }; });
}

void OskelWorkerApp::show() {
    window_.show();
}

void OskelWorkerApp::activate(const QString& activationToken) {
    // Qt's Wayland back end takes the token from the environment when a window asks to be activated.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    window_.show();
    window_.raise();
    window_.activateWindow();
}

} // namespace oskel
