// SPDX-License-Identifier: MIT
#include "learning/Learner.h"

#include "learning/ContactLearner.h"
#include "learning/RoutingLearner.h"

namespace oskel::learning {

std::unique_ptr<Learner> makeLearner(const Task& task, const nlohmann::json& progress,
                                     const Solution* start) {
    if (task.kind == TaskKind::contactCleanup)
        return std::make_unique<ContactLearner>(task, progress, start ? start->contactRules() : nullptr);
    return std::make_unique<RoutingLearner>(task, progress, start);
}

} // namespace oskel::learning
