// SPDX-License-Identifier: MIT
#include "Client.h"

#include "BusAddress.h"
#include "model/WorkerTexts.h"
#include "protocol/dbus/ControlBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oskel::ctl {
namespace {

namespace names = protocol::dbus;
const QString serviceName = QString::fromLatin1(names::serviceName);
const QString objectPath = QString::fromLatin1(names::objectPath);
const QString workerInterface = QString::fromLatin1(names::workerInterface);
const QString propertiesInterface = QString::fromLatin1(names::propertiesInterface);
// Long enough for a slow link to another machine; the instance itself answers at once.
constexpr int callTimeoutMs = 30000;

// The order in which status lines and JSON objects show the properties.
const QStringList propertyOrder = {
    QStringLiteral("Status"),      QStringLiteral("Detail"),         QStringLiteral("Running"),
    QStringLiteral("Completed"),   QStringLiteral("Accepted"),       QStringLiteral("SharedRevision"),
    QStringLiteral("TestBalance"), QStringLiteral("AccountId"),      QStringLiteral("RewardStatus"),
    QStringLiteral("Coordinator"), QStringLiteral("WorkerInFlight"), QStringLiteral("Balanced"),
    QStringLiteral("PluggedOnly"), QStringLiteral("Headless"),
};

constexpr const char* usage = R"(Usage: oskelctl [--host USER@HOST] COMMAND

Controls the running Oskel Worker, with its window or as the background service.
It never starts one: with no instance running it exits with status 3.

Commands:
  status [--json] [--watch]  what the window shows; --json prints one JSON object,
                             --watch one more line per change until interrupted
  start                      start contributing
  pause                      pause after the task in flight
  save-record                save the contribution record (while paused)
  quit                       quit Oskel Worker; the task in flight is stopped
  set balanced on|off        the balanced pace: a task every 5 seconds instead of 30
  set plugged-only on|off    work only while plugged in

Options:
  --host USER@HOST  the instance of USER on HOST, over ssh; HOST needs systemd-stdio-bridge
  -h, --help        show this help and exit
  --version         show the version and exit

Exit status: 0 on success, 1 on an error, 3 when no instance is running.
)";

void printLine(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int fail(const QString& message) {
    printLine(stderr, QStringLiteral("oskelctl: ") + message);
    return exitFailure;
}

struct Options {
    QString host;
    QString command;
    QStringList operands;
    bool json = false;
    bool watch = false;
};

std::optional<Options> parse(const QStringList& arguments, QString& error) {
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--host")) {
            if (++i == arguments.size()) {
                error = QStringLiteral("--host needs USER@HOST");
                return std::nullopt;
            }
            options.host = arguments[i];
        } else if (argument.startsWith(QLatin1String("--host="))) {
            options.host = argument.mid(7);
        } else if (argument == QLatin1String("--json")) {
            options.json = true;
        } else if (argument == QLatin1String("--watch")) {
            options.watch = true;
        } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            error = QStringLiteral("unknown option %1 (see oskelctl --help)").arg(argument);
            return std::nullopt;
        } else if (options.command.isEmpty()) {
            options.command = argument;
        } else {
            options.operands.append(argument);
        }
    }
    if (arguments.contains(QLatin1String("--host")) || !options.host.isNull()) {
        if (options.host.isEmpty()) {
            error = QStringLiteral("--host needs USER@HOST");
            return std::nullopt;
        }
    }
    if ((options.json || options.watch) && options.command != QLatin1String("status")) {
        error = QStringLiteral("--json and --watch go with status");
        return std::nullopt;
    }
    return options;
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString valueText(const QVariant& value) {
    return value.typeId() == QMetaType::Bool ? boolText(value.toBool()) : value.toString();
}

nlohmann::ordered_json toJson(const QVariantMap& values) {
    auto object = nlohmann::ordered_json::object();
    for (const QString& name : propertyOrder) {
        const auto found = values.constFind(name);
        if (found == values.cend())
            continue;
        const QVariant& value = *found;
        const std::string key = name.toStdString();
        if (value.typeId() == QMetaType::Bool)
            object[key] = value.toBool();
        else if (value.typeId() == QMetaType::LongLong)
            object[key] = value.toLongLong();
        else
            object[key] = value.toString().toStdString();
    }
    return object;
}

void printJson(const QVariantMap& values) {
    // Texts come from the worker and the coordinator; bytes that are no UTF-8 must not stop the output.
    printLine(stdout, QString::fromStdString(
                          toJson(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// The window's rows 5 to 11 and 15, with the window's texts.
void printRows(const QVariantMap& values) {
    const auto text = [&values](const char* name) { return values.value(QLatin1String(name)).toString(); };
    printLine(stdout, text("Status"));
    printLine(stdout, text("Detail"));
    printLine(stdout, QStringLiteral("Completed: %1  Accepted: %2").arg(text("Completed"), text("Accepted")));
    printLine(stdout, QStringLiteral("Shared collection: ") + text("SharedRevision"));
    printLine(stdout, QStringLiteral("OSKEL test balance: ") + text("TestBalance"));
    printLine(stdout, QStringLiteral("Last verified balance \u00B7 Oskel training test ledger"));
    printLine(stdout, text("AccountId"));
    printLine(stdout, text("Coordinator"));
}

// One line per change: each changed property as "Name: value", in the interface's order.
void printChange(const QVariantMap& changed) {
    QStringList parts;
    for (const QString& name : propertyOrder) {
        if (const auto found = changed.constFind(name); found != changed.cend())
            parts.append(name + QStringLiteral(": ") + valueText(*found));
    }
    printLine(stdout, parts.join(QStringLiteral("  ")));
}

/// Hands each PropertiesChanged of the control interface to a callback.
class ChangeListener : public QObject {
    Q_OBJECT

public:
    std::function<void(const QVariantMap&)> onChange;

public Q_SLOTS:
    void changed(const QString& interface, const QVariantMap& values, const QStringList& /*invalidated*/) {
        if (interface == workerInterface && onChange)
            onChange(values);
    }
};

class Instance {
public:
    Instance(QDBusConnection bus, QString host)
        : bus_(std::move(bus))
        , host_(std::move(host)) {}

    int notRunning() const {
        printLine(stderr, host_.isEmpty()
                              ? QStringLiteral("oskelctl: Oskel Worker is not running")
                              : QStringLiteral("oskelctl: Oskel Worker is not running on %1").arg(host_));
        return exitNotRunning;
    }

    /// 0 when an instance owns the name. Through a bridge a ping is answered whoever owns the name, so only
    /// the bus's own record of the owner counts.
    int check() const {
        const QDBusReply<bool> owned = bus_.interface()->isServiceRegistered(serviceName);
        if (!owned.isValid())
            return fail(QStringLiteral("cannot ask the session bus: %1").arg(owned.error().message()));
        return owned.value() ? exitSuccess : notRunning();
    }

    /// 0 when the call was answered; otherwise the error has been said.
    int call(const QString& interface, const QString& method, const QVariantList& arguments,
             QDBusMessage* reply = nullptr) const {
        const QDBusMessage answer = names::callAsItRegisters(
            bus_, names::callToInstance(interface, method, arguments), callTimeoutMs);
        if (answer.type() == QDBusMessage::ErrorMessage) {
            if (names::nobodyOwnsTheName(answer))
                return notRunning();
            const QDBusError error(answer);
            return fail(error.message().isEmpty() ? answer.errorName() : error.message());
        }
        if (reply)
            *reply = answer;
        return exitSuccess;
    }

    int properties(QVariantMap& values) const {
        QDBusMessage reply;
        if (const int status = call(propertiesInterface, QStringLiteral("GetAll"), {workerInterface}, &reply))
            return status;
        if (reply.arguments().isEmpty())
            return fail(QStringLiteral("the instance sent no properties"));
        values = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        return exitSuccess;
    }

    /// Hands each change to `listener`, and ends the event loop with the status for no instance once the
    /// instance leaves the bus. False when the bus refuses the subscription, which has been said.
    bool follow(ChangeListener& listener, QDBusServiceWatcher& watcher) {
        if (!bus_.connect(serviceName, objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                          &listener, SLOT(changed(QString, QVariantMap, QStringList)))) {
            fail(QStringLiteral("cannot listen for changes"));
            return false;
        }
        watcher.setConnection(bus_);
        watcher.addWatchedService(serviceName);
        watcher.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &watcher,
                         [this] { QCoreApplication::exit(notRunning()); });
        return true;
    }

private:
    QDBusConnection bus_;
    QString host_;
};

int status(Instance& instance, const Options& options) {
    ChangeListener listener;
    QDBusServiceWatcher watcher;
    // Listening before the first read, so no change falls between the two.
    if (options.watch && !instance.follow(listener, watcher))
        return exitFailure;
    QVariantMap values;
    if (const int result = instance.properties(values))
        return result;
    if (options.json)
        printJson(values);
    else
        printRows(values);
    if (!options.watch)
        return exitSuccess;
    listener.onChange = [&options](const QVariantMap& changed) {
        if (options.json)
            printJson(changed);
        else
            printChange(changed);
    };
    return QCoreApplication::exec();
}

int start(Instance& instance) {
    QVariantMap values;
    if (const int result = instance.properties(values))
        return result;
    if (values.value(QStringLiteral("Running")).toBool())
        return exitSuccess;
    if (values.value(QStringLiteral("Coordinator")).toString().isEmpty())
        return fail(QStringLiteral("no coordinator address is set, so work cannot start"));
    if (values.value(QStringLiteral("WorkerInFlight")).toBool())
        return fail(QStringLiteral("the last task is still finishing; start again once it has ended"));
    if (const int result = instance.call(workerInterface, QStringLiteral("Start"), {}))
        return result;
    // The first task begins within the call, and may stop the work at once.
    if (const int result = instance.properties(values))
        return result;
    if (!values.value(QStringLiteral("Running")).toBool())
        return fail(QStringLiteral("work stopped at once: %1 %2")
                        .arg(values.value(QStringLiteral("Status")).toString(),
                             values.value(QStringLiteral("Detail")).toString()));
    return exitSuccess;
}

int pause(Instance& instance) {
    QVariantMap values;
    if (const int result = instance.properties(values))
        return result;
    if (!values.value(QStringLiteral("Running")).toBool())
        return exitSuccess;
    return instance.call(workerInterface, QStringLiteral("Pause"), {});
}

int saveRecord(Instance& instance) {
    ChangeListener listener;
    QDBusServiceWatcher watcher;
    if (!instance.follow(listener, watcher))
        return exitFailure;

    QVariantMap values;
    if (const int result = instance.properties(values))
        return result;
    if (values.value(QStringLiteral("Running")).toBool())
        return fail(QStringLiteral("pause the work before saving the contribution record"));
    if (values.value(QStringLiteral("Accepted")).toLongLong() == 0)
        return fail(QStringLiteral("there is nothing to save yet: no task has been accepted"));
    if (values.value(QStringLiteral("WorkerInFlight")).toBool())
        return fail(QStringLiteral("the last task is still finishing; save once it has ended"));
    if (const int result = instance.call(workerInterface, QStringLiteral("SaveRecord"), {}))
        return result;

    // The record is saved once the export run has ended; its status says how it went.
    const auto finish = [](const QString& shown) {
        if (shown == QLatin1String(texts::recordSaved)) {
            printLine(stdout, shown);
            QCoreApplication::exit(exitSuccess);
        } else {
            QCoreApplication::exit(fail(shown));
        }
    };
    listener.onChange = [&finish, &instance](const QVariantMap& changed) {
        if (!changed.contains(QStringLiteral("WorkerInFlight")) ||
            changed.value(QStringLiteral("WorkerInFlight")).toBool())
            return;
        QVariantMap now;
        if (const int result = instance.properties(now)) {
            QCoreApplication::exit(result);
            return;
        }
        finish(now.value(QStringLiteral("Status")).toString());
    };
    if (const int result = instance.properties(values))
        return result;
    if (!values.value(QStringLiteral("WorkerInFlight")).toBool()) {
        // The export could not even begin, or has ended already.
        const QString shown = values.value(QStringLiteral("Status")).toString();
        if (shown == QLatin1String(texts::recordSaved)) {
            printLine(stdout, shown);
            return exitSuccess;
        }
        return fail(shown);
    }
    return QCoreApplication::exec();
}

int set(Instance& instance, const QStringList& operands) {
    if (operands.size() != 2)
        return fail(QStringLiteral("set takes a setting and on or off: set balanced on"));
    QString property;
    if (operands[0] == QLatin1String("balanced"))
        property = QStringLiteral("Balanced");
    else if (operands[0] == QLatin1String("plugged-only"))
        property = QStringLiteral("PluggedOnly");
    else
        return fail(QStringLiteral("unknown setting %1: balanced or plugged-only").arg(operands[0]));
    if (operands[1] != QLatin1String("on") && operands[1] != QLatin1String("off"))
        return fail(QStringLiteral("%1 is on or off, not %2").arg(operands[0], operands[1]));
    const bool on = operands[1] == QLatin1String("on");
    return instance.call(propertiesInterface, QStringLiteral("Set"),
                         {workerInterface, property, QVariant::fromValue(QDBusVariant(on))});
}

} // namespace

int run(const QStringList& arguments) {
    if (arguments.contains(QLatin1String("-h")) || arguments.contains(QLatin1String("--help"))) {
        std::fputs(usage, stdout);
        return exitSuccess;
    }
    if (arguments.contains(QLatin1String("--version"))) {
        printLine(stdout, QStringLiteral("oskelctl ") + QCoreApplication::applicationVersion());
        return exitSuccess;
    }
    QString error;
    const auto options = parse(arguments, error);
    if (!options)
        return fail(error);
    const QString& command = options->command;
    const bool takesNoOperands = command == QLatin1String("status") || command == QLatin1String("start") ||
                                 command == QLatin1String("pause") ||
                                 command == QLatin1String("save-record") || command == QLatin1String("quit");
    if (command.isEmpty())
        return fail(QStringLiteral("no command given (see oskelctl --help)"));
    if (!takesNoOperands && command != QLatin1String("set"))
        return fail(QStringLiteral("unknown command %1 (see oskelctl --help)").arg(command));
    if (takesNoOperands && !options->operands.isEmpty())
        return fail(QStringLiteral("%1 takes no arguments").arg(command));

    QDBusConnection bus = options->host.isEmpty()
                              ? QDBusConnection::sessionBus()
                              : QDBusConnection::connectToBus(remoteUserBusAddress(options->host),
                                                              QStringLiteral("oskelctl-host"));
    if (!bus.isConnected())
        return fail(options->host.isEmpty()
                        ? QStringLiteral("no session bus: %1").arg(bus.lastError().message())
                        : QStringLiteral("cannot reach the user bus of %1: %2")
                              .arg(options->host, bus.lastError().message()));

    Instance instance(bus, options->host);
    if (const int result = instance.check())
        return result;
    if (command == QLatin1String("status"))
        return status(instance, *options);
    if (command == QLatin1String("start"))
        return start(instance);
    if (command == QLatin1String("pause"))
        return pause(instance);
    if (command == QLatin1String("save-record"))
        return saveRecord(instance);
    if (command == QLatin1String("quit"))
        return instance.call(workerInterface, QStringLiteral("Quit"), {});
    return set(instance, options->operands);
}

} // namespace oskel::ctl

#include "Client.moc"
