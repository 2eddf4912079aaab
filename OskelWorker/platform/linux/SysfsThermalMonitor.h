// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ThermalMonitor.h"
#include "platform/linux/SysfsAttribute.h"

#include <map>
#include <string>

namespace oskel {

/// The thermal state read from the kernel's thermal zones and their trip points.
class SysfsThermalMonitor : public ThermalMonitor {
public:
    explicit SysfsThermalMonitor(std::string root = "/sys/class/thermal");

    ThermalState thermalState() override;

private:
    sysfs::Directory zones_;
    // Each zone's folder stays open too, for its trip points.
    std::map<std::string, sysfs::Directory> zoneFolders_;
};

} // namespace oskel
