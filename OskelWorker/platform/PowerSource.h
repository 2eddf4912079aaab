#pragma once

#include <optional>
#include <string>

namespace oskel {

inline constexpr const char* batteryPowerType = "Battery Power";
inline constexpr const char* acPowerType = "AC Power";

/// What powers the machine.
class PowerSource {
public:
    virtual ~PowerSource() = default;
    /// Main thread. The providing source's type ("Battery Power", "AC Power"), or none when unknown.
    /// Never blocks for long.
    virtual std::optional<std::string> providingPowerSourceType() = 0;
};

} // namespace oskel
