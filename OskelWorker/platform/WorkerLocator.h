// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace oskel {

/// Finds the worker executable shipped with the application.
class WorkerLocator {
public:
    virtual ~WorkerLocator() = default;
    /// Main thread. The absolute path of the bundled worker, or none when the file is absent.
    virtual std::optional<std::string> workerExecutable() = 0;
};

} // namespace oskel
