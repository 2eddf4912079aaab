// SPDX-License-Identifier: MIT
#include "ui/WrappingCheckBox.h"

#include "ui/ControlLook.h"
#include "ui/WrappingText.h"

#include <QEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>
#include <cmath>

namespace oskel {

// Measures, paints and hit-tests a check box from one cached layout of its label. partsFor wraps
// the label for a given width and returns the indicator's rectangle, the label's rectangle and the
// total height; size queries, painting and clicks take their geometry from it, so a click lands on
// what was drawn. The cache is keyed on width and text alone, so event must drop it when the font
// or style changes. layout_ holds the lines of the last width asked for, which may be a layout
// manager's trial width, so painting calls partsFor with the real width before it draws.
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
    // As wide as the label on one line, like QCheckBox's, with room for the indicator as it is drawn.
    const int width = labelX() + fontMetrics().horizontalAdvance(splitMnemonic(text()).text) + 1;
    return {width, heightForWidth(width)};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    const Parts parts = partsFor(0);
    return {parts.indicator.right() + 1, parts.height};
}

int WrappingCheckBox::indicatorSide() const {
    // The style's indicator is made for its own small font; at a larger one it grows with the text, so it
    // stays as easy to see and to hit as the label is to read.
    return std::max(style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this),
                    static_cast<int>(std::lround(fontMetrics().height() * 0.8)));
}

// Counted from the left edge; partsFor mirrors the finished rectangles for right-to-left layouts.
int WrappingCheckBox::labelX() const {
    return indicatorSide() + style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

WrappingCheckBox::Parts WrappingCheckBox::partsFor(int width) const {
    if (width == laidOutWidth_ && text() == laidOutText_)
        return parts_;
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = QRect(0, 0, std::max(1, width), fontMetrics().height());
    const int side = indicatorSide();
    const int labelX = this->labelX();
    // With a 16 pixel indicator and 6 pixels of spacing, a width of 200 leaves 178 for the text. A
    // box narrower than its indicator still gets one pixel, so the layout has a positive width to
    // break at.
    const int textWidth = std::max(1, width - labelX);
    const MnemonicText label = splitMnemonic(text());
    QList<QTextLayout::FormatRange> underline;
    if (label.mnemonic >= 0 && style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this) != 0) {
        underline.append({label.mnemonic, 1, {}});
        underline.back().format.setFontUnderline(true);
    }
    const int textHeight = static_cast<int>(
        std::ceil(layOutWrapped(layout_, label.text, font(), static_cast<qreal>(textWidth), underline)));
    Parts parts;
    // The style's margins around the label, as QCheckBox has them.
    parts.height = std::max(
        side,
        style()->sizeFromContents(QStyle::CT_CheckBox, &option, QSize(textWidth, textHeight), this).height());
    // Centres the text when the indicator or the style's margins make the box taller: height 24
    // and text 18 give a top of 3.
    const int top = (parts.height - textHeight) / 2;
    qreal widest = 0;
    for (int i = 0; i < layout_.lineCount(); ++i)
        widest = std::max(widest, layout_.lineAt(i).naturalTextWidth());
    const QRect frame(0, 0, std::max(1, width), parts.height);
    parts.labelBounds = QStyle::visualRect(
        layoutDirection(), frame, QRect(labelX, top, static_cast<int>(std::ceil(widest)), textHeight));
    // Beside the first line, as a multi-line label reads best.
    const int firstLine = layout_.lineCount() > 0 ? static_cast<int>(layout_.lineAt(0).height()) : textHeight;
    // A 14 pixel indicator beside a first line of 18 at top 3 lands at 5. An indicator taller than
    // the line would go negative, hence the floor of 0.
    parts.indicator = QStyle::visualRect(layoutDirection(), frame,
                                         QRect(0, std::max(0, top + (firstLine - side) / 2), side, side));
    laidOutWidth_ = width;
    laidOutText_ = text();
    parts_ = parts;
    return parts;
}

bool WrappingCheckBox::event(QEvent* event) {
    // Dropped before the base class handles the event, so a size asked for during that handling is
    // measured anew.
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
    if (hasFocus())
        drawFocusRing(painter,
                      parts.indicator.united(parts.labelBounds).adjusted(-3, -2, 3, 2).intersected(rect()),
                      palette());
}

// The united rectangle also covers the gap between indicator and label, but not the empty space
// right of a short label.
bool WrappingCheckBox::hitButton(const QPoint& pos) const {
    const Parts parts = partsFor(width());
    return parts.indicator.united(parts.labelBounds).contains(pos);
}

} // namespace oskel
