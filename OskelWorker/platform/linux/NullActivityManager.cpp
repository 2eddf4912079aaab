// SPDX-License-Identifier: MIT
#include "platform/linux/NullActivityManager.h"

namespace oskel {

std::unique_ptr<Activity> NullActivityManager::beginActivity(ActivityKind /*kind*/,
                                                             const std::string& /*reason*/) {
    return std::make_unique<Activity>();
}

// The token arrives by value and is destroyed as the call returns, so ending an activity needs no
// further step.
void NullActivityManager::endActivity(std::unique_ptr<Activity> /*token*/) {}

} // namespace oskel
