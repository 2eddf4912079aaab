// SPDX-License-Identifier: MIT
#include "platform/linux/DeviceChanges.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace oskel {
namespace {

constexpr unsigned kernelUeventGroup = 1;

// The kernel sends untagged uevents, such as those of power supplies and thermal zones, only to sockets of
// the initial user namespace; in another one a socket opens and stays silent.
bool inInitialUserNamespace() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    return static_cast<bool>(map >> inside >> outside >> count) && inside == 0 && outside == 0 &&
           count == 4294967295UL;
}

UniqueFd openUeventSocket() {
    if (!inInitialUserNamespace())
        return {};
    UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!socket)
        return {};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kernelUeventGroup;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return socket;
}

// "add@/devices/...\0ACTION=add\0DEVPATH=...\0SUBSYSTEM=power_supply\0...": the subsystem of an event
// that adds, removes or renames a device, or nothing for any other.
std::string_view addedOrRemoved(std::string_view message) {
    std::string_view action;
    std::string_view subsystem;
    while (!message.empty()) {
        const auto end = message.find('\0');
        const std::string_view field = message.substr(0, end);
        if (field.starts_with("ACTION="))
            action = field.substr(7);
        else if (field.starts_with("SUBSYSTEM="))
            subsystem = field.substr(10);
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    }
    return action == "add" || action == "remove" || action == "move" ? subsystem : std::string_view();
}

} // namespace

DeviceChanges::DeviceChanges() = default;

DeviceChanges::DeviceChanges(UniqueFd socket)
    : socket_(std::move(socket))
    , opened_(true) {}

bool DeviceChanges::changed(const std::string& subsystem) {
    // Nothing before the first ask matters: every subsystem's first ask says yes.
    if (!opened_) {
        socket_ = openUeventSocket();
        opened_ = true;
    }
    if (!socket_)
        return true;
    drain();
    if (!socket_)
        return true;
    const bool first = asked_.insert(subsystem).second;
    return changed_.erase(subsystem) > 0 || first;
}

void DeviceChanges::drain() {
    // A uevent is at most a few kilobytes of text.
    std::array<char, 8192> buffer;
    while (socket_) {
        const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            const std::string_view subsystem =
                addedOrRemoved(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (!subsystem.empty())
                changed_.emplace(subsystem);
        } else if (errno == EAGAIN) {
            return;
        } else if (errno == ENOBUFS) {
            // The socket overflowed and events were dropped: any of them may have been a change.
            changed_.insert(asked_.begin(), asked_.end());
        } else if (errno != EINTR) {
            // Without the socket every ask says yes from now on.
            socket_.reset();
        }
    }
}

} // namespace oskel
