// SPDX-License-Identifier: MIT
#pragma once

class QScrollArea;

namespace oskel {

/// Gives `area` an accessible interface with the children Qt's own gives a scroll area (its viewport, then
/// each scroll bar while it is shown), which also answers an index past them. Qt's own reads past the end
/// when a screen reader asks for a child counted while a scroll bar was still shown: the vertical bar comes
/// and goes as the texts change. Call it before anything asks for the area's accessible interface. Main
/// thread only.
void makeScrollAreaAccessible(QScrollArea& area);

} // namespace oskel
