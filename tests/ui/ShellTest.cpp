#include "QtPrinters.h"
#include "fakes/FakePlatform.h"
#include "ui/OskelWorkerApp.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace oskel::testing {
namespace {

constexpr const char* coordinatorUrl = "https://coordinator.test";
// Only a guard against a hang; no case depends on it.
constexpr int loopGuardMs = 20000;

/// Runs the application's loop until something quits it; false when only the guard ended it.
bool runLoopUntilQuit(const std::function<void()>& action) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(loopGuardMs);
    QTimer::singleShot(0, action);
    return QApplication::exec() == 0;
}

class ShellTest : public ::testing::Test {
protected:
    ShellTest() { fake.environment.variables["OSKEL_TEST_COORDINATOR"] = coordinatorUrl; }

    int terminations() const { return *fake.launcher.last().terminations; }

    FakePlatform fake;
};

TEST_F(ShellTest, LaunchingShowsTheWindowAndStartsNothing) {
    OskelWorkerApp app(fake.platform());
    EXPECT_FALSE(app.delegate().onQuit);
    app.show();
    QCoreApplication::processEvents();

    EXPECT_TRUE(app.window().isVisible());
    EXPECT_TRUE(app.delegate().onQuit) << "the window's appearance installs the hook";
    EXPECT_EQ(fake.launcher.attempts(), 0);
    EXPECT_TRUE(fake.loop->armedDelays().empty());
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Oskel Worker");
    // A screen reader names the application as its window reads.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(qApp)->text(QAccessible::Name), "Oskel Worker");
    EXPECT_EQ(QGuiApplication::desktopFileName(), "org.oskel.Worker");
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    // Drawn, so a task switcher shows it rather than a generic icon; an SVG needs Qt's SVG plugin.
    EXPECT_FALSE(app.window().windowIcon().pixmap(48, 48).isNull());
}

TEST_F(ShellTest, EveryQuitPathStopsTheWorkerInFlight) {
    struct Case {
        const char* name;
        bool show;
        std::function<void(OskelWorkerApp&)> quit;
        int shutdowns; // seen as termination requests to the one worker in flight
    };
    const std::vector<Case> table = {
        {"the Quit button: shutdown, then the termination hook", true,
         [](OskelWorkerApp& app) { app.window().quitButton()->click(); }, 2},
        {"closing the last window", true, [](OskelWorkerApp& app) { app.window().close(); }, 1},
        {"a quit that reaches the application", true, [](OskelWorkerApp&) { QCoreApplication::quit(); }, 1},
        // The same path as closing the window.
        {"Ctrl+Q", true,
         [](OskelWorkerApp& app) {
             QApplication::setActiveWindow(&app.window());
             if (QTest::qWaitForWindowActive(&app.window()))
                 QTest::keyClick(&app.window(), Qt::Key_Q, Qt::ControlModifier);
         },
         1},
        // No window has appeared, so the hook is still empty.
        {"a quit before any window appeared", false, [](OskelWorkerApp&) { QCoreApplication::quit(); }, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        platform.environment.variables["OSKEL_TEST_COORDINATOR"] = coordinatorUrl;
        OskelWorkerApp app(platform.platform());
        if (c.show)
            app.show();
        app.window().startButton()->click();
        ASSERT_EQ(platform.launcher.launchCount(), 1);

        EXPECT_TRUE(runLoopUntilQuit([&] { c.quit(app); })) << "the application did not quit";
        EXPECT_EQ(*platform.launcher.last().terminations, c.shutdowns);
    }
}

TEST_F(ShellTest, TheHookStaysTheSameAcrossReappearances) {
    OskelWorkerApp app(fake.platform());
    app.show();
    app.window().hide();
    app.show();
    app.window().startButton()->click();
    ASSERT_EQ(fake.launcher.launchCount(), 1);
    EXPECT_TRUE(runLoopUntilQuit([] { QCoreApplication::quit(); }));
    EXPECT_EQ(terminations(), 1);
}

// A child process, its standard output read through a pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;

    Child(const std::string& program, const std::vector<std::string>& environment) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e)
            variables.emplace_back(*e);
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        output = pipeFds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            ::close(output);
    }

    /// Reads until `marker` has been seen or the output ends; a bounded wait, never a timing check.
    std::string readUntil(const std::string& marker) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    /// The exit status, or -1 when it did not end in time or ended by a signal.
    int wait() {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
};

class QuitSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalTest, ASignalToTheRunningApplicationTakesTheQuitPath) {
    Child child(QUIT_HARNESS_PATH, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_GT(child.pid, 0);
    ASSERT_NE(child.readUntil("ready\n").find("ready"), std::string::npos);

    ASSERT_EQ(::kill(child.pid, GetParam()), 0);
    const std::string rest = child.readUntil("\n");
    EXPECT_EQ(child.wait(), 0);
    // The one worker in flight was told to terminate exactly once, by the termination hook.
    EXPECT_EQ(rest, "terminations 1\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& signal) {
                             return std::string(::sigabbrev_np(signal.param));
                         });

bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
    }
    return false;
}

TEST(ApplicationTest, TheRealApplicationQuitsCleanlyOnSigterm) {
    const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / "oskel-ui-app-home";
    std::filesystem::create_directories(home);
    Child child(APPLICATION_PATH,
                {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(),
                 "XDG_DATA_HOME=" + (home / "data").string(), "OSKEL_TEST_COORDINATOR=http://127.0.0.1:9"});
    ASSERT_GT(child.pid, 0);
    // A signal sent before the handler is in place would kill it instead.
    for (int i = 0; i < 200 && !catches(child.pid, SIGTERM); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(catches(child.pid, SIGTERM));

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
} // namespace oskel::testing
