// SPDX-License-Identifier: MIT
#include "CoordinatorAddress.h"

#include "WorkerFailure.h"

#include <algorithm>
#include <arpa/inet.h>
#include <curl/curl.h>

namespace oskel::worker {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale as std::tolower would.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Does not return, so parse can go on after each test as if it had passed.
[[noreturn]] void refuse(std::string_view text, const std::string& why) {
    throw WorkerFailure(1, "The coordinator address \"" + std::string(text) + "\" cannot be used: " + why);
}

/// One part of the parsed URL, or nullopt when it has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    // The string libcurl hands out belongs to the caller and must go back through curl_free, so it
    // is copied first.
    std::string out = value;
    curl_free(value);
    return out;
}

} // namespace

bool CoordinatorAddress::isLoopbackHost(std::string_view host) {
    if (lower(host) == "localhost")
        return true;
    std::string text(host);
    // inet_pton takes no brackets, so "[::1]" is cut to "::1".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

CoordinatorAddress CoordinatorAddress::parse(std::string_view text) {
    if (text.find("://") == std::string_view::npos)
        refuse(text, "it is not an http or https URL.");
    std::shared_ptr<CURLU> url(curl_url(), curl_url_cleanup);
    if (!url)
        throw WorkerFailure(1, "Out of memory.");
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string whole(text);
    if (curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK)
        refuse(text, "it is not a valid URL.");

    CoordinatorAddress address;
    const std::string scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme == "https")
        address.secure = true;
    else if (scheme != "http")
        refuse(text, "only https (or http to this computer) is supported.");
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
        part(url.get(), CURLUPART_OPTIONS))
        refuse(text, "it must not carry a user name or password.");
    if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT))
        refuse(text, "its path may hold no blanks, queries or fragments.");
    const std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    // The path is read without decoding, so "%20" passes and a raw blank does not. The cast keeps
    // bytes above 0x7F from counting as negative and so as blanks.
    for (const char c : path) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7F)
            refuse(text, "its path may hold no blanks, queries or fragments.");
    }

    address.host = part(url.get(), CURLUPART_HOST).value_or("");
    if (address.host.empty())
        refuse(text, "its host name is not valid.");
    // With CURLU_DEFAULT_PORT an address that names no port yields its scheme's own, 443 for https
    // or 80 for http.
    const auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    address.port = port ? std::atoi(port->c_str()) : 0;
    if (address.port < 1 || address.port > 65535)
        refuse(text, "its port is outside 1 to 65535.");

    // This tests the host as written; openSocket in CoordinatorClient tests the address it
    // resolves to when connecting.
    if (!address.secure && !isLoopbackHost(address.host))
        refuse(text,
               "plain http is allowed only to this computer (localhost, 127.0.0.1 or ::1). Use an https "
               "address, so that the worker's credential travels encrypted to a verified server.");

    // "/" becomes empty and "/api//" becomes "/api", so a route that starts with "/" can be
    // appended directly.
    std::string base = path;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    address.basePath = base;
    address.url = std::move(url);
    return address;
}

} // namespace oskel::worker
