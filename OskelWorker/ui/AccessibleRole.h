// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessible>

class QWidget;

namespace oskel {

/// Gives `widget` the accessible role `role` in place of the one its class would have: a plain widget that
/// is the window, a frame that is a divider, a text that is the status. Call it before anything asks for the
/// widget's accessible interface, which Qt keeps once made. Main thread only.
void setAccessibleRole(QWidget& widget, QAccessible::Role role);

/// The role set by setAccessibleRole, or `fallback` when none was set.
QAccessible::Role accessibleRole(const QObject& object, QAccessible::Role fallback);

} // namespace oskel
