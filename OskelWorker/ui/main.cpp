// The application's entry: wires the Linux platform into the one model and window, then runs the loop.

#include "platform/linux/BundledWorkerLocator.h"
#include "platform/linux/DBusFileRevealer.h"
#include "platform/linux/InheritedSignals.h"
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/PosixFileReader.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/ProcessEnvironment.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"
#include "platform/linux/XdgUserDirectories.h"
#include "ui/OskelWorkerApp.h"
#include "ui/UnixSignalQuitter.h"

#include <QApplication>
#include <memory>

int main(int argc, char** argv) {
    oskel::resetInheritedSignals();
    QApplication application(argc, argv);
    oskel::UnixSignalQuitter signalQuitter;

    auto mainLoop = std::make_shared<oskel::QtMainLoop>();
    oskel::PosixProcessLauncher launcher;
    oskel::SysfsPowerSource power;
    oskel::SysfsThermalMonitor thermal;
    oskel::NullActivityManager activities;
    oskel::ProcessEnvironment environment;
    oskel::XdgUserDirectories directories(environment);
    oskel::PosixFileReader files;
    oskel::BundledWorkerLocator workerLocator;
    oskel::DBusFileRevealer revealer;

    oskel::OskelWorkerApp app(oskel::Platform{mainLoop, launcher, power, thermal, activities, environment,
                                              directories, files, workerLocator, revealer});
    app.show();
    return QApplication::exec();
}
