// SPDX-License-Identifier: MIT
#pragma once

#include "platform/FileReader.h"

namespace oskel {

/// Reads regular files with POSIX calls; anything else is refused before a byte is read.
class PosixFileReader : public FileReader {
public:
    std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) override;
};

} // namespace oskel
