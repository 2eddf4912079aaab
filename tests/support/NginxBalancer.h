// SPDX-License-Identifier: MIT
#pragma once

// nginx as the one address in front of several HTTP servers on loopback: a free port of 127.0.0.1, its
// files in a temporary folder, one process (no master, no user switching), stopped when it goes.

#include "support/ChildProcess.h"
#include "support/TemporaryTree.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace oskel::testing {

// Picks a free loopback port, writes a configuration that forwards to the given ports, and starts
// nginx on it as a child process. The constructor returns only once a connection to the port
// succeeds, so callers can use the URL at once. The configuration sends the access log to the same
// temporary folder, and the upstream addresses are read back from there.
class NginxBalancer {
public:
    explicit NginxBalancer(const std::vector<int>& ports) {
        // The port is free when asked; another program may take it before nginx does, so a few tries.
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
            port_ = freePort();
            writeConfig(ports);
            // The prefix given by `-p` is what `nginx.conf` is resolved against. `-e` covers
            // errors logged before the configuration has been read.
            auto child = std::make_unique<Child>(
                "/usr/sbin/nginx",
                std::vector<std::string>{"-e", (folder_.root() / "error.log").string(), "-p",
                                         folder_.root().string(), "-c", "nginx.conf"});
            // Ends early if nginx exits, even with status 0, because the optional is tested for
            // having a value. A zero limit makes `wait` poll once without sleeping. The second
            // `accepts` tells a listening port from an exit; on failure `child` is killed and
            // reaped before the next try.
            if (waitFor([&] { return accepts(port_) || child->wait(std::chrono::milliseconds(0)); },
                        std::chrono::seconds(10)) &&
                accepts(port_))
                child_ = std::move(child);
        }
        if (!child_)
            throw std::runtime_error("nginx did not start");
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// Each proxied request's upstream address, one a line.
    std::string upstreams() const {
        std::ifstream in(folder_.root() / "upstreams.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel to choose one, which `getsockname` then reads back in
        // network byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    // Opening the file truncates it, so a retry replaces the earlier port. The stream closes on
    // return, before nginx is started.
    void writeConfig(const std::vector<int>& ports) const {
        const std::string root = folder_.root().string();
        std::ofstream config(folder_.root() / "nginx.conf");
        // Without daemon or master, the spawned process is the server itself, so killing the child
        // leaves no worker behind.
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << root << "/nginx.pid;\n"
               << "error_log " << root << "/error.log warn;\n"
               << "events { worker_connections 4096; }\n"
               << "http {\n"
               << "  log_format upstream '$upstream_addr';\n"
               << "  access_log " << root << "/upstreams.log upstream;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            config << "  " << temp << "_temp_path " << root << "/" << temp << ";\n";
        config << "  upstream coordinators {\n";
        for (const int port : ports)
            config << "    server 127.0.0.1:" << port << ";\n";
        // Reusing upstream connections needs HTTP/1.1 and a cleared Connection header as well as
        // `keepalive`.
        config << "    keepalive 64;\n  }\n"
               << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
               << "    location / {\n      proxy_pass http://coordinators;\n"
               << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
               << "    }\n  }\n}\n";
    }

    TemporaryTree folder_;
    int port_ = 0;
    // Declared after `folder_`, so it is destroyed first and nginx has ended before its files are
    // removed.
    std::unique_ptr<Child> child_;
};

} // namespace oskel::testing
