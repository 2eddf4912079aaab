// SPDX-License-Identifier: MIT
// The application's entry: wires the Linux platform into the one model and its front ends (the window, or
// none for the background service, and the control interface on the session bus), then runs the loop.

#include "control/ControlService.h"
#include "control/SingleInstance.h"
#include "platform/linux/BundledWorkerLocator.h"
#include "platform/linux/DBusFileRevealer.h"
#include "platform/linux/DisplayProbe.h"
#include "platform/linux/InheritedSignals.h"
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/NullFileRevealer.h"
#include "platform/linux/PosixFileReader.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/ProcessEnvironment.h"
#include "platform/linux/QtMainLoop.h"
#include "platform/linux/QtSha256.h"
#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"
#include "platform/linux/XdgUserDirectories.h"
#include "protocol/worker/DataFolder.h"
#include "protocol/worker/WorkerContract.h"
#include "ui/CommandLine.h"
#include "ui/HeadlessApp.h"
#include "ui/OskelWorkerApp.h"
#include "ui/ServiceNotice.h"
#include "ui/UnixSignalQuitter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

namespace contract = oskel::protocol::worker;

oskel::HelpFacts helpFacts(const oskel::Environment& environment, const oskel::Sha256& sha256) {
    const auto coordinator = environment.variable(contract::coordinatorVariable);
    const auto dataHome = oskel::XdgUserDirectories(environment).dataHome();
    const auto folder =
        dataHome
            ? contract::dataFolderPath(*dataHome, coordinator ? *coordinator : contract::defaultCoordinator,
                                       [&sha256](std::string_view bytes) { return sha256.hex(bytes); })
            : std::nullopt;
    return {QStringLiteral(OSKEL_VERSION), QString::fromLatin1(contract::defaultCoordinator),
            folder ? QString::fromStdString(*folder) : QStringLiteral("(it cannot be named on this system)")};
}

void say(const QString& line) {
    if (!line.isEmpty())
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv) {
    oskel::resetInheritedSignals();
    oskel::ProcessEnvironment environment;
    const oskel::QtSha256 sha256;
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const oskel::CommandLine command = oskel::readCommandLine(arguments, helpFacts(environment, sha256));
    if (command.exitStatus)
        return *command.exitStatus;
    const bool headless = command.headless;
    const auto front =
        headless ? oskel::ControlService::Front::headless : oskel::ControlService::Front::window;

    // The service needs no display, and must not start a GUI application object.
    std::unique_ptr<QCoreApplication> application;
    if (headless) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        // Qt would abort with advice to reinstall; one line on what is missing serves the person better.
        const std::string platform = !command.platform.isEmpty()
                                         ? command.platform.toStdString()
                                         : environment.variable("QT_QPA_PLATFORM").value_or(std::string());
        if (const auto missing =
                oskel::missingDisplay(environment, platform, command.display.toStdString())) {
            // Beside the running service, a launch needs no display to say where the work is.
            const QCoreApplication core(argc, argv);
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (bus.isConnected() && !oskel::SingleInstance::runningService(bus).isEmpty()) {
                say(oskel::SingleInstance::besideServiceLine());
                return 0;
            }
            std::fprintf(stderr, "OskelWorker needs a graphical desktop session, but %s.\n",
                         missing->c_str());
            return 1;
        }
        application = std::make_unique<QApplication>(argc, argv);
    }
    oskel::UnixSignalQuitter signalQuitter;

    // One instance per session: decided before any model exists, so a second launch supervises nothing.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bool control = bus.isConnected();
    if (control) {
        const auto outcome =
            oskel::SingleInstance::claim(bus, front, oskel::WorkerModel::coordinatorFrom(environment),
                                         oskel::SingleInstance::platformData(environment));
        say(outcome.message);
        if (outcome.decision == oskel::SingleInstance::Decision::exit) {
            // Launched from the desktop, where nobody reads the line, the launch shows it in a window.
            if (!headless && !outcome.service.isEmpty())
                oskel::showServiceNotice(outcome.service, outcome.message);
            return outcome.exitCode;
        }
        control = outcome.decision == oskel::SingleInstance::Decision::own;
        if (headless && !control)
            return 1;
    } else if (headless) {
        // Nothing but the bus could start its work or stop it.
        say(QStringLiteral("OskelWorker --headless needs a session bus: %1").arg(bus.lastError().message()));
        return 1;
    }

    auto mainLoop = std::make_shared<oskel::QtMainLoop>();
    oskel::PosixProcessLauncher launcher;
    oskel::DeviceChanges deviceChanges;
    oskel::SysfsPowerSource power(oskel::SysfsPowerSource::systemRoot, &deviceChanges);
    oskel::SysfsThermalMonitor thermal(oskel::SysfsThermalMonitor::systemRoot, &deviceChanges);
    oskel::NullActivityManager activities;
    oskel::XdgUserDirectories directories(environment);
    oskel::PosixFileReader files;
    oskel::BundledWorkerLocator workerLocator;
    oskel::DBusFileRevealer desktopRevealer;
    oskel::NullFileRevealer noRevealer;
    const oskel::Platform platform{
        mainLoop,      launcher,
        power,         thermal,
        activities,    environment,
        directories,   files,
        workerLocator, headless ? static_cast<oskel::FileRevealer&>(noRevealer) : desktopRevealer,
        sha256};

    int status = 0;
    if (headless) {
        oskel::HeadlessApp app(platform);
        oskel::ControlService service(app.state(), bus, front);
        // Asked for on the command line by whoever set up the service; on the loop's first turn, as a call
        // over the bus would run.
        if (command.start)
            QMetaObject::invokeMethod(
                &service, [&app] { app.worker().start(); }, Qt::QueuedConnection);
        status = QCoreApplication::exec();
    } else {
        oskel::OskelWorkerApp app(platform);
        std::optional<oskel::ControlService> service;
        if (control) {
            service.emplace(app.state(), bus, front);
            service->setOnActivate([&app](const QVariantMap& platformData) {
                app.activate(oskel::SingleInstance::activationToken(platformData));
            });
        }
        app.show();
        status = QCoreApplication::exec();
    }
    // A synchronous call goes out after every reply still queued, such as the one to Quit.
    if (control)
        bus.interface()->unregisterService(QString::fromLatin1(oskel::ControlService::serviceName));
    return status;
}
