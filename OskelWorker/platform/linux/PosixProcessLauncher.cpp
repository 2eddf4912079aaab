// SPDX-License-Identifier: MIT
#include "platform/linux/PosixProcessLauncher.h"

#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace oskel {
namespace {

constexpr int backgroundNiceIncrement = 10;
constexpr int lowestPriorityNice = 19;
constexpr std::size_t childStackSize = 64 * 1024;
constexpr std::size_t drainChunkSize = 64 * 1024;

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

// Shared by the handle and the supervising thread; the descriptor closes once the program has been reaped.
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

int exitStatusOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return 128 + info.si_status;
}

// Blocks until the program has ended and reaps it; -1 when the status is gone.
int reap(int pidfd) {
    // Wait in poll, not in waitid: when the application is killed, its main thread dies first and the
    // program, told by its death signal, may end while this thread is still being torn down. A thread
    // woken in waitid reaps the program on its way out, and whoever inherits the program would never see
    // it end; a thread woken in poll just dies.
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    // Only an application that lets the kernel reap its children (SIGCHLD ignored) gets -1.
    return waited == 0 ? exitStatusOf(info) : -1;
}

// Blocks every signal of the calling thread for its lifetime: a handler of the application must never run
// in the child, which shares its memory, nor on a supervising thread, which would see EINTR.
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

// A program's standard output up to the program's end, read straight from the non-blocking pipe while
// waiting on the pipe and the process at once. Once the program has ended, only what the pipe holds then
// belongs to it: a descendant may keep the pipe open and go on writing. Nothing is held here, so a program
// that writes faster than its output is read waits on the full pipe.
class OutputUntilEnd final : public protocol::worker::ByteSource {
public:
    OutputUntilEnd(int pipe, int pidfd)
        : pipe_(pipe)
        , pidfd_(pidfd) {}

    /// Whether `read` would give no more.
    bool atEnd() const { return closed_ || (ended_ && leftAfterEnd_ == 0); }

    std::size_t read(char* buffer, std::size_t size) override {
        for (;;) {
            if (closed_)
                return 0;
            const std::size_t want = ended_ ? std::min(size, leftAfterEnd_) : size;
            if (want == 0)
                return 0;
            const ssize_t n = ::read(pipe_, buffer, want);
            if (n > 0) {
                if (ended_)
                    leftAfterEnd_ -= static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Every writer is gone, or the pipe failed: no more output can come.
            if (n == 0 || errno != EAGAIN || ended_) {
                closed_ = true;
                continue;
            }
            waitForOutputOrEnd();
        }
    }

private:
    void waitForOutputOrEnd() {
        pollfd fds[2] = {{pipe_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        const int count = ::poll(fds, 2, -1);
        if (count < 0) {
            // Nothing left to wait with: the output ends here, and the program is still reaped.
            if (errno != EINTR)
                closed_ = true;
            return;
        }
        if ((fds[1].revents & POLLIN) == 0)
            return;
        ended_ = true;
        int available = 0;
        leftAfterEnd_ = ::ioctl(pipe_, FIONREAD, &available) == 0 ? static_cast<std::size_t>(available) : 0;
    }

    int pipe_;
    int pidfd_;
    bool ended_ = false;
    bool closed_ = false;
    std::size_t leftAfterEnd_ = 0;
};

// One launched program, owned by the thread that supervises it.
struct Run {
    std::shared_ptr<ProcessState> state = std::make_shared<ProcessState>();
    UniqueFd output; // the pipe's reading end, when the output is captured
    TerminationHandler onEnd;
};

// The supervising thread's whole work: the output parsed as it arrives, the program reaped, one report.
void supervise(Run& run) {
    std::optional<protocol::worker::ResultObject> result;
    if (run.output) {
        OutputUntilEnd output(run.output.get(), run.state->pidfd);
        result = protocol::worker::readResultObject(output);
        // The reader stops once the output cannot be one object; the rest is read and dropped, so the
        // program never waits on a full pipe.
        if (!output.atEnd()) {
            const auto spill = std::make_unique_for_overwrite<char[]>(drainChunkSize);
            while (output.read(spill.get(), drainChunkSize) > 0) {
            }
        }
        run.output.reset();
    }
    ProcessState& state = *run.state;
    const int exitStatus = reap(state.pidfd);
    {
        const std::lock_guard lock(state.mutex);
        ::close(state.pidfd);
        state.pidfd = -1;
    }
    if (run.onEnd)
        run.onEnd(ProcessEnd{exitStatus, std::move(result)});
}

} // namespace

PosixProcessLauncher::~PosixProcessLauncher() {
    if (childStack_ != nullptr)
        ::munmap(childStack_, childStackSize);
}

LaunchResult PosixProcessLauncher::launch(const LaunchRequest& request, TerminationHandler onEnd) {
    LaunchResult result;
    auto fail = [&](const char* step, int error) {
        result.error = errorText(request.executable, step, error);
        return result;
    };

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
    // Allocated before the clone, so nothing can fail between the start and the hand-over but the thread.
    auto run = std::make_unique<Run>();
    run->onEnd = std::move(onEnd);
    if (request.captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail("pipe", errno);
        run->output = aboveStandardStreams(UniqueFd(fds[0]));
        outputWrite = aboveStandardStreams(UniqueFd(fds[1]));
        // Only the reading end: the program's end stays blocking.
        if (!run->output || !outputWrite || ::fcntl(run->output.get(), F_SETFL, O_NONBLOCK) != 0)
            return fail("pipe", errno);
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

    run->state->pidfd = process.get();
    std::shared_ptr<ProcessState> state = run->state;
    try {
        const AllSignalsBlocked blocked; // inherited by the thread
        std::thread([run = std::move(run)] {
            // Named, so a profile of the application tells its threads apart.
            ::pthread_setname_np(::pthread_self(), "supervisor");
            supervise(*run);
        }).detach();
    } catch (const std::system_error& error) {
        // Nothing would reap the program or report its end: stop it now, before anything depends on it.
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0u);
        reap(process.get());
        state->pidfd = -1;
        return fail("supervisor", error.code().value());
    }
    static_cast<void>(process.release());
    result.process = std::make_shared<PosixProcess>(std::move(state));
    return result;
}

} // namespace oskel
