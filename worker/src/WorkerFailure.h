// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>

namespace oskel::worker {

/// Ends a run: the exit status, and the "message" a person reads in the window.
class WorkerFailure : public std::runtime_error {
public:
    WorkerFailure(int exitStatus, const std::string& message)
        : std::runtime_error(message)
        , exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_;
};

} // namespace oskel::worker
