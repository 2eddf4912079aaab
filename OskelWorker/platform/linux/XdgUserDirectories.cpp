// SPDX-License-Identifier: MIT
#include "platform/linux/XdgUserDirectories.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace oskel {

namespace {

bool isAbsolute(const std::optional<std::string>& path) {
    return path && !path->empty() && path->front() == '/';
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::optional<std::string> passwordDatabaseHome() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr)
        return std::nullopt;
    return std::string(found->pw_dir);
}

} // namespace

XdgUserDirectories::XdgUserDirectories(const Environment& environment)
    : environment_(environment) {}

std::optional<std::string> XdgUserDirectories::dataHome() const {
    // The XDG rules say a relative value is invalid and must be ignored.
    if (auto dataHome = environment_.variable("XDG_DATA_HOME"); isAbsolute(dataHome))
        return withoutTrailingSlashes(std::move(*dataHome));
    auto home = homeDirectory();
    if (!home)
        return std::nullopt;
    while (!home->empty() && home->back() == '/')
        home->pop_back();
    return *home + "/.local/share";
}

std::optional<std::string> XdgUserDirectories::homeDirectory() const {
    if (auto home = environment_.variable("HOME"); isAbsolute(home))
        return home;
    // Without an entry, or when the lookup fails, there is no home: the root in its place would put the
    // user's files where they do not belong.
    if (auto home = passwordDatabaseHome(); isAbsolute(home))
        return home;
    return std::nullopt;
}

} // namespace oskel
