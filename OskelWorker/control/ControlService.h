// SPDX-License-Identifier: MIT
#pragma once

#include "model/ChangeSignal.h"
#include "protocol/dbus/ControlBus.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

namespace oskel {

class WorkerModel;

/// The control front end: the model on the session bus at /org/oskel/Worker, as org.oskel.Worker1 and
/// org.freedesktop.Application. Like the window it only observes the model, writes the two preferences
/// and calls the operations of the buttons, with their guards. Main thread only.
class ControlService : public QObject {
    Q_OBJECT
    // The generated adaptors read and write these by their bus names.
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QString Detail READ detail)
    Q_PROPERTY(bool Running READ running)
    Q_PROPERTY(qlonglong Completed READ completed)
    Q_PROPERTY(qlonglong Accepted READ accepted)
    Q_PROPERTY(qlonglong SharedRevision READ sharedRevision)
    Q_PROPERTY(QString TestBalance READ testBalance)
    Q_PROPERTY(QString AccountId READ accountId)
    Q_PROPERTY(QString RewardStatus READ rewardStatus)
    Q_PROPERTY(QString Coordinator READ coordinator)
    Q_PROPERTY(bool WorkerInFlight READ workerInFlight)
    Q_PROPERTY(bool Headless READ headless)
    Q_PROPERTY(bool Balanced READ balanced WRITE setBalanced)
    Q_PROPERTY(bool PluggedOnly READ pluggedOnly WRITE setPluggedOnly)

public:
    static constexpr const char* serviceName = protocol::dbus::serviceName;
    static constexpr const char* objectPath = protocol::dbus::objectPath;
    static constexpr const char* interfaceName = protocol::dbus::workerInterface;
    static constexpr const char* applicationInterfaceName = protocol::dbus::applicationInterface;

    enum class Front { window, headless };

    /// Registers the object on `bus`; claiming the name is left to the caller. `worker` must outlive it.
    ControlService(WorkerModel& worker, QDBusConnection bus, Front front, QObject* parent = nullptr);
    ~ControlService() override;
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    /// Whether the object is on the bus.
    bool registered() const { return registered_; }

    /// Runs on Activate and Open with the caller's platform data. Unset, activating does nothing.
    void setOnActivate(std::function<void(const QVariantMap&)> onActivate) {
        onActivate_ = std::move(onActivate);
    }

    /// Every property by its bus name, as the bus shows it now.
    QVariantMap properties() const;

    QString status() const;
    QString detail() const;
    bool running() const;
    qlonglong completed() const;
    qlonglong accepted() const;
    qlonglong sharedRevision() const;
    QString testBalance() const;
    QString accountId() const;
    QString rewardStatus() const;
    QString coordinator() const;
    bool workerInFlight() const;
    bool headless() const { return front_ == Front::headless; }
    bool balanced() const;
    bool pluggedOnly() const;
    void setBalanced(bool value);
    void setPluggedOnly(bool value);

    // org.oskel.Worker1
    void Start();
    void Pause();
    void SaveRecord();
    void Quit();

    // org.freedesktop.Application
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter,
                        const QVariantMap& platformData);

private:
    void scheduleAnnouncement();
    void announce();

    WorkerModel& worker_;
    QDBusConnection bus_;
    Front front_;
    bool registered_ = false;
    std::function<void(const QVariantMap&)> onActivate_;
    ChangeSignal::Connection connection_ = 0;
    bool announcementPending_ = false;
    // What the last PropertiesChanged (or the start) showed, so each signal names only what changed.
    QVariantMap announced_;
};

} // namespace oskel
