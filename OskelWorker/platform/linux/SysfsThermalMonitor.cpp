// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsThermalMonitor.h"

#include "platform/linux/SysfsAttribute.h"

#include <algorithm>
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

} // namespace

SysfsThermalMonitor::SysfsThermalMonitor(std::string root, DeviceChanges* changes)
    : zones_(std::move(root))
    , changes_(changes) {}

// Trips are found by name, so their number need not be known. None when a folder could not be read, so
// that the next ask lists again.
std::optional<std::vector<SysfsThermalMonitor::Zone>> SysfsThermalMonitor::listZones() {
    const auto names = zones_.names();
    if (!names)
        return std::nullopt;
    std::vector<Zone> zones;
    for (const std::string& name : *names) {
        if (!name.starts_with(zonePrefix))
            continue;
        Zone zone{zones_.path() + "/" + name, {}};
        sysfs::Directory folder(zone.path);
        const auto entries = folder.names();
        if (!entries)
            return std::nullopt;
        for (const std::string& entry : *entries) {
            if (entry.starts_with(tripPrefix) && entry.ends_with(tripTempSuffix) &&
                entry.size() > tripPrefix.size() + tripTempSuffix.size())
                zone.trips.push_back(zone.path + "/" + entry.substr(0, entry.size() - tripTempSuffix.size()));
        }
        zones.push_back(std::move(zone));
    }
    return zones;
}

ThermalState SysfsThermalMonitor::thermalState() {
    // Asked first, as for the power source.
    const bool changed = changes_ == nullptr || changes_->changed("thermal");
    if (changed || !listed_)
        listed_ = listZones();
    ThermalState state = ThermalState::nominal;
    if (!listed_)
        return state;
    for (const Zone& zone : *listed_) {
        const auto temperatureText = sysfs::readAttribute(zone.path + "/temp");
        const auto temperature = temperatureText ? sysfs::parseInteger(*temperatureText) : std::nullopt;
        if (!temperature)
            continue;
        // The highest state among the trips that the temperature has reached.
        for (const std::string& trip : zone.trips) {
            const auto tripTemperatureText = sysfs::readAttribute(trip + std::string(tripTempSuffix));
            const auto tripTemperature =
                tripTemperatureText ? sysfs::parseInteger(*tripTemperatureText) : std::nullopt;
            // Disabled or unset trips read 0 or a negative value.
            if (!tripTemperature || *tripTemperature <= 0 || *temperature < *tripTemperature)
                continue;
            if (const auto type = sysfs::readAttribute(trip + "_type"))
                state = std::max(state, stateForTripType(*type));
        }
    }
    return state;
}

} // namespace oskel
