// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace oskel::coordinator {

/// Replaces `folder`/`name` with `contents` atomically: a new temporary beside it (mkstemp, so nothing
/// planted under its name is written through), fsync, rename, fsync of the folder. Throws
/// std::runtime_error.
void replaceFile(const std::string& folder, const std::string& name, const std::string& contents,
                 mode_t mode);

/// The coordinator's state folder, which holds its private signing key and its store, so it must be
/// the user's alone: created with mode 0700 when missing, and refused when it belongs to another user
/// or others may write to it. Nobody else can then add or swap names in it, so a file checked here
/// stays the file that is used.
class StateFolder {
public:
    /// Throws std::runtime_error with one line that names the folder.
    explicit StateFolder(std::string path);
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

    /// Whether `name` exists. Throws, with one line that names it, when it is a symbolic link, not a
    /// regular file (a FIFO or device is never opened), has a second name, belongs to another user or
    /// may be written by others.
    bool check(const std::string& name) const;
    /// The first `limit` bytes of `name`, checked as by `check`; nullopt when it does not exist.
    std::optional<std::string> read(const std::string& name, std::size_t limit = 1024 * 1024) const;
    /// As replaceFile, in this folder.
    void replace(const std::string& name, const std::string& contents, mode_t mode) const;

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace oskel::coordinator
