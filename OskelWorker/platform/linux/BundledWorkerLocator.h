// SPDX-License-Identifier: MIT
#pragma once

#include "platform/WorkerLocator.h"

#include <string>

namespace oskel {

/// Finds the worker installed beside the application: <bindir>/../libexec/OskelWorker/worker/oskel-worker,
/// taken from where the running executable really lives, never from PATH or the current directory.
class BundledWorkerLocator : public WorkerLocator {
public:
    /// `executablePath` is the application's executable; it may be a symbolic link.
    explicit BundledWorkerLocator(std::string executablePath = "/proc/self/exe");

    std::optional<std::string> workerExecutable() override;

private:
    std::string executablePath_;
    std::string workerPath_; // empty until the application's folder has been resolved
};

} // namespace oskel
