// SPDX-License-Identifier: MIT
#include "Client.h"

#include "BusAddress.h"
#include "model/WorkerTexts.h"
#include "protocol/dbus/ControlBus.h"
#include "protocol/worker/SavedProgressKeys.h"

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
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oskel::ctl {
namespace {

namespace names = protocol::dbus;
namespace property = names::property;
const QString serviceName = QString::fromLatin1(names::serviceName);
const QString objectPath = QString::fromLatin1(names::objectPath);
const QString workerInterface = QString::fromLatin1(names::workerInterface);
const QString propertiesInterface = QString::fromLatin1(names::propertiesInterface);
// Long enough for a slow link to another machine; the instance itself answers at once.
constexpr int callTimeoutMs = 30000;
// A save is answered once the worker has verified every contribution, however long that takes.
constexpr int saveTimeoutMs = std::numeric_limits<int>::max();

QString name(const char* latin1) {
    return QString::fromLatin1(latin1);
}

constexpr const char* usage = R"(Usage: oskelctl [--host USER@HOST] COMMAND

Controls the running Oskel Worker, with its window or as the background service.
It never starts one: with no instance running it exits with status 3.

Commands:
  status [--json] [--watch]  what the window shows, and the coordinator's last verdict;
                             --json prints one JSON object, --watch one more line per
                             change until interrupted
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

// Control characters and the marks that reorder text on the screen: from the worker or the coordinator
// they could move the cursor, rewrite the terminal's title or make one text look like another.
bool mustEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

enum class Escapes { plain, json };

/// `text` with each character of mustEscape spelled out: \x1b below 0x80 in plain text, \u202e above and
/// in JSON, where that spelling means the same character.
QString escaped(const QString& text, Escapes style) {
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (!mustEscape(c)) {
            out += QString::fromUcs4(&c, 1);
        } else if (style == Escapes::plain && c < 0x80) {
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

void writeLine(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

/// One line of text for a person; whatever it quotes from elsewhere is shown escaped.
void printLine(std::FILE* stream, const QString& line) {
    writeLine(stream, escaped(line, Escapes::plain));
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

/// The properties as the bus sent them, with the structured ones unpacked.
QVariantMap unpacked(QVariantMap values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it->canConvert<QDBusArgument>())
            *it = qdbus_cast<QVariantMap>(*it);
    }
    return values;
}

/// The last verdict in one line: the outcome, the coordinator's reason, and the checks passed.
QString verdictText(const QVariantMap& verdict) {
    namespace key = protocol::worker::savedProgressKey::lastVerdictKey;
    const auto part = [&verdict](const char* k) { return verdict.value(name(k)); };
    QString text = part(key::outcome).isValid() ? part(key::outcome).toString() : QStringLiteral("unknown");
    if (part(key::reason).isValid())
        text += QStringLiteral(": ") + part(key::reason).toString();
    QStringList checks;
    const auto count = [&](const char* who, const char* right, const char* total) {
        if (!part(right).isValid())
            return;
        QString passed = QString::fromLatin1(who) + u' ' + part(right).toString();
        if (part(total).isValid())
            passed += QStringLiteral(" of ") + part(total).toString();
        checks.append(passed);
    };
    count("solution", key::solutionRight, key::solutionTotal);
    count("checkpoint", key::checkpointRight, key::checkpointTotal);
    if (!checks.isEmpty())
        text += QStringLiteral(" (checks passed: ") + checks.join(QStringLiteral(", ")) + u')';
    return text;
}

QString valueText(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool)
        return boolText(value.toBool());
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap().isEmpty() ? QStringLiteral("none") : verdictText(value.toMap());
    return value.toString();
}

nlohmann::ordered_json jsonValue(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::LongLong)
        return value.toLongLong();
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        // A verdict not yet given is no verdict, rather than one with nothing in it.
        if (map.isEmpty())
            return nullptr;
        auto object = nlohmann::ordered_json::object();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[it.key().toStdString()] = jsonValue(*it);
        return object;
    }
    return value.toString().toStdString();
}

nlohmann::ordered_json toJson(const QVariantMap& values) {
    auto object = nlohmann::ordered_json::object();
    for (const char* key : names::propertyOrder) {
        const auto found = values.constFind(name(key));
        if (found != values.cend())
            object[key] = jsonValue(*found);
    }
    return object;
}

void printJson(const QVariantMap& values) {
    // Texts come from the worker and the coordinator; bytes that are no UTF-8 must not stop the output.
    const std::string json = toJson(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump escapes control characters below 0x80 itself; the rest can only stand inside strings.
    writeLine(stdout, escaped(QString::fromStdString(json), Escapes::json));
}

// The window's rows 5 to 11 and 15, with the window's texts, and the last verdict once there is one.
void printRows(const QVariantMap& values) {
    const auto text = [&values](const char* key) { return values.value(name(key)).toString(); };
    printLine(stdout, text(property::status));
    printLine(stdout, text(property::detail));
    printLine(stdout, QStringLiteral("Completed: %1  Accepted: %2")
                          .arg(text(property::completed), text(property::accepted)));
    printLine(stdout, QStringLiteral("Shared collection: ") + text(property::sharedRevision));
    printLine(stdout, QStringLiteral("OSKEL test balance: ") + text(property::testBalance));
    printLine(stdout, QStringLiteral("Last verified balance \u00B7 Oskel training test ledger"));
    printLine(stdout, text(property::accountId));
    printLine(stdout, text(property::coordinator));
    if (const QVariantMap verdict = values.value(name(property::lastVerdict)).toMap(); !verdict.isEmpty())
        printLine(stdout, QStringLiteral("Last verdict: ") + verdictText(verdict));
}

// One line per change: each changed property as "Name: value", in the interface's order.
void printChange(const QVariantMap& changed) {
    QStringList parts;
    for (const char* key : names::propertyOrder) {
        if (const auto found = changed.constFind(name(key)); found != changed.cend())
            parts.append(name(key) + QStringLiteral(": ") + valueText(*found));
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
            onChange(unpacked(values));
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

    /// 0 when an instance owns the name, by the bus's own record of the owner; `say` says when none does.
    int check(bool say = true) const {
        const QDBusReply<bool> owned = bus_.interface()->isServiceRegistered(serviceName);
        if (!owned.isValid())
            return fail(QStringLiteral("cannot ask the session bus: %1").arg(owned.error().message()));
        if (owned.value())
            return exitSuccess;
        return say ? notRunning() : exitNotRunning;
    }

    /// 0 when the call was answered, or refused with an error in `unchanged`: the state the caller asked for
    /// holds already. Otherwise the error has been said. One round trip: the instance's answer is the
    /// outcome.
    int call(const QString& interface, const QString& method, const QVariantList& arguments,
             QDBusMessage* reply = nullptr, const QStringList& unchanged = {},
             int timeoutMs = callTimeoutMs) const {
        const QDBusMessage answer =
            names::callAsItRegisters(bus_, names::callToInstance(interface, method, arguments), timeoutMs);
        if (answer.type() == QDBusMessage::ErrorMessage) {
            if (unchanged.contains(answer.errorName()))
                return exitSuccess;
            if (names::nobodyOwnsTheName(answer))
                return notRunning();
            // The instance left the bus before it answered.
            if (QDBusError(answer).type() == QDBusError::NoReply && check(false) == exitNotRunning)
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
        values = unpacked(qdbus_cast<QVariantMap>(reply.arguments().constFirst()));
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

// Starting what runs, or pausing what does not, is done already; every other refusal is an error that the
// instance words.
int start(Instance& instance) {
    return instance.call(workerInterface, QStringLiteral("Start"), {}, nullptr,
                         {name(names::error::running)});
}

int pause(Instance& instance) {
    return instance.call(workerInterface, QStringLiteral("Pause"), {}, nullptr,
                         {name(names::error::notRunning)});
}

// The instance answers once the export run has ended, with an error when the record was not saved.
int saveRecord(Instance& instance) {
    if (const int result =
            instance.call(workerInterface, QStringLiteral("SaveRecord"), {}, nullptr, {}, saveTimeoutMs))
        return result;
    printLine(stdout, QString::fromUtf8(texts::recordSaved));
    return exitSuccess;
}

int set(Instance& instance, const QStringList& operands) {
    if (operands.size() != 2)
        return fail(QStringLiteral("set takes a setting and on or off: set balanced on"));
    QString setting;
    if (operands[0] == QLatin1String("balanced"))
        setting = name(property::balanced);
    else if (operands[0] == QLatin1String("plugged-only"))
        setting = name(property::pluggedOnly);
    else
        return fail(QStringLiteral("unknown setting %1: balanced or plugged-only").arg(operands[0]));
    if (operands[1] != QLatin1String("on") && operands[1] != QLatin1String("off"))
        return fail(QStringLiteral("%1 is on or off, not %2").arg(operands[0], operands[1]));
    const bool on = operands[1] == QLatin1String("on");
    return instance.call(propertiesInterface, QStringLiteral("Set"),
                         {workerInterface, setting, QVariant::fromValue(QDBusVariant(on))});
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
