// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsPowerSource.h"

#include "platform/linux/SysfsAttribute.h"

#include <utility>

namespace oskel {

namespace {

// Older drivers report USB chargers by their kind (USB_C, USB_PD, USB_DCP, ...), newer ones as plain USB.
bool isExternalSupply(const std::string& type) {
    return type == "Mains" || type == "Wireless" || type.starts_with("USB");
}

} // namespace

SysfsPowerSource::SysfsPowerSource(std::string root, DeviceChanges* changes)
    : supplies_(std::move(root))
    , changes_(changes) {}

PowerSourceType SysfsPowerSource::providingPowerSourceType() {
    // Asked first, so that the listing the first call makes counts as the first ask's. A folder that could
    // not be listed is listed again next time.
    const bool changed = changes_ == nullptr || changes_->changed("power_supply");
    if (changed || !names_)
        names_ = supplies_.names();
    const auto& names = names_;
    if (!names)
        return PowerSourceType::unknown;

    bool anyExternal = false;
    bool allExternalOffline = true;
    bool anySystemBattery = false;
    bool anyDischarging = false;
    for (const std::string& name : *names) {
        const std::string supply = supplies_.path() + "/" + name + "/";
        const auto type = sysfs::readAttribute(supply + "type");
        if (!type)
            continue;
        if (isExternalSupply(*type)) {
            anyExternal = true;
            // USB supplies report 2 when online with a programmable voltage.
            const auto online = sysfs::readAttribute(supply + "online");
            const auto onlineValue = online ? sysfs::parseInteger(*online) : std::nullopt;
            if (onlineValue && *onlineValue != 0)
                return PowerSourceType::mains;
            if (!onlineValue)
                allExternalOffline = false;
        } else if (*type == "Battery") {
            // A missing "present" means the driver cannot tell, and such batteries are nearly always there.
            if (sysfs::readAttribute(supply + "present") == "0")
                continue;
            // Peripherals (mice, keyboards, headsets) report their own batteries with scope "Device".
            if (sysfs::readAttribute(supply + "scope") == "Device")
                continue;
            anySystemBattery = true;
            if (sysfs::readAttribute(supply + "status") == "Discharging")
                anyDischarging = true;
        }
    }
    if (anySystemBattery && (anyDischarging || (anyExternal && allExternalOffline)))
        return PowerSourceType::battery;
    return PowerSourceType::mains;
}

} // namespace oskel
