// SPDX-License-Identifier: MIT
// Runs the application with fake platform objects and a worker in flight, for the tests that stop it
// with a real signal. Prints "ready" once its loop runs and, after the loop has ended, how many times
// the worker was told to terminate.

#include "fakes/FakePlatform.h"
#include "ui/OskelWorkerApp.h"
#include "ui/UnixSignalQuitter.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    oskel::UnixSignalQuitter signalQuitter;

    oskel::testing::FakePlatform fake;
    fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "https://coordinator.test";
    oskel::OskelWorkerApp app(fake.platform());
    app.show();
    app.window().startButton()->click();
    if (fake.launcher.launchCount() != 1)
        return 3;

    QTimer::singleShot(0, [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    const int status = QApplication::exec();
    std::printf("terminations %d\n", *fake.launcher.last().terminations);
    return status;
}
