#pragma once

#include "platform/PowerSource.h"

#include <string>

namespace oskel {

/// The power source read from the kernel's power_supply class.
class SysfsPowerSource : public PowerSource {
public:
    explicit SysfsPowerSource(std::string root = "/sys/class/power_supply");

    std::optional<std::string> providingPowerSourceType() override;

private:
    std::string root_;
};

} // namespace oskel
