// SPDX-License-Identifier: MIT
// Real processes against the scripted worker, each test in a temporary folder of its own.

#include "platform/linux/PosixProcessLauncher.h"

#include "support/ChildProcess.h"
#include "support/TemporaryTree.h"
#include "support/WaitFor.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: these only bound a hang, they are never what a test measures.
constexpr auto endTimeout = 60s;
constexpr const char* workerPath = SCRIPTED_WORKER_PATH;

using TempDir = testing::TemporaryTree;

// Truncates the file and closes it at the end of the statement, so a process launched afterwards
// reads the full text. It also serves to write to a /proc control file.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string instead of an error. The log polling and the
// scan of /proc both depend on that.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scripted worker's log: "key value" lines, where arg, fd and env keys carry a second word.
class WorkerLog {
public:
    // Reads the file once, so the object is a snapshot. Whoever waits for a line has to build a
    // new one for each look.
    explicit WorkerLog(const fs::path& path) {
        std::istringstream in(readText(path));
        for (std::string line; std::getline(in, line);)
            lines_.push_back(line);
    }

    // The first matching line wins. A line that is only the key gives an empty string, while a
    // missing key gives nullopt. The key may hold a blank itself: value("arg 1") on "arg 1 /x"
    // gives "/x", and the blank added to the key keeps it from matching "arg 10 /x".
    std::optional<std::string> value(const std::string& key) const {
        for (const std::string& line : lines_) {
            if (line == key)
                return "";
            if (line.rfind(key + " ", 0) == 0)
                return line.substr(key.size() + 1);
        }
        return std::nullopt;
    }
    bool has(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::map<int, std::string> fds() const {
        std::map<int, std::string> fds;
        for (const std::string& line : lines_) {
            if (line.rfind("fd ", 0) != 0)
                continue;
            // For "fd 1 /dev/null" the search from position 3 finds the blank at 4, so the number
            // is "1" and the target "/dev/null". With no second blank the length passed to substr
            // is huge and is cut at the line's end, and the target is empty.
            const auto blank = line.find(' ', 3);
            fds[std::stoi(line.substr(3, blank - 3))] =
                blank == std::string::npos ? "" : line.substr(blank + 1);
        }
        return fds;
    }
    // A log with no pid line gives 0, which waitpid and kill take as a process group and not as
    // one process, so ask only after the worker has logged its pid.
    pid_t pid() const { return static_cast<pid_t>(std::stol(value("pid").value_or("0"))); }

private:
    std::vector<std::string> lines_;
};

bool waitForLogLine(const fs::path& log, const std::string& line) {
    // Each poll reads the log afresh, and the line has to match whole.
    return testing::waitFor([&] { return WorkerLog(log).has(line); }, endTimeout);
}

// Collects the termination calls, which arrive on the launcher's thread.
class EndRecorder {
public:
    // The handler holds the recorder by shared pointer. A test that returns early on a failed
    // assertion therefore cannot leave the launcher's thread with a destroyed recorder.
    TerminationHandler handler(const std::shared_ptr<EndRecorder>& self) {
        return [self](ProcessEnd end) {
            const std::lock_guard lock(self->mutex_);
            // Stored under the same lock as the end, so a test that has seen the end also sees the
            // thread that delivered it.
            self->thread_ = std::this_thread::get_id();
            // Ends are collected rather than overwritten, so calls() can show a handler that ran
            // twice.
            self->ends_.push_back(std::move(end));
            self->changed_.notify_all();
        };
    }
    std::optional<ProcessEnd> wait() {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so an end that arrived before this call is not
        // missed, and a spurious wake-up does not count as one.
        if (!changed_.wait_for(lock, endTimeout, [&] { return !ends_.empty(); }))
            return std::nullopt;
        // The end stays in the list, so a later wait() returns the same one at once.
        return ends_.front();
    }
    std::size_t calls() {
        const std::lock_guard lock(mutex_);
        return ends_.size();
    }
    std::thread::id thread() {
        const std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProcessEnd> ends_;
    std::thread::id thread_;
};

// The two parts have separate lifetimes: a test may drop the process handle and still wait on the
// recorder. After a failed launch result.process is empty and result.error holds the text.
struct Launched {
    LaunchResult result;
    std::shared_ptr<EndRecorder> recorder;
};

// The count includes the descriptor that the iteration itself opens on the folder. It is there in
// each count, so comparing two counts is still exact.
int descriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// What the open descriptors are, for a failure message.
std::string openDescriptors() {
    std::string all;
    // A listed descriptor may be closed before its link is read. With the error code the link then
    // comes back empty, where the other overload would throw.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        all += entry.path().filename().string() + " " + fs::read_symlink(entry.path(), error).string() + "\n";
    return all;
}

// Children of this process that ended and were never reaped.
int zombieChildren() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes, and processes gone since the listing, give no
        // text with a ')' and are skipped below.
        const std::string stat = readText(entry.path() / "stat");
        // The process name stands in parentheses and may itself hold blanks or a ')', so the
        // fields are counted from the last one. In "42 (a b) Z 7" it is at position 7, and the
        // text from 9 on is "Z 7": state Z, parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() && state == 'Z')
            ++zombies;
    }
    return zombies;
}

bool eventually(const std::function<bool()>& condition) {
    return testing::waitFor(condition, endTimeout);
}

// ECHILD means that the pid is no longer a child of this process, so someone has already waited
// for it. A child still running gives 0 and so false. An ended child that nobody has reaped gives
// its pid, also false, but this call has then reaped it.
bool reaped(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Gives each test a temporary data folder and a launcher. The usual order is to write the script,
// launch with request(), wait on the recorder, and only then read the log, because the worker
// finds its script and leaves its log in the folder named by --data-dir.
class PosixProcessLauncherTest : public ::testing::Test {
protected:
    // The parameter hides the dataDir() method, so a test can point a worker at a folder other
    // than the fixture's own.
    LaunchRequest request(const fs::path& dataDir, bool capture = true,
                          QualityOfService qualityOfService = QualityOfService::platformDefault) const {
        return {workerPath,
                {"--data-dir", dataDir.string(), "--coordinator", "http://127.0.0.1:9"},
                capture,
                qualityOfService};
    }
    void writeScript(const std::string& script) const {
        writeText(dataDir() / "scripted-worker.script", script);
    }
    fs::path dataDir() const { return temp_.root() / "data"; }
    WorkerLog log() const { return WorkerLog(dataDir() / "scripted-worker.log"); }

    Launched launch(const LaunchRequest& what) {
        auto recorder = std::make_shared<EndRecorder>();
        // The recorder is handed to its own handler, which keeps it alive for as long as the
        // launcher holds that handler.
        return {launcher_.launch(what, recorder->handler(recorder)), recorder};
    }
    // Returns nullopt both when the launch fails and when no end arrives in time; a failed launch
    // is also reported here with its error.
    std::optional<ProcessEnd> runToEnd(const std::string& script) {
        writeScript(script);
        Launched launched = launch(request(dataDir()));
        // An ASSERT would not compile in a function that returns a value, so the next line checks
        // the handle again before waiting.
        EXPECT_TRUE(launched.result.process) << launched.result.error;
        return launched.result.process ? launched.recorder->wait() : std::nullopt;
    }

    // A fixture that overrides this has to call it first, or the scripts have no folder to be
    // written to.
    void SetUp() override { fs::create_directories(dataDir()); }

    TempDir temp_;
    PosixProcessLauncher launcher_;
};

TEST_F(PosixProcessLauncherTest, ArgumentsArriveUnchanged) {
    // A shell would split this name at its blanks, strip the quotes and expand $HOME and the star.
    // It arrives unchanged only if no shell handles the arguments.
    const fs::path dir = temp_.root() / "data dir  with 'quotes' $HOME *";
    fs::create_directories(dir);
    writeText(dir / "scripted-worker.script", "exit 0\n");
    // The empty fourth argument must be kept as an argument of its own: the worker has to log argc
    // 5 and an empty "arg 3", with --export-proof still at 4.
    const std::vector<std::string> arguments = {"--data-dir", dir.string(), "--coordinator", "",
                                                "--export-proof"};

    Launched launched = launch({workerPath, arguments, true, QualityOfService::platformDefault});
    ASSERT_TRUE(launched.result.process) << launched.result.error;
    ASSERT_TRUE(launched.recorder->wait());

    const WorkerLog workerLog(dir / "scripted-worker.log");
    EXPECT_EQ(workerLog.value("argc"), std::to_string(arguments.size()));
    for (std::size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(workerLog.value("arg " + std::to_string(i)), arguments[i]) << "argument " << i;
}

struct ExitCase {
    const char* script;
    int exitStatus;
};
// GoogleTest finds this overload by the argument's namespace and prints the script in place of the
// struct's raw bytes.
void PrintTo(const ExitCase& row, std::ostream* out) {
    *out << row.script;
}

class ExitStatusTest : public PosixProcessLauncherTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatusTest, ReportsTheExitCodeOr128PlusTheSignal) {
    const auto end = runToEnd(GetParam().script);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitStatus, GetParam().exitStatus);
}

// SIGTERM is 15 and SIGKILL is 9, so the last two rows expect 128 + 15 = 143 and 128 + 9 = 137.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatusTest,
                         ::testing::Values(ExitCase{"exit 0\n", 0}, ExitCase{"exit 2\n", 2},
                                           ExitCase{"exit 1\n", 1}, ExitCase{"kill TERM\n", 143},
                                           ExitCase{"kill KILL\n", 137}));

TEST_F(PosixProcessLauncherTest, OutputWrittenInPiecesArrivesWhole) {
    // The pauses make the pieces likely to arrive in separate reads. The bytes c3 and a9 are the
    // two halves of one UTF-8 character, written on either side of a pause, so decoding each piece
    // alone would spoil it.
    const auto end = runToEnd("print {\"status\":\n"
                              "sleep 50\n"
                              "print  \"accepted\",\"message\":\"\\xc3\n"
                              "sleep 50\n"
                              "print \\xa9\n"
                              "print-repeat 3 ab\n"
                              "print \"}\\n\n");
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->result);
    EXPECT_EQ(end->result->status, "accepted");
    EXPECT_EQ(end->result->message, "\u00e9ababab") << "a character split between writes is whole";
}

// Outputs of any size are read to their end as they arrive, with memory that does not grow with them.
struct LargeOutputCase {
    // Used as the test's name suffix too, so it may hold only letters and digits.
    const char* name;
    std::string script;
    // Empty when the output as a whole must give no result.
    std::optional<ResultObject> expected;
};
void PrintTo(const LargeOutputCase& row, std::ostream* out) {
    *out << row.name;
}

class LargeOutputTest : public PosixProcessLauncherTest,
                        public ::testing::WithParamInterface<LargeOutputCase> {};

// The kernel's high-water mark of resident memory. For a line such as "VmHWM:  5120 kB" the text
// after the six characters of the key is parsed, and stol skips the blanks and stops before the
// unit. Returns -1 if the line is missing.
long peakResidentKiB() {
    std::istringstream status(readText("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

long residentKiB() {
    std::istringstream status(readText("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST_P(LargeOutputTest, IsReadWholeWithBoundedMemory) {
    // Resets the peak, so it shows what this run adds.
    writeText("/proc/self/clear_refs", "5");
    // Taken after the reset, so both figures start from the same point and memory held from
    // earlier tests is not counted.
    const long residentBefore = residentKiB();
    const auto end = runToEnd(GetParam().script);
    ASSERT_TRUE(end);

    // A worker whose output nobody read would block once the pipe was full and never reach its
    // normal exit.
    EXPECT_EQ(end->exitStatus, 0) << "the worker was not held up by its output";
    const auto& expected = GetParam().expected;
    // Has to be fatal, because the lines below dereference both results.
    ASSERT_EQ(end->result.has_value(), expected.has_value());
    if (expected) {
        EXPECT_EQ(end->result->completed, expected->completed);
        EXPECT_EQ(end->result->accepted, expected->accepted);
        EXPECT_EQ(end->result->status, expected->status);
        EXPECT_EQ(end->result->balance, expected->balance);
        EXPECT_EQ(end->result->accountId, expected->accountId);
    }
    // The limit is 16 MiB. A reader that kept the whole of a 64 MiB output would pass it four
    // times over.
    EXPECT_LT(peakResidentKiB() - residentBefore, 16 * 1024) << "KiB more at the peak";
}

// `count` writes of `text`, which the script takes literally.
std::string repeat(std::size_t count, const std::string& text) {
    return "print-repeat " + std::to_string(count) + " " + text + "\n";
}

const std::string kibOfMembers = "\"pad\":\"" + std::string(1024 - 10, 'p') + "\",";
const std::string kibOfText(1024, 't');

// The sizes come from repeat(): 65536 times 1024 bytes is 64 MiB, and 100 times 1000 brackets nest
// 100000 deep. In the row with the overlong text the expected object leaves balance at its
// default, while the members before and after it must still be read.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LargeOutputTest,
    ::testing::Values(
        LargeOutputCase{"TwoMiBResult",
                        "print {\n" + repeat(2048, kibOfMembers) +
                            "print \"status\":\"accepted\",\"completed\":5,\"accepted\":4}\n",
                        ResultObject{.completed = 5, .accepted = 4, .status = "accepted"}},
        LargeOutputCase{
            "SixtyFourMiBWithAnOverlongText",
            "print {\"completed\":7,\"balance\":\"\n" + repeat(65536, kibOfText) +
                "print \",\"accepted\":6,\"accountId\":\"acct\",\"status\":\"accepted\"}\n",
            ResultObject{.completed = 7, .accepted = 6, .accountId = "acct", .status = "accepted"}},
        // Each piece parses; all of them together are no one object.
        LargeOutputCase{"SixtyFourMiBThatIsNoJsonText",
                        repeat(65536, "{\"completed\":1}" + std::string(1024 - 15, ' ')), std::nullopt},
        LargeOutputCase{"AMemberNestedAHundredThousandDeep",
                        "print {\"status\":\"accepted\",\"deep\":\n" + repeat(100, std::string(1000, '[')) +
                            repeat(100, std::string(1000, ']')) + "print ,\"completed\":3}\n",
                        ResultObject{.completed = 3, .status = "accepted"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct FailureCase {
    const char* name;
    const char* reason;
};
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

class LaunchFailureTest : public PosixProcessLauncherTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// Prepares four files that cannot be run, each for one reason, and picks the one named by the row.
// The error has to come back from launch() itself, naming both the path and the system's reason.
TEST_P(LaunchFailureTest, ReturnsAReadableErrorAndNeverEnds) {
    const fs::path missing = temp_.root() / "missing-worker";
    const fs::path notExecutable = temp_.root() / "not-executable";
    // A valid script, so the missing execute bit is the only thing that can stop it.
    writeText(notExecutable, "#!/bin/sh\nexit 0\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path badFormat = temp_.root() / "bad-format";
    writeText(badFormat, "no interpreter line, no ELF header\n");
    // The execute bit is set here, so the launch gets past the permission check and fails on the
    // contents.
    fs::permissions(badFormat, fs::perms::owner_all);
    const fs::path directory = temp_.root() / "a-directory";
    fs::create_directories(directory);
    const std::map<std::string, fs::path> paths = {{"missing", missing},
                                                   {"notExecutable", notExecutable},
                                                   {"badFormat", badFormat},
                                                   {"directory", directory}};

    // The row's name is also the key of the map; at() throws if a new row has no file here.
    const fs::path path = paths.at(GetParam().name);
    LaunchRequest what = request(dataDir());
    what.executable = path.string();
    Launched launched = launch(what);

    EXPECT_FALSE(launched.result.process);
    EXPECT_NE(launched.result.error.find(path.string()), std::string::npos) << launched.result.error;
    EXPECT_NE(launched.result.error.find(GetParam().reason), std::string::npos) << launched.result.error;
    // A failed launch is reported only by its return value, so the termination handler must not
    // run.
    EXPECT_EQ(launched.recorder->calls(), 0u);
    // A child process made for the failed attempt must not be left unreaped.
    EXPECT_EQ(zombieChildren(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, LaunchFailureTest,
                         ::testing::Values(FailureCase{"missing", "No such file or directory"},
                                           FailureCase{"notExecutable", "Permission denied"},
                                           FailureCase{"badFormat", "Exec format error"},
                                           FailureCase{"directory", "Permission denied"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Restores the default: orphans go to init again.
class ChildSubreaper {
public:
    // From here on, a descendant whose parent has died becomes a child of this process, so waitpid
    // works on it. The setting holds for the whole process, which is why an object limits it to
    // one test.
    ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // A copy would switch the setting off when it is destroyed, while the first object still needs
    // it.
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;
};

// For a descendant that comes back through the subreaper, which no Child holds.
std::optional<int> waitForExit(pid_t pid) {
    int status = 0;
    // Before the orphan has been handed over, waitpid returns -1 and the loop just tries again.
    // The value returned is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    if (testing::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, endTimeout))
        return status;
    return std::nullopt;
}

TEST_F(PosixProcessLauncherTest, DescendantHoldingTheOutputDoesNotHoldTheResultBack) {
    // The orphaned holder comes back to this process, to be reaped here rather than left to init.
    const ChildSubreaper subreaper;
    // The holder outlives the wait below by far; a result that waited for the pipe to close would time out.
    // The enlarged pipe lets the worker exit with most of its output still unread.
    const std::string block(1024, 'h');
    // The pipe is enlarged to 1 MiB before the 512 KiB of text is written, so all of it fits even
    // if nobody has read any yet.
    const auto end = runToEnd("spawn-holder 600000\n"
                              "pipe-size 1048576\n"
                              "print {\"message\":\"\n"
                              "print-repeat 512 " +
                              block +
                              "\n"
                              "print end\"}\n"
                              "exit 0\n");
    const std::string holder = log().value("holder").value_or("");
    // The holder is killed and reaped before the first fatal assertion, so a failing test does not
    // leave it running.
    if (!holder.empty()) {
        ::kill(std::stoi(holder), SIGKILL);
        EXPECT_TRUE(waitForExit(std::stoi(holder)));
    }
    ASSERT_TRUE(end);
    EXPECT_FALSE(log().value("pipe-size-failed")) << *log().value("pipe-size-failed");
    EXPECT_EQ(end->exitStatus, 0);
    ASSERT_TRUE(end->result && end->result->message);
    const std::string& message = *end->result->message;
    // 512 blocks of 1024 bytes and the three letters of "end" make 524291 bytes.
    EXPECT_EQ(message.size(), 512 * block.size() + 3);
    // The last letter of the final block followed by "end" shows that the tail was read after the
    // worker had exited.
    EXPECT_EQ(message.substr(message.size() - 4), "hend");
}

TEST_F(PosixProcessLauncherTest, TerminateSendsSigtermAndIsHarmlessAfterTheEnd) {
    writeScript("wait-for-term 600000\nexit 0\n");
    Launched first = launch(request(dataDir()));
    ASSERT_TRUE(first.result.process) << first.result.error;
    // No trap is set, so the signal may land at any moment after the launch and the result is the
    // same; there is nothing to wait for first.
    first.result.process->terminate();
    const auto end = first.recorder->wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitStatus, 128 + SIGTERM);

    // The next worker may be given the same descriptor numbers; the old handle must not reach it.
    const TempDir other;
    // A signal sent to this worker by mistake would end it with 143 rather than 4, and the sleep
    // keeps it alive long enough to be hit.
    writeText(other.root() / "scripted-worker.script", "sleep 300\nexit 4\n");
    Launched second = launch(request(other.root()));
    ASSERT_TRUE(second.result.process) << second.result.error;
    first.result.process->terminate();
    const auto secondEnd = second.recorder->wait();
    ASSERT_TRUE(secondEnd);
    EXPECT_EQ(secondEnd->exitStatus, 4);
    first.result.process->terminate();
    // The repeated terminate() calls must not produce a second end.
    EXPECT_EQ(first.recorder->calls(), 1u);
}

TEST_F(PosixProcessLauncherTest, WorkerTrappingSigtermEndsItsOwnWay) {
    // The trap's exit code 7 differs from the script's own exit 0, so the status tells which way
    // the worker ended.
    writeScript("trap-term-exit 7\nlog ready\nwait-for-term 600000\nexit 0\n");
    Launched launched = launch(request(dataDir()));
    ASSERT_TRUE(launched.result.process) << launched.result.error;
    // A signal sent before the trap was set would kill the worker with 143.
    ASSERT_TRUE(waitForLogLine(dataDir() / "scripted-worker.log", "note ready"));
    launched.result.process->terminate();
    const auto end = launched.recorder->wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitStatus, 7);
    EXPECT_TRUE(log().has("signal 15"));
}

TEST_F(PosixProcessLauncherTest, DroppedHandleLeavesTheWorkerRunningAndStillReapsIt) {
    writeScript("wait-for-file 60000 release\nprint {\"message\":\"still running\"}\nexit 3\n");
    Launched launched = launch(request(dataDir()));
    ASSERT_TRUE(launched.result.process) << launched.result.error;
    // The worker is held at its wait for the release file, so the handle goes while the process is
    // still running.
    launched.result.process.reset();
    writeText(dataDir() / "release", "");

    const auto end = launched.recorder->wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitStatus, 3);
    ASSERT_TRUE(end->result);
    EXPECT_EQ(end->result->message, "still running");
    EXPECT_TRUE(log().has("end 3"));
    // With no handle left, only the launcher can have waited for this process.
    EXPECT_TRUE(reaped(log().pid()));
}

// One way of launching, with the inherited state that should follow from it.
struct EnvironmentCase {
    const char* name;
    bool captureOutput;
    QualityOfService qualityOfService;
    // How much is added to this process's own nice value, not the value itself.
    int niceIncrement;
};
void PrintTo(const EnvironmentCase& row, std::ostream* out) {
    *out << row.name;
}

class ChildEnvironmentTest : public PosixProcessLauncherTest,
                             public ::testing::WithParamInterface<EnvironmentCase> {
protected:
    // The application's own state that must not reach the worker: descriptors without close-on-exec, a
    // blocked signal, an ignored one.
    void SetUp() override {
        // Creates the data folder that writeScript() needs.
        PosixProcessLauncherTest::SetUp();
        // Opened without O_CLOEXEC, so it would survive exec and appear in the worker's list of
        // descriptors unless the launcher keeps it out.
        leakedFile_ = ::open((temp_.root() / "open-file").c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leakedSockets_), 0);
        // The mask of blocked signals is inherited across fork and exec, so without a reset the
        // worker would start with these two blocked.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask_);
        // An ignored signal stays ignored across exec, unlike one with a handler, which goes back
        // to its default.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR2, &ignore, &previousUsr2_);
        ::sigaction(SIGPIPE, &ignore, &previousPipe_);
        ::setenv("OSKEL_LAUNCHER_TEST_MARK", "inherited value", 1);
    }
    // Signal settings and the environment belong to the whole process, so they are put back for
    // the tests that follow.
    void TearDown() override {
        ::unsetenv("OSKEL_LAUNCHER_TEST_MARK");
        ::sigaction(SIGPIPE, &previousPipe_, nullptr);
        ::sigaction(SIGUSR2, &previousUsr2_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        ::close(leakedSockets_[0]);
        ::close(leakedSockets_[1]);
        ::close(leakedFile_);
    }

    int leakedFile_ = -1;
    int leakedSockets_[2] = {-1, -1};
    // Filled when SetUp() changes the settings and used by TearDown() to restore exactly those.
    sigset_t previousMask_{};
    struct sigaction previousUsr2_ {};
    struct sigaction previousPipe_ {};
};

TEST_P(ChildEnvironmentTest, WorkerStartsClean) {
    writeScript("log-env OSKEL_LAUNCHER_TEST_MARK\nprint {\"message\":\"done\"}\n");
    Launched launched = launch(request(dataDir(), GetParam().captureOutput, GetParam().qualityOfService));
    ASSERT_TRUE(launched.result.process) << launched.result.error;
    const auto end = launched.recorder->wait();
    ASSERT_TRUE(end);
    // The script prints a result in both rows, but without capture there must be none to report.
    EXPECT_EQ(end->result.has_value(), GetParam().captureOutput);
    if (end->result) {
        EXPECT_EQ(end->result->message, "done");
    }

    const WorkerLog workerLog = log();
    const std::map<int, std::string> fds = workerLog.fds();
    ASSERT_EQ(fds.size(), 3u) << "the worker has descriptors besides 0, 1 and 2";
    // Standard input is passed on, so both processes must show the same target for descriptor 0.
    EXPECT_EQ(fds.at(0), fs::read_symlink("/proc/self/fd/0").string());
    if (GetParam().captureOutput) {
        // Linux shows a pipe's link as "pipe:" and a number that differs each time, so only the
        // start is compared.
        EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    } else {
        EXPECT_EQ(fds.at(1), "/dev/null");
    }
    EXPECT_EQ(fds.at(2), "/dev/null");

    EXPECT_EQ(workerLog.value("sigmask"), "none");
    EXPECT_EQ(workerLog.value("sigignored"), "none");
    // A process whose group number is its own pid leads that group, so signals sent to the
    // application's group do not reach it.
    EXPECT_EQ(workerLog.value("pgid"), workerLog.value("pid")) << "not in a process group of its own";
    // The worker has to be a direct child, with no process in between.
    EXPECT_EQ(workerLog.value("ppid"), std::to_string(::getpid()));
    errno = 0;
    const int ownNice = ::getpriority(PRIO_PROCESS, 0);
    // 19 is the highest nice value on Linux and the kernel stops there: from 0 an increment of 10
    // gives 10, from 15 it gives 19 and not 25.
    EXPECT_EQ(workerLog.value("nice"), std::to_string(std::min(ownNice + GetParam().niceIncrement, 19)));
    EXPECT_EQ(workerLog.value("cwd"), fs::current_path().string());
    EXPECT_EQ(workerLog.value("env OSKEL_LAUNCHER_TEST_MARK"), "inherited value");
}

INSTANTIATE_TEST_SUITE_P(Runs, ChildEnvironmentTest,
                         ::testing::Values(EnvironmentCase{"task", true, QualityOfService::utility, 10},
                                           EnvironmentCase{"exportRun", false,
                                                           QualityOfService::platformDefault, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// Runs 100 workers in ten rounds through one launcher. A single lost descriptor per round would
// add nine to the final count, since the first round sets the baseline.
TEST_F(PosixProcessLauncherTest, ManyCyclesLeakNoDescriptorsAndLeaveNoZombies) {
    constexpr int rounds = 10;
    constexpr int workersPerRound = 10;
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int i = 0; i < workersPerRound; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        // The index is both the printed value and the exit code, so a result delivered to the
        // wrong recorder is noticed.
        writeText(dirs.back()->root() / "scripted-worker.script",
                  "print {\"completed\":" + std::to_string(i) + "}\nexit " + std::to_string(i) + "\n");
    }
    // The launcher keeps descriptors of its own from its first launch on; only growth after that leaks.
    std::optional<int> descriptorsAfterFirstRound;

    for (int round = 0; round < rounds; ++round) {
        std::vector<Launched> running;
        for (int i = 0; i < workersPerRound; ++i) {
            // Every other worker writes to the null device, and one launch per round fails.
            running.push_back(launch(request(dirs[i]->root(), i % 2 == 0)));
            ASSERT_TRUE(running.back().result.process) << running.back().result.error;
        }
        // This launch fails while the round's ten workers may still be running, so its clean-up
        // must not disturb them.
        LaunchRequest missing = request(dataDir());
        missing.executable = (temp_.root() / "missing").string();
        EXPECT_FALSE(launch(missing).result.process);

        for (int i = 0; i < workersPerRound; ++i) {
            const auto end = running[i].recorder->wait();
            ASSERT_TRUE(end) << "round " << round << " worker " << i;
            EXPECT_EQ(end->exitStatus, i);
            EXPECT_EQ(end->result.has_value(), i % 2 == 0);
            if (end->result) {
                EXPECT_EQ(end->result->completed, i);
            }
        }
        // Taken once the first round's workers have all been reported, so none of their pipes
        // should still be counted.
        if (!descriptorsAfterFirstRound)
            descriptorsAfterFirstRound = descriptorCount();
    }
    EXPECT_EQ(descriptorCount(), descriptorsAfterFirstRound);
    EXPECT_EQ(zombieChildren(), 0);
}

// One supervisor serves every running worker: output that arrives interleaved, in more pieces than a pipe
// holds, must still reach each worker's own end, off the launching thread.
TEST_F(PosixProcessLauncherTest, ConcurrentWorkersKeepTheirOutputsApart) {
    constexpr int workers = 12;
    constexpr int blocks = 160; // 160 KiB each, well past the pipe's 64 KiB
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::string> expected;
    for (int i = 0; i < workers; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        const std::string tag = "worker" + std::to_string(i);
        // Each worker fills its blocks with a letter of its own, from 'a' to 'l', so a block that
        // strays into another output changes the text.
        const std::string block(1024, static_cast<char>('a' + i));
        // The blank before the line end belongs to the printed text, and the expected string below
        // has it too.
        writeText(dirs.back()->root() / "scripted-worker.script",
                  "print {\"message\":\"" + tag + " begin \nsleep 30\nprint-repeat " +
                      std::to_string(blocks) + " " + block + "\nsleep 10\nprint " + tag + " end\"}\nexit " +
                      std::to_string(i) + "\n");
        std::string output = tag + " begin ";
        for (int b = 0; b < blocks; ++b)
            output += block;
        // For worker 0 this is 14 + 163840 + 11 = 163865 bytes.
        expected.push_back(output + tag + " end");
    }

    std::vector<Launched> running;
    // All the workers are launched before the first wait, so that their outputs overlap.
    for (int i = 0; i < workers; ++i) {
        running.push_back(launch(request(dirs[i]->root())));
        ASSERT_TRUE(running.back().result.process) << running.back().result.error;
    }
    for (int i = 0; i < workers; ++i) {
        const auto end = running[i].recorder->wait();
        ASSERT_TRUE(end) << "worker " << i;
        EXPECT_EQ(end->exitStatus, i);
        ASSERT_TRUE(end->result && end->result->message) << "worker " << i;
        // Compared inside EXPECT_TRUE so that a failure prints the length and not two texts of 160
        // KiB.
        EXPECT_TRUE(*end->result->message == expected[i])
            << "worker " << i << " got " << end->result->message->size() << " bytes";
        EXPECT_NE(running[i].recorder->thread(), std::this_thread::get_id());
    }
    for (int i = 0; i < workers; ++i)
        EXPECT_EQ(running[i].recorder->calls(), 1u) << "worker " << i;
    EXPECT_EQ(zombieChildren(), 0);
}

// Includes the calling thread, so 1 means that no launcher's thread is left.
int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(PosixProcessLauncherTest, WorkersOutliveTheirLauncherAndAreStillReapedAndReported) {
    // The threads of earlier tests' launchers end on their own time, and close their descriptors first.
    ASSERT_TRUE(eventually([] { return threadCount() == 1; }));
    const int descriptorsBefore = descriptorCount();
    constexpr int sleepers = 4;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<Launched> running;
    {
        // A launcher of the test's own, which the end of this block destroys while workers may
        // still run. The fixture's launcher_ lives until after the test and is not used here.
        PosixProcessLauncher launcher;
        // The bound is inclusive: workers 0 to 3 sleep and exit by themselves, and worker 4 waits
        // for a signal.
        for (int i = 0; i <= sleepers; ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            // The last one waits to be stopped through a handle that outlives the launcher.
            writeText(dirs.back()->root() / "scripted-worker.script",
                      i < sleepers ? "sleep 200\nprint {\"completed\":" + std::to_string(i) + "}\nexit " +
                                         std::to_string(i) + "\n"
                                   : "wait-for-term 600000\nexit 0\n");
            // Does the same as the fixture's launch(), which would use launcher_ instead.
            auto recorder = std::make_shared<EndRecorder>();
            running.push_back(
                {launcher.launch(request(dirs.back()->root()), recorder->handler(recorder)), recorder});
            ASSERT_TRUE(running.back().result.process) << running.back().result.error;
        }
    }
    // Half the handles go as well: nothing but the supervisor is left to see those workers end.
    for (int i = 0; i < sleepers; i += 2)
        running[i].result.process.reset();
    // Workers 0 and 2 have lost their handles by now. This one is kept, and it must still work
    // without the launcher that made it.
    running[sleepers].result.process->terminate();

    for (int i = 0; i <= sleepers; ++i) {
        const auto end = running[i].recorder->wait();
        ASSERT_TRUE(end) << "worker " << i;
        // Workers 0 to 3 report their own index, and the stopped one reports 128 + 15 = 143, with
        // no result because it printed nothing.
        EXPECT_EQ(end->exitStatus, i < sleepers ? i : 128 + SIGTERM);
        EXPECT_EQ(end->result.has_value(), i < sleepers);
        if (end->result) {
            EXPECT_EQ(end->result->completed, i);
        }
        EXPECT_TRUE(reaped(WorkerLog(dirs[i]->root() / "scripted-worker.log").pid())) << "worker " << i;
    }
    EXPECT_EQ(zombieChildren(), 0);
    // With the launcher and its last worker gone, the supervisor ends and closes its descriptors.
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }))
        << descriptorCount() << " descriptors open, " << descriptorsBefore << " before:\n"
        << openDescriptors();
}

TEST_F(PosixProcessLauncherTest, WorkerGetsSigtermWhenItsApplicationDies) {
    // The orphaned worker comes back to this process, so the test can reap it and see its status.
    const ChildSubreaper subreaper;
    // The trap exits with 0 and the normal end of the script with 9, so a status of 0 can only
    // come from the signal.
    writeScript("trap-term-exit 0\nlog ready\nwait-for-term 600000\nexit 9\n");
    // A separate program plays the application and starts the worker, so that it can be killed
    // without ending the test process.
    testing::Child supervisor(PROCESS_SUPERVISOR_PATH, {workerPath, dataDir().string()});

    // Kept in a variable and asserted only after the supervisor has been killed and reaped, so a
    // failure here leaves no supervisor behind.
    const bool ready = waitForLogLine(dataDir() / "scripted-worker.log", "note ready");
    // SIGKILL cannot be caught, so the supervisor gets no chance to stop the worker itself.
    supervisor.signal(SIGKILL);
    ASSERT_TRUE(supervisor.wait(endTimeout));
    ASSERT_TRUE(ready);
    const pid_t worker = log().pid();

    // If the signal never comes, the worker is killed by hand below; otherwise waitForExit() would
    // run to its limit and leave the worker behind.
    const bool signalled = waitForLogLine(dataDir() / "scripted-worker.log", "signal 15");
    if (!signalled)
        ::kill(worker, SIGKILL);
    // Reaped before the checks, so no ended child is left for later tests to count.
    const auto status = waitForExit(worker);
    EXPECT_TRUE(signalled);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

} // namespace
} // namespace oskel
