// SPDX-License-Identifier: MIT
#include "StateFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::coordinator {
namespace {

namespace fs = std::filesystem;

// Refusals and failures in this file leave as std::runtime_error through here, so the message has
// to name the file or folder itself; callers pass the errno text through reason.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string reason(int error) {
    return std::strerror(error);
}

// Keeps the permission and special bits and drops the file type: 0100664 gives "0664". Four digits
// and the terminator fit the eight bytes.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}

/// Who may change it: the user alone, or the text of the refusal.
std::optional<std::string> notOwnAlone(const struct stat& info) {
    // The owner is tested before the mode, because an owner can change the mode at any time, so
    // its bits prove nothing for a file of somebody else.
    if (info.st_uid != ::geteuid())
        return "belongs to another user";
    // One of the two write bits is enough to refuse: 0664 and 0602 fail, 0644 passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "may be written by others (mode " + octal(info.st_mode) + ")";
    return std::nullopt;
}

// Expects what fstat gives, or a stat call that does not follow links; otherwise a symbolic link
// would show the type of its target and pass. The type comes first, so a folder is reported as a
// folder and not for its link count.
void checkEntry(const struct stat& info, const std::string& path) {
    constexpr const char* remedy = "; the coordinator uses only regular files of its own there. Remove it.";
    if (!S_ISREG(info.st_mode))
        fail(path + " is " + kindOf(info.st_mode) + remedy);
    // A second name may be a file of someone else's, or one they can reach.
    if (info.st_nlink != 1)
        fail(path + " has more than one name (a hard link)" + remedy);
    if (const auto refusal = notOwnAlone(info))
        fail(path + " " + *refusal + remedy);
}

// Owns one descriptor and closes it at the end of the scope, also when fail throws. A negative
// number means none, so a failed open can be wrapped first and tested through get.
class Fd {
public:
    explicit Fd(int fd)
        : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    /// Closes it now, reporting the error a delayed write may give.
    int close() {
        const int result = ::close(fd_);
        // Forgotten even when close fails, or the destructor would close the number again, perhaps
        // after it was given to another file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

} // namespace

void replaceFile(const std::string& folder, const std::string& name, const std::string& contents,
                 mode_t mode) {
    const std::string target = folder + "/" + name;
    // The temporary lies in the target's own folder because rename cannot cross file systems.
    // mkostemp writes the final name over the six X in place, so this string later serves unlink
    // and rename.
    std::string temporary = folder + "/." + name + ".XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail("cannot write " + target + ": " + reason(errno));
    // Callers pass errno as an argument, so it is read before unlink can change it.
    const auto abandon = [&](int error) {
        ::unlink(temporary.c_str());
        fail("cannot write " + target + ": " + reason(error));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t put = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            abandon(errno);
        // A write may take less than asked: of 10000 bytes, a first write of 4096 leaves 5904 for
        // the next, from offset 4096.
        written += static_cast<std::size_t>(put);
    }
    // Mode and data are settled under the temporary name, so the target never shows a half-written
    // file. Without the fsync before the rename, a crash could leave the new name with missing
    // data. The chain stops at the first failure, so errno belongs to that call.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0)
        abandon(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        abandon(errno);
    // The new name lasts only once the folder itself is on disk.
    Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
}

StateFolder::StateFolder(std::string path)
    : path_(std::move(path)) {
    std::error_code error;
    const fs::path parent = fs::path(path_).parent_path();
    if (!parent.empty())
        fs::create_directories(parent, error);
    if (error)
        fail("cannot create " + parent.string() + ": " + error.message());
    // Made the user's alone whatever the umask; an existing folder is judged below, never changed.
    if (::mkdir(path_.c_str(), 0700) == 0)
        ::chmod(path_.c_str(), 0700);
    else if (errno != EEXIST)
        fail("cannot create the state folder " + path_ + ": " + reason(errno));
    // The descriptor holds on to this very folder: check and read look names up relative to it,
    // even if the path is renamed later.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        fail("cannot open the state folder " + path_ + ": " +
             (errno == ENOTDIR ? std::string("it is not a folder") : reason(errno)));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // Saved because close may change errno. The close is done by hand here and below, since no
        // destructor runs for an object whose constructor throws.
        const int saved = errno;
        ::close(fd_);
        fail("cannot open the state folder " + path_ + ": " + reason(saved));
    }
    if (const auto refusal = notOwnAlone(info)) {
        ::close(fd_);
        fail("the state folder " + path_ + " " + *refusal +
             "; it holds the private signing key, so it must be yours alone (mode 0700).");
    }
    // Whoever reads a file here, this program or a script beside it, must never wait on one.
    try {
        for (const auto& entry : fs::directory_iterator(path_)) {
            // The type is the entry's own, so a link to a FIFO is passed over here; check refuses
            // it when its name is used.
            const auto type = entry.symlink_status().type();
            if (type == fs::file_type::fifo || type == fs::file_type::character ||
                type == fs::file_type::block || type == fs::file_type::socket) {
                struct stat entryInfo {};
                ::lstat(entry.path().c_str(), &entryInfo);
                fail(entry.path().string() + " is " + kindOf(entryInfo.st_mode) +
                     "; the coordinator keeps only regular files in its state folder. Remove it.");
            }
        }
    } catch (const fs::filesystem_error& listing) {
        ::close(fd_);
        fail("cannot list the state folder " + path_ + ": " + listing.code().message());
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

StateFolder::~StateFolder() {
    ::close(fd_);
}

std::string StateFolder::file(const std::string& name) const {
    return path_ + "/" + name;
}

bool StateFolder::check(const std::string& name) const {
    struct stat info {};
    // Links are not followed, so one that points nowhere still counts as present and is refused,
    // not reported as missing.
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        fail("cannot look at " + file(name) + ": " + reason(errno));
    }
    checkEntry(info, file(name));
    return true;
}

std::optional<std::string> StateFolder::read(const std::string& name, std::size_t limit) const {
    if (!check(name))
        return std::nullopt;
    // Checked again on what was opened: a FIFO would not hold the open, nor a link lead elsewhere.
    Fd fd(::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        fail("cannot read " + file(name) + ": " + reason(errno));
    checkEntry(info, file(name));
    std::string contents;
    char buffer[16384];
    while (contents.size() < limit) {
        // Asks for no more than is left of the limit: with a limit of 20000, a first read of 16384
        // leaves 3616. A longer file is cut there without an error.
        const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - contents.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("cannot read " + file(name) + ": " + reason(errno));
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

void StateFolder::replace(const std::string& name, const std::string& contents, mode_t mode) const {
    replaceFile(path_, name, contents, mode);
}

} // namespace oskel::coordinator
