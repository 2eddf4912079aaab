// SPDX-License-Identifier: MIT
#include "QtPrinters.h"
#include "fakes/FakePlatform.h"
#include "support/ChildProcess.h"
#include "support/WaitFor.h"
#include "ui/OskelWorkerApp.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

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
    // Drawn, so a task switcher shows it rather than a generic icon; set once the first frame is out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.window().windowIcon().pixmap(48, 48).isNull(); }));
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

class QuitSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalTest, ASignalToTheRunningApplicationTakesTheQuitPath) {
    Child child(QUIT_HARNESS_PATH, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(waitFor([&] { return child.output() == "ready\n"; }, std::chrono::seconds(20)))
        << child.output();

    child.signal(GetParam());
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
    // The one worker in flight was told to terminate exactly once, by the termination hook.
    EXPECT_EQ(child.output(), "ready\nterminations 1\n");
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
    Child child(APPLICATION_PATH, {},
                {{"QT_QPA_PLATFORM", "offscreen"},
                 {"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"OSKEL_TEST_COORDINATOR", "http://127.0.0.1:9"}});
    // A signal sent before the handler is in place would kill it instead.
    ASSERT_TRUE(waitFor([&] { return catches(child.pid(), SIGTERM); }, std::chrono::seconds(20)));

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
}

} // namespace
} // namespace oskel::testing
