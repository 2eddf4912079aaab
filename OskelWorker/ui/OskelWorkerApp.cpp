// SPDX-License-Identifier: MIT
#include "ui/OskelWorkerApp.h"

#include <QAccessibleObject>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>
#include <array>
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

// Gives the application its icon once the window's first frame is out: decoding the icon's sizes and
// handing them to the window system would only delay that frame.
class IconAfterFirstFrame final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued, so the frame being painted is flushed first.
            QTimer::singleShot(0, this, [this] {
                QGuiApplication::setWindowIcon(OskelWorkerApp::windowIcon());
                deleteLater();
            });
        }
        return false;
    }
};

} // namespace

// The sizes the build embeds (ui/CMakeLists.txt). The desktop's launcher and task bar find the themed
// icon through the desktop entry; this one only stands in where they ask the window.
QIcon OskelWorkerApp::windowIcon() {
    static constexpr std::array sizes = {16, 22, 24, 32, 48, 64, 128};
    QIcon icon;
    for (const int size : sizes) {
        // Named as PNG and not guessed, or the reader loads every image plugin to ask whether it reads PNG.
        QImageReader reader(QStringLiteral(":/icons/%1x%1/org.oskel.Worker.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

OskelWorkerApp::OskelWorkerApp(Platform platform)
    : worker_(std::move(platform))
    , state_(worker_)
    , window_(state_) {
    // The window sets no title of its own, so its title bar shows the application's name.
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(displayName));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(desktopFileName));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(applicationFactory);
        return true;
    }();
    (void)factoryInstalled;
    if (QGuiApplication::windowIcon().isNull())
        window_.installEventFilter(new IconAfterFirstFrame(&window_));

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
