// SPDX-License-Identifier: MIT
#pragma once

#include <dirent.h>
#include <optional>
#include <string>
#include <vector>

namespace oskel::sysfs {

/// Any thread. The text of one small sysfs attribute with trailing whitespace trimmed, or none when it
/// cannot be read. Opens without blocking and reads at most one page, so a stray FIFO or device in the tree
/// cannot stall the caller.
std::optional<std::string> readAttribute(const std::string& path);

/// A sysfs folder kept open from one listing to the next, so that listing it again costs one read of its
/// entries and no lookup of its path. One thread at a time.
class Directory {
public:
    explicit Directory(std::string path);
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&&) = delete;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const std::string& path() const { return path_; }
    /// The names in the folder now, without "." and "..", or none when it cannot be read. A folder that
    /// could not be read is opened again by the next call.
    std::optional<std::vector<std::string>> names();

private:
    void close();

    std::string path_;
    DIR* dir_ = nullptr;
};

/// Any thread. `text` as a whole decimal integer, or none.
std::optional<long long> parseInteger(const std::string& text);

} // namespace oskel::sysfs
