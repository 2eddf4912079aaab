// SPDX-License-Identifier: MIT
#pragma once

namespace oskel {

/// The machine's thermal pressure, from none to the most severe.
enum class ThermalState { nominal, fair, serious, critical };

/// The machine's thermal pressure.
class ThermalMonitor {
public:
    virtual ~ThermalMonitor() = default;

    /// Main thread. The current state; nominal when nothing can be read.
    virtual ThermalState thermalState() = 0;
};

} // namespace oskel
