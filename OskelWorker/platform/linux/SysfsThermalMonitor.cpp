// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsThermalMonitor.h"

#include "platform/linux/SysfsAttribute.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace oskel {

namespace {

constexpr std::string_view zonePrefix = "thermal_zone";
constexpr std::string_view tripPrefix = "trip_point_";
constexpr std::string_view tripTempSuffix = "_temp";

ThermalState stateForTripType(const std::string& type) {
    if (type == "critical" || type == "hot")
        return ThermalState::critical;
    if (type == "passive")
        return ThermalState::serious;
    if (type == "active")
        return ThermalState::fair;
    return ThermalState::nominal;
}

// The highest state among the trips of `zone` that `temperature` has reached. Trips are found by name, so
// their number need not be known.
ThermalState zoneState(sysfs::Directory& zone, long long temperature) {
    ThermalState state = ThermalState::nominal;
    const auto names = zone.names();
    if (!names)
        return state;
    for (const std::string& name : *names) {
        if (!name.starts_with(tripPrefix) || !name.ends_with(tripTempSuffix) ||
            name.size() <= tripPrefix.size() + tripTempSuffix.size())
            continue;
        const auto tripTemperatureText = sysfs::readAttribute(zone.path() + "/" + name);
        const auto tripTemperature =
            tripTemperatureText ? sysfs::parseInteger(*tripTemperatureText) : std::nullopt;
        // Disabled or unset trips read 0 or a negative value.
        if (!tripTemperature || *tripTemperature <= 0 || temperature < *tripTemperature)
            continue;
        const std::string stem = name.substr(0, name.size() - tripTempSuffix.size());
        const auto type = sysfs::readAttribute(zone.path() + "/" + stem + "_type");
        if (type)
            state = std::max(state, stateForTripType(*type));
    }
    return state;
}

} // namespace

SysfsThermalMonitor::SysfsThermalMonitor(std::string root)
    : zones_(std::move(root)) {}

ThermalState SysfsThermalMonitor::thermalState() {
    ThermalState state = ThermalState::nominal;
    const auto names = zones_.names();
    if (!names) {
        zoneFolders_.clear();
        return state;
    }
    std::map<std::string, sysfs::Directory> seen;
    for (const std::string& name : *names) {
        if (!name.starts_with(zonePrefix))
            continue;
        auto found = zoneFolders_.find(name);
        sysfs::Directory zone = found != zoneFolders_.end() ? std::move(found->second)
                                                            : sysfs::Directory(zones_.path() + "/" + name);
        const auto temperatureText = sysfs::readAttribute(zone.path() + "/temp");
        const auto temperature = temperatureText ? sysfs::parseInteger(*temperatureText) : std::nullopt;
        if (temperature)
            state = std::max(state, zoneState(zone, *temperature));
        seen.emplace(name, std::move(zone));
    }
    // Zones that went away are forgotten with their open folders.
    zoneFolders_ = std::move(seen);
    return state;
}

} // namespace oskel
