// SPDX-License-Identifier: MIT
#include "control/ControlService.h"

#include "model/WorkerModel.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>
#include <QPointer>
#include <QStringList>

namespace oskel {
namespace {

namespace dbus = protocol::dbus;
namespace property = dbus::property;
using Field = ObservableModel::Field;
using Refusal = WorkerModel::Refusal;

// Answers D-Bus calls to one object by driving the worker model, and broadcasts the model's
// changes as PropertiesChanged. An incoming message is sorted by interface, then by member, and
// its signature is checked before its arguments are used. Replies go through one function that
// first refreshes the observed state, so the change signal precedes the reply. Saving a record is
// the exception to immediate answers: its call is kept until the export reports back, or until the
// service is destroyed.
const QString propertiesInterface = QString::fromLatin1(dbus::propertiesInterface);
const QString workerInterface = QString::fromLatin1(dbus::workerInterface);
const QString applicationInterface = QString::fromLatin1(dbus::applicationInterface);
const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");

QString latin1(const char* text) {
    return QString::fromLatin1(text);
}

// The <interface> elements of an introspection file built into the program.
QString interfacesOf(const QString& resource) {
    QFile file(resource);
    // A resource that cannot be opened gives an empty string, so its interface is merely absent
    // from the introspection.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString xml = QString::fromUtf8(file.readAll());
    const qsizetype first = xml.indexOf(QLatin1String("<interface"));
    const QLatin1String closing("</interface>");
    const qsizetype last = xml.lastIndexOf(closing);
    // Cuts from the first opening tag through the end of the last closing tag, dropping the
    // document's header and outer node, since Qt puts the result inside a node of its own. With
    // `first` 40 and `last` 500 the length is 500 + 12 - 40 = 472. Without a complete element the
    // result is empty.
    return first < 0 || last < first ? QString() : xml.mid(first, last + closing.size() - first) + u'\n';
}

struct RefusalAnswer {
    const char* name;
    QString message;
};

// The error name depends on the refusal alone; the message for `running` and `workerInFlight` also
// depends on the operation, because the caller has to do something different before saving than
// before starting.
RefusalAnswer refusalAnswer(Refusal refusal, const QString& operation) {
    const bool saving = operation == QLatin1String("SaveRecord");
    switch (refusal) {
    case Refusal::running:
        return {dbus::error::running,
                saving ? QStringLiteral("pause the work before saving the contribution record")
                       : QStringLiteral("work is already running")};
    case Refusal::notRunning:
        return {dbus::error::notRunning, QStringLiteral("work is not running")};
    case Refusal::noCoordinator:
        return {dbus::error::noCoordinator,
                QStringLiteral("no coordinator address is set, so work cannot start")};
    case Refusal::workerInFlight:
        return {dbus::error::workerInFlight,
                saving ? QStringLiteral("the last task is still finishing; save once it has ended")
                       : QStringLiteral("the last task is still finishing; start again once it has ended")};
    case Refusal::nothingToSave:
        return {dbus::error::nothingToSave,
                QStringLiteral("there is nothing to save yet: no task has been accepted")};
    // Without a refusal the name is null, so callers must rule out `none` before building an error
    // from the answer, as `operate` does.
    case Refusal::none:
        break;
    }
    return {nullptr, {}};
}

// The names accepted here must match the setters chosen in `answerProperties`, where whatever is
// not `balanced` goes to `setPluggedOnly`. A further writable property needs a branch there too.
bool isWritable(const QString& name) {
    return name == latin1(property::balanced) || name == latin1(property::pluggedOnly);
}

} // namespace

ControlService::ControlService(ObservableModel& state, QDBusConnection bus, Front front, QObject* parent)
    : QDBusVirtualObject(parent)
    , state_(state)
    , worker_(state.model())
    , bus_(std::move(bus))
    , front_(front) {
    // One node: every call to the path comes here, so types, refusals and late answers are ours to give.
    registered_ = bus_.registerVirtualObject(latin1(objectPath), this, QDBusConnection::SingleNode);
    // Connected even when registration failed; `announce` checks `registered_` and stays silent in
    // that case.
    connect(&state_, &ObservableModel::changed, this, &ControlService::announce);
}

ControlService::~ControlService() {
    // Runs while the object is still registered and the members are intact, since `answer`
    // refreshes the state and may send a change signal before each error.
    for (const QDBusMessage& call : std::as_const(savesInFlight_))
        answer(call, call.createErrorReply(latin1(dbus::error::recordNotSaved),
                                           QStringLiteral("Oskel Worker quit before the record was saved")));
    // After a failed registration the path may belong to another object on this connection, which
    // must not be removed.
    if (registered_)
        bus_.unregisterObject(latin1(objectPath));
}

// Takes the values from the last read without refreshing, so a caller that needs the present state
// calls `state_.refresh()` first, as `answerProperties` does. Fields without a bus name are
// skipped.
QVariantMap ControlService::properties() const {
    QVariantMap values;
    for (std::size_t i = 0; i < ObservableModel::fieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        if (const char* name = ObservableModel::busName(field))
            values.insert(latin1(name), state_.value(field));
    }
    // Fixed when the service is built and not a model field, so it can be read here but does not
    // appear in PropertiesChanged.
    values.insert(latin1(property::headless), front_ == Front::headless);
    return values;
}

QString ControlService::introspect(const QString& /*path*/) const {
    // Built on the first call and kept, as the resources do not change while the program runs.
    static const QString interfaces = interfacesOf(QStringLiteral(":/dbus/org.oskel.Worker1.xml")) +
                                      interfacesOf(QStringLiteral(":/dbus/org.freedesktop.Application.xml"));
    return interfaces;
}

// Returning true tells Qt that the message has been dealt with, so each path that does so must
// have answered the call or stored it for a later answer. False leaves the message to Qt.
bool ControlService::handleMessage(const QDBusMessage& message, const QDBusConnection& /*connection*/) {
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString interface = message.interface();
    // Qt answers introspection from introspect(), with the standard interfaces beside ours.
    if (interface == introspectableInterface)
        return false;
    if (interface == propertiesInterface) {
        answerProperties(message);
        return true;
    }
    // D-Bus lets a caller omit the interface. The worker's methods are then tried first and the
    // application's next; each function returns false, without answering, for a member it does not
    // know.
    if ((interface.isEmpty() || interface == workerInterface) && answerWorker(message))
        return true;
    if ((interface.isEmpty() || interface == applicationInterface) && answerApplication(message))
        return true;
    answer(message, message.createErrorReply(QDBusError::UnknownMethod,
                                             QStringLiteral("No method %1 in interface %2 at %3")
                                                 .arg(message.member(), interface, latin1(objectPath))));
    return true;
}

void ControlService::answer(const QDBusMessage& call, const QDBusMessage& reply) {
    // What the call changed is announced before the answer, so a caller that waits for it has both.
    state_.refresh();
    // A caller may flag that it wants no reply; the refresh above still happens, so observers
    // learn of the change either way.
    if (call.isReplyRequired())
        bus_.send(reply);
}

void ControlService::answerProperties(const QDBusMessage& call) {
    const QString member = call.member();
    const QString signature = call.signature();
    const QVariantList arguments = call.arguments();
    const auto invalid = [&] {
        answer(call, call.createErrorReply(QDBusError::InvalidArgs,
                                           QStringLiteral("%1 does not take (%2)").arg(member, signature)));
    };
    // A missing or non-text first argument becomes an empty string here and passes as ours; the
    // signature checks below then reject the call before another argument is touched.
    const QString interface = arguments.isEmpty() ? QString() : arguments.constFirst().toString();
    const bool ours = interface.isEmpty() || interface == workerInterface;
    // Limited to the three known members, so that a misspelled member gets the unknown-method
    // error at the end, whichever interface it names.
    if (!ours && interface != applicationInterface &&
        (member == QLatin1String("Get") || member == QLatin1String("GetAll") ||
         member == QLatin1String("Set"))) {
        answer(call, call.createErrorReply(
                         QDBusError::UnknownInterface,
                         QStringLiteral("No interface %1 at %2").arg(interface, latin1(objectPath))));
        return;
    }
    // Read now, so a Get that follows a change in the same turn sees it.
    state_.refresh();

    if (member == QLatin1String("GetAll")) {
        if (signature != QLatin1String("s"))
            return invalid();
        // The application interface has no properties, so asking for all of them gives an empty
        // map and not an error.
        answer(call, call.createReply(QVariant::fromValue(ours ? properties() : QVariantMap())));
        return;
    }
    if (member == QLatin1String("Get") || member == QLatin1String("Set")) {
        const bool get = member == QLatin1String("Get");
        // Guards the indexing below: with "ss" there is an argument 1, and with "ssv" also an
        // argument 2 that holds a variant.
        if (signature != QLatin1String(get ? "ss" : "ssv"))
            return invalid();
        const QString name = arguments.at(1).toString();
        const QVariantMap values = ours ? properties() : QVariantMap();
        // Tested for Get and Set alike and before writability, so setting an unknown name reports
        // an unknown property, not a read-only one. For the application interface the map is empty
        // and each name ends here.
        if (!values.contains(name)) {
            answer(call,
                   call.createErrorReply(QDBusError::UnknownProperty,
                                         QStringLiteral("No property %1 in %2").arg(name, workerInterface)));
            return;
        }
        if (get) {
            // The wrapper makes the reply's type a variant, as the Properties interface requires;
            // the bare value would go out as a plain string, boolean or number.
            answer(call, call.createReply(QVariant::fromValue(QDBusVariant(values.value(name)))));
            return;
        }
        if (!isWritable(name)) {
            answer(call, call.createErrorReply(QDBusError::PropertyReadOnly,
                                               QStringLiteral("Property %1 is read-only").arg(name)));
            return;
        }
        // The value's own D-Bus type must be boolean: a string or a number is refused, never converted.
        const QVariant value = qvariant_cast<QDBusVariant>(arguments.at(2)).variant();
        if (value.metaType() != QMetaType::fromType<bool>()) {
            answer(call, call.createErrorReply(QDBusError::InvalidArgs,
                                               QStringLiteral("%1 takes a boolean (b)").arg(name)));
            return;
        }
        // Through the setters, as the check boxes write them, so every observer hears of it.
        if (name == latin1(property::balanced))
            worker_.setBalanced(value.toBool());
        else
            worker_.setPluggedOnly(value.toBool());
        // The reply passes through `answer`, so a preference that really changed is announced
        // before the caller sees its Set succeed.
        answer(call, call.createReply());
        return;
    }
    answer(call, call.createErrorReply(
                     QDBusError::UnknownMethod,
                     QStringLiteral("No method %1 in interface %2").arg(member, propertiesInterface)));
}

// The result says whether the member belongs to this interface, not whether it succeeded: a
// refused operation or a wrong signature has been answered and returns true.
bool ControlService::answerWorker(const QDBusMessage& call) {
    const QString member = call.member();
    if (member != QLatin1String("Start") && member != QLatin1String("Pause") &&
        member != QLatin1String("SaveRecord") && member != QLatin1String("Quit"))
        return false;
    if (!call.signature().isEmpty()) {
        answer(call, call.createErrorReply(QDBusError::InvalidArgs,
                                           QStringLiteral("%1 takes no arguments").arg(member)));
        return true;
    }
    if (member == QLatin1String("Quit")) {
        // Shut down first, so the refresh in `answer` can still announce the final state. The
        // reply is sent before the application is told to quit, while the event loop is still
        // there.
        worker_.shutdown();
        answer(call, call.createReply());
        QCoreApplication::quit();
        return true;
    }
    operate(call, member);
    return true;
}

bool ControlService::answerApplication(const QDBusMessage& call) {
    const QString member = call.member();
    const QString signature = call.signature();
    const QVariantList arguments = call.arguments();
    // A nested a{sv} arrives as an undecoded D-Bus argument, which `qdbus_cast` unpacks into a
    // map. The index must be covered by a signature check made beforehand.
    const auto platformData = [&arguments](qsizetype at) {
        return qdbus_cast<QVariantMap>(arguments.at(at));
    };
    if (member == QLatin1String("Activate") || member == QLatin1String("Open")) {
        const bool open = member == QLatin1String("Open");
        // Open carries a list of URIs ahead of the platform data, which is why the data is
        // argument 1 for Open and argument 0 for Activate.
        if (signature != QLatin1String(open ? "asa{sv}" : "a{sv}")) {
            answer(call,
                   call.createErrorReply(QDBusError::InvalidArgs,
                                         QStringLiteral("%1 does not take (%2)").arg(member, signature)));
            return true;
        }
        // The application opens no files, so Open only activates.
        if (onActivate_)
            onActivate_(platformData(open ? 1 : 0));
        answer(call, call.createReply());
        return true;
    }
    if (member == QLatin1String("ActivateAction")) {
        if (signature != QLatin1String("sava{sv}")) {
            answer(call,
                   call.createErrorReply(QDBusError::InvalidArgs,
                                         QStringLiteral("%1 does not take (%2)").arg(member, signature)));
            return true;
        }
        // Only the action's name is used; its parameters and the platform data are ignored. The
        // lower-case action names are mapped to the method names `operate` compares with, so an
        // action gets the same refusals and replies as the method.
        const QString action = arguments.constFirst().toString();
        if (action == QLatin1String("start"))
            operate(call, QStringLiteral("Start"));
        else if (action == QLatin1String("pause"))
            operate(call, QStringLiteral("Pause"));
        else if (action == QLatin1String("save-record"))
            operate(call, QStringLiteral("SaveRecord"));
        else
            answer(call, call.createErrorReply(QDBusError::InvalidArgs,
                                               QStringLiteral("No action %1").arg(action)));
        return true;
    }
    return false;
}

void ControlService::operate(const QDBusMessage& call, const QString& operation) {
    // Asked before anything is called, so a refused operation leaves the model as it was. Any name
    // other than Start or Pause is treated as SaveRecord, so callers must pass one of these three.
    const Refusal refusal = operation == QLatin1String("Start")   ? worker_.startRefusal()
                            : operation == QLatin1String("Pause") ? worker_.pauseRefusal()
                                                                  : worker_.saveRecordRefusal();
    if (refusal != Refusal::none) {
        const RefusalAnswer refused = refusalAnswer(refusal, operation);
        answer(call, call.createErrorReply(latin1(refused.name), refused.message));
        return;
    }
    if (operation == QLatin1String("Start")) {
        // The first cycle runs within the call, and may stop the work at once.
        worker_.start();
        // The error below quotes the status and detail from the snapshot, and its text is built
        // before `answer` would refresh; without this read it would quote the state from before
        // the start.
        state_.refresh();
        if (worker_.running())
            answer(call, call.createReply());
        else
            answer(call,
                   call.createErrorReply(latin1(dbus::error::stopped),
                                         QStringLiteral("work stopped at once: %1 %2")
                                             .arg(state_.text(Field::status), state_.text(Field::detail))));
        return;
    }
    if (operation == QLatin1String("Pause")) {
        worker_.pause();
        answer(call, call.createReply());
        return;
    }
    // Answered when the record is saved or could not be, which takes the export's run.
    const quint64 save = ++lastSave_;
    // Stored before the export begins, so the entry is there however early the callback runs.
    savesInFlight_.insert(save, call);
    worker_.exportProof([service = QPointer<ControlService>(this), save](bool saved) {
        // The export can end after the service is gone; the destructor has then already answered
        // the call.
        if (!service)
            return;
        // Removed as it is answered, so the destructor cannot answer the same call a second time.
        const QDBusMessage waiting = service->savesInFlight_.take(save);
        // Needed before the error is built, as its message is the status text the failed export
        // left behind.
        service->state_.refresh();
        service->answer(waiting, saved ? waiting.createReply()
                                       : waiting.createErrorReply(latin1(dbus::error::recordNotSaved),
                                                                  service->state_.text(Field::status)));
    });
}

void ControlService::announce(ObservableModel::Fields fields) {
    if (!registered_)
        return;
    QVariantMap changed;
    for (std::size_t i = 0; i < ObservableModel::fieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        if (const char* name = ObservableModel::busName(field); name != nullptr && fields.test(i))
            changed.insert(latin1(name), state_.value(field));
    }
    // Happens when only fields without a bus name changed, such as `canPause`; an empty signal
    // would tell listeners nothing.
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(latin1(objectPath), propertiesInterface,
                                                     QStringLiteral("PropertiesChanged"));
    // The last argument lists properties that changed without their value being sent; it is empty
    // because each new value is in the map.
    signal << workerInterface << changed << QStringList();
    bus_.send(signal);
}

} // namespace oskel
