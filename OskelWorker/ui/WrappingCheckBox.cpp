// SPDX-License-Identifier: MIT
#include "ui/WrappingCheckBox.h"

#include "ui/WrappingText.h"

#include <QEvent>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <algorithm>
#include <cmath>

namespace oskel {

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(text, parent) {
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::heightForWidth(int width) const {
    return partsFor(width).height;
}

QSize WrappingCheckBox::sizeHint() const {
    // As wide as the label on one line, like QCheckBox's.
    const int width = QCheckBox::sizeHint().width();
    return {width, heightForWidth(width)};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    const Parts parts = partsFor(0);
    return {parts.indicator.right() + 1, parts.height};
}

WrappingCheckBox::Parts WrappingCheckBox::partsFor(int width) const {
    if (width == laidOutWidth_ && text() == laidOutText_)
        return parts_;
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = QRect(0, 0, std::max(1, width), fontMetrics().height());
    // The style's own indicator, spacing and margins; only the label's lines are ours.
    const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    const int textWidth = std::max(1, contents.width());
    const int textHeight =
        static_cast<int>(std::ceil(layOutWrapped(layout_, text(), font(), static_cast<qreal>(textWidth))));
    Parts parts;
    parts.height =
        style()->sizeFromContents(QStyle::CT_CheckBox, &option, QSize(textWidth, textHeight), this).height();
    option.rect.setHeight(parts.height);
    const int top = (parts.height - textHeight) / 2;
    qreal widest = 0;
    for (int i = 0; i < layout_.lineCount(); ++i)
        widest = std::max(widest, layout_.lineAt(i).naturalTextWidth());
    parts.labelBounds = QRect(contents.x(), top, static_cast<int>(std::ceil(widest)), textHeight);
    // Beside the first line, as a multi-line label reads best.
    parts.indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    const int firstLine = layout_.lineCount() > 0 ? static_cast<int>(layout_.lineAt(0).height()) : textHeight;
    parts.indicator.moveTop(std::max(0, top + (firstLine - parts.indicator.height()) / 2));
    laidOutWidth_ = width;
    laidOutText_ = text();
    parts_ = parts;
    return parts;
}

bool WrappingCheckBox::event(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        laidOutWidth_ = -1;
    return QCheckBox::event(event);
}

void WrappingCheckBox::paintEvent(QPaintEvent* /*event*/) {
    const Parts parts = partsFor(width());
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = parts.indicator;
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, option);
    painter.setPen(palette().color(QPalette::WindowText));
    layout_.draw(&painter, parts.labelBounds.topLeft());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = parts.labelBounds.adjusted(-2, -1, 2, 1).intersected(rect());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const {
    const Parts parts = partsFor(width());
    return parts.indicator.united(parts.labelBounds).contains(pos);
}

} // namespace oskel
