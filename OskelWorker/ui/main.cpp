// The application's entry: wires the Linux platform into the one model and window, then runs the loop.

#include "platform/linux/BundledWorkerLocator.h"
#include "platform/linux/DBusFileRevealer.h"
#include "platform/linux/DisplayProbe.h"
#include "platform/linux/InheritedSignals.h"
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/PosixFileReader.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/ProcessEnvironment.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"
#include "platform/linux/XdgUserDirectories.h"
#include "protocol/worker/DataFolder.h"
#include "protocol/worker/WorkerContract.h"
#include "ui/CommandLine.h"
#include "ui/OskelWorkerApp.h"
#include "ui/UnixSignalQuitter.h"

#include <QApplication>
#include <cstdio>
#include <memory>

namespace {

namespace contract = oskel::protocol::worker;

oskel::HelpFacts helpFacts(const oskel::Environment& environment) {
    const auto coordinator = environment.variable(contract::coordinatorVariable);
    const std::string dataHome = oskel::XdgUserDirectories(environment).dataHome();
    return {QStringLiteral(OSKEL_VERSION), QString::fromLatin1(contract::defaultCoordinator),
            QString::fromStdString(contract::dataFolderPath(
                dataHome, coordinator ? *coordinator : contract::defaultCoordinator))};
}

} // namespace

int main(int argc, char** argv) {
    oskel::resetInheritedSignals();
    oskel::ProcessEnvironment environment;
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const oskel::CommandLine command = oskel::readCommandLine(arguments, helpFacts(environment));
    if (command.exitStatus)
        return *command.exitStatus;

    // Qt would abort with advice to reinstall; one line on what is missing serves the person better.
    const std::string platform = !command.platform.isEmpty()
                                     ? command.platform.toStdString()
                                     : environment.variable("QT_QPA_PLATFORM").value_or(std::string());
    if (const auto missing = oskel::missingDisplay(environment, platform, command.display.toStdString())) {
        std::fprintf(stderr, "OskelWorker needs a graphical desktop session, but %s.\n", missing->c_str());
        return 1;
    }
    QApplication application(argc, argv);
    oskel::UnixSignalQuitter signalQuitter;

    auto mainLoop = std::make_shared<oskel::QtMainLoop>();
    oskel::PosixProcessLauncher launcher;
    oskel::SysfsPowerSource power;
    oskel::SysfsThermalMonitor thermal;
    oskel::NullActivityManager activities;
    oskel::XdgUserDirectories directories(environment);
    oskel::PosixFileReader files;
    oskel::BundledWorkerLocator workerLocator;
    oskel::DBusFileRevealer revealer;

    oskel::OskelWorkerApp app(oskel::Platform{mainLoop, launcher, power, thermal, activities, environment,
                                              directories, files, workerLocator, revealer});
    app.show();
    return QApplication::exec();
}
