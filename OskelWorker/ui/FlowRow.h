// SPDX-License-Identifier: MIT
#pragma once

#include <QLayout>
#include <QList>

namespace oskel {

/// A row of items, leading edge first, `spacing` apart, that wraps onto further lines, `lineSpacing` apart,
/// when the items do not fit in `width`. Each line is as tall as its tallest item, which are centred in it.
/// With a trailing item, the last item sits at the trailing edge of the last line, and the free width lies
/// before it; when it does not fit beside the others, the item before it wraps with it where the two fit. Its
/// size is the one it needs at `width`: the window's columns have a fixed width. Main thread only.
class FlowRow : public QLayout {
public:
    FlowRow(int width, int spacing, int lineSpacing, bool trailingItem);
    ~FlowRow() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override { return sizeHint(); }
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& rect) override;
    void invalidate() override;

private:
    /// Places the items in `rect` when `place`; returns the height they take at its width.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
    int width_;
    int spacing_;
    int lineSpacing_;
    bool trailingItem_;
    mutable QSize cachedHint_;
};

} // namespace oskel
