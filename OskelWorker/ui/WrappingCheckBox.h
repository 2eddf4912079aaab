// SPDX-License-Identifier: MIT
#pragma once

#include <QCheckBox>
#include <QTextLayout>

namespace oskel {

/// A check box whose label wraps to the box's width, between words and, for a word longer than a line,
/// inside it. Still a QCheckBox to the person and to assistive tools: one control, named by its label,
/// clicked on its indicator or label, with the toggle action and the Alt shortcut that an "&" in its text
/// marks. Its indicator grows with its font. Main thread only.
class WrappingCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// Where the indicator and the label's lines lie, in the box's coordinates, at its current width.
    QRect indicatorRect() const { return partsFor(width()).indicator; }
    QRect labelRect() const { return partsFor(width()).labelBounds; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    struct Parts {
        QRect indicator;
        QRect labelBounds; // the lines as laid out, no wider than they are
        int height = 0;
    };
    Parts partsFor(int width) const;
    int indicatorSide() const;
    /// Where the label's lines start, after the indicator and the style's spacing.
    int labelX() const;

    mutable QTextLayout layout_;
    mutable QString laidOutText_;
    mutable int laidOutWidth_ = -1;
    mutable Parts parts_;
};

} // namespace oskel
