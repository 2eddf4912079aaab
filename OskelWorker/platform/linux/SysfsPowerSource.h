// SPDX-License-Identifier: MIT
#pragma once

#include "platform/PowerSource.h"
#include "platform/linux/DeviceChanges.h"
#include "platform/linux/SysfsAttribute.h"

#include <optional>
#include <string>
#include <vector>

namespace oskel {

/// The power source read from the kernel's power_supply class. The supplies' values are read on every
/// ask; their folder is listed again only when `changes` says a supply came or went, or on every ask
/// without it.
class SysfsPowerSource : public PowerSource {
public:
    static constexpr const char* systemRoot = "/sys/class/power_supply";

    explicit SysfsPowerSource(std::string root = systemRoot, DeviceChanges* changes = nullptr);

    PowerSourceType providingPowerSourceType() override;

private:
    sysfs::Directory supplies_;
    DeviceChanges* changes_;
    std::optional<std::vector<std::string>> names_;
};

} // namespace oskel
