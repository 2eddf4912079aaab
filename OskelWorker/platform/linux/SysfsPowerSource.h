// SPDX-License-Identifier: MIT
#pragma once

#include "platform/PowerSource.h"
#include "platform/linux/SysfsAttribute.h"

#include <string>

namespace oskel {

/// The power source read from the kernel's power_supply class.
class SysfsPowerSource : public PowerSource {
public:
    explicit SysfsPowerSource(std::string root = "/sys/class/power_supply");

    PowerSourceType providingPowerSourceType() override;

private:
    sysfs::Directory supplies_;
};

} // namespace oskel
