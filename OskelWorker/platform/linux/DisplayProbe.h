// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Environment.h"

#include <optional>
#include <string>
#include <string_view>

namespace oskel {

/// Why Qt's platform cannot open a window here, such as `DISPLAY is unset and WAYLAND_DISPLAY names no
/// server that accepts a connection`, or nothing when it can. `platform` is a QT_QPA_PLATFORM list; empty
/// lets Qt pick X11 or Wayland, and a platform that needs neither, such as offscreen, always can.
/// `xDisplay`, when not empty, stands for DISPLAY (Qt's -display option). Asks the servers themselves, so
/// it may wait for a remote X server to answer; call it before the application's loop exists.
std::optional<std::string> missingDisplay(const Environment& environment, std::string_view platform,
                                          std::string_view xDisplay = {});

} // namespace oskel
