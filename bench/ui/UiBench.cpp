// The application's window on Xvfb beside a bare Qt Widgets window with the same 17 rows, in one run.
// Prints peak RSS and the time from process start to the first frame as ratios to the bare window, then
// context switches and CPU over an idle period for both, and over a period of running between tasks at
// the light pace, with the application's CPU per task: all of it, and its own threads alone.
//   ui-bench [--idle-seconds 60] [--running-seconds 60] [--launches 5]
// It runs itself under dbus-run-session and xvfb-run, so it needs no display and no session bus of its
// own. CPU comes from a cpuacct (v1) or cpu (v2) cgroup per program when it can make one (as root), with
// the bundled worker's own CPU, which it reports, taken out; otherwise from /proc in clock ticks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

long long monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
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

struct Switches {
    long long mainThread = 0; ///< the thread that runs the event loop
    long long allThreads = 0; ///< the threads alive at the time
};

Switches contextSwitches(pid_t pid) {
    Switches s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    s.mainThread = statusField(proc / "status", "voluntary_ctxt_switches") +
                   statusField(proc / "status", "nonvoluntary_ctxt_switches");
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        s.allThreads += statusField(task.path() / "status", "voluntary_ctxt_switches") +
                        statusField(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return s;
}

// utime + stime + cutime + cstime, in ns at clock-tick resolution.
long long procCpuNs(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;)
        values.push_back(field);
    // Fields 14 to 17 of the file; the first field after the name is field 3.
    long long ticks = 0;
    for (int field = 14; field <= 17 && static_cast<std::size_t>(field - 3) < values.size(); ++field)
        ticks += std::atoll(values[static_cast<std::size_t>(field - 3)].c_str());
    return ticks * 1000000000LL / ::sysconf(_SC_CLK_TCK);
}

/// A cgroup holding one program and the workers it starts, for its CPU in ns.
class CpuGroup {
public:
    explicit CpuGroup(const std::string& name) {
        const std::string leaf = "oskel-ui-bench-" + std::to_string(::getpid()) + "-" + name;
        std::error_code error;
        if (fs::exists("/sys/fs/cgroup/cpuacct/cpuacct.usage")) {
            path_ = fs::path("/sys/fs/cgroup/cpuacct") / leaf;
            v2_ = false;
        } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            path_ = fs::path("/sys/fs/cgroup") / leaf;
            v2_ = true;
        } else {
            return;
        }
        ok_ = fs::create_directory(path_, error);
    }
    ~CpuGroup() {
        if (ok_)
            ::rmdir(path_.c_str());
    }
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;

    bool add(pid_t pid) {
        ok_ = ok_ && writeText(path_ / "cgroup.procs", std::to_string(pid) + "\n");
        return ok_;
    }
    bool ok() const { return ok_; }
    long long usageNs() const {
        if (!v2_)
            return std::atoll(readText(path_ / "cpuacct.usage").c_str());
        return statusField(path_ / "cpu.stat", "usage_usec") * 1000;
    }

private:
    fs::path path_;
    bool v2_ = false;
    bool ok_ = false;
};

struct Child {
    std::string name;
    pid_t pid = -1;
    std::unique_ptr<CpuGroup> group;

    bool precise() const { return group && group->ok(); }
    long long cpuNs() const { return precise() ? group->usageNs() : procCpuNs(pid); }
    long long peakRssKb() const { return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }
};

Child spawn(const std::string& name, const fs::path& program,
            const std::vector<std::string>& extraEnvironment, bool measureCpu) {
    std::vector<std::string> variables(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e)
        variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    child.name = name;
    if (::posix_spawn(&child.pid, arg0.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        fail("cannot start " + arg0);
    ::posix_spawn_file_actions_destroy(&actions);
    if (measureCpu) {
        child.group = std::make_unique<CpuGroup>(name);
        child.group->add(child.pid);
    }
    return child;
}

void stop(Child& child) {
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

/// The X server: new top-level windows, their first frame, and key presses.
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
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&p, 1, 100);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const uint8_t type = event->response_type & 0x7f;
                if (type == XCB_CREATE_NOTIFY) {
                    const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                    if (created->parent == root_) {
                        // Qt draws only after the map and its expose, so this is in place well before.
                        xcb_damage_create(connection_, xcb_generate_id(connection_), created->window,
                                          XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                        xcb_flush(connection_);
                    }
                } else if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
                    const auto* damaged = reinterpret_cast<xcb_damage_notify_event_t*>(event);
                    const double seconds = secondsSince(start);
                    const xcb_window_t window = damaged->drawable;
                    free(event);
                    if (windowPid(window) == pid)
                        return {seconds, window};
                    continue;
                }
                free(event);
            }
            if (xcb_connection_has_error(connection_))
                fail("lost the X server");
        }
        fail("no frame from process " + std::to_string(pid));
    }

    /// Gives `window` the keyboard focus and presses Return in it.
    void pressReturn(xcb_window_t window) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        sleepSeconds(0.3);
        const xcb_keycode_t key = keycode(0xff0d); // XK_Return
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_);
    }

private:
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
            fail("no key for Return");
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    uint8_t damageEvent_ = 0;
    xcb_atom_t netWmPid_ = XCB_NONE;
};

// CPU of the program's own threads alive now, in ns: its workers' lives, from the clone on, are left out.
long long ownThreadsCpuNs(pid_t pid) {
    long long total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc/" + std::to_string(pid)) / "task", error))
        total += std::atoll(readText(task.path() / "schedstat").c_str());
    return total;
}

struct Sample {
    long long timeNs;
    long long cpuNs;
    long long ownThreadsNs;
    Switches switches;
};

Sample sample(const Child& child) {
    return {monotonicNs(), child.cpuNs(), ownThreadsCpuNs(child.pid), contextSwitches(child.pid)};
}

struct WorkerRun {
    long long timeNs;
    long long cpuNs;
};

std::vector<WorkerRun> workerRuns(const fs::path& log) {
    std::vector<WorkerRun> runs;
    std::ifstream in(log);
    for (WorkerRun run{}; in >> run.timeNs >> run.cpuNs;)
        runs.push_back(run);
    return runs;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printPeriod(const char* label, const Child& child, const Sample& begin, const Sample& end,
                 long long workerCpuNs = 0) {
    const double seconds = static_cast<double>(end.timeNs - begin.timeNs) / 1e9;
    const double cpuMs = static_cast<double>(end.cpuNs - begin.cpuNs - workerCpuNs) / 1e6;
    std::printf("  %-22s %-5s %6.1f s  CPU %8.3f ms%s  switches: main thread %4lld, live threads %4lld\n",
                label, child.name.c_str(), seconds, cpuMs, child.precise() ? "" : " (ticks)",
                end.switches.mainThread - begin.switches.mainThread,
                end.switches.allThreads - begin.switches.allThreads);
}

} // namespace

int main(int argc, char** argv) {
    double idleSeconds = 60;
    double runningSeconds = 60;
    int launches = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--idle-seconds" && hasValue)
            idleSeconds = std::atof(argv[++i]);
        else if (flag == "--running-seconds" && hasValue)
            runningSeconds = std::atof(argv[++i]);
        else if (flag == "--launches" && hasValue)
            launches = std::max(1, std::atoi(argv[++i]));
        else
            fail("usage: ui-bench [--idle-seconds S] [--running-seconds S] [--launches N]");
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
    const fs::path workerLog = scratch / "worker.log";
    fs::create_directories(app.parent_path());
    fs::create_directories(scratch / "libexec/OskelWorker/worker");
    fs::create_directories(scratch / "home");
    fs::copy_file(binDir / "OskelWorker", app);
    fs::copy_file(binDir / "ui-bench-worker", scratch / "libexec/OskelWorker/worker/oskel-worker");
    const fs::path bare = binDir / "ui-bare-window";
    const std::vector<std::string> environment = {
        "HOME=" + (scratch / "home").string(),
        "XDG_DATA_HOME=" + (scratch / "data").string(),
        "OSKEL_TEST_COORDINATOR=http://127.0.0.1:9",
        "OSKEL_UI_BENCH_WORKER_LOG=" + workerLog.string(),
    };

    Display display;

    // Launches, alternating, so drift on the machine touches both alike.
    std::vector<double> appFrames, bareFrames;
    for (int i = 0; i < launches; ++i) {
        for (bool isApp : {true, false}) {
            const auto start = Clock::now();
            Child child = spawn(isApp ? "app" : "bare", isApp ? app : bare, environment, false);
            (isApp ? appFrames : bareFrames).push_back(display.waitFirstFrame(child.pid, start).first);
            stop(child);
        }
    }

    // Both side by side for the idle and running periods.
    Child appChild = spawn("app", app, environment, true);
    const xcb_window_t appWindow = display.waitFirstFrame(appChild.pid, Clock::now()).second;
    Child bareChild = spawn("bare", bare, environment, true);
    display.waitFirstFrame(bareChild.pid, Clock::now());
    sleepSeconds(2);

    const Sample idleApp0 = sample(appChild), idleBare0 = sample(bareChild);
    sleepSeconds(idleSeconds);
    const Sample idleApp1 = sample(appChild), idleBare1 = sample(bareChild);
    const long long appRss = appChild.peakRssKb(), bareRss = bareChild.peakRssKb();

    // Start contributing, by the keyboard; the first task runs at once, the next after the light pace.
    display.pressReturn(appWindow);
    for (int i = 0; i < 100 && workerRuns(workerLog).empty(); ++i)
        sleepSeconds(0.1);
    if (workerRuns(workerLog).empty())
        fail("pressing Return did not start the work");
    sleepSeconds(1);
    const Sample runApp0 = sample(appChild), runBare0 = sample(bareChild);
    sleepSeconds(runningSeconds);
    const Sample runApp1 = sample(appChild), runBare1 = sample(bareChild);
    const long long runsBefore = static_cast<long long>(workerRuns(workerLog).size());

    stop(appChild);
    stop(bareChild);

    long long tasks = 0, workerCpuNs = 0;
    for (const WorkerRun& run : workerRuns(workerLog)) {
        if (run.timeNs > runApp0.timeNs && run.timeNs <= runApp1.timeNs) {
            ++tasks;
            workerCpuNs += run.cpuNs;
        }
    }
    std::error_code error;
    fs::remove_all(scratch, error);

    const double appFrame = median(appFrames), bareFrame = median(bareFrames);
    std::printf("Oskel Worker window against a bare Qt Widgets window with the same 17 rows (Xvfb)\n");
    std::printf("  peak RSS               app %6.1f MiB  bare %6.1f MiB  ratio %.3f  (goal <= 1.2)\n",
                static_cast<double>(appRss) / 1024, static_cast<double>(bareRss) / 1024,
                static_cast<double>(appRss) / static_cast<double>(bareRss));
    std::printf("  start to first frame   app %6.1f ms   bare %6.1f ms   ratio %.3f  (goal <= 1.25; median "
                "of %d launches each)\n",
                appFrame * 1e3, bareFrame * 1e3, appFrame / bareFrame, launches);
    printPeriod("idle", appChild, idleApp0, idleApp1);
    printPeriod("idle", bareChild, idleBare0, idleBare1);
    printPeriod("running, light pace", appChild, runApp0, runApp1, workerCpuNs);
    printPeriod("beside it", bareChild, runBare0, runBare1);
    const double intervals = runningSeconds / 30.0;
    std::printf("  tasks while running    %lld in %.0f s (%lld in all); worker CPU %.3f ms taken out\n",
                tasks, runningSeconds, runsBefore, static_cast<double>(workerCpuNs) / 1e6);
    if (tasks > 0) {
        std::printf("  app CPU per task       %.3f ms%s  (goal <= 0.6)\n",
                    static_cast<double>(runApp1.cpuNs - runApp0.cpuNs - workerCpuNs) / 1e6 /
                        static_cast<double>(tasks),
                    appChild.precise() ? "" : " (ticks)");
        std::printf("  own threads per task   %.3f ms  (the application's threads alone)\n",
                    static_cast<double>(runApp1.ownThreadsNs - runApp0.ownThreadsNs) / 1e6 /
                        static_cast<double>(tasks));
        std::printf("  main-thread switches   %.1f per pace interval of 30 s\n",
                    static_cast<double>(runApp1.switches.mainThread - runApp0.switches.mainThread) /
                        intervals);
    }
    return 0;
}
