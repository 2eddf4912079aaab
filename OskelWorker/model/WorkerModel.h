// SPDX-License-Identifier: MIT
#pragma once

#include "model/ChangeSignal.h"
#include "platform/Platform.h"
#include "records/SavedProgress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace oskel {

/// The application's whole state: the two message lines, the run switch, the settings, the counters,
/// the coordinator, and the worker, timer and activity in flight. Main thread only, including
/// construction and destruction. Callbacks handed to the platform hold it weakly.
class WorkerModel {
public:
    /// Pace delays, in seconds.
    static constexpr double balancedDelay = 5.0;
    static constexpr double lightDelay = 30.0;
    static constexpr double noConnectionDelay = 60.0;
    static constexpr double busyDelay = 60.0;
    static constexpr double waitingDelay = 300.0;

    static constexpr const char* activityReason = "User requested Oskel training";

    explicit WorkerModel(Platform platform);
    /// The coordinator a model constructed with `environment` starts with, untrimmed.
    static std::string coordinatorFrom(const Environment& environment);
    /// Releases the worker, timer and activity handles without stopping any of them.
    ~WorkerModel();
    WorkerModel(const WorkerModel&) = delete;
    WorkerModel& operator=(const WorkerModel&) = delete;

    /// Raised before every write of an observable field, also when the value does not change.
    ChangeSignal objectWillChange;

    const std::string& status() const { return status_; }
    const std::string& detail() const { return detail_; }
    bool running() const { return running_; }
    bool balanced() const { return balanced_; }
    bool pluggedOnly() const { return pluggedOnly_; }
    std::int64_t completed() const { return completed_; }
    std::int64_t accepted() const { return accepted_; }
    std::int64_t sharedRevision() const { return sharedRevision_; }
    const std::string& testBalance() const { return testBalance_; }
    const std::string& accountId() const { return accountId_; }
    const std::string& rewardStatus() const { return rewardStatus_; }
    const std::string& coordinator() const { return coordinator_; }
    /// The coordinator's evidence for its last verdict, read from the saved progress after each task.
    const std::optional<LastVerdict>& lastVerdict() const { return lastVerdict_; }

    void setStatus(std::string value);
    void setDetail(std::string value);
    void setRunning(bool value);
    void setBalanced(bool value);
    void setPluggedOnly(bool value);
    void setCompleted(std::int64_t value);
    void setAccepted(std::int64_t value);
    void setSharedRevision(std::int64_t value);
    void setTestBalance(std::string value);
    void setAccountId(std::string value);
    void setRewardStatus(std::string value);
    /// While idle, also reloads the saved progress of the new coordinator.
    void setCoordinator(std::string value);
    void setLastVerdict(std::optional<LastVerdict> value);

    /// The data folder of the current coordinator; computed on every call, never created. None when it
    /// cannot be named, and then `folderProblem` says why.
    std::optional<std::string> folder() const;
    /// Why `folder` gives none, for the person.
    const char* folderProblem() const;

    /// Turns the work on and runs the first work cycle at once.
    void start();
    /// Turns the work off; a worker in flight runs to its end.
    void pause();
    /// Turns the work off and sends the worker in flight the termination signal, without waiting.
    void shutdown();
    /// Arms the next work cycle after `after` seconds, or after the current pace when absent.
    void schedule(std::optional<double> after = std::nullopt);
    /// One work cycle: checks power and heat, then launches the worker.
    void tick();
    /// Main thread, with whether the record was saved; never once the model is gone.
    using ExportHandler = std::function<void(bool saved)>;
    /// Has the worker verify the contributions and write the contribution record. `onEnd` runs when the
    /// run has ended, or at once when it cannot begin; a refused call (see saveRecordRefusal) drops it.
    void exportProof(ExportHandler onEnd = {});

    /// Whether a worker launched by the model has not been handled yet.
    bool workerInFlight() const { return process_ != nullptr; }

    /// What may be asked of the model now: the window enables its buttons by these and the control
    /// interface obeys them, so both front ends allow the same. A worker in flight is deliberately no part
    /// of them.
    bool canStart() const { return !running_ && !coordinator_.empty(); }
    bool canPause() const { return running_; }
    bool canSaveRecord() const { return !running_ && accepted_ != 0; }

    /// Why an operation would change nothing now, for front ends that must say so.
    enum class Refusal { none, running, notRunning, noCoordinator, workerInFlight, nothingToSave };
    Refusal startRefusal() const;
    Refusal pauseRefusal() const;
    Refusal saveRecordRefusal() const;

private:
    template <typename T> void write(T& field, T value);
    void restoreCounts();
    LaunchResult launchWorker(std::string executable, bool exportRun, TerminationHandler onEnd);
    void applyResult(int exitStatus, const std::optional<ResultObject>& result);
    void finishExport(int exitStatus, const ExportHandler& onEnd);
    void reloadLastVerdict();
    /// The saved progress of `dataFolder` as the worker wrote it; none when it cannot be read.
    std::optional<std::string> readSavedProgressText(const std::optional<std::string>& dataFolder) const;

    Platform platform_;

    std::string status_;
    std::string detail_;
    bool running_;
    bool balanced_;
    bool pluggedOnly_;
    std::int64_t completed_;
    std::int64_t accepted_;
    std::int64_t sharedRevision_;
    std::string testBalance_;
    std::string accountId_;
    std::string rewardStatus_;
    std::string coordinator_;
    std::optional<LastVerdict> lastVerdict_;
    mutable std::optional<std::string> keyedCoordinator_;
    mutable std::optional<std::string> coordinatorKey_;
    std::shared_ptr<Process> process_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Activity> activity_;

    // A non-owning handle whose weak references tell callbacks whether the model still exists. Only the
    // main thread locks them: the lock never keeps the model alive, but it must not race the destructor.
    std::shared_ptr<WorkerModel> self_;
};

} // namespace oskel
