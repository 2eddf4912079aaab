#include "platform/linux/PosixProcessLauncher.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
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

constexpr int backgroundQualityOfService = 17;
constexpr int backgroundNiceIncrement = 10;
constexpr int lowestPriorityNice = 19;
constexpr std::size_t childStackSize = 64 * 1024;
constexpr std::size_t readChunkSize = 64 * 1024;

// The kernel's sigset size, which is smaller than glibc's sigset_t.
constexpr unsigned long kernelSigsetSize = (_NSIG - 1) / 8;
// An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask, whatever the field order of
// the architecture; an all-zero sigset is the empty mask. Static, so the child never needs memset.
constexpr unsigned long zeroKernelBlock[16] = {};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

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

// Shared by the handle and the reader thread; the descriptor closes once the program has been reaped.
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

void keep(ProcessEnd& end, const char* data, std::size_t size) {
    const std::size_t room = ProcessLauncher::outputCap - end.output.size();
    end.output.append(data, std::min(size, room));
    if (size > room)
        end.outputTruncated = true;
}

// One read from the non-blocking pipe; false at the end of the output or on an error.
bool readSome(int fd, std::vector<char>& buffer, ProcessEnd& end) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            keep(end, buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// What is in the pipe now, and no more: a descendant may hold it open and keep writing.
void drainAvailable(int fd, std::vector<char>& buffer, ProcessEnd& end) {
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
        keep(end, buffer.data(), static_cast<std::size_t>(n));
        left -= std::min(left, static_cast<std::size_t>(n));
    }
}

int exitStatusOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return 128 + info.si_status;
}

// The result is taken when the program itself exits, not when its output closes, which a descendant
// could delay indefinitely.
void superviseProcess(std::shared_ptr<ProcessState> state, UniqueFd output, TerminationHandler onEnd) {
    const int pidfd = state->pidfd; // only this thread closes it
    ProcessEnd end;
    std::vector<char> buffer(output ? readChunkSize : 0);

    for (bool exited = false; !exited;) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {output.get(), POLLIN, 0}};
        const nfds_t count = output ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break; // waitid below still blocks until the end
        }
        if (count == 2 && fds[1].revents != 0 && !readSome(output.get(), buffer, end))
            output.reset();
        exited = fds[0].revents != 0;
    }
    if (output)
        drainAvailable(output.get(), buffer, end);
    output.reset();

    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    // Only an application that lets the kernel reap its children (SIGCHLD ignored) gets here; the status
    // is then gone.
    end.exitStatus = waited == 0 ? exitStatusOf(info) : -1;

    {
        const std::lock_guard lock(state->mutex);
        ::close(state->pidfd);
        state->pidfd = -1;
    }
    if (onEnd)
        onEnd(std::move(end));
}

// Blocks every signal of the calling thread for its lifetime: a handler of the application must never run
// in the child, which shares its memory.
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

} // namespace

LaunchResult PosixProcessLauncher::launch(const LaunchRequest& request, TerminationHandler onEnd) {
    LaunchResult result;
    auto fail = [&](const char* step, int error) {
        result.error = errorText(request.executable, step, error);
        return result;
    };

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const std::string& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    UniqueFd nullDevice = aboveStandardStreams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!nullDevice)
        return fail("/dev/null", errno);

    UniqueFd outputRead;
    UniqueFd outputWrite;
    if (request.captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail("pipe", errno);
        outputRead = aboveStandardStreams(UniqueFd(fds[0]));
        outputWrite = aboveStandardStreams(UniqueFd(fds[1]));
        // Only the reading end: the program's end stays blocking.
        if (!outputRead || !outputWrite || ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK) != 0)
            return fail("pipe", errno);
    }

    ChildSetup setup;
    setup.path = request.executable.c_str();
    setup.argv = argv.data();
    setup.envp = environ;
    setup.stdoutFd = outputWrite ? outputWrite.get() : nullDevice.get();
    setup.stderrFd = nullDevice.get();
    setup.parentPid = ::getpid();
    setup.background = request.qualityOfService == backgroundQualityOfService;

    void* stack = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return fail("mmap", errno);

    int pidfd = -1;
    pid_t pid = -1;
    int cloneError = 0;
    {
        const AllSignalsBlocked blocked;
        // The stack grows down on every architecture this runs on.
        pid = ::clone(childMain, static_cast<char*>(stack) + childStackSize,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
        cloneError = errno;
    }
    ::munmap(stack, childStackSize);
    if (pid < 0)
        return fail("clone", cloneError);

    UniqueFd process(pidfd);
    if (setup.error != 0) {
        siginfo_t info;
        // The child has already exited: this returns at once.
        while (::waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return fail(setup.failedStep, setup.error);
    }

    outputWrite.reset();
    nullDevice.reset();

    auto state = std::make_shared<ProcessState>();
    state->pidfd = process.get();
    try {
        std::thread(superviseProcess, state, std::move(outputRead), std::move(onEnd)).detach();
    } catch (const std::system_error& error) {
        // Nothing would reap the program or report its end: stop it now, before anything depends on it.
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0u);
        siginfo_t info;
        while (::waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return fail("thread", error.code().value());
    }
    static_cast<void>(process.release());
    result.process = std::make_shared<PosixProcess>(std::move(state));
    return result;
}

} // namespace oskel
