// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace oskel::worker {

/// The data folder the application names. The worker uses the given path exactly, creates it and any
/// missing parent with mode 0700 (whatever the umask), tightens it to 0700 when others may write to
/// it, holds a lock on it for the whole run, and replaces files only atomically (temporary file, fsync,
/// rename, fsync of the folder).
class DataDirectory {
public:
    /// Creates the folder when `create` is true; throws WorkerFailure (exit 1) when it cannot be used.
    DataDirectory(std::string path, bool create);
    ~DataDirectory();
    DataDirectory(const DataDirectory&) = delete;
    DataDirectory& operator=(const DataDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

    /// The whole file, or nullopt when it does not exist; throws WorkerFailure when it cannot be read
    /// or is not a regular file with one link. One of the user's own is tightened to mode 0600.
    std::optional<std::string> read(const std::string& name) const;
    /// Replaces the file atomically with mode `mode`; throws WorkerFailure when it cannot.
    void write(const std::string& name, const std::string& contents, unsigned mode = 0600) const;

private:
    std::string path_;
    int fd_ = -1; ///< The folder itself, kept open for the lock and for fsync.
};

} // namespace oskel::worker
