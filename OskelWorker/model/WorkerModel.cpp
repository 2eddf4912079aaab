// SPDX-License-Identifier: MIT
#include "model/WorkerModel.h"

#include "model/WorkerTexts.h"
#include "protocol/worker/DataFolder.h"
#include "protocol/worker/WorkerContract.h"
#include "records/SavedProgress.h"

#include <utility>

namespace oskel {

namespace contract = protocol::worker;

// Runs one worker process at a time in a loop: start calls tick, tick checks power and heat and
// launches the worker, its end comes back to applyResult, and schedule arms the timer for the next
// tick. A non-null process_ marks a run in flight, training or export, and blocks another until
// applyResult or finishExport clears it. Platform callbacks reach the model only through tasks
// posted to the main loop, which lock a weak reference first. Field changes go through write, so
// observers hear of each one. The coordinator selects the data folder, and the folder supplies the
// saved counts.
WorkerModel::WorkerModel(Platform platform)
    : platform_(std::move(platform))
    , status_(texts::ready)
    , detail_(texts::welcome)
    , running_(false)
    , balanced_(false)
    , pluggedOnly_(true)
    , completed_(0)
    , accepted_(0)
    , sharedRevision_(0)
    , testBalance_(SavedProgress{}.testBalance)
    , accountId_(SavedProgress{}.accountId)
    , rewardStatus_(SavedProgress{}.rewardStatus)
    , self_(this, [](WorkerModel*) {}) {
    // Taken as given: blanks stay until the first start trims them, and an empty value is a value.
    coordinator_ = coordinatorFrom(platform_.environment);
    // Comes after coordinator_ is set, because the folder is derived from it. Without a folder
    // this replaces the ready and welcome lines with the problem.
    restoreCounts();
}

// The default applies only when the variable is absent. A variable set to nothing yields an empty
// coordinator, which startRefusal reports as noCoordinator.
std::string WorkerModel::coordinatorFrom(const Environment& environment) {
    const auto variable = environment.variable(contract::coordinatorVariable);
    return variable ? *variable : contract::defaultCoordinator;
}

WorkerModel::~WorkerModel() {
    // Callbacks still in flight find the model gone; the handles are dropped without stopping anything.
    self_.reset();
}

// Observers run before the assignment, so one that reads the field inside its callback still sees
// the old value. It has to read again later to get the new one.
template <typename T> void WorkerModel::write(T& field, T value) {
    objectWillChange.notify();
    field = std::move(value);
}

void WorkerModel::setStatus(std::string value) {
    write(status_, std::move(value));
}
void WorkerModel::setDetail(std::string value) {
    write(detail_, std::move(value));
}
void WorkerModel::setRunning(bool value) {
    write(running_, value);
}
void WorkerModel::setBalanced(bool value) {
    write(balanced_, value);
}
void WorkerModel::setPluggedOnly(bool value) {
    write(pluggedOnly_, value);
}
void WorkerModel::setCompleted(std::int64_t value) {
    write(completed_, value);
}
void WorkerModel::setAccepted(std::int64_t value) {
    write(accepted_, value);
}
void WorkerModel::setSharedRevision(std::int64_t value) {
    write(sharedRevision_, value);
}
void WorkerModel::setTestBalance(std::string value) {
    write(testBalance_, std::move(value));
}
void WorkerModel::setAccountId(std::string value) {
    write(accountId_, std::move(value));
}
void WorkerModel::setRewardStatus(std::string value) {
    write(rewardStatus_, std::move(value));
}

void WorkerModel::setLastVerdict(std::optional<LastVerdict> value) {
    write(lastVerdict_, std::move(value));
}

void WorkerModel::setCoordinator(std::string value) {
    write(coordinator_, std::move(value));
    // While running, the counts on show stay and only later launches use the new coordinator,
    // since launchWorker reads it afresh.
    if (!running_)
        restoreCounts();
}

std::optional<std::string> WorkerModel::folder() const {
    // Every task asks; the digest is redone only when the coordinator has changed since, or failed.
    if (!keyedCoordinator_ || *keyedCoordinator_ != coordinator_ || !coordinatorKey_) {
        const Sha256& sha256 = platform_.sha256;
        // A failed digest leaves the key empty, which makes the condition above true again, so the
        // next call retries even for the same coordinator.
        coordinatorKey_ = contract::coordinatorKey(
            coordinator_, [&sha256](std::string_view bytes) { return sha256.hex(bytes); });
        keyedCoordinator_ = coordinator_;
    }
    // Asked on each call and not cached, unlike the digest.
    const auto dataHome = platform_.directories.dataHome();
    if (!dataHome || !coordinatorKey_)
        return std::nullopt;
    return contract::dataFolderPathForKey(*dataHome, *coordinatorKey_);
}

// Meaningful only after folder gave none: if the data home is known, the digest is the one cause
// left.
const char* WorkerModel::folderProblem() const {
    return platform_.directories.dataHome() ? texts::noDigest : texts::noHomeFolder;
}

void WorkerModel::restoreCounts() {
    const auto dataFolder = folder();
    if (!dataFolder) {
        // The counts of no folder are none of the person's; the reason stands where they look.
        setStatus(texts::needsAttention);
        setDetail(folderProblem());
    }
    // Reached without a folder too, with no content to read, so the previous coordinator's counts
    // are overwritten rather than left on show.
    const auto content = readSavedProgressText(dataFolder);
    setLastVerdict(readLastVerdict(content));
    SavedProgress progress = readSavedProgress(content);
    setCompleted(progress.completed);
    setAccepted(progress.accepted);
    setSharedRevision(progress.sharedRevision);
    setTestBalance(std::move(progress.testBalance));
    setAccountId(std::move(progress.accountId));
    setRewardStatus(std::move(progress.rewardStatus));
}

// Runs before applyResult looks at the exit status, so a failed run can also bring a new verdict.
void WorkerModel::reloadLastVerdict() {
    const auto dataFolder = folder();
    auto verdict = dataFolder ? readLastVerdict(readSavedProgressText(dataFolder)) : std::nullopt;
    // Most tasks leave it as it was; the result step's writes are then all there is to announce.
    if (verdict != lastVerdict_)
        setLastVerdict(std::move(verdict));
}

std::optional<std::string>
WorkerModel::readSavedProgressText(const std::optional<std::string>& dataFolder) const {
    if (!dataFolder)
        return std::nullopt;
    // A file above the size limit comes back as none, the same as a missing one.
    return platform_.files.readRegularFile(*dataFolder + "/" + contract::savedProgressFileName,
                                           SavedProgress::maxFileSize);
}

// The order decides which reason is given. After a pause with the worker still going, running_ is
// false and process_ is set, so the answer is workerInFlight.
WorkerModel::Refusal WorkerModel::startRefusal() const {
    if (running_)
        return Refusal::running;
    if (coordinator_.empty())
        return Refusal::noCoordinator;
    return process_ ? Refusal::workerInFlight : Refusal::none;
}

WorkerModel::Refusal WorkerModel::pauseRefusal() const {
    return running_ ? Refusal::none : Refusal::notRunning;
}

WorkerModel::Refusal WorkerModel::saveRecordRefusal() const {
    if (running_)
        return Refusal::running;
    // Tested before the worker in flight: with accepted_ at 0 and a worker running out after a
    // pause, the answer is nothingToSave.
    if (accepted_ == 0)
        return Refusal::nothingToSave;
    return process_ ? Refusal::workerInFlight : Refusal::none;
}

void WorkerModel::start() {
    // A start during the tail of a paused run does nothing; the worker must have been handled
    // first.
    if (running_ || process_)
        return;
    // Must precede setRunning(true), because setCoordinator reloads the saved counts only while
    // idle.
    setCoordinator(contract::trimWhitespace(coordinator_));
    setRunning(true);
    activity_ =
        platform_.activities.beginActivity(ActivityKind::userInitiatedAllowingIdleSleep, activityReason);
    tick();
}

void WorkerModel::pause() {
    setRunning(false);
    // A tick the timer has already posted is not recalled by this; it finds running_ false and
    // returns.
    if (timer_)
        timer_->invalidate();
    // A second pause finds no token here, so an activity is ended once.
    if (activity_)
        platform_.activities.endActivity(std::move(activity_));
    activity_.reset();
    // With a worker in flight the line says pausing until applyResult replaces it.
    setStatus(process_ ? texts::pausing : texts::paused);
}

void WorkerModel::shutdown() {
    // Turning the switch off first means the terminated worker's end cannot arm another cycle.
    pause();
    if (process_)
        process_->terminate();
}

void WorkerModel::schedule(std::optional<double> after) {
    // applyResult calls this without checking the switch; after a pause the loop ends here.
    if (!running_)
        return;
    // An explicit delay beats the pace: schedule(60) waits 60 seconds either way, while schedule()
    // waits 5 when balanced and 30 when not.
    const double delay = after.value_or(balanced_ ? balancedDelay : lightDelay);
    // At most one timer is ever armed.
    if (timer_)
        timer_->invalidate();
    // The timer lives inside the loop, so the loop outlives its callback; the tick itself is posted so
    // that it never runs inside the timer's callback.
    MainLoop* loop = platform_.mainLoop.get();
    timer_ = loop->startTimer(delay, [loop, model = std::weak_ptr<WorkerModel>(self_)] {
        loop->post([model] {
            if (const auto self = model.lock())
                self->tick();
        });
    });
}

LaunchResult WorkerModel::launchWorker(std::string executable, bool exportRun, TerminationHandler onEnd) {
    const auto dataFolder = folder();
    // A null process tells the caller of failure, and onEnd is then never called, so callers must
    // handle that case themselves.
    if (!dataFolder)
        return LaunchResult{nullptr, folderProblem()};
    LaunchRequest request;
    request.executable = std::move(executable);
    request.arguments = {contract::dataDirOption, *dataFolder, contract::coordinatorOption, coordinator_};
    if (exportRun)
        request.arguments.emplace_back(contract::exportProofOption);
    // A training run reports through its output; an export is judged by its exit status alone.
    request.captureOutput = !exportRun;
    request.qualityOfService = exportRun ? QualityOfService::platformDefault : QualityOfService::utility;
    return platform_.launcher.launch(request, std::move(onEnd));
}

void WorkerModel::tick() {
    if (!running_ || process_)
        return;

    if (pluggedOnly_) {
        // An unknown source does not hold the work back. On battery the loop stays on and checks
        // again after the pace delay.
        if (platform_.power.providingPowerSourceType() == PowerSourceType::battery) {
            setStatus(texts::onBattery);
            schedule();
            return;
        }
    }
    // Relies on the enumerators being in rising order: serious and critical wait, nominal and fair
    // go on.
    if (platform_.thermal.thermalState() >= ThermalState::serious) {
        setStatus(texts::tooHot);
        schedule();
        return;
    }
    auto executable = platform_.workerLocator.workerExecutable();
    if (!executable) {
        // Goes first because pause writes its own status, which would otherwise cover the reason
        // set below.
        pause();
        setStatus(texts::needsAttention);
        setDetail(texts::workerMissing);
        return;
    }

    // Runs on the launcher's thread, and leaves the weak reference for the main thread.
    auto onEnd = [loop = platform_.mainLoop, model = std::weak_ptr<WorkerModel>(self_)](ProcessEnd end) {
        loop->post([model, status = end.exitStatus, result = std::move(end.result)] {
            if (const auto self = model.lock())
                self->applyResult(status, result);
        });
    };
    auto launched = launchWorker(std::move(*executable), false, std::move(onEnd));
    if (!launched.process) {
        pause();
        setStatus(texts::needsAttention);
        setDetail(std::move(launched.error));
        return;
    }
    // Cannot come too late: the end is handled in a task posted to this same thread, so
    // applyResult runs only after this step.
    process_ = std::move(launched.process);
    setStatus(texts::training);
}

void WorkerModel::applyResult(int exitStatus, const std::optional<ResultObject>& result) {
    // Cleared before any status is written, so observers see no worker in flight and the next tick
    // is not turned away.
    process_.reset();
    reloadLastVerdict();

    // A lost connection is no failure: the switch stays as it was and a running model retries
    // after 60 seconds.
    if (exitStatus == contract::exitNoConnection) {
        setStatus(running_ ? texts::waitingForConnection : texts::paused);
        setDetail(texts::workSaved);
        schedule(noConnectionDelay);
        return;
    }
    if (exitStatus != contract::exitSuccess) {
        pause();
        setStatus(texts::needsAttention);
        // The worker's own message is preferred; the general text stands in when there is none.
        setDetail(result && result->message ? *result->message : texts::trainingStopped);
        return;
    }

    // A value the result lacks keeps its current one: with completed_ at 7 and no completed in the
    // result, it stays 7.
    const ResultObject values = result.value_or(ResultObject{});
    setCompleted(values.completed.value_or(completed_));
    setAccepted(values.accepted.value_or(accepted_));
    setSharedRevision(values.sharedRevision.value_or(sharedRevision_));
    setRewardStatus(values.rewards.value_or(rewardStatus_));
    setTestBalance(values.balance.value_or(testBalance_));
    setAccountId(values.accountId.value_or(accountId_));

    const std::string outcome = values.status.value_or("unknown");
    setDetail(texts::detailForOutcome(outcome));
    setStatus(running_ ? texts::waitingForNextTask : texts::paused);
    if (outcome == "waiting")
        schedule(waitingDelay);
    else if (outcome == "busy")
        schedule(busyDelay);
    else
        schedule();
}

void WorkerModel::exportProof(ExportHandler onEnd) {
    if (running_ || process_)
        return;
    auto executable = platform_.workerLocator.workerExecutable();
    if (!executable) {
        setStatus(texts::couldNotSaveRecord);
        if (onEnd)
            onEnd(false);
        return;
    }
    // The handler is copied into the closure, not moved, because the failure branch below still
    // calls it.
    auto onExit = [loop = platform_.mainLoop, model = std::weak_ptr<WorkerModel>(self_),
                   onEnd](ProcessEnd end) {
        loop->post([model, status = end.exitStatus, onEnd] {
            if (const auto self = model.lock())
                self->finishExport(status, onEnd);
        });
    };
    auto launched = launchWorker(std::move(*executable), true, std::move(onExit));
    if (!launched.process) {
        setStatus(texts::couldNotSaveRecord);
        // The detail line changes only for a folder problem; a launcher error leaves it as it was.
        if (!folder())
            setDetail(folderProblem());
        if (onEnd)
            onEnd(false);
        return;
    }
    process_ = std::move(launched.process);
    setStatus(texts::verifying);
}

void WorkerModel::finishExport(int exitStatus, const ExportHandler& onEnd) {
    // Cleared before the handler runs, so the handler may begin a new run.
    process_.reset();
    const bool saved = exitStatus == contract::exitSuccess;
    if (saved) {
        setStatus(texts::recordSaved);
        if (const auto dataFolder = folder())
            platform_.revealer.reveal(*dataFolder + "/" + contract::contributionRecordFileName);
    } else {
        setStatus(texts::couldNotVerifyRecord);
    }
    if (onEnd)
        onEnd(saved);
}

} // namespace oskel
