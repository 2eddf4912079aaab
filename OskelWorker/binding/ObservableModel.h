// SPDX-License-Identifier: MIT
#pragma once

#include "model/ChangeSignal.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <bitset>
#include <cstddef>

namespace oskel {

class WorkerModel;

/// The model as the window and the control interface show it: its fields read once per turn of the event
/// loop in which the model changed, and one signal naming the fields whose value changed. Main thread only.
class ObservableModel : public QObject {
    Q_OBJECT

public:
    enum class Field : std::size_t {
        status,
        detail,
        running,
        completed,
        accepted,
        sharedRevision,
        testBalance,
        accountId,
        rewardStatus,
        coordinator,
        workerInFlight,
        balanced,
        pluggedOnly,
        lastVerdict,
        canStart,
        canPause,
        canSaveRecord,
    };
    static constexpr std::size_t fieldCount = static_cast<std::size_t>(Field::canSaveRecord) + 1;
    using Fields = std::bitset<fieldCount>;

    /// `model` must outlive it.
    explicit ObservableModel(WorkerModel& model, QObject* parent = nullptr);
    ~ObservableModel() override;
    ObservableModel(const ObservableModel&) = delete;
    ObservableModel& operator=(const ObservableModel&) = delete;

    /// For the operations and the two preferences, which front ends call on the model itself.
    WorkerModel& model() const { return model_; }

    /// The value as last read: a QString, bool or qlonglong; the last verdict a QVariantMap by the saved
    /// progress's keys, empty when there is none.
    const QVariant& value(Field field) const { return values_[index(field)]; }
    QString text(Field field) const { return value(field).toString(); }
    qlonglong number(Field field) const { return value(field).toLongLong(); }
    bool flag(Field field) const { return value(field).toBool(); }

    /// The field's property on the control interface, or null when the interface does not show it.
    static const char* busName(Field field);

    /// Reads the model now when it has changed since the last read, and signals what changed. A front end
    /// that answers a request calls it first, so its answer follows the announcement of what it did.
    void refresh();

Q_SIGNALS:
    /// After a read that found some field changed.
    void changed(oskel::ObservableModel::Fields fields);

private:
    static constexpr std::size_t index(Field field) { return static_cast<std::size_t>(field); }
    void readAll();

    WorkerModel& model_;
    ChangeSignal::Connection connection_ = 0;
    bool stale_ = false;
    std::array<QVariant, fieldCount> values_;
};

} // namespace oskel
