// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace oskel {

/// Reads small files without ever blocking the caller on something that is not a regular file.
class FileReader {
public:
    virtual ~FileReader() = default;
    /// Main thread. The whole content of the regular file at `path`, or none when it is missing,
    /// unreadable, not a regular file (a folder, a FIFO, a device) or larger than `maxBytes`.
    virtual std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) = 0;
};

} // namespace oskel
