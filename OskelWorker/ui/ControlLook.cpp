// SPDX-License-Identifier: MIT
#include "ui/ControlLook.h"

#include <QPainter>
#include <QPalette>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace oskel {
namespace {

double luminance(const QColor& colour) {
    const auto linear = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

// The palette's highlight, darkened on a light face or lightened on a dark one until it stands out from
// the faces it is drawn on by 4.5:1, well past the 3:1 a focus indicator needs: a pale highlight on a
// light button would otherwise be the faint frame this replaces.
QColor ringColour(const QPalette& palette) {
    QColor ring = palette.color(QPalette::Active, QPalette::Highlight);
    const QColor faces[] = {palette.color(QPalette::Active, QPalette::Button),
                            palette.color(QPalette::Active, QPalette::Window)};
    const bool dark = luminance(faces[0]) < 0.18;
    for (int step = 0; step < 12; ++step) {
        if (std::all_of(std::begin(faces), std::end(faces), [&](const QColor& face) {
                return contrastRatio(ring, face.darker(dark ? 100 : 110)) >= 4.5;
            }))
            break;
        ring = dark ? ring.lighter(115) : ring.darker(115);
    }
    return ring;
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

void drawFocusRing(QPainter& painter, const QRect& rect, const QPalette& palette) {
    constexpr qreal width = 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(ringColour(palette), width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect).adjusted(width / 2, width / 2, -width / 2, -width / 2), 3, 3);
    painter.restore();
}

MnemonicText splitMnemonic(const QString& text) {
    MnemonicText split;
    split.text.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
            if (text[i] != QLatin1Char('&') && split.mnemonic < 0)
                split.mnemonic = static_cast<int>(split.text.size());
        }
        split.text.append(text[i]);
    }
    return split;
}

} // namespace oskel
