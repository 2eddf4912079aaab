// SPDX-License-Identifier: MIT
// A stand-in for the bundled worker: does what a small script says and logs what it found at start.
// Script commands and log records: README.md beside this file.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Plays a worker process from a script: it records the state it was started in, reads its options,
// opens a log and runs the script line by line. The snapshot has to come before the log is opened,
// and a record reaches the log only once `logFd` is set. Commands print to standard output while
// records go to the log, so the two can be checked apart. The SIGTERM handler shares `logFd` and
// two flags with the commands. An "end" record comes from finish() or from the handler when it
// exits, not from a raised signal.
constexpr int exitUsage = 64;
constexpr int exitScriptError = 99;
constexpr std::size_t writeChunkSize = 64 * 1024;

// Stays -1 until main() opens the log; a record written before that is lost without notice.
int logFd = -1;
// Never reset, so a wait-for-term that starts after the signal returns at once. `volatile
// sig_atomic_t` is the type a handler may write while ordinary code reads it.
volatile sig_atomic_t termReceived = 0;
volatile sig_atomic_t termExitStatus = -1; // -1: go on after SIGTERM

// Goes on after short writes and interruptions until every byte is out. On false, part of the data
// may already have been written. It calls nothing but write(), so the signal handler can use it
// too.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure, or the loop could spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Async-signal-safe: one write of "<word> <number>\n".
void logNumberRecord(const char* word, long value) {
    // Large enough: 32 characters of the word, a blank, a sign, 19 digits of a 64-bit long and the
    // newline make 54.
    char line[64];
    std::size_t length = 0;
    for (const char* p = word; *p != '\0' && length < 32; ++p)
        line[length++] = *p;
    line[length++] = ' ';
    char digits[24];
    std::size_t count = 0;
    const bool negative = value < 0;
    // Negated as unsigned, because negating the smallest long would overflow; -5 becomes 5.
    unsigned long magnitude =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Runs at least once, so that 0 gives a digit. The digits come out last first, 143 as 3, 4, 1,
    // and are copied backwards below.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        line[length++] = '-';
    while (count > 0)
        line[length++] = digits[--count];
    line[length++] = '\n';
    writeAll(logFd, line, length);
}

void onTerm(int sig) {
    // The write below may change errno, which the interrupted code may be about to test, as
    // sleepMs() and writeAll() do.
    const int savedErrno = errno;
    logNumberRecord("signal", sig);
    termReceived = 1;
    if (termExitStatus >= 0) {
        // Written here because finish() builds strings and calls exit(), neither of which is
        // allowed in a signal handler.
        logNumberRecord("end", termExitStatus);
        ::_exit(termExitStatus);
    }
    errno = savedErrno;
}

// Keeps each logged value on one line of printable ASCII: the two UTF-8 bytes of U+00E9 become
// \xc3\xa9. The backslash is escaped as well, so unescape() can restore the text.
std::string escapeForLog(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Unsigned, because a negative char would give a negative index after the shift.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else
            out += c;
    }
    return out;
}

// Turns the escapes of a script into bytes. An unknown escape, an incomplete \x and a lone
// backslash at the end stay as written.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'n')
            out += '\n';
        else if (next == 't')
            out += '\t';
        else if (next == 'r')
            out += '\r';
        else if (next == '\\')
            out += '\\';
        else if (next == 'x' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both characters are known to be hex digits, so stoi cannot throw; \x41 gives "A".
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += '\\';
            out += next;
        }
    }
    return out;
}

// The line is put together first and handed over in one call, so that a record from the signal
// handler does not land in the middle of it.
void logRecord(std::string_view key, std::string_view value) {
    std::string line(key);
    line += ' ';
    line += value;
    line += '\n';
    writeAll(logFd, line.data(), line.size());
}

void logRecord(std::string_view key) {
    std::string line(key);
    line += '\n';
    writeAll(logFd, line.data(), line.size());
}

std::string signalList(const std::vector<int>& signals) {
    if (signals.empty())
        return "none";
    std::string text;
    for (const int sig : signals)
        text += (text.empty() ? "" : " ") + std::to_string(sig);
    return text;
}

struct StartState {
    std::vector<std::pair<int, std::string>> fds;
    // Blocked and ignored signals survive an exec while handlers do not, so these two lists show
    // what the launching process passed on.
    std::vector<int> blocked;
    std::vector<int> ignored;
};

// Taken before the worker opens anything of its own.
StartState captureStartState() {
    StartState state;
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        // sigismember() returns -1 for a number it does not accept, hence the comparison with 1.
        if (::sigismember(&mask, sig) == 1)
            state.blocked.push_back(sig);
        struct sigaction action {};
        // A null new action only asks for the present one. Where the query fails, the signal is
        // left out.
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            state.ignored.push_back(sig);
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            // The listing itself holds a descriptor open, which was not inherited and must not be
            // reported.
            if (fd == ::dirfd(dir))
                continue;
            char target[PATH_MAX];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // readlink() adds no terminating NUL, so the text is built from the returned length.
            state.fds.emplace_back(fd, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
        }
        ::closedir(dir);
    }
    // readdir() promises no order; sorting by number keeps the log stable.
    std::sort(state.fds.begin(), state.fds.end());
    return state;
}

void logIdentity() {
    logRecord("pid", std::to_string(::getpid()));
    logRecord("ppid", std::to_string(::getppid()));
    logRecord("pgid", std::to_string(::getpgrp()));
    // -1 is a valid nice value, so only errno, cleared first, tells an error from a result.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    logRecord("nice", errno == 0 ? std::to_string(nice) : "?");
}

void logStart(int argc, char** argv, const StartState& state) {
    logRecord("start");
    logRecord("program", escapeForLog(argv[0]));
    // The program name is left out and the arguments count from 0: for `worker --data-dir /d` the
    // log has "argc 2", "arg 0 --data-dir" and "arg 1 /d".
    logRecord("argc", std::to_string(argc - 1));
    for (int i = 1; i < argc; ++i)
        logRecord("arg " + std::to_string(i - 1), escapeForLog(argv[i]));
    logIdentity();
    // With an error code, a working directory that no longer exists gives an empty path instead of
    // an exception.
    std::error_code error;
    logRecord("cwd", escapeForLog(std::filesystem::current_path(error).string()));
    logRecord("sigmask", signalList(state.blocked));
    logRecord("sigignored", signalList(state.ignored));
    for (const auto& [fd, target] : state.fds)
        logRecord("fd " + std::to_string(fd), escapeForLog(target));
}

// The record holds the status as given, while a waiting parent normally sees only its low 8 bits:
// 256 is logged as 256 and arrives as 0.
[[noreturn]] void finish(int status) {
    logRecord("end", std::to_string(status));
    std::exit(status);
}

void sleepMs(long ms, bool untilTerm) {
    // 1500 ms become 1 s and 500000000 ns.
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    // An interrupted nanosleep() leaves the remaining time in `left`, so other signals do not
    // shorten the sleep. With `untilTerm` the flag ends it instead. This works despite SA_RESTART,
    // since nanosleep() is not restarted after a handler.
    while (!(untilTerm && termReceived) && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Takes "15", "TERM" and "SIGTERM" alike. A number is returned without a check of its range; an
// unknown name gives nothing.
std::optional<int> signalNumber(std::string name) {
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return std::atoi(name.c_str());
    if (name.rfind("SIG", 0) == 0)
        name.erase(0, 3);
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev != nullptr && name == abbrev)
            return sig;
    }
    return std::nullopt;
}

void installTermHandler(int exitStatus) {
    // Set before the handler is installed, so that the first signal already finds the right
    // status.
    termExitStatus = exitStatus;
    struct sigaction action {};
    action.sa_handler = onTerm;
    // Interrupted reads and writes carry on, so a trapped SIGTERM does not cut a print short.
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

struct Run {
    std::string dataDir;
    bool exportRun = false;
};

// When the reader has closed the pipe, SIGPIPE ends the process before any record is made, unless
// that signal is ignored or blocked.
void printText(const std::string& text) {
    if (!writeAll(STDOUT_FILENO, text.data(), text.size()))
        logRecord("print-failed", std::strerror(errno));
}

void printRepeat(long count, const std::string& text) {
    // The chunk size below divides by the length of the text.
    if (text.empty())
        return;
    std::string chunk;
    // For a text of 3 bytes a chunk holds 65536 / 3 = 21845 copies, so 50000 copies go out as
    // 21845, 21845 and 6310. A text longer than a chunk divides to 0, which max() raises to 1.
    const long perChunk = std::max(1l, static_cast<long>(writeChunkSize / text.size()));
    for (long i = 0; i < std::min(count, perChunk); ++i)
        chunk += text;
    for (long done = 0; done < count;) {
        const long now = std::min(perChunk, count - done);
        if (!writeAll(STDOUT_FILENO, chunk.data(), static_cast<std::size_t>(now) * text.size())) {
            logRecord("print-failed", std::strerror(errno));
            return;
        }
        done += now;
    }
}

// The child is not waited for and may outlive the worker; until it ends too, a reader of the pipe
// sees no end of file. A failed fork is recorded as -1.
void spawnHolder(long ms) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps the inherited standard output open, as a daemonised helper of a real worker might.
        sleepMs(ms, false);
        ::_exit(0);
    }
    logRecord("holder", std::to_string(pid));
}

// A relative path is taken from the data folder, not from the working directory; an absolute one
// stays as it is.
std::filesystem::path inDataFolder(const Run& run, const std::string& path) {
    std::filesystem::path target(path);
    return target.is_relative() ? std::filesystem::path(run.dataDir) / target : target;
}

// Checks every 10 ms: the test that creates the file goes on at once, and a worker never outlives MS.
void waitForFile(const Run& run, const std::string& path, long ms) {
    const auto target = inDataFolder(run, path);
    // The check comes before the first wait, so 0 ms still looks once. With 25 ms it looks at 0,
    // 10, 20 and 30 and then gives up.
    for (long waited = 0;; waited += 10) {
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0) {
            logRecord("waited", "file");
            return;
        }
        if (waited >= ms) {
            logRecord("waited", "timeout");
            return;
        }
        sleepMs(10, false);
    }
}

void writeFile(const Run& run, const std::string& path, const std::string& text) {
    const auto target = inDataFolder(run, path);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failure is recorded, but the script goes on.
    if (fd < 0 || !writeAll(fd, text.data(), text.size()))
        logRecord("write-file-failed", escapeForLog(target.string()));
    if (fd >= 0)
        ::close(fd);
}

// Splits "word rest" at the first blank; `rest` keeps any further blanks.
std::pair<std::string, std::string> splitWord(const std::string& line) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// Text that does not start with a number reads as 0, so `exit` without a status ends with 0.
long number(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// Splits off the first word and passes on the rest, which each command divides further as it
// needs. A command may end the process, so the caller cannot count on a return.
void runCommand(const Run& run, const std::string& line) {
    const auto [command, rest] = splitWord(line);
    if (command == "print") {
        printText(unescape(rest));
    } else if (command == "print-repeat") {
        const auto [count, text] = splitWord(rest);
        printRepeat(number(count), unescape(text));
    } else if (command == "log") {
        logRecord("note", escapeForLog(unescape(rest)));
    } else if (command == "log-env") {
        const char* value = std::getenv(rest.c_str());
        logRecord("env " + rest, value != nullptr ? escapeForLog(value) : "(unset)");
    } else if (command == "report") {
        logIdentity();
    } else if (command == "sleep") {
        sleepMs(number(rest), false);
    } else if (command == "exit") {
        finish(static_cast<int>(number(rest)));
    } else if (command == "kill") {
        const auto sig = signalNumber(rest);
        if (!sig) {
            // A mistake in the script ends the run with a status of its own, so that it is not
            // taken for a result.
            logRecord("error", "unknown signal " + escapeForLog(rest));
            finish(exitScriptError);
        }
        // Recorded first, because raise() may not return. The default action and the unblocking
        // that follow are needed since an ignored or blocked signal may have been inherited and
        // would keep the raise from taking effect. A signal whose default action is to do nothing
        // lets the script go on.
        logRecord("raise", std::to_string(*sig));
        ::signal(*sig, SIG_DFL);
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, *sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(*sig);
    } else if (command == "trap-term") {
        installTermHandler(-1);
    } else if (command == "trap-term-exit") {
        installTermHandler(static_cast<int>(number(rest)));
    } else if (command == "wait-for-term") {
        sleepMs(number(rest), true);
        logRecord("waited", termReceived ? "term" : "timeout");
    } else if (command == "wait-for-file") {
        // The time comes first, so the path may contain blanks.
        const auto [ms, path] = splitWord(rest);
        waitForFile(run, path, number(ms));
    } else if (command == "spawn-holder") {
        spawnHolder(number(rest));
    } else if (command == "pipe-size") {
        // Fails, and is recorded, when standard output is not a pipe.
        if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(number(rest))) < 0)
            logRecord("pipe-size-failed", std::strerror(errno));
    } else if (command == "close-stdout") {
        ::close(STDOUT_FILENO);
    } else if (command == "write-file") {
        const auto [path, text] = splitWord(rest);
        writeFile(run, path, unescape(text));
    } else if (command == "when-export") {
        // The rest of the line is a command of its own, so one script can serve both kinds of run;
        // in the other kind the line is skipped.
        if (run.exportRun)
            runCommand(run, rest);
    } else if (command == "when-task") {
        if (!run.exportRun)
            runCommand(run, rest);
    } else {
        logRecord("error", "unknown command " + escapeForLog(line));
        finish(exitScriptError);
    }
}

// Only a failed open gives nothing; an empty file gives an empty text, which runs as a script
// without commands.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

std::string fromEnvironment(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : fallback;
}

} // namespace

int main(int argc, char** argv) {
    // Must stay the first statement: anything opened earlier would show up among the inherited
    // descriptors.
    const StartState start = captureStartState();

    Run run;
    // The value after `--coordinator` is stepped over, so that it is not taken for an option.
    // Unknown arguments are passed over, but they do appear in the log.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--data-dir" && i + 1 < argc)
            run.dataDir = argv[++i];
        else if (argument == "--export-proof")
            run.exportRun = true;
        else if (argument == "--coordinator" && i + 1 < argc)
            ++i;
    }
    // There is no log yet, so the exit status alone reports this.
    if (run.dataDir.empty())
        return exitUsage;
    std::error_code error;
    // The error is not looked at: if the folder is missing after this, opening a log inside it
    // fails below.
    std::filesystem::create_directories(run.dataDir, error);

    const std::string logPath = fromEnvironment("SCRIPTED_WORKER_LOG", run.dataDir + "/scripted-worker.log");
    // Appends, so several runs with the same folder add to one log. Close-on-exec keeps the
    // descriptor out of programs started from here.
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        return exitUsage;
    logStart(argc, argv, start);

    const std::string scriptPath =
        fromEnvironment("SCRIPTED_WORKER_SCRIPT", run.dataDir + "/scripted-worker.script");
    const std::optional<std::string> script = readFile(scriptPath);
    if (!script) {
        logRecord("error", "cannot read script " + escapeForLog(scriptPath));
        finish(exitScriptError);
    }

    std::size_t begin = 0;
    while (begin < script->size()) {
        // A last line without a newline still runs: in "a\nb" the second search finds nothing, the
        // line ends at 3, and `begin` becomes 4, which ends the loop.
        auto endOfLine = script->find('\n', begin);
        if (endOfLine == std::string::npos)
            endOfLine = script->size();
        std::string line = script->substr(begin, endOfLine - begin);
        begin = endOfLine + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        runCommand(run, line);
    }
    // A script that runs out without an `exit` counts as success.
    finish(0);
}
