// SPDX-License-Identifier: MIT
#include "platform/linux/DisplayProbe.h"

#include "platform/linux/UniqueFd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

namespace oskel {

namespace {

/// Whether an X server answers at `name` and lets this user in (authorisation included).
bool xServerAccepts(const std::string& name) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool accepted = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return accepted;
}

/// Whether a Wayland compositor listens at `name`: a socket path, or a name in XDG_RUNTIME_DIR.
bool waylandServerAccepts(const std::string& name, const std::optional<std::string>& runtimeDir) {
    std::string path = name;
    if (path.front() != '/') {
        if (!runtimeDir || runtimeDir->empty())
            return false;
        path = *runtimeDir + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    path.copy(address.sun_path, path.size());
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket.get() >= 0 &&
           ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

/// Empty when `variable` names a server that `accepts`; otherwise what is wrong with it.
template <typename Accepts>
std::string problemWith(const char* variable, const std::optional<std::string>& value, Accepts accepts) {
    if (!value)
        return std::string(variable) + " is unset";
    if (value->empty())
        return std::string(variable) + " is empty";
    if (!accepts(*value))
        return std::string(variable) + "=" + *value + " names no server that accepts a connection";
    return {};
}

} // namespace

std::optional<std::string> missingDisplay(const Environment& environment, std::string_view platform,
                                          std::string_view xDisplay) {
    bool wantsX = platform.empty();
    bool wantsWayland = platform.empty();
    // Qt tries the entries in turn, each one "name" or "name:options".
    while (!platform.empty()) {
        const auto end = platform.find(';');
        const std::string_view entry = platform.substr(0, end);
        const std::string_view name = entry.substr(0, entry.find(':'));
        platform = end == std::string_view::npos ? std::string_view{} : platform.substr(end + 1);
        if (name == "xcb")
            wantsX = true;
        else if (name.substr(0, 7) == "wayland")
            wantsWayland = true;
        else if (!name.empty())
            return std::nullopt; // offscreen, minimal, vnc, eglfs and the like need no display server
    }

    std::string problems;
    const auto add = [&](std::string problem) {
        problems += (problems.empty() ? "" : " and ") + problem;
        return problem.empty();
    };
    if (wantsX) {
        const auto display = xDisplay.empty() ? environment.variable("DISPLAY") : std::string(xDisplay);
        if (add(problemWith("DISPLAY", display, xServerAccepts)))
            return std::nullopt;
    }
    if (wantsWayland) {
        const auto runtimeDir = environment.variable("XDG_RUNTIME_DIR");
        const auto accepts = [&](const std::string& name) { return waylandServerAccepts(name, runtimeDir); };
        if (add(problemWith("WAYLAND_DISPLAY", environment.variable("WAYLAND_DISPLAY"), accepts)))
            return std::nullopt;
    }
    return problems;
}

} // namespace oskel
