#include "ui/OskelWorkerApp.h"

#include <QGuiApplication>
#include <QIcon>
#include <utility>

namespace oskel {

OskelWorkerApp::OskelWorkerApp(Platform platform)
    : worker_(std::move(platform))
    , window_(worker_) {
    // The window sets no title of its own, so its title bar shows the application's name.
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(displayName));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(desktopFileName));
    QGuiApplication::setQuitOnLastWindowClosed(true);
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
