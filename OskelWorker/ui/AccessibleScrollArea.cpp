// SPDX-License-Identifier: MIT
#include "ui/AccessibleScrollArea.h"

#include <QAccessibleWidget>
#include <QScrollArea>
#include <QScrollBar>

namespace oskel {
namespace {

// The factory is asked about objects across the whole application; this property tells it which
// scroll areas to answer for.
constexpr const char* markProperty = "oskelAccessibleScrollArea";

class AccessibleScrollArea final : public QAccessibleWidget {
public:
    explicit AccessibleScrollArea(QScrollArea* area)
        : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(children().size()); }
    // The list is rebuilt for each call, so an index counted earlier may be stale: after a count
    // of 2 with one bar shown, hiding that bar makes child(1) null.
    QAccessibleInterface* child(int index) const override {
        const auto list = children();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index))
                                                 : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child == nullptr ? -1 : static_cast<int>(children().indexOf(child->object()));
    }

private:
    // Qt puts each scroll bar inside a container widget of the area, so the container is listed as
    // the child, not the bar. The order, viewport first, fixes the indexes.
    QList<QObject*> children() const {
        const auto* area = static_cast<const QScrollArea*>(widget());
        QList<QObject*> out;
        if (area->viewport() != nullptr)
            out.append(area->viewport());
        for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
            if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr)
                out.append(bar->parentWidget());
        }
        return out;
    }
};

// Null leaves the object to the other factories and Qt's own interfaces.
QAccessibleInterface* scrollAreaFactory(const QString& /*className*/, QObject* object) {
    auto* area = qobject_cast<QScrollArea*>(object);
    return area != nullptr && area->property(markProperty).toBool() ? new AccessibleScrollArea(area)
                                                                    : nullptr;
}

} // namespace

// The first call installs the factory; later calls only mark another area.
void makeScrollAreaAccessible(QScrollArea& area) {
    static const bool installed = [] {
        QAccessible::installFactory(scrollAreaFactory);
        return true;
    }();
    (void)installed;
    area.setProperty(markProperty, true);
}

} // namespace oskel
