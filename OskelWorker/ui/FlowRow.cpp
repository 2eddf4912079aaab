// SPDX-License-Identifier: MIT
#include "ui/FlowRow.h"

#include <QWidget>
#include <algorithm>

namespace oskel {

FlowRow::FlowRow(int width, int spacing, int lineSpacing, bool trailingItem)
    : width_(width)
    , spacing_(spacing)
    , lineSpacing_(lineSpacing)
    , trailingItem_(trailingItem) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns the items it still holds; one removed through takeAt belongs to the caller.
FlowRow::~FlowRow() {
    qDeleteAll(items_);
}

void FlowRow::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

QLayoutItem* FlowRow::takeAt(int index) {
    if (index < 0 || index >= items_.size())
        return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

// Computed at the fixed `width_` without moving anything, then kept until invalidate() clears it.
QSize FlowRow::sizeHint() const {
    if (!cachedHint_.isValid()) {
        const QMargins margins = contentsMargins();
        cachedHint_ = QSize(width_ + margins.left() + margins.right(),
                            arrange(QRect(0, 0, width_, 0), false) + margins.top() + margins.bottom());
    }
    return cachedHint_;
}

// Wraps at the width actually given, so the lines can differ from those behind sizeHint() when
// that width is not `width_`.
void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect.marginsRemoved(contentsMargins()), true);
}

void FlowRow::invalidate() {
    cachedHint_ = QSize();
    QLayout::invalidate();
}

// Breaks the shown items into lines, then stacks the lines. With width 100, spacing 10 and widths
// 40, 30 and 30, the second item ends at 80; the third would end at 120 and starts a new line.
int FlowRow::arrange(const QRect& rect, bool place) const {
    struct Placed {
        QLayoutItem* item;
        QSize size;
        int x;
    };
    QList<QList<Placed>> lines;
    int x = 0;
    QList<QLayoutItem*> shown;
    for (QLayoutItem* item : items_) {
        // Empty items, such as hidden widgets, take no space or spacing, and the last shown item
        // counts as the trailing one.
        if (!item->isEmpty())
            shown.append(item);
    }
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // An item wider than the row is narrowed to it and so gets a line to itself.
        const QSize size = shown[i]->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
        const bool fits = !lines.isEmpty() && x + spacing_ + size.width() <= rect.width();
        if (lines.isEmpty() || (!lines.last().isEmpty() && !fits)) {
            lines.append(QList<Placed>());
            x = 0;
        } else if (!lines.last().isEmpty()) {
            x += spacing_;
        }
        const bool trailing = trailingItem_ && i == shown.size() - 1;
        lines.last().append({shown[i], size, trailing ? rect.width() - size.width() : x});
        x += size.width();
    }
    // A trailing item alone on the last line would read as apart from the row; the item before it goes
    // down with it when the two fit, so the row wraps as a row.
    if (trailingItem_ && lines.size() > 1 && lines.last().size() == 1 && lines[lines.size() - 2].size() > 1) {
        Placed& trailing = lines.last().first();
        // A copy, because removeLast() below destroys the original. In the example above, with a
        // trailing item, 30 + 10 + 30 fits in 100, so the second item moves down to 0 and the
        // third stays at 70.
        const Placed moved = lines[lines.size() - 2].last();
        if (moved.size.width() + spacing_ + trailing.size.width() <= rect.width()) {
            lines[lines.size() - 2].removeLast();
            lines.last().prepend({moved.item, moved.size, 0});
        }
    }
    int y = 0;
    for (qsizetype line = 0; line < lines.size(); ++line) {
        int height = 0;
        for (const Placed& placed : lines[line])
            height = std::max(height, placed.size.height());
        if (line > 0)
            y += lineSpacing_;
        if (place) {
            for (const Placed& placed : lines[line]) {
                // Centres the item in its line: a height of 20 in a line of 30 starts 5 lower.
                const int top = y + (height - placed.size.height()) / 2;
                placed.item->setGeometry(QRect(QPoint(rect.x() + placed.x, rect.y() + top), placed.size));
            }
        }
        y += height;
    }
    return y;
}

} // namespace oskel
