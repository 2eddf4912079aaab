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

} // namespace oskel
