// SPDX-License-Identifier: MIT
#include "binding/ObservableModel.h"

#include "model/WorkerModel.h"
#include "protocol/dbus/ControlNames.h"
#include "protocol/worker/SavedProgressKeys.h"

#include <QMetaObject>
#include <optional>
#include <string>

namespace oskel {
namespace {

namespace property = protocol::dbus::property;
namespace verdictKey = protocol::worker::savedProgressKey::lastVerdictKey;

// Keeps a snapshot of the worker model and turns bursts of model writes into one change signal. A
// write marks the snapshot stale and queues a refresh, which reads the model again through a table
// of readers, compares each result with the stored value and signals the fields that differ. The
// table, the stored values and the bit set in the signal share one index, the field's enumerator,
// so their order must agree.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A part the model does not have is left out of the map instead of being stored as zero or empty
// text, so a reader can tell "0 right" from "not known".
QVariant verdictValue(const std::optional<LastVerdict>& verdict) {
    QVariantMap value;
    if (!verdict)
        return value;
    const auto text = [&value](const char* key, const std::optional<std::string>& part) {
        if (part)
            value.insert(QString::fromLatin1(key), fromUtf8(*part));
    };
    const auto count = [&value](const char* key, const std::optional<std::int64_t>& part) {
        if (part)
            value.insert(QString::fromLatin1(key), qlonglong{*part});
    };
    text(verdictKey::outcome, verdict->outcome);
    text(verdictKey::reason, verdict->reason);
    count(verdictKey::solutionRight, verdict->solutionRight);
    count(verdictKey::solutionTotal, verdict->solutionTotal);
    count(verdictKey::checkpointRight, verdict->checkpointRight);
    count(verdictKey::checkpointTotal, verdict->checkpointTotal);
    return value;
}

// A null `busName` marks a field that is observed inside the program only; `read` is a plain
// function pointer, so the table's lambdas cannot capture anything.
struct FieldEntry {
    const char* busName;
    QVariant (*read)(const WorkerModel&);
};

// In the order of ObservableModel::Field.
constexpr FieldEntry fieldTable[] = {
    {property::status, [](const WorkerModel& m) { return QVariant(fromUtf8(m.status())); }},
    {property::detail, [](const WorkerModel& m) { return QVariant(fromUtf8(m.detail())); }},
    {property::running, [](const WorkerModel& m) { return QVariant(m.running()); }},
    {property::completed, [](const WorkerModel& m) { return QVariant(qlonglong{m.completed()}); }},
    {property::accepted, [](const WorkerModel& m) { return QVariant(qlonglong{m.accepted()}); }},
    {property::sharedRevision, [](const WorkerModel& m) { return QVariant(qlonglong{m.sharedRevision()}); }},
    {property::testBalance, [](const WorkerModel& m) { return QVariant(fromUtf8(m.testBalance())); }},
    {property::accountId, [](const WorkerModel& m) { return QVariant(fromUtf8(m.accountId())); }},
    {property::rewardStatus, [](const WorkerModel& m) { return QVariant(fromUtf8(m.rewardStatus())); }},
    {property::coordinator, [](const WorkerModel& m) { return QVariant(fromUtf8(m.coordinator())); }},
    {property::workerInFlight, [](const WorkerModel& m) { return QVariant(m.workerInFlight()); }},
    {property::balanced, [](const WorkerModel& m) { return QVariant(m.balanced()); }},
    {property::pluggedOnly, [](const WorkerModel& m) { return QVariant(m.pluggedOnly()); }},
    {property::lastVerdict, [](const WorkerModel& m) { return verdictValue(m.lastVerdict()); }},
    {nullptr, [](const WorkerModel& m) { return QVariant(m.canStart()); }},
    {nullptr, [](const WorkerModel& m) { return QVariant(m.canPause()); }},
    {nullptr, [](const WorkerModel& m) { return QVariant(m.canSaveRecord()); }},
};
// Compares the counts only (canSaveRecord is 16, so 17 entries); two entries in the wrong order
// still compile and would swap their fields.
static_assert(std::size(fieldTable) == ObservableModel::fieldCount);

} // namespace

ObservableModel::ObservableModel(WorkerModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    // Gives `value` something to return, and the first `refresh` something to compare with, before
    // any change arrives.
    readAll();
    // The signal comes before the value is stored, so the model is read on the next turn of the loop; the
    // writes of one turn are read together.
    connection_ = model_.objectWillChange.connect([this] {
        if (stale_)
            return;
        stale_ = true;
        QMetaObject::invokeMethod(this, &ObservableModel::refresh, Qt::QueuedConnection);
    });
}

ObservableModel::~ObservableModel() {
    // The connected lambda holds a bare `this`, and the model lives longer than this object.
    model_.objectWillChange.disconnect(connection_);
}

const char* ObservableModel::busName(Field field) {
    return fieldTable[index(field)].busName;
}

void ObservableModel::readAll() {
    for (std::size_t i = 0; i < fieldCount; ++i)
        values_[i] = fieldTable[i].read(model_);
}

void ObservableModel::refresh() {
    // A queued call finds nothing to do when a direct `refresh` has already read the change.
    if (!stale_)
        return;
    // Cleared before reading and signalling, so a model write made by a receiver of `changed`
    // marks the snapshot stale again and queues another read.
    stale_ = false;
    Fields fields;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        QVariant now = fieldTable[i].read(model_);
        // A field written and set back within one turn, say true, false, true, compares equal and
        // is not reported.
        if (now != values_[i]) {
            values_[i] = std::move(now);
            fields.set(i);
        }
    }
    // Sent after the whole loop, so a receiver that looks at other fields finds them from the same
    // read.
    if (fields.any())
        Q_EMIT changed(fields);
}

} // namespace oskel
