// SPDX-License-Identifier: MIT
#include "control/SingleInstance.h"

#include "protocol/worker/DataFolder.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>

namespace oskel {
namespace {

// Decides at launch whether this process becomes the one instance, runs without the bus name, or
// exits in favour of the holder. It requests the name, and on losing it reads the holder's
// properties to compare the coordinator and the kind of front end, then may ask the holder to
// activate its window. The holder can vanish between any two of these calls, so an answer saying
// that nobody owns the name starts the sequence again, up to three times. The remaining functions
// ask for a running headless service and carry activation tokens between processes.
constexpr int callTimeoutMs = 5000;

QDBusMessage callHolder(QDBusConnection& bus, const QString& interface, const QString& method,
                        const QVariantList& arguments) {
    return protocol::dbus::callAsItRegisters(
        bus, protocol::dbus::callToInstance(interface, method, arguments), callTimeoutMs);
}

// Leaves `service` empty; `claim` fills it in for the one outcome that hands the holder's
// properties on.
SingleInstance::Outcome exitWith(int exitCode, QString message = {}) {
    return {SingleInstance::Decision::exit, exitCode, std::move(message), {}};
}

// Lets two launches count as having the same coordinator when the texts differ only in surrounding
// whitespace.
QString trimmed(const QString& coordinator) {
    return QString::fromStdString(protocol::worker::trimWhitespace(coordinator.toStdString()));
}

} // namespace

SingleInstance::Outcome SingleInstance::claim(QDBusConnection& bus, ControlService::Front front,
                                              const std::string& coordinator,
                                              const QVariantMap& platformData) {
    const QString name = QString::fromLatin1(ControlService::serviceName);
    // A holder that quits between our request and our questions frees the name: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Without queueing, a launch that loses gets its answer at once and cannot inherit the
        // name later, after it has decided to exit. Disallowing replacement keeps the name with
        // this process until it releases it.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (!reply.isValid())
            return {
                Decision::runAlone,
                0,
                QStringLiteral("The session bus refused the name %1: %2").arg(name, reply.error().message()),
                {}};
        if (reply.value() == QDBusConnectionInterface::ServiceRegistered)
            return {Decision::own, 0, {}, {}};

        // One call brings both facts needed below, the coordinator and whether the holder is
        // headless, from the same moment.
        const QDBusMessage answer =
            callHolder(bus, QString::fromLatin1(protocol::dbus::propertiesInterface),
                       QStringLiteral("GetAll"), {QString::fromLatin1(ControlService::interfaceName)});
        // The holder quit after our request was refused, so the name may be free; the next attempt
        // asks for it again.
        if (protocol::dbus::nobodyOwnsTheName(answer))
            continue;
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return exitWith(1, QStringLiteral("Oskel Worker is already running but does not answer: %1")
                                   .arg(QDBusError(answer).message()));
        const auto holder = qdbus_cast<QVariantMap>(answer.arguments().constFirst());

        const QString theirs =
            holder.value(QString::fromLatin1(protocol::dbus::property::coordinator)).toString();
        const QString ours = QString::fromStdString(coordinator);
        // Checked before the front ends are compared, so a launch for another coordinator fails
        // with code 1 even where it would otherwise defer to the holder. The message quotes both
        // texts untrimmed.
        if (trimmed(theirs) != trimmed(ours))
            return exitWith(1, QStringLiteral("Oskel Worker is already running for the coordinator \"%1\"; "
                                              "this launch would use \"%2\".")
                                   .arg(theirs, ours));

        // A holder whose answer lacks this property reads as false and is treated as one with a
        // window.
        const bool holderHeadless =
            holder.value(QString::fromLatin1(protocol::dbus::property::headless)).toBool();
        // A headless launch cannot hand over to anyone, so both cases exit with 1 and only the
        // message differs.
        if (front == ControlService::Front::headless)
            return exitWith(
                1, holderHeadless ? QStringLiteral("The Oskel Worker service is already running.")
                                  : QStringLiteral("Oskel Worker is already running with its window; quit it "
                                                   "before starting the service."));
        // The service has no window to raise, so no Activate is sent. This counts as success, code
        // 0, and the properties already fetched go along for the launch to show.
        if (holderHeadless) {
            Outcome outcome = exitWith(0, besideServiceLine());
            outcome.service = holder;
            return outcome;
        }

        // Passes on this launch's activation token, which the desktop may require before it lets
        // the other process take the focus.
        const QDBusMessage activated =
            callHolder(bus, QString::fromLatin1(ControlService::applicationInterfaceName),
                       QStringLiteral("Activate"), {platformData});
        if (protocol::dbus::nobodyOwnsTheName(activated))
            continue;
        if (activated.type() != QDBusMessage::ReplyMessage)
            return exitWith(
                1, QStringLiteral("Oskel Worker is already running but could not be brought forward: %1")
                       .arg(QDBusError(activated).message()));
        return exitWith(0);
    }
    // Reached only when three attempts in a row found the name taken and then its holder gone.
    return exitWith(1, QStringLiteral("Oskel Worker keeps starting and quitting elsewhere; try again."));
}

QVariantMap SingleInstance::runningService(QDBusConnection& bus) {
    const QDBusMessage answer =
        callHolder(bus, QString::fromLatin1(protocol::dbus::propertiesInterface), QStringLiteral("GetAll"),
                   {QString::fromLatin1(ControlService::interfaceName)});
    // An error, a timeout and an absent holder all give the same empty map, so the caller cannot
    // tell them apart.
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return {};
    auto holder = qdbus_cast<QVariantMap>(answer.arguments().constFirst());
    // An instance with a window also gives an empty map, so a result that is not empty means a
    // headless holder.
    return holder.value(QString::fromLatin1(protocol::dbus::property::headless)).toBool() ? holder
                                                                                          : QVariantMap();
}

QString SingleInstance::besideServiceLine() {
    return QStringLiteral("Oskel Worker is running as a background service: its work goes on there, and "
                          "oskelctl reaches it (oskelctl status).");
}

// A variable that is unset or empty adds no key, so the map is empty for a launch without a token,
// for instance from a terminal.
QVariantMap SingleInstance::platformData(const Environment& environment) {
    QVariantMap data;
    // Wayland's token, and the X11 startup notification id; launchers set one or the other.
    if (const auto token = environment.variable("XDG_ACTIVATION_TOKEN"); token && !token->empty())
        data.insert(QStringLiteral("activation-token"), QString::fromStdString(*token));
    if (const auto id = environment.variable("DESKTOP_STARTUP_ID"); id && !id->empty())
        data.insert(QStringLiteral("desktop-startup-id"), QString::fromStdString(*id));
    return data;
}

QString SingleInstance::activationToken(const QVariantMap& platformData) {
    const QString token = platformData.value(QStringLiteral("activation-token")).toString();
    // The Wayland token wins when both are present; the startup id is used only when the token is
    // missing or empty.
    return token.isEmpty() ? platformData.value(QStringLiteral("desktop-startup-id")).toString() : token;
}

} // namespace oskel
