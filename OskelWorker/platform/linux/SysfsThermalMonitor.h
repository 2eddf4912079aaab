#pragma once

#include "platform/ThermalMonitor.h"

#include <string>

namespace oskel {

/// The thermal state read from the kernel's thermal zones and their trip points.
class SysfsThermalMonitor : public ThermalMonitor {
public:
    explicit SysfsThermalMonitor(std::string root = "/sys/class/thermal");

    int thermalState() override;

private:
    std::string root_;
};

} // namespace oskel
