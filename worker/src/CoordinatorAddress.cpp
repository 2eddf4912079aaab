#include "CoordinatorAddress.h"

#include "WorkerFailure.h"

#include <algorithm>
#include <arpa/inet.h>

namespace oskel::worker {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
    throw WorkerFailure(1, "The coordinator address \"" + std::string(text) + "\" cannot be used: " + why);
}

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

bool CoordinatorAddress::isLoopbackHost(std::string_view host) {
    if (lower(host) == "localhost")
        return true;
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string CoordinatorAddress::origin() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(secure ? "https" : "http") + "://" + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

CoordinatorAddress CoordinatorAddress::parse(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        refuse(text, "it is not an http or https URL.");
    CoordinatorAddress address;
    const std::string scheme = lower(text.substr(0, schemeEnd));
    if (scheme == "https")
        address.secure = true;
    else if (scheme != "http")
        refuse(text, "only https (or http to this computer) is supported.");

    const std::string_view rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find('/');
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view path =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos)
        refuse(text, "it must not carry a user name or password.");
    for (const char c : path) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#' || c == '\\' || c == 0x7F)
            refuse(text, "its path may hold no blanks, queries or fragments.");
    }

    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            refuse(text, "its IPv6 address is not closed with \"]\".");
        address.host = std::string(authority.substr(1, close - 1));
        in6_addr v6{};
        if (inet_pton(AF_INET6, address.host.c_str(), &v6) != 1)
            refuse(text, "its IPv6 address is not valid.");
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            refuse(text, "it has text after its IPv6 address.");
        portText = after.empty() ? after : after.substr(1);
        if (!after.empty() && portText.empty())
            refuse(text, "its port is empty.");
    } else {
        const auto colon = authority.rfind(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty())
                refuse(text, "its port is empty.");
        }
        if (address.host.empty() || !std::all_of(address.host.begin(), address.host.end(), isHostChar))
            refuse(text, "its host name is not valid.");
    }

    address.port = address.secure ? 443 : 80;
    if (!portText.empty()) {
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            refuse(text, "its port is not a number.");
        address.port = std::stoi(std::string(portText));
        if (address.port < 1 || address.port > 65535)
            refuse(text, "its port is outside 1 to 65535.");
    }

    if (!address.secure && !isLoopbackHost(address.host))
        refuse(text,
               "plain http is allowed only to this computer (localhost, 127.0.0.1 or ::1). Use an https "
               "address, so that the worker's credential travels encrypted to a verified server.");

    std::string base(path);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    address.basePath = base;
    return address;
}

} // namespace oskel::worker
