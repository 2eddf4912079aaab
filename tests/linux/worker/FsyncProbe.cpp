// SPDX-License-Identifier: MIT
// Preloaded into a program under test: keeps track of the regular files written since their last fsync,
// and for every rename notes in $OSKEL_FSYNC_PROBE_LOG whether the file put in place was on disk first
// ("synced NAME" or "unsynced NAME"). A rename of an unsynced file can leave an empty file after a crash.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Shared by the write, sync and rename wrappers below, which threads of the tested program may
// enter at the same time.
std::mutex& lock() {
    static std::mutex instance;
    return instance;
}

// Built on first call, so a write made by another library's initialiser finds a constructed set;
// one at namespace scope might not be built yet. Read and changed only while lock() is held.
std::set<FileId>& unsynced() {
    static std::set<FileId> files;
    return files;
}

// RTLD_NEXT looks past this library for the following definition of the name, where a plain call
// would come back to the wrapper. The cast is unchecked, so the caller has to spell out the exact
// signature.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Files are known by device and inode, not by descriptor or path. A sync through a second
// descriptor therefore clears what the first one wrote, and noteRename can find the file again by
// its name. Pipes, sockets and terminals are passed over.
void mark(int fd, bool written) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const std::lock_guard guard(lock());
    if (written)
        unsynced().insert({info.st_dev, info.st_ino});
    else
        unsynced().erase({info.st_dev, info.st_ino});
}

void noteRename(int folder, const char* from, const char* to) {
    struct stat info {};
    // A rename moves a symbolic link itself and not its target, so the link is not followed; links
    // and folders are skipped because they are not regular files.
    if (::fstatat(folder, from, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return;
    bool synced;
    {
        // The lock covers the lookup alone and is released before the log is opened and written.
        const std::lock_guard guard(lock());
        synced = unsynced().count({info.st_dev, info.st_ino}) == 0;
    }
    const char* log = std::getenv("OSKEL_FSYNC_PROBE_LOG");
    if (!log)
        return;
    // Going through the wrapper would enter the log itself among the unsynced files.
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    // The line is built whole and written in one call on an O_APPEND descriptor, so lines from
    // several processes each go to the end of the log.
    const std::string line = std::string(synced ? "synced " : "unsynced ") + to + "\n";
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        realWrite(fd, line.data(), line.size());
        ::close(fd);
    }
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t put = real(fd, data, size);
    // A failed or empty write leaves the state alone, while a partial one already counts as
    // unsynced.
    if (put > 0)
        mark(fd, true);
    return put;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t put = real(fd, data, size, at);
    if (put > 0)
        mark(fd, true);
    return put;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const ssize_t put = real(fd, parts, count);
    if (put > 0)
        mark(fd, true);
    return put;
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    // After a failed sync the file stays marked, since its data may not have reached the disk.
    if (result == 0)
        mark(fd, false);
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    if (result == 0)
        mark(fd, false);
    return result;
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    // This has to come before the real call: afterwards the old name no longer leads to the file.
    noteRename(AT_FDCWD, from, to);
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    noteRename(fromFolder, from, to);
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    noteRename(fromFolder, from, to);
    return real(fromFolder, from, toFolder, to, flags);
}
}
