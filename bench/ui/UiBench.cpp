// SPDX-License-Identifier: MIT
// The application beside a bare Qt Widgets window with the same 17 rows that runs the same trivial worker
// on the same schedule (a task 5 seconds after the last ended) with QProcess and QJsonDocument, both on one
// virtual display. Prints, each against its goal, as ratios of the application to the bare window:
//   - CPU per task, from each process's CPU clock, which counts threads that have ended and not the workers;
//     the per-thread split from /proc/PID/task/*/schedstat follows as detail;
//   - voluntary context switches per task, from getrusage in the process (a preloaded probe answers a
//     signal with it), so threads that have ended count too;
//   - peak RSS while running;
//   - exec to first frame, the median of repeated launches;
//   - with a worker that prints 64 MiB: peak RSS, and the worst time for the window to answer a key.
//   ui-bench [--tasks 40] [--launches 15] [--output-mib 64]
// It runs itself under dbus-run-session and xvfb-run, so it needs no display and no session bus of its own.

#include "protocol/InstallLayout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "ui-bench: %s\n", why.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A "Key: value" number from a /proc status file.
long long statusField(const fs::path& path, const std::string& key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::atoll(line.c_str() + key.size() + 1);
    }
    return 0;
}

long long lineCount(const fs::path& path) {
    std::ifstream in(path);
    long long lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// One program under measurement, started with its own environment.
struct Program {
    std::string name;
    pid_t pid = -1;
    fs::path workerLog; ///< one line per task its worker ran
    fs::path probe;     ///< where the preloaded probe appends "voluntary involuntary" switches

    long long tasks() const { return lineCount(workerLog); }
    long long peakRssKb() const { return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }

    /// CPU of the process, all its threads, ended ones included, its children not: in ns.
    long long cpuNs() const {
        clockid_t clock{};
        timespec used{};
        if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
            fail("cannot read the CPU clock of " + name);
        return used.tv_sec * 1000000000LL + used.tv_nsec;
    }

    /// Voluntary switches of the whole process so far, asked of the probe inside it.
    long long voluntarySwitches() const {
        const long long before = lineCount(probe);
        ::kill(pid, SIGUSR2);
        for (int i = 0; i < 400 && lineCount(probe) == before; ++i)
            sleepSeconds(0.005);
        std::ifstream in(probe);
        long long voluntary = -1;
        for (std::string line; std::getline(in, line);)
            voluntary = std::atoll(line.c_str());
        if (lineCount(probe) == before)
            fail(name + " did not answer the probe");
        return voluntary;
    }
};

Program spawn(const std::string& name, const fs::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, const fs::path& scratch,
              const fs::path& probeLibrary) {
    Program child;
    child.name = name;
    child.workerLog = scratch / (name + "-worker.log");
    child.probe = scratch / (name + "-probe.log");
    fs::remove(child.workerLog);
    fs::remove(child.probe);
    std::vector<std::string> variables(environment);
    variables.push_back("OSKEL_UI_BENCH_WORKER_LOG=" + child.workerLog.string());
    variables.push_back("OSKEL_UI_BENCH_PROBE=" + child.probe.string());
    variables.push_back("LD_PRELOAD=" + probeLibrary.string());
    for (char** e = environ; *e != nullptr; ++e)
        variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        fail("cannot start " + program.string());
    ::posix_spawn_file_actions_destroy(&actions);
    return child;
}

void stop(Program& child) {
    if (child.pid <= 0)
        return;
    ::kill(child.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return;
        }
        sleepSeconds(0.05);
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

void run(const std::vector<std::string>& command) {
    std::vector<std::string> args(command);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("failed: " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
}

// What the application's "Completed" row shows, as its control interface reads it.
long long completedShown(const std::string& control) {
    FILE* pipe = ::popen((control + " status --json").c_str(), "r");
    if (pipe == nullptr)
        fail("cannot run " + control);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    ::pclose(pipe);
    const std::string key = "\"Completed\":";
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        fail("no completed count in: " + text);
    return std::atoll(text.c_str() + at + key.size());
}

/// The X server: new top-level windows, what is drawn into them, and key presses.
class Display {
public:
    Display() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            fail("cannot connect to the X server");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        if (damage == nullptr || !damage->present)
            fail("the X server has no DAMAGE extension");
        damageEvent_ = damage->first_event;
        free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1),
                                            nullptr));
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        netWmPid_ = atom("_NET_WM_PID");
        xcb_flush(connection_);
    }
    ~Display() { xcb_disconnect(connection_); }

    /// Seconds from `start` to the first drawing into a top-level window of `pid`, and that window.
    std::pair<double, xcb_window_t> waitFirstFrame(pid_t pid, Clock::time_point start) {
        while (secondsSince(start) < 30) {
            if (const auto drawn = nextDrawing(0.1)) {
                if (windowPid(*drawn) == pid)
                    return {secondsSince(start), *drawn};
            }
        }
        fail("no frame from process " + std::to_string(pid));
    }

    /// Presses Tab in `window`, which moves the focus and so draws, and gives the seconds until it drew.
    double answerTime(xcb_window_t window) {
        while (nextDrawing(0)) {
        }
        const auto pressed = Clock::now();
        press(window, 0xff09); // XK_Tab
        while (secondsSince(pressed) < 30) {
            if (const auto drawn = nextDrawing(0.05); drawn && *drawn == window)
                return secondsSince(pressed);
        }
        fail("the window did not answer a key in 30 s");
    }

    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        sleepSeconds(0.3);
    }

private:
    // A window drawn into within `seconds`, or none.
    std::optional<xcb_window_t> nextDrawing(double seconds) {
        pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (xcb_poll_for_queued_event(connection_) == nullptr)
            ::poll(&p, 1, static_cast<int>(seconds * 1000));
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                // Qt draws only after the map and its expose, so this is in place well before. Every
                // rectangle is reported, so each drawing shows, not just the first.
                if (created->parent == root_) {
                    xcb_damage_create(connection_, xcb_generate_id(connection_), created->window,
                                      XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                    xcb_flush(connection_);
                }
            } else if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
                const xcb_window_t window = reinterpret_cast<xcb_damage_notify_event_t*>(event)->drawable;
                free(event);
                return window;
            }
            free(event);
        }
        if (xcb_connection_has_error(connection_))
            fail("lost the X server");
        return std::nullopt;
    }

    void press(xcb_window_t window, xcb_keysym_t keysym) {
        const xcb_keycode_t key = keycode(keysym);
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, window, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, window, 0, 0, 0);
        xcb_flush(connection_);
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_NONE;
        free(reply);
        return value;
    }

    pid_t windowPid(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, netWmPid_, XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        pid_t pid = -1;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            pid = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        free(reply);
        return pid;
    }

    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        xcb_keycode_t found = 0;
        if (reply != nullptr) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply) && found == 0; ++i) {
                if (syms[i] == keysym)
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
            }
        }
        free(reply);
        if (found == 0)
            fail("no key for keysym " + std::to_string(keysym));
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    uint8_t damageEvent_ = 0;
    xcb_atom_t netWmPid_ = XCB_NONE;
};

struct Thread {
    std::string name;
    long long cpuNs = 0;
    long long voluntary = 0;
};

/// The threads alive now, by id.
std::map<std::string, Thread> threads(pid_t pid) {
    std::map<std::string, Thread> all;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc/" + std::to_string(pid)) / "task", error)) {
        Thread thread;
        thread.name = readText(task.path() / "comm");
        thread.name.erase(thread.name.find_last_not_of('\n') + 1);
        if (task.path().filename() == std::to_string(pid))
            thread.name = "main";
        thread.cpuNs = std::atoll(readText(task.path() / "schedstat").c_str());
        thread.voluntary = statusField(task.path() / "status", "voluntary_ctxt_switches");
        all[task.path().filename().string()] = thread;
    }
    return all;
}

struct Sample {
    long long tasks;
    long long cpuNs;
    long long voluntary;
    std::map<std::string, Thread> threads;
};

Sample sample(const Program& program) {
    return {program.tasks(), program.cpuNs(), program.voluntarySwitches(), threads(program.pid)};
}

struct PerTask {
    double cpuMs;
    double voluntary;
};

// The per-thread split of one period: each thread's CPU and switches per task, those that ended together.
PerTask printThreads(const Program& program, const Sample& begin, const Sample& end) {
    const double tasks = static_cast<double>(end.tasks - begin.tasks);
    const PerTask total{static_cast<double>(end.cpuNs - begin.cpuNs) / 1e6 / tasks,
                        static_cast<double>(end.voluntary - begin.voluntary) / tasks};
    std::printf("  %s, per task over %lld tasks: CPU %.3f ms, voluntary switches %.2f\n",
                program.name.c_str(), end.tasks - begin.tasks, total.cpuMs, total.voluntary);
    PerTask live{0, 0};
    for (const auto& [id, thread] : end.threads) {
        const auto before = begin.threads.find(id);
        const long long cpu = thread.cpuNs - (before != begin.threads.end() ? before->second.cpuNs : 0);
        const long long voluntary =
            thread.voluntary - (before != begin.threads.end() ? before->second.voluntary : 0);
        live.cpuMs += static_cast<double>(cpu) / 1e6 / tasks;
        live.voluntary += static_cast<double>(voluntary) / tasks;
        if (cpu > 0 || voluntary > 0)
            std::printf("    thread %-16s CPU %7.3f ms  switches %5.2f\n", thread.name.c_str(),
                        static_cast<double>(cpu) / 1e6 / tasks, static_cast<double>(voluntary) / tasks);
    }
    std::printf("    threads that ended  CPU %7.3f ms  switches %5.2f\n", total.cpuMs - live.cpuMs,
                total.voluntary - live.voluntary);
    return total;
}

void waitForTasks(const Program& program, long long tasks, double timeoutSeconds) {
    const auto start = Clock::now();
    while (program.tasks() < tasks) {
        if (secondsSince(start) > timeoutSeconds)
            fail(program.name + " ran " + std::to_string(program.tasks()) + " tasks, not " +
                 std::to_string(tasks));
        sleepSeconds(0.05);
    }
}

struct LargeOutput {
    double peakRssMiB;
    double worstAnswerMs;
    double medianAnswerMs;
    std::size_t presses;
};

// One task whose worker prints `mib` MiB, the window pressed with keys all along and a while after.
LargeOutput largeOutput(Display& display, Program program, const std::function<void()>& startTask) {
    const xcb_window_t window = display.waitFirstFrame(program.pid, Clock::now()).second;
    display.focus(window);
    startTask();
    std::vector<double> answers;
    const auto start = Clock::now();
    std::optional<Clock::time_point> ended;
    while (!ended || secondsSince(*ended) < 1.5) {
        answers.push_back(display.answerTime(window));
        sleepSeconds(0.02);
        if (!ended && program.tasks() > 0)
            ended = Clock::now();
        if (secondsSince(start) > 120)
            fail(program.name + ": the large task did not end");
    }
    const LargeOutput result{static_cast<double>(program.peakRssKb()) / 1024,
                             *std::max_element(answers.begin(), answers.end()) * 1e3, median(answers) * 1e3,
                             answers.size()};
    stop(program);
    return result;
}

void printRow(const char* figure, double app, double bare, const char* unit, const std::string& goal) {
    std::printf("  %-34s %9.3f %-4s %9.3f %-4s %7.3f   %s\n", figure, app, unit, bare, unit, app / bare,
                goal.c_str());
}

} // namespace

int main(int argc, char** argv) {
    long long tasks = 40;
    int launches = 15;
    int outputMib = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--tasks" && hasValue)
            tasks = std::max(1, std::atoi(argv[++i]));
        else if (flag == "--launches" && hasValue)
            launches = std::max(1, std::atoi(argv[++i]));
        else if (flag == "--output-mib" && hasValue)
            outputMib = std::max(1, std::atoi(argv[++i]));
        else
            fail("usage: ui-bench [--tasks N] [--launches N] [--output-mib N]");
    }

    // A display and a session bus of its own, so no desktop adds noise and the figures can be remade.
    if (std::getenv("OSKEL_UI_BENCH_INSIDE") == nullptr) {
        ::setenv("OSKEL_UI_BENCH_INSIDE", "1", 1);
        std::vector<std::string> args = {
            "dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
            "/proc/self/exe"};
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        // xvfb-run resolves its command through PATH, so hand it the real path.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        raw[6] = const_cast<char*>(self.c_str());
        ::execvp(raw[0], raw.data());
        fail("cannot run dbus-run-session and xvfb-run; install dbus-daemon and xvfb");
    }

    const fs::path binDir = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path scratch = fs::temp_directory_path() / ("oskel-ui-bench-" + std::to_string(::getpid()));
    // The application finds its worker beside its real executable, so the bundle is a copy.
    const fs::path app = scratch / "bin" / "OskelWorker";
    const fs::path worker =
        (app.parent_path() / oskel::protocol::installLayout::workerFolderFromApplication / "oskel-worker")
            .lexically_normal();
    fs::create_directories(app.parent_path());
    fs::create_directories(worker.parent_path());
    fs::create_directories(scratch / "home");
    fs::copy_file(binDir / "OskelWorker", app);
    fs::copy_file(binDir / "ui-bench-worker", worker);
    const fs::path bare = binDir / "ui-bare-window";
    const fs::path probe = binDir / "libui-bench-probe.so";
    const std::string control = (binDir / "oskelctl").string();
    const std::vector<std::string> environment = {
        "HOME=" + (scratch / "home").string(),
        "XDG_DATA_HOME=" + (scratch / "data").string(),
        "OSKEL_TEST_COORDINATOR=http://127.0.0.1:9",
        "OSKEL_UI_BENCH_BARE_WORKER=" + worker.string(),
        "OSKEL_UI_BENCH_BARE_DATA=" + (scratch / "bare-data").string(),
    };
    std::vector<std::string> largeEnvironment(environment);
    largeEnvironment.push_back("OSKEL_UI_BENCH_OUTPUT_MIB=" + std::to_string(outputMib));

    Display display;

    // Exec to first frame, alternating, so drift on the machine touches both alike.
    std::vector<double> appFrames, bareFrames;
    for (int i = 0; i < launches; ++i) {
        for (bool isApp : {true, false}) {
            const auto start = Clock::now();
            Program child =
                spawn(isApp ? "app" : "bare", isApp ? app : bare, {}, environment, scratch, probe);
            (isApp ? appFrames : bareFrames).push_back(display.waitFirstFrame(child.pid, start).first);
            stop(child);
        }
    }

    // Both side by side, on the balanced pace, past a first task each.
    Program appChild = spawn("app", app, {}, environment, scratch, probe);
    display.waitFirstFrame(appChild.pid, Clock::now());
    Program bareChild = spawn("bare", bare, {"--run"}, environment, scratch, probe);
    display.waitFirstFrame(bareChild.pid, Clock::now());
    run({control, "set", "balanced", "on"});
    run({control, "start"});
    waitForTasks(appChild, 2, 60);
    waitForTasks(bareChild, 2, 60);
    const Sample app0 = sample(appChild), bare0 = sample(bareChild);
    const double budget = static_cast<double>(tasks) * 10 + 60;
    waitForTasks(appChild, app0.tasks + tasks, budget);
    waitForTasks(bareChild, bare0.tasks + tasks, budget);
    const Sample app1 = sample(appChild), bare1 = sample(bareChild);
    const double appRss = static_cast<double>(appChild.peakRssKb()) / 1024;
    const double bareRss = static_cast<double>(bareChild.peakRssKb()) / 1024;
    // Each task must have changed the rows, or the application did less than the bare window.
    if (const long long shown = completedShown(control); shown != appChild.tasks())
        fail("the application shows " + std::to_string(shown) + " tasks completed, its worker ran " +
             std::to_string(appChild.tasks()));
    stop(appChild);
    stop(bareChild);

    std::printf("Where the time goes\n");
    const PerTask appTask = printThreads(appChild, app0, app1);
    const PerTask bareTask = printThreads(bareChild, bare0, bare1);

    // One large task each, alone, so neither takes the other's CPU.
    const LargeOutput appLarge =
        largeOutput(display, spawn("app", app, {}, largeEnvironment, scratch, probe), [&] {
            run({control, "start"});
        });
    const LargeOutput bareLarge =
        largeOutput(display, spawn("bare", bare, {"--run"}, largeEnvironment, scratch, probe), [] {});

    std::error_code error;
    fs::remove_all(scratch, error);

    std::printf("\nOskel Worker against a bare Qt Widgets window with the same 17 rows (Xvfb)\n");
    std::printf("  %-34s %14s %14s %7s   %s\n", "", "app", "bare", "ratio", "goal");
    printRow("CPU per task", appTask.cpuMs, bareTask.cpuMs, "ms", "ratio <= 0.6");
    printRow("voluntary switches per task", appTask.voluntary, bareTask.voluntary, "", "ratio <= 1.2");
    printRow("peak RSS while running", appRss, bareRss, "MiB", "ratio <= 1.1");
    printRow("exec to first frame, median", median(appFrames) * 1e3, median(bareFrames) * 1e3, "ms",
             "ratio <= 1.1 (" + std::to_string(launches) + " launches each)");
    const std::string large = "with " + std::to_string(outputMib) + " MiB of output: ";
    printRow((large + "peak RSS").c_str(), appLarge.peakRssMiB, bareLarge.peakRssMiB, "MiB", "app <= 38 MiB");
    printRow((large + "worst answer").c_str(), appLarge.worstAnswerMs, bareLarge.worstAnswerMs, "ms",
             "app <= 2 ms");
    std::printf("  (keys pressed while it ran: app %zu, median answer %.3f ms; bare %zu, median %.3f ms)\n",
                appLarge.presses, appLarge.medianAnswerMs, bareLarge.presses, bareLarge.medianAnswerMs);
    return 0;
}
