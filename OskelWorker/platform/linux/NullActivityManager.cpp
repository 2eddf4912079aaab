#include "platform/linux/NullActivityManager.h"

namespace oskel {

std::unique_ptr<Activity> NullActivityManager::beginActivity(std::uint64_t /*options*/,
                                                             const std::string& /*reason*/) {
    return std::make_unique<Activity>();
}

void NullActivityManager::endActivity(std::unique_ptr<Activity> /*token*/) {}

} // namespace oskel
