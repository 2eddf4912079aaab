// SPDX-License-Identifier: MIT
#include "platform/linux/BundledWorkerLocator.h"

#include "protocol/ExecutableFolder.h"
#include "protocol/InstallLayout.h"
#include "protocol/worker/WorkerContract.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace oskel {

namespace contract = protocol::worker;
namespace fs = std::filesystem;

BundledWorkerLocator::BundledWorkerLocator(std::string executablePath)
    : executablePath_(std::move(executablePath)) {}

std::optional<std::string> BundledWorkerLocator::workerExecutable() {
    // The application's folder does not move while it runs, so it is resolved once; whether the worker is
    // there is asked every time, as an upgrade or a person may take it away.
    if (workerPath_.empty()) {
        const auto folder = protocol::executableFolder(executablePath_);
        if (!folder)
            return std::nullopt;
        workerPath_ =
            (*folder / protocol::installLayout::workerFolderFromApplication / contract::workerFileName)
                .lexically_normal()
                .string();
    }
    std::error_code error;
    // The worker is a file: a folder in its place is no worker, so it reads as missing, not as the
    // "Permission denied" that running it would give.
    if (!fs::is_regular_file(workerPath_, error))
        return std::nullopt;
    return workerPath_;
}

} // namespace oskel
