// SPDX-License-Identifier: MIT
#include "ui/UnixSignalQuitter.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel {
namespace {

// A signal handler can reach nothing but globals; a lock-free atomic is safe to read there.
std::atomic<int> wakeSocket{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int signal) {
    const int savedErrno = errno;
    const int socket = wakeSocket.load(std::memory_order_relaxed);
    if (socket >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // A full socket already holds a pending wake-up, so a lost byte loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(socket, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

UnixSignalQuitter::UnixSignalQuitter(QObject* parent)
    : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets_.data()) != 0) {
        sockets_ = {-1, -1};
        return;
    }
    wakeSocket.store(sockets_[0]);
    notifier_ = new QSocketNotifier(sockets_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSignalQuitter::drain);

    for (std::size_t i = 0; i < quitSignals.size(); ++i) {
        // SIGTERM is how a service manager or a session ends the application, so an ignore handed down
        // must not make it unstoppable; an ignored SIGINT or SIGHUP is what nohup and background jobs ask.
        struct sigaction current {};
        ::sigaction(quitSignals[i], nullptr, &current);
        if (current.sa_handler == SIG_IGN && quitSignals[i] != SIGTERM)
            continue;
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        installed_[i] = ::sigaction(quitSignals[i], &action, &previous_[i]) == 0;
    }
}

UnixSignalQuitter::~UnixSignalQuitter() {
    for (std::size_t i = 0; i < quitSignals.size(); ++i) {
        if (installed_[i])
            ::sigaction(quitSignals[i], &previous_[i], nullptr);
    }
    wakeSocket.store(-1);
    delete notifier_;
    for (int socket : sockets_) {
        if (socket >= 0)
            ::close(socket);
    }
}

void UnixSignalQuitter::drain() {
    unsigned char bytes[64];
    while (::read(sockets_[1], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
}

} // namespace oskel
