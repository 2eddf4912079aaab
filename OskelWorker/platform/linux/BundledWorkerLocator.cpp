#include "platform/linux/BundledWorkerLocator.h"

#include "protocol/worker/WorkerContract.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace oskel {

namespace contract = protocol::worker;
namespace fs = std::filesystem;

namespace {

constexpr int maxLinkHops = 40;

// Follows links by hand rather than with realpath: once the executable has been replaced on disk (a package
// upgrade while the application runs), /proc/self/exe names "<path> (deleted)", which no longer resolves,
// yet its folder still holds the current worker.
std::optional<fs::path> resolveLinks(fs::path path) {
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(path, error))
            return path;
        fs::path target = fs::read_symlink(path, error);
        if (error)
            return std::nullopt;
        path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
    }
    return std::nullopt;
}

} // namespace

BundledWorkerLocator::BundledWorkerLocator(std::string executablePath)
    : executablePath_(std::move(executablePath)) {}

std::optional<std::string> BundledWorkerLocator::workerExecutable() {
    // The application's folder does not move while it runs, so it is resolved once; whether the worker is
    // there is asked every time, as an upgrade or a person may take it away.
    if (workerPath_.empty()) {
        const auto executable = resolveLinks(executablePath_);
        if (!executable)
            return std::nullopt;
        std::error_code error;
        const fs::path binDir = fs::canonical(executable->parent_path(), error);
        if (error)
            return std::nullopt;
        workerPath_ = (binDir.parent_path() / "libexec" / "OskelWorker" / contract::workerResourceFolder /
                       contract::workerFileName)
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
