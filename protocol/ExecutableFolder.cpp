// SPDX-License-Identifier: MIT
#include "protocol/ExecutableFolder.h"

#include <system_error>
#include <utility>

namespace oskel::protocol {

namespace fs = std::filesystem;

namespace {

constexpr int maxLinkHops = 40;

// Follows links by hand rather than with realpath: once the executable has been replaced on disk (a package
// upgrade while the program runs), /proc/self/exe names "<path> (deleted)", which no longer resolves,
// yet its folder still holds the current files.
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

std::optional<fs::path> executableFolder(const fs::path& link) {
    const auto executable = resolveLinks(link);
    if (!executable)
        return std::nullopt;
    std::error_code error;
    fs::path folder = fs::canonical(executable->parent_path(), error);
    if (error)
        return std::nullopt;
    return folder;
}

} // namespace oskel::protocol
