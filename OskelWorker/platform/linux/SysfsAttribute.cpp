// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsAttribute.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace oskel::sysfs {

namespace {

// sysfs serves an attribute as at most one page.
constexpr std::size_t attributeLimit = 4096;

} // namespace

std::optional<std::string> readAttribute(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file)
        return std::nullopt;
    std::string text(attributeLimit, '\0');
    std::size_t used = 0;
    bool failed = false;
    // One read may return less than asked, so bytes are appended at `used` until end of file or a
    // full buffer; text beyond 4096 bytes is cut without an error.
    while (used < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    if (failed)
        return std::nullopt;
    text.resize(used);
    // Makes "42 \n" into "42", which parseInteger accepts; a file of whitespace alone gives an
    // empty string, not none.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

Directory::Directory(std::string path)
    : path_(std::move(path)) {}

Directory::~Directory() {
    close();
}

// The source is left with a null stream, so only one of the two objects closes it.
Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_))
    , dir_(std::exchange(other.dir_, nullptr)) {}

void Directory::close() {
    if (dir_ != nullptr)
        ::closedir(dir_);
    // Null makes a second close harmless and tells names() to open the path again.
    dir_ = nullptr;
}

std::optional<std::vector<std::string>> Directory::names() {
    // The open folder serves only while the path still names it: a folder removed, or made again, lists
    // nothing of what is there now.
    if (dir_ != nullptr) {
        struct stat named {};
        struct stat held {};
        // Inode numbers are unique only within one file system, so the device must match too.
        if (::stat(path_.c_str(), &named) != 0 || ::fstat(::dirfd(dir_), &held) != 0 ||
            named.st_ino != held.st_ino || named.st_dev != held.st_dev)
            close();
    }
    if (dir_ == nullptr) {
        dir_ = ::opendir(path_.c_str());
        if (dir_ == nullptr)
            return std::nullopt;
    } else {
        ::rewinddir(dir_);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0) {
        close();
        return std::nullopt;
    }
    return names;
}

std::optional<long long> parseInteger(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "12ab" fails on `stop`, while a
    // number too large for long long fails on `error`. A minus sign is accepted, a leading plus or
    // space is not.
    if (error != std::errc() || stop != end || text.empty())
        return std::nullopt;
    return value;
}

} // namespace oskel::sysfs
