// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>

namespace oskel::protocol {

/// The canonical folder of the executable that `link` names (normally /proc/self/exe), or none when it
/// cannot be resolved. The programs find each other from there by the paths in InstallLayout.h.
std::optional<std::filesystem::path> executableFolder(const std::filesystem::path& link);

} // namespace oskel::protocol
