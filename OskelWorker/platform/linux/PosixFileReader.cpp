// SPDX-License-Identifier: MIT
#include "platform/linux/PosixFileReader.h"

#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel {

namespace {

constexpr std::size_t chunkSize = 64 * 1024;

} // namespace

std::optional<std::string> PosixFileReader::readRegularFile(const std::string& path, std::size_t maxBytes) {
    // Open first and check the open file: a check by name could be raced, and opening a FIFO without
    // O_NONBLOCK waits for a writer.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxBytes)
        return std::nullopt;

    // The file may grow while it is read, so stop one byte past the limit whatever its size said.
    const std::size_t limit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    while (content.size() < limit) {
        const std::size_t used = content.size();
        const std::size_t wanted = std::min(chunkSize, limit - used);
        content.resize(used + wanted);
        const ssize_t got = ::read(file.get(), content.data() + used, wanted);
        if (got < 0 && errno == EINTR) {
            content.resize(used);
            continue;
        }
        if (got <= 0) {
            content.resize(used);
            if (got < 0)
                return std::nullopt;
            break;
        }
        content.resize(used + static_cast<std::size_t>(got));
    }
    if (content.size() > maxBytes)
        return std::nullopt;
    return content;
}

} // namespace oskel
