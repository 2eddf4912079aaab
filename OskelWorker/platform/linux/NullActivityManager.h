// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ActivityManager.h"

namespace oskel {

/// Linux neither naps applications nor needs a hold for work that may let the machine sleep when idle, so an
/// activity asks nothing of the system; its token only keeps begin and end paired.
class NullActivityManager : public ActivityManager {
public:
    std::unique_ptr<Activity> beginActivity(ActivityKind kind, const std::string& reason) override;
    void endActivity(std::unique_ptr<Activity> token) override;
};

} // namespace oskel
