// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/worker/ResultObject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oskel {

using ResultObject = protocol::worker::ResultObject;

/// How much the system should favour a launched program over other work.
enum class QualityOfService {
    platformDefault,
    /// Long work the person asked for but does not watch: it yields to what they are doing.
    utility,
};

/// What to run and how. No shell is involved: each argument reaches the program unchanged.
struct LaunchRequest {
    std::string executable;
    std::vector<std::string> arguments; ///< without the program name
    bool captureOutput = false; ///< standard output read as a result object; otherwise the null device
    QualityOfService qualityOfService = QualityOfService::platformDefault;
};

/// How a launched program ended, as its supervisor saw it.
struct ProcessEnd {
    int exitStatus = 0;                 ///< the exit code, or 128 + the signal number for one a signal ended
    std::optional<ResultObject> result; ///< the result object of the captured output, when it holds one
};

/// A launched program.
class Process {
public:
    virtual ~Process() = default;
    /// Main thread. Sends the termination signal and returns at once; harmless once the program ended.
    virtual void terminate() = 0;
};

/// Called once, on a thread of the launcher's own, after the program has ended and been reaped and its
/// output has been read to its end.
using TerminationHandler = std::function<void(ProcessEnd)>;

struct LaunchResult {
    std::shared_ptr<Process> process; ///< set on success
    std::string error;                ///< a readable reason on failure
};

/// Starts programs without waiting for them.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    /// Main thread. Returns at once with the running program or an error; `onEnd` never runs inside the
    /// call and never runs when the launch failed.
    virtual LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) = 0;
};

} // namespace oskel
