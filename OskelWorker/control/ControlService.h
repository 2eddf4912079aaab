// SPDX-License-Identifier: MIT
#pragma once

#include "binding/ObservableModel.h"
#include "protocol/dbus/ControlBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace oskel {

class WorkerModel;

/// The control front end: the model on the session bus at /org/oskel/Worker, as org.oskel.Worker1 and
/// org.freedesktop.Application, described by the introspection files in protocol/dbus. Like the window it
/// shows what it observes of the model, writes the two preferences and calls the operations of the
/// buttons; a call the model refuses is answered with an error that says why. Main thread only.
class ControlService : public QDBusVirtualObject {
    Q_OBJECT

public:
    static constexpr const char* serviceName = protocol::dbus::serviceName;
    static constexpr const char* objectPath = protocol::dbus::objectPath;
    static constexpr const char* interfaceName = protocol::dbus::workerInterface;
    static constexpr const char* applicationInterfaceName = protocol::dbus::applicationInterface;

    enum class Front { window, headless };

    /// Registers the object on `bus`; claiming the name is left to the caller. `state` must outlive it.
    ControlService(ObservableModel& state, QDBusConnection bus, Front front, QObject* parent = nullptr);
    /// Answers the record saves still running with an error, as the caller would otherwise wait in vain.
    ~ControlService() override;
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    /// Whether the object is on the bus.
    bool registered() const { return registered_; }

    /// Runs on Activate and Open with the caller's platform data. Unset, activating does nothing.
    void setOnActivate(std::function<void(const QVariantMap&)> onActivate) {
        onActivate_ = std::move(onActivate);
    }

    /// Every property of org.oskel.Worker1 by its bus name, as the bus shows it now.
    QVariantMap properties() const;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void answer(const QDBusMessage& call, const QDBusMessage& reply);
    void answerProperties(const QDBusMessage& call);
    bool answerWorker(const QDBusMessage& call);
    bool answerApplication(const QDBusMessage& call);
    /// Start, Pause and SaveRecord, by the method's name; each answered once it is done.
    void operate(const QDBusMessage& call, const QString& operation);
    void announce(ObservableModel::Fields fields);

    ObservableModel& state_;
    WorkerModel& worker_;
    QDBusConnection bus_;
    Front front_;
    bool registered_ = false;
    std::function<void(const QVariantMap&)> onActivate_;
    // SaveRecord calls, answered when the export they started ends.
    QHash<quint64, QDBusMessage> savesInFlight_;
    quint64 lastSave_ = 0;
};

} // namespace oskel
