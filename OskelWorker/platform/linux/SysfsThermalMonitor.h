// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ThermalMonitor.h"
#include "platform/linux/DeviceChanges.h"
#include "platform/linux/SysfsAttribute.h"

#include <optional>
#include <string>
#include <vector>

namespace oskel {

/// The thermal state read from the kernel's thermal zones and their trip points. Temperatures and trips
/// are read on every ask; which zones and trip points there are is listed again only when `changes` says
/// a zone came or went, or on every ask without it.
class SysfsThermalMonitor : public ThermalMonitor {
public:
    static constexpr const char* systemRoot = "/sys/class/thermal";

    explicit SysfsThermalMonitor(std::string root = systemRoot, DeviceChanges* changes = nullptr);

    ThermalState thermalState() override;

private:
    struct Zone {
        std::string path;
        std::vector<std::string> trips; ///< "<path>/trip_point_<n>" of each trip point
    };

    std::optional<std::vector<Zone>> listZones();

    sysfs::Directory zones_;
    DeviceChanges* changes_;
    std::optional<std::vector<Zone>> listed_;
};

} // namespace oskel
