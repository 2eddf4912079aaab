// SPDX-License-Identifier: MIT
#include "platform/linux/PosixProcessLauncher.h"

#include "platform/linux/OutputChannel.h"
#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

extern char** environ;

namespace oskel {
namespace {

constexpr int backgroundNiceIncrement = 10;
constexpr int lowestPriorityNice = 19;
constexpr std::size_t childStackSize = 64 * 1024;
constexpr std::size_t readChunkSize = OutputChannel::batch;

// The kernel's sigset size, which is smaller than glibc's sigset_t.
constexpr unsigned long kernelSigsetSize = (_NSIG - 1) / 8;
// An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask, whatever the field order of
// the architecture; an all-zero sigset is the empty mask. Static, so the child never needs memset.
constexpr unsigned long zeroKernelBlock[16] = {};

// The child moves its descriptors onto 1 and 2; a source among 0..2 (the application started with a
// standard stream closed) could be overwritten before it is copied.
UniqueFd aboveStandardStreams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO)
        return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

std::string errorText(const std::string& executable, const char* step, int error) {
    std::string text = "Cannot start " + executable + ": ";
    if (step != nullptr)
        text += std::string(step) + ": ";
    return text + std::generic_category().message(error);
}

// Shared with the child, which runs in the parent's memory while the parent is suspended until the exec
// succeeds or the child exits; plain fields are enough.
struct ChildSetup {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdoutFd = -1;
    int stderrFd = -1;
    pid_t parentPid = 0;
    bool background = false;
    // Set by the child when a step fails, in which case it exits instead of running the program.
    int error = 0;
    const char* failedStep = nullptr;
};

// Runs in the child on the parent's memory and the calling thread's TLS, so it calls nothing that could
// take a lock or touch allocator or sanitizer state: raw system calls only, no instrumentation.
__attribute__((no_sanitize("address", "undefined"), noinline)) int childMain(void* arg) {
    auto* setup = static_cast<ChildSetup*>(arg);
    const char* step = nullptr;

    // All signals are still blocked, so no handler of the application can run here before this.
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, zeroKernelBlock, nullptr, kernelSigsetSize);
    }

    // Ctrl-C in a terminal goes to the foreground group: the application's, not the worker's.
    if (::syscall(SYS_setpgid, 0, 0) != 0) {
        step = "setpgid";
        goto failed;
    }

    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
        step = "prctl";
        goto failed;
    }
    // The application may have died before the death signal was armed; nobody waits for this child.
    if (::syscall(SYS_getppid) != setup->parentPid)
        ::syscall(SYS_exit_group, 128 + SIGTERM);

    if (setup->background) {
        // The raw call returns 20 - nice.
        const long nice = 20 - ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
        const long target = nice + backgroundNiceIncrement < lowestPriorityNice
                                ? nice + backgroundNiceIncrement
                                : lowestPriorityNice;
        if (::syscall(SYS_setpriority, PRIO_PROCESS, 0, target) != 0) {
            step = "setpriority";
            goto failed;
        }
    }

    // Both sources are above 2, so dup3 never meets its own target.
    if (::syscall(SYS_dup3, setup->stdoutFd, STDOUT_FILENO, 0) < 0 ||
        ::syscall(SYS_dup3, setup->stderrFd, STDERR_FILENO, 0) < 0) {
        step = "dup3";
        goto failed;
    }
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        step = "close_range";
        goto failed;
    }

    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, zeroKernelBlock, nullptr, kernelSigsetSize);
    ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);

failed:
    setup->error = errno;
    setup->failedStep = step;
    return 127;
}

// Shared by the handle and the supervisor; the descriptor closes once the program has been reaped.
struct ProcessState {
    std::mutex mutex;
    int pidfd = -1;
};

class PosixProcess : public Process {
public:
    explicit PosixProcess(std::shared_ptr<ProcessState> state)
        : state_(std::move(state)) {}

    void terminate() override {
        const std::lock_guard lock(state_->mutex);
        // A pidfd names this process only, even once its PID is reused; after the end it fails harmlessly.
        if (state_->pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, state_->pidfd, SIGTERM, nullptr, 0u);
    }

private:
    std::shared_ptr<ProcessState> state_;
};

// One read from the non-blocking pipe into the channel; false at the end of the output or on an error.
// `room` turns false once the channel is full.
bool readSome(int fd, std::vector<char>& buffer, OutputChannel& channel, bool& room) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            room = channel.push(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// What is in the pipe now, and no more: a descendant may hold it open and keep writing. Taken also when
// the channel is full, as the pipe holds no more than its own size.
void drainAvailable(int fd, std::vector<char>& buffer, OutputChannel& channel) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return;
    auto left = static_cast<std::size_t>(available);
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(left, buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        channel.push(buffer.data(), static_cast<std::size_t>(n));
        left -= std::min(left, static_cast<std::size_t>(n));
    }
}

int exitStatusOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return 128 + info.si_status;
}

// Blocks until the program has ended and reaps it; -1 when the status is gone.
int reap(int pidfd) {
    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    // Only an application that lets the kernel reap its children (SIGCHLD ignored) gets -1.
    return waited == 0 ? exitStatusOf(info) : -1;
}

// Blocks every signal of the calling thread for its lifetime: a handler of the application must never run
// in the child, which shares its memory, nor on the supervisor, which would see EINTR.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// A running program as the supervisor holds it.
struct Worker {
    std::shared_ptr<ProcessState> state = std::make_shared<ProcessState>();
    UniqueFd output;
    // With captured output, the parser's thread holds the termination handler and calls it.
    std::shared_ptr<OutputChannel> channel;
    bool outputPaused = false; // the channel is full, so the pipe is out of the set
    TerminationHandler onEnd;
};

// Parses one program's output as it arrives, then reports its end: on a thread of its own, so that a
// long output never holds up the supervisor and the other programs.
void parseAndReport(const std::shared_ptr<OutputChannel>& channel, const TerminationHandler& onEnd) {
    auto result = readResultObject(*channel);
    channel->stopReading();
    if (const auto exitStatus = channel->exitStatus(); exitStatus && onEnd)
        onEnd(ProcessEnd{*exitStatus, std::move(result)});
}

// Epoll keys: 0 is the wake-up, then a worker's pidfd is 2 * id and its pipe 2 * id + 1. Ids are never
// reused, so an event left over for a worker that has just been finished names nobody.
constexpr std::uint64_t wakeKey = 0;
constexpr std::uint64_t outputBit = 1;
constexpr int eventsPerWait = 64;

} // namespace

// Everything the supervisor thread touches lives here, kept alive by the thread itself; the launcher only
// hands workers over and says when it is gone.
class PosixProcessLauncher::Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    // Main thread. An errno value, or 0 once the thread runs.
    int start() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_)
            return errno;
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_)
            return errno;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = wakeKey;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
            return errno;
        try {
            const AllSignalsBlocked blocked; // inherited by the thread
            std::thread([self = shared_from_this()] {
                // Named, so a profile of the application tells its threads apart.
                ::pthread_setname_np(::pthread_self(), "supervisor");
                self->run();
            }).detach();
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    }

    // Main thread. Takes the worker and returns 0, or returns an errno value and leaves the worker with
    // the caller, which the supervisor has then never seen.
    int add(std::unique_ptr<Worker>& worker) {
        // Held until both descriptors are in the set, so the supervisor cannot act on a worker that may
        // still be handed back.
        const std::lock_guard lock(mutex_);
        const std::uint64_t id = ++lastId_;
        const int pidfd = worker->state->pidfd;
        const int output = worker->output.get();
        try {
            workers_.emplace(id, std::move(worker));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id << 1;
        int error = 0;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd, &event) != 0) {
            error = errno;
        } else if (output >= 0) {
            event.data.u64 = id << 1 | outputBit;
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, output, &event) != 0) {
                error = errno;
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pidfd, nullptr);
            }
        }
        if (error != 0) {
            const auto it = workers_.find(id);
            worker = std::move(it->second);
            workers_.erase(it);
        }
        return error;
    }

    // Main thread, once: the thread ends as soon as no worker is left.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
    }

private:
    void run() {
        std::vector<char> buffer(readChunkSize);
        epoll_event events[eventsPerWait];
        for (;;) {
            const int count = ::epoll_wait(epoll_.get(), events, eventsPerWait, -1);
            if (count < 0 && errno != EINTR)
                std::abort(); // only a broken epoll descriptor gets here; nothing could be reaped
            for (int i = 0; i < count; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == wakeKey) {
                    std::uint64_t ignored = 0;
                    [[maybe_unused]] const auto drained = ::read(wake_.get(), &ignored, sizeof ignored);
                    resumeOutputs();
                    continue;
                }
                Worker* worker = find(key >> 1);
                if (worker == nullptr)
                    continue;
                if ((key & outputBit) == 0) {
                    finish(key >> 1, *worker, buffer);
                    continue;
                }
                bool room = true;
                if (!readSome(worker->output.get(), buffer, *worker->channel, room))
                    closeOutput(*worker);
                else if (!room)
                    pauseOutput(*worker);
            }
            const std::lock_guard lock(mutex_);
            if (stopping_ && workers_.empty())
                return;
        }
    }

    // Only this thread removes workers, so the pointer stays valid after the lock is released.
    Worker* find(std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        const auto it = workers_.find(id);
        return it == workers_.end() ? nullptr : it->second.get();
    }

    void closeOutput(Worker& worker) {
        if (!worker.outputPaused)
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, worker.output.get(), nullptr);
        worker.output.reset();
    }

    // Out of the set rather than with no events, as a closed pipe would still report its hang-up.
    void pauseOutput(Worker& worker) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, worker.output.get(), nullptr);
        worker.outputPaused = true;
    }

    void resumeOutputs() {
        const std::lock_guard lock(mutex_);
        for (auto& [id, worker] : workers_) {
            if (!worker->outputPaused || !worker->channel->hasRoom())
                continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = id << 1 | outputBit;
            // Should this fail, the program's end still drains what its pipe holds.
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, worker->output.get(), &event) == 0)
                worker->outputPaused = false;
        }
    }

public:
    // Any thread: a full channel has room again.
    void wake() {
        const std::uint64_t one = 1;
        // A full counter already wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    // The pidfd is readable: the program has exited, so reaping it does not block. The result is taken
    // now, not when the output closes, which a descendant could delay indefinitely.
    void finish(std::uint64_t id, Worker& worker, std::vector<char>& buffer) {
        if (worker.output) {
            drainAvailable(worker.output.get(), buffer, *worker.channel);
            closeOutput(worker);
        }
        ProcessState& state = *worker.state;
        // Explicitly, as a copy of the descriptor in a child forked elsewhere would keep it in the set.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, state.pidfd, nullptr);
        const int exitStatus = reap(state.pidfd);
        {
            const std::lock_guard lock(state.mutex);
            ::close(state.pidfd);
            state.pidfd = -1;
        }

        std::unique_ptr<Worker> done;
        {
            const std::lock_guard lock(mutex_);
            const auto it = workers_.find(id);
            done = std::move(it->second);
            workers_.erase(it);
        }
        if (done->channel)
            done->channel->close(exitStatus);
        else if (done->onEnd)
            done->onEnd(ProcessEnd{exitStatus, std::nullopt});
    }

    UniqueFd epoll_;
    UniqueFd wake_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Worker>> workers_;
    std::uint64_t lastId_ = 0;
    bool stopping_ = false;
};

PosixProcessLauncher::~PosixProcessLauncher() {
    if (supervisor_)
        supervisor_->stop();
    if (childStack_ != nullptr)
        ::munmap(childStack_, childStackSize);
}

LaunchResult PosixProcessLauncher::launch(const LaunchRequest& request, TerminationHandler onEnd) {
    LaunchResult result;
    auto fail = [&](const char* step, int error) {
        result.error = errorText(request.executable, step, error);
        return result;
    };

    if (!supervisor_) {
        auto supervisor = std::make_shared<Supervisor>();
        if (const int error = supervisor->start(); error != 0)
            return fail("supervisor", error);
        supervisor_ = std::move(supervisor);
    }
    if (childStack_ == nullptr) {
        void* stack = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return fail("mmap", errno);
        childStack_ = stack;
    }

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const std::string& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    UniqueFd nullDevice = aboveStandardStreams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!nullDevice)
        return fail("/dev/null", errno);

    UniqueFd outputWrite;
    // Allocated before the clone, so nothing can fail between the start and the hand-over but the hand-over
    // and the parser's thread.
    auto worker = std::make_unique<Worker>();
    if (request.captureOutput) {
        // Weakly, so the parser's thread never keeps the supervisor and its descriptors past its own end.
        worker->channel = std::make_shared<OutputChannel>([supervisor = std::weak_ptr(supervisor_)] {
            if (const auto alive = supervisor.lock())
                alive->wake();
        });
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail("pipe", errno);
        worker->output = aboveStandardStreams(UniqueFd(fds[0]));
        outputWrite = aboveStandardStreams(UniqueFd(fds[1]));
        // Only the reading end: the program's end stays blocking.
        if (!worker->output || !outputWrite || ::fcntl(worker->output.get(), F_SETFL, O_NONBLOCK) != 0)
            return fail("pipe", errno);
    } else {
        worker->onEnd = std::move(onEnd);
    }

    ChildSetup setup;
    setup.path = request.executable.c_str();
    setup.argv = argv.data();
    setup.envp = environ;
    setup.stdoutFd = outputWrite ? outputWrite.get() : nullDevice.get();
    setup.stderrFd = nullDevice.get();
    setup.parentPid = ::getpid();
    setup.background = request.qualityOfService == QualityOfService::utility;

    int pidfd = -1;
    pid_t pid = -1;
    int cloneError = 0;
    {
        const AllSignalsBlocked blocked;
        // The stack grows down on every architecture this runs on.
        pid = ::clone(childMain, static_cast<char*>(childStack_) + childStackSize,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
        cloneError = errno;
    }
    if (pid < 0)
        return fail("clone", cloneError);

    UniqueFd process(pidfd);
    if (setup.error != 0) {
        // The child has already exited: this returns at once.
        reap(process.get());
        return fail(setup.failedStep, setup.error);
    }

    outputWrite.reset();
    nullDevice.reset();

    // Nothing would reap the program or report its end: stop it now, before anything depends on it.
    auto abandon = [&](const char* step, int error) {
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0u);
        reap(process.get());
        worker->state->pidfd = -1;
        return fail(step, error);
    };
    std::shared_ptr<OutputChannel> channel = worker->channel;
    if (channel) {
        try {
            const AllSignalsBlocked blocked; // inherited by the thread
            std::thread([channel, onEnd = std::move(onEnd)] {
                ::pthread_setname_np(::pthread_self(), "output parser");
                parseAndReport(channel, onEnd);
            }).detach();
        } catch (const std::system_error& error) {
            return abandon("parser", error.code().value());
        }
    }
    worker->state->pidfd = process.get();
    std::shared_ptr<ProcessState> state = worker->state;
    if (const int error = supervisor_->add(worker); error != 0) {
        if (channel)
            channel->close(std::nullopt); // its thread ends without reporting
        return abandon("epoll", error);
    }
    static_cast<void>(process.release());
    result.process = std::make_shared<PosixProcess>(std::move(state));
    return result;
}

} // namespace oskel
