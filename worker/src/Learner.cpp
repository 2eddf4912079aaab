/*
 * Picks the learner for a task by its kind; every kind but contact cleanup gets the routing
 * learner.
 */
#include "Learner.h"

#include "ContactLearner.h"
#include "RoutingLearner.h"

namespace oskel::worker {

std::unique_ptr<Learner> makeLearner(const Task& task, const nlohmann::json& progress) {
    if (task.kind == TaskKind::contactCleanup)
        return std::make_unique<ContactLearner>(task, progress);
    return std::make_unique<RoutingLearner>(task, progress);
}

} // namespace oskel::worker
