// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <ostream>

// Shows QStrings as text in test failures rather than as arrays of code units.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
