#pragma once

#include "protocol/coordinator/Task.h"

#include <string>
#include <vector>

namespace oskel::coordinator {

/// The task sets of one run: every *.json file of a folder, in file-name order, tasks in file order.
class TaskCatalog {
public:
    /// Throws std::runtime_error naming the file and the fault.
    static TaskCatalog load(const std::string& folder);

    const std::vector<protocol::coordinator::Task>& tasks() const { return tasks_; }
    const protocol::coordinator::Task* find(const std::string& id) const;

private:
    std::vector<protocol::coordinator::Task> tasks_;
};

} // namespace oskel::coordinator
