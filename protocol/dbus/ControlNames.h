// SPDX-License-Identifier: MIT
#pragma once

#include <array>

// The names of the application's control interface on the session bus, for the instance that serves it and
// the clients that call it (see org.oskel.Worker1.xml and org.freedesktop.Application.xml beside this file).

namespace oskel::protocol::dbus {

inline constexpr const char* serviceName = "org.oskel.Worker";
inline constexpr const char* objectPath = "/org/oskel/Worker";
inline constexpr const char* workerInterface = "org.oskel.Worker1";
inline constexpr const char* applicationInterface = "org.freedesktop.Application";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

/// The properties of org.oskel.Worker1.
namespace property {
inline constexpr const char* status = "Status";
inline constexpr const char* detail = "Detail";
inline constexpr const char* running = "Running";
inline constexpr const char* completed = "Completed";
inline constexpr const char* accepted = "Accepted";
inline constexpr const char* sharedRevision = "SharedRevision";
inline constexpr const char* testBalance = "TestBalance";
inline constexpr const char* accountId = "AccountId";
inline constexpr const char* rewardStatus = "RewardStatus";
inline constexpr const char* coordinator = "Coordinator";
inline constexpr const char* workerInFlight = "WorkerInFlight";
inline constexpr const char* balanced = "Balanced";
inline constexpr const char* pluggedOnly = "PluggedOnly";
inline constexpr const char* headless = "Headless";
/// a{sv} with the saved progress's verdict keys that the worker recorded; empty before the first verdict.
inline constexpr const char* lastVerdict = "LastVerdict";
} // namespace property

/// Every property, in the order in which clients show them.
inline constexpr std::array<const char*, 15> propertyOrder = {
    property::status,       property::detail,         property::running,        property::completed,
    property::accepted,     property::sharedRevision, property::testBalance,    property::accountId,
    property::rewardStatus, property::coordinator,    property::workerInFlight, property::balanced,
    property::pluggedOnly,  property::headless,       property::lastVerdict,
};

/// What a method of org.oskel.Worker1 answers when it changes nothing, or did not get done. The message
/// says it in words.
namespace error {
/// Start: already running. SaveRecord: the work must be paused first.
inline constexpr const char* running = "org.oskel.Worker1.Error.Running";
/// Pause: nothing to pause.
inline constexpr const char* notRunning = "org.oskel.Worker1.Error.NotRunning";
inline constexpr const char* noCoordinator = "org.oskel.Worker1.Error.NoCoordinator";
/// The task of the last cycle, or an export, has not ended yet.
inline constexpr const char* workerInFlight = "org.oskel.Worker1.Error.WorkerInFlight";
inline constexpr const char* nothingToSave = "org.oskel.Worker1.Error.NothingToSave";
/// Start: the first cycle stopped the work at once, as a missing worker does.
inline constexpr const char* stopped = "org.oskel.Worker1.Error.Stopped";
/// SaveRecord, once its run has ended: the record could not be verified or saved.
inline constexpr const char* recordNotSaved = "org.oskel.Worker1.Error.RecordNotSaved";
} // namespace error

} // namespace oskel::protocol::dbus
