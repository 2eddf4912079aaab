// SPDX-License-Identifier: MIT
#pragma once

namespace oskel {

/// Where the machine draws its power from.
enum class PowerSourceType {
    /// Nothing could be read; the machine is treated as it would be on mains.
    unknown,
    /// An external supply: mains, a USB charger, a wireless charger.
    mains,
    battery,
};

/// What powers the machine.
class PowerSource {
public:
    virtual ~PowerSource() = default;

    /// Main thread. The type of the source providing power now. Never blocks for long.
    virtual PowerSourceType providingPowerSourceType() = 0;
};

} // namespace oskel
