// SPDX-License-Identifier: MIT
#include "ui/AccessibleRole.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace oskel {
namespace {

constexpr const char* roleProperty = "oskelAccessibleRole";

QAccessibleInterface* roleFactory(const QString& /*className*/, QObject* object) {
    // Asked once per class of the object's chain, most derived first: answering the first ask wins.
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr || !widget->property(roleProperty).isValid())
        return nullptr;
    return new QAccessibleWidget(widget, accessibleRole(*widget, QAccessible::Client));
}

} // namespace

void setAccessibleRole(QWidget& widget, QAccessible::Role role) {
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    (void)installed;
    widget.setProperty(roleProperty, static_cast<int>(role));
}

QAccessible::Role accessibleRole(const QObject& object, QAccessible::Role fallback) {
    const QVariant role = object.property(roleProperty);
    return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : fallback;
}

} // namespace oskel
