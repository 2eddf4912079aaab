// SPDX-License-Identifier: MIT
#pragma once

#include "platform/linux/UniqueFd.h"

#include <set>
#include <string>
#include <string_view>

namespace oskel {

/// Whether the kernel added or removed a device of a subsystem (a power supply, a thermal zone) since the
/// last ask, from the uevents it sends every process that listens. Whenever an event may have been missed
/// (no socket, a full socket, or a user namespace the kernel sends none to) every ask says yes, so a caller
/// that lists its sysfs folder again on a yes sees every change. One thread at a time.
class DeviceChanges {
public:
    /// Listens to the kernel's uevents from the first ask on, so that start-up does not wait for it.
    DeviceChanges();
    /// Reads uevents from `socket`, a non-blocking datagram socket; none (-1) says yes to every ask.
    explicit DeviceChanges(UniqueFd socket);

    /// Whether `subsystem` had a device added, removed or renamed since the last call for it; yes the
    /// first time. Never blocks.
    bool changed(const std::string& subsystem);

private:
    void drain();

    UniqueFd socket_;
    bool opened_ = false;
    std::set<std::string> changed_; // subsystems with news since their last ask
    std::set<std::string> asked_;   // subsystems asked about at least once
};

} // namespace oskel
