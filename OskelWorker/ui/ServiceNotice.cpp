// SPDX-License-Identifier: MIT
#include "ui/ServiceNotice.h"

#include "ui/OskelWorkerApp.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace oskel {

// Borrows the application's name, desktop entry and icon from static members, so no model or main
// window is built, then blocks in a modal box filled from the property map.
void showServiceNotice(const QVariantMap& service, const QString& line) {
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(OskelWorkerApp::displayName));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(OskelWorkerApp::desktopFileName));
    QGuiApplication::setWindowIcon(OskelWorkerApp::windowIcon());
    // A missing property yields an empty string, leaving a gap after its label.
    const auto text = [&service](const char* name) {
        return service.value(QString::fromLatin1(name)).toString();
    };
    QMessageBox notice;
    notice.setIcon(QMessageBox::Information);
    // The service's texts come from its worker and coordinator: shown as they are, never as markup.
    notice.setTextFormat(Qt::PlainText);
    // Both values go into one arg() call, so a "%2" inside Status stays literal.
    notice.setText(QStringLiteral("%1: %2").arg(text("Status"), text("Detail")));
    notice.setInformativeText(
        QStringLiteral("Completed: %1  Accepted: %2\n\n%3").arg(text("Completed"), text("Accepted"), line));
    notice.setStandardButtons(QMessageBox::Ok);
    notice.exec();
}

} // namespace oskel
