#pragma once

namespace oskel {

/// The machine's thermal pressure.
class ThermalMonitor {
public:
    enum State { nominal = 0, fair = 1, serious = 2, critical = 3 };

    virtual ~ThermalMonitor() = default;
    /// Main thread. The current state, 0 to 3; nominal when nothing can be read.
    virtual int thermalState() = 0;
};

} // namespace oskel
