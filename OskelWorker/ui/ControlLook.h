// SPDX-License-Identifier: MIT
#pragma once

#include <QRect>
#include <QString>

class QColor;
class QPainter;
class QPalette;

namespace oskel {

/// Draws the keyboard focus of the window's controls: a 2-pixel line in the palette's highlight colour
/// just inside `rect`. The default style draws focus as a faint outline, and on the default button not at
/// all, so a person following the keyboard loses it; this one shows on every control alike.
void drawFocusRing(QPainter& painter, const QRect& rect, const QPalette& palette);

/// The contrast ratio of two colours as WCAG defines it, from 1 to 21; a focus indicator needs 3 against
/// the colours beside it.
double contrastRatio(const QColor& a, const QColor& b);

/// A control's text without its mnemonic markers ("&&" stays one "&"), and the offset in it of the
/// character the Alt shortcut names, or -1.
struct MnemonicText {
    QString text;
    int mnemonic = -1;
};
MnemonicText splitMnemonic(const QString& text);

} // namespace oskel
