// SPDX-License-Identifier: MIT
#include "DataDirectory.h"

#include "StopSignal.h"
#include "WorkerFailure.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::worker {
namespace {

namespace fs = std::filesystem;

std::string reason(int error) {
    return std::strerror(error);
}

/// mkdir -p with mode 0700 for every folder it has to make, whatever the umask; existing folders keep
/// their mode.
void makeFolders(const fs::path& path) {
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (current.empty() || current == current.root_path())
            continue;
        const bool made = ::mkdir(current.c_str(), 0700) == 0;
        // The folder is new and ours; without this a umask of 0777 would leave it unusable.
        if ((!made && errno != EEXIST) || (made && ::chmod(current.c_str(), 0700) != 0))
            throw WorkerFailure(1, "Cannot create the data folder " + path.string() + " (" + reason(errno) +
                                       "). Check that your data folder exists and that you may write to it.");
    }
}

} // namespace

DataDirectory::DataDirectory(std::string path, bool create)
    : path_(std::move(path)) {
    if (path_.empty())
        throw WorkerFailure(1, "The data folder path is empty.");
    if (create)
        makeFolders(fs::path(path_));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        if (!create && errno == ENOENT)
            throw WorkerFailure(1, "There is nothing to verify yet: start contributing first.");
        throw WorkerFailure(1, "Cannot open the data folder " + path_ + " (" + reason(errno) +
                                   "). Check that it is a folder you may write to.");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw WorkerFailure(1, error == EWOULDBLOCK
                                   ? "Another worker is already using the data folder " + path_ + "."
                                   : "Cannot lock the data folder " + path_ + " (" + reason(error) + ").");
    }
    // The folder holds the credential: one of ours that others may write to is made private again.
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 022) != 0)
        ::fchmod(fd_, 0700);
    if (create && ::access(path_.c_str(), W_OK) != 0)
        throw WorkerFailure(1, "Cannot write to the data folder " + path_ + " (" + reason(errno) +
                                   "). Check its permissions.");
}

DataDirectory::~DataDirectory() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string DataDirectory::file(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

std::optional<std::string> DataDirectory::read(const std::string& name) const {
    // O_NONBLOCK: a FIFO put in a file's place must not hold the open for ever.
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw WorkerFailure(1, "Cannot read " + file(name) + " (" + reason(errno) + ").");
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto fail = [](const std::string& message) { throw WorkerFailure(1, message); };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail("Cannot read " + file(name) + " (" + reason(errno) + ").");
    if (!S_ISREG(info.st_mode))
        fail(file(name) + " is not a regular file, so the worker cannot use it. Remove it to let the "
                          "worker write it again.");
    // A second name could be a file outside the folder, whose mode the tightening below would change.
    if (info.st_nlink != 1)
        fail(file(name) + " has more than one name (a hard link), so the worker does not trust it. "
                          "Remove it, or replace it with a copy.");
    // Tighten a copy that was loosened by hand; every file here must stay private.
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        fail("Cannot make " + file(name) + " private (" + reason(errno) + ").");

    std::string contents;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            StopSignal::checkpoint();
            continue;
        }
        if (got < 0)
            fail("Cannot read " + file(name) + " (" + reason(errno) + ").");
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
        if (contents.size() > 16 * 1024 * 1024)
            fail(file(name) + " is too large to be this worker's file.");
    }
    return contents;
}

void DataDirectory::write(const std::string& name, const std::string& contents, unsigned mode) const {
    const std::string temporary = "." + name + ".tmp";
    auto fail = [&](int error) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        throw WorkerFailure(1, "Cannot save " + file(name) + " (" + reason(error) +
                                   "). Check that the disk has room and that you may write to the folder.");
    };
    // The folder lock makes this worker the only writer, so a fixed temporary name cannot collide.
    ::unlinkat(fd_, temporary.c_str(), 0);
    const int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
    if (fd < 0)
        fail(errno);
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t put = ::write(fd, contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            const int error = errno;
            ::close(fd);
            fail(error);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    ::close(fd);
    if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0)
        fail(errno);
    ::fsync(fd_);
}

} // namespace oskel::worker
