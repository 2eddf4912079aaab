// SPDX-License-Identifier: MIT
#include "platform/linux/DBusFileRevealer.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <utility>

namespace oskel {

namespace {

void openFolderOf(const QString& path) {
    // Nothing is left to try if this fails too, and failures are not reported.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

DBusFileRevealer::DBusFileRevealer(std::function<QDBusConnection()> bus, int timeoutMs)
    : connect_(std::move(bus))
    , timeoutMs_(timeoutMs) {}

void DBusFileRevealer::reveal(const std::string& path) {
    const QString file = QFile::decodeName(QByteArray::fromStdString(path));
    if (!bus_)
        bus_ = connect_();
    if (!bus_->isConnected()) {
        openFolderOf(file);
        return;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();

    // Asynchronous with a short timeout, so a file manager that is slow to start or never answers holds up
    // neither the window nor the fallback for long. The watcher belongs to the application, not to this
    // object, as the reply may outlive the revealer.
    auto* watcher =
        new QDBusPendingCallWatcher(bus_->asyncCall(call, timeoutMs_), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, file](QDBusPendingCallWatcher*) {
                         if (watcher->isError())
                             openFolderOf(file);
                         watcher->deleteLater();
                     });
}

} // namespace oskel
