#include "platform/linux/SysfsThermalMonitor.h"

#include "platform/linux/SysfsAttribute.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace oskel {

namespace {

constexpr std::string_view zonePrefix = "thermal_zone";
constexpr std::string_view tripPrefix = "trip_point_";
constexpr std::string_view tripTempSuffix = "_temp";

int stateForTripType(const std::string& type) {
    if (type == "critical" || type == "hot")
        return ThermalMonitor::critical;
    if (type == "passive")
        return ThermalMonitor::serious;
    if (type == "active")
        return ThermalMonitor::fair;
    return ThermalMonitor::nominal;
}

// The highest state among the trips that `temperature` has reached. Trips are found by name, so their
// number need not be known.
int zoneState(const std::filesystem::path& zone, long long temperature) {
    int state = ThermalMonitor::nominal;
    std::error_code error;
    std::filesystem::directory_iterator entry(zone, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(tripPrefix) || !name.ends_with(tripTempSuffix) ||
            name.size() <= tripPrefix.size() + tripTempSuffix.size())
            continue;
        const auto tripTemperatureText = sysfs::readAttribute(entry->path().string());
        const auto tripTemperature =
            tripTemperatureText ? sysfs::parseInteger(*tripTemperatureText) : std::nullopt;
        // Disabled or unset trips read 0 or a negative value.
        if (!tripTemperature || *tripTemperature <= 0 || temperature < *tripTemperature)
            continue;
        const std::string stem = name.substr(0, name.size() - tripTempSuffix.size());
        const auto type = sysfs::readAttribute((zone / (stem + "_type")).string());
        if (type)
            state = std::max(state, stateForTripType(*type));
    }
    return state;
}

} // namespace

SysfsThermalMonitor::SysfsThermalMonitor(std::string root)
    : root_(std::move(root)) {}

int SysfsThermalMonitor::thermalState() {
    int state = nominal;
    std::error_code error;
    std::filesystem::directory_iterator entry(root_, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const auto& zone = entry->path();
        if (!zone.filename().string().starts_with(zonePrefix))
            continue;
        const auto temperatureText = sysfs::readAttribute((zone / "temp").string());
        const auto temperature = temperatureText ? sysfs::parseInteger(*temperatureText) : std::nullopt;
        if (temperature)
            state = std::max(state, zoneState(zone, *temperature));
    }
    return state;
}

} // namespace oskel
