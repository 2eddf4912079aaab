// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QVariantMap>

namespace oskel {

/// Main thread, once a QApplication exists. Shows a launch from the desktop that met the headless service
/// what that service is doing, read from `service` (its control properties, as the bus gave them) and
/// `line`, since it starts no window of its own; returns once the person has closed it.
void showServiceNotice(const QVariantMap& service, const QString& line);

} // namespace oskel
