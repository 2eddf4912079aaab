// SPDX-License-Identifier: MIT
#pragma once

// A loopback HTTP server that answers each request with bytes the test chose, however wrong: for
// playing a coordinator that lies, floods or stalls. One connection at a time, each closed after its
// answer.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace oskel::testing {

// The constructor takes a port from the kernel and starts one thread, which accepts, reads a
// request, calls the handler and sends its answer before it accepts again. The handler therefore
// runs on that thread and not on the test's, and what it captures must outlive the server. The two
// threads share the stop flag and the request count, both atomic. The destructor raises the flag,
// wakes the thread out of accept and joins it, and the waiting and sending loops watch the same
// flag.
class ScriptedServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string headers; ///< As received, lines and all.
        std::string body;
        // Matches the name exactly, case included, and wants one space after the colon. The
        // leading line break keeps a name from matching inside a longer one. A missing header
        // gives an empty string.
        std::string header(const std::string& name) const {
            const auto at = headers.find("\r\n" + name + ": ");
            if (at == std::string::npos)
                return {};
            // The 4 covers the line break before the name and the colon and space after it.
            const auto start = at + name.size() + 4;
            return headers.substr(start, headers.find("\r\n", start) - start);
        }
    };
    /// After `stall`, `head` as given, then `fill` repeated until `fillBytes` have gone (or the peer
    /// stops reading). With `chunked`, each repeat is sent as one chunk of the chunked encoding.
    struct Answer {
        std::string head;
        std::string fill;
        // Counts bytes of `fill`, not chunk framing, and whole repeats are sent, so the total
        // rounds up to a multiple of the size of `fill`.
        std::uint64_t fillBytes = 0;
        bool chunked = false;
        std::chrono::milliseconds stall{0};
    };
    using Handler = std::function<Answer(const Request&)>;

    explicit ScriptedServer(Handler handler)
        : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which asks the kernel for a free one; getsockname then writes the
        // chosen port back here.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        // Started last, since the thread reads the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() {
        // Set before the shutdown, so that the loop finds it raised when accept returns.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // The listener is closed only after the join, while no thread can still be using its
        // descriptor.
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts requests read in full, and rises before the handler runs, so a test can see a request
    // whose answer is still stalled.
    int requests() const { return requests_; }

    /// A plain JSON answer.
    static Answer json(int status, const std::string& body, const std::string& extraHeaders = {}) {
        // Whatever is passed as extra headers must end its own lines, because the blank line
        // follows directly.
        return {"HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body,
                {},
                0,
                false};
    }

private:
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                // These two concern a signal or one lost connection; another error, such as the
                // one after shutdown, ends the thread.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            // A stalled reader must not hold the test for ever.
            timeval limit{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Request request;
            if (readRequest(connection, request)) {
                ++requests_;
                answer(connection, handler_(request));
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    // Returns false when the peer closes or the receive limit passes before the request is whole;
    // it is then neither counted nor answered.
    static bool readRequest(int connection, Request& request) {
        std::string data;
        char buffer[8192];
        std::size_t headEnd;
        // Searches all the data again after a read, so a blank line split over two reads is found.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        // For "POST /v1/hello HTTP/1.1" the spaces are at 4 and 14, so the path is the 9
        // characters from 5.
        const auto firstSpace = data.find(' ');
        const auto secondSpace = data.find(' ', firstSpace + 1);
        request.method = data.substr(0, firstSpace);
        request.path = data.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Keeps the line break before the first header and the one after the last, which header()
        // relies on.
        request.headers = data.substr(data.find("\r\n"), headEnd + 2 - data.find("\r\n"));
        const std::string length = request.header("Content-Length");
        const std::size_t wanted = length.empty() ? 0 : std::stoul(length);
        // Part of the body may have arrived together with the head.
        request.body = data.substr(headEnd + 4);
        while (request.body.size() < wanted) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            request.body.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    bool send(int connection, const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size() && !stopping_) {
            // Without MSG_NOSIGNAL, a worker that hangs up in the middle of an answer would end
            // the test process with SIGPIPE.
            const ssize_t put = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<std::size_t>(put);
        }
        return sent == bytes.size();
    }

    void answer(int connection, const Answer& answer) const {
        const auto end = std::chrono::steady_clock::now() + answer.stall;
        // Sleeps in short slices so that the destructor need not sit out a long stall.
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!send(connection, answer.head) || answer.fill.empty())
            return;
        // A fill of 65,536 bytes gets the size line "10000", as chunk sizes are hexadecimal.
        const std::string piece =
            answer.chunked ? hex(answer.fill.size()) + "\r\n" + answer.fill + "\r\n" : answer.fill;
        for (std::uint64_t sent = 0; sent < answer.fillBytes; sent += answer.fill.size()) {
            if (!send(connection, piece))
                return;
        }
        if (answer.chunked)
            send(connection, "0\r\n\r\n");
    }

    static std::string hex(std::size_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx", value);
        return text;
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace oskel::testing
