// SPDX-License-Identifier: MIT
#include "control/ControlService.h"

#include "applicationadaptor.h"
#include "model/WorkerModel.h"
#include "worker1adaptor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QMetaObject>
#include <string>

namespace oskel {
namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

ControlService::ControlService(WorkerModel& worker, QDBusConnection bus, Front front, QObject* parent)
    : QObject(parent)
    , worker_(worker)
    , bus_(std::move(bus))
    , front_(front) {
    // The adaptors belong to this object and answer for it on the bus.
    new Worker1Adaptor(this);
    new ApplicationAdaptor(this);
    announced_ = properties();
    registered_ = bus_.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAdaptors);
    // The signal comes before the value is stored, so the model is read on the next turn of the loop.
    connection_ = worker_.objectWillChange.connect([this] { scheduleAnnouncement(); });
}

ControlService::~ControlService() {
    worker_.objectWillChange.disconnect(connection_);
    if (registered_)
        bus_.unregisterObject(QString::fromLatin1(objectPath));
}

QVariantMap ControlService::properties() const {
    return {
        {QStringLiteral("Status"), status()},
        {QStringLiteral("Detail"), detail()},
        {QStringLiteral("Running"), running()},
        {QStringLiteral("Completed"), completed()},
        {QStringLiteral("Accepted"), accepted()},
        {QStringLiteral("SharedRevision"), sharedRevision()},
        {QStringLiteral("TestBalance"), testBalance()},
        {QStringLiteral("AccountId"), accountId()},
        {QStringLiteral("RewardStatus"), rewardStatus()},
        {QStringLiteral("Coordinator"), coordinator()},
        {QStringLiteral("WorkerInFlight"), workerInFlight()},
        {QStringLiteral("Headless"), headless()},
        {QStringLiteral("Balanced"), balanced()},
        {QStringLiteral("PluggedOnly"), pluggedOnly()},
    };
}

QString ControlService::status() const {
    return fromUtf8(worker_.status());
}
QString ControlService::detail() const {
    return fromUtf8(worker_.detail());
}
bool ControlService::running() const {
    return worker_.running();
}
qlonglong ControlService::completed() const {
    return worker_.completed();
}
qlonglong ControlService::accepted() const {
    return worker_.accepted();
}
qlonglong ControlService::sharedRevision() const {
    return worker_.sharedRevision();
}
QString ControlService::testBalance() const {
    return fromUtf8(worker_.testBalance());
}
QString ControlService::accountId() const {
    return fromUtf8(worker_.accountId());
}
QString ControlService::rewardStatus() const {
    return fromUtf8(worker_.rewardStatus());
}
QString ControlService::coordinator() const {
    return fromUtf8(worker_.coordinator());
}
bool ControlService::workerInFlight() const {
    return worker_.workerInFlight();
}
bool ControlService::balanced() const {
    return worker_.balanced();
}
bool ControlService::pluggedOnly() const {
    return worker_.pluggedOnly();
}

// Through the setters, as the check boxes write them, so every observer hears of it.
void ControlService::setBalanced(bool value) {
    worker_.setBalanced(value);
}
void ControlService::setPluggedOnly(bool value) {
    worker_.setPluggedOnly(value);
}

// Each operation is allowed exactly when its button is enabled.
void ControlService::Start() {
    if (worker_.canStart())
        worker_.start();
}

void ControlService::Pause() {
    if (worker_.canPause())
        worker_.pause();
}

void ControlService::SaveRecord() {
    if (worker_.canSaveRecord())
        worker_.exportProof();
}

void ControlService::Quit() {
    worker_.shutdown();
    QCoreApplication::quit();
}

void ControlService::Activate(const QVariantMap& platformData) {
    if (onActivate_)
        onActivate_(platformData);
}

void ControlService::Open(const QStringList& /*uris*/, const QVariantMap& platformData) {
    Activate(platformData);
}

void ControlService::ActivateAction(const QString& actionName, const QVariantList& /*parameter*/,
                                    const QVariantMap& /*platformData*/) {
    if (actionName == QLatin1String("start"))
        Start();
    else if (actionName == QLatin1String("pause"))
        Pause();
    else if (actionName == QLatin1String("save-record"))
        SaveRecord();
}

void ControlService::scheduleAnnouncement() {
    if (announcementPending_)
        return;
    announcementPending_ = true;
    QMetaObject::invokeMethod(this, &ControlService::announce, Qt::QueuedConnection);
}

void ControlService::announce() {
    announcementPending_ = false;
    const QVariantMap now = properties();
    QVariantMap changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (announced_.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    announced_ = now;
    if (changed.isEmpty() || !registered_)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(objectPath),
                                                     QString::fromLatin1(protocol::dbus::propertiesInterface),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(interfaceName) << changed << QStringList();
    bus_.send(signal);
}

} // namespace oskel
