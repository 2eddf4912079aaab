// SPDX-License-Identifier: MIT
#include "TaskRun.h"

#include "StopSignal.h"
#include "WorkerFailure.h"
#include "WorkerFiles.h"
#include "WorkerJson.h"
#include "learning/Learner.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/coordinator/TaskMessage.h"
#include "protocol/worker/ResultObjectKeys.h"
#include "protocol/worker/SavedProgressKeys.h"
#include "protocol/worker/WorkerContract.h"

#include <algorithm>

namespace oskel::worker {
namespace {

namespace coordinator = protocol::coordinator;
namespace message = protocol::coordinator::messageKey;
namespace replyStatus = protocol::coordinator::replyStatus;
namespace resultKey = protocol::worker::resultKey;
namespace lastTaskKey = protocol::worker::savedProgressKey::lastTaskKey;
namespace lastVerdictKey = protocol::worker::savedProgressKey::lastVerdictKey;

// Carries one run from the saved state to a result object: the coordinator first proves its key,
// then a finished solution is sent at once, or a task is fetched if none is held, trained on and
// submitted. The key proof has to come before hello, requestTask and submit. state_ is what
// survives between runs and reaches the disk through save, while read_ holds the parsed task for
// this run alone. A reply of the wrong form ends in a WorkerFailure, a busy coordinator in an
// ordinary result.
std::int64_t epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Effort per turn of the training loop. The stop flag and the save timer are looked at only
// between turns, so a larger value delays both.
constexpr std::size_t searchEffort = 4096;
constexpr auto saveInterval = std::chrono::milliseconds(250);

} // namespace

TaskRun::TaskRun(const DataDirectory& folder, std::string coordinator, CoordinatorAddress address,
                 Options options)
    : folder_(folder)
    , coordinator_(std::move(coordinator))
    , address_(std::move(address))
    , options_(options) {}

// Leaves by exception, so code after a failed check may dereference the optionals that were
// tested.
void TaskRun::nonsense(const std::string& what) const {
    throw WorkerFailure(1, "The coordinator at " + coordinator_ +
                               " sent a reply this worker does not understand (" + what +
                               "). Check the coordinator address.");
}

void TaskRun::save() {
    // Unindented: the file is saved several times a run, and most of it is the checkpoint's counts.
    folder_.write(protocol::worker::savedProgressFileName, state_.toJson().dump() + "\n", 0600);
}

nlohmann::json TaskRun::result(const std::string& status, const std::string& message) const {
    return {{resultKey::status, status},
            {resultKey::completed, state_.completed},
            {resultKey::accepted, state_.accepted},
            {resultKey::sharedRevision, state_.sharedRevision},
            {resultKey::rewards, state_.rewardStatus()},
            {resultKey::balance, state_.balance},
            {resultKey::accountId, state_.accountId},
            {resultKey::message, message}};
}

// Every check comes before the first assignment, so a refused reply leaves state_ as it was.
void TaskRun::takeTotals(const nlohmann::json& reply) {
    const auto accountId = protocol::stringMember(reply, message::accountId);
    const auto balance = protocol::stringMember(reply, message::balance);
    const auto revision = counterField(reply, message::sharedRevision);
    if (!accountId || !balance)
        nonsense("no account or balance");
    if (!revision)
        nonsense("no shared revision from 0 to 2^63-1");
    if (*accountId != state_.accountId)
        nonsense("it named another account");
    // The balance stays a decimal string, so 32 digits, far beyond 64 bits, still fit; "007"
    // passes, while "-5" and "1.5" do not.
    if (balance->empty() || balance->size() > 32 ||
        !std::all_of(balance->begin(), balance->end(), [](char c) { return c >= '0' && c <= '9'; }))
        nonsense("the balance is not a number");
    state_.balance = *balance;
    state_.sharedRevision = *revision;
}

void TaskRun::otherKey() const {
    throw WorkerFailure(1, "The coordinator at " + coordinator_ +
                               " signs with a different key than at first contact, so its records could not "
                               "be trusted. If it was reset on purpose, remove the folder " +
                               folder_.path() + " to start over.");
}

// Has the coordinator sign a text made from a fresh random challenge, its own nonce and its
// listening field, and checks the signature with the key in the same reply. That alone shows
// possession of some key; the comparison with the pinned one ties it to the coordinator met
// before.
bool TaskRun::proveKey(CoordinatorClient& client) {
    const auto challenge = coordinator::randomBytes(coordinator::keyProofNonceBytes);
    if (!challenge)
        throw WorkerFailure(1, "The system's random source gave no data, so the coordinator could not be "
                               "asked to prove its key.");
    const std::string challengeText = coordinator::base64Encode(*challenge);
    const auto reply = client.keyProof(challengeText);
    if (reply.busy)
        return false;
    const auto field = [&](const char* key) { return protocol::stringMember(reply.body, key); };
    const auto key = field(message::publicKey);
    const auto nonce = field(message::nonce);
    const auto listening = field(message::listening);
    const auto signature = field(message::signature);
    const auto rawKey = key ? coordinator::base64Decode(*key) : std::nullopt;
    const auto rawSignature = signature ? coordinator::base64Decode(*signature) : std::nullopt;
    const auto pinned = files::loadPinnedKey(folder_);
    // Tested before the signature, so that a changed key gets its own message. A key that is
    // missing or not 32 bytes long falls through to the general refusal.
    if (rawKey && rawKey->size() == 32 && pinned && *pinned != *key)
        otherKey();
    // A server that only replays the public key, or an old proof, cannot sign this fresh challenge.
    if (!rawKey || rawKey->size() != 32 || !nonce || !listening || !rawSignature ||
        !coordinator::verifyEd25519(*rawKey, coordinator::keyProofText(challengeText, *nonce, *listening),
                                    *rawSignature))
        throw WorkerFailure(1, "The server at " + coordinator_ +
                                   " could not prove that it holds the coordinator's signing key, so the "
                                   "worker sent it nothing. Check the coordinator address.");
    // Reached only once the signature has been verified, so an unproven key is never pinned.
    if (!pinned)
        files::pinKey(folder_, *key);
    return true;
}

void TaskRun::checkKey(const nlohmann::json& reply) {
    const auto key = protocol::stringMember(reply, message::publicKey);
    const auto raw = key ? coordinator::base64Decode(*key) : std::nullopt;
    if (!raw || raw->size() != 32)
        nonsense("no valid signing key");
    // Compares whole optionals, so a missing pin would count as a mismatch too; proveKey has run
    // by now and left one.
    if (files::loadPinnedKey(folder_) != key)
        otherKey();
}

// Checks the whole reply before it sets state_.task. The raw JSON goes into state_ for a later run
// and the parsed form into read_ for this one; the save is left to train.
void TaskRun::takeAssignment(const nlohmann::json& reply) {
    const auto assignment = counterField(reply, message::assignment);
    const auto baseRevision = counterField(reply, message::baseRevision);
    const auto expiresAt = counterField(reply, message::expiresAt);
    // An absent server time is taken as equal to this clock; one that is present but invalid
    // becomes nullopt and is refused below.
    const auto serverTime =
        reply.contains(message::serverTime) ? counterField(reply, message::serverTime) : epochSeconds();
    const auto task = reply.find(message::task);
    // Assignment 0 is refused because WorkerState::fromJson takes a saved task with that number
    // for no task at all.
    if (!assignment || *assignment <= 0 || !baseRevision || !expiresAt || !serverTime)
        nonsense("a task without a valid assignment, revision or deadline");
    auto parsed = task != reply.end() ? coordinator::parseTrainingJson(*task) : std::nullopt;
    if (!parsed)
        nonsense("a task without valid training examples");
    // No checkpoint, or one with no solution yet: the search starts from nothing.
    nlohmann::json checkpoint;
    std::optional<learning::Solution> start;
    const auto offered = reply.find(message::checkpoint);
    if (offered != reply.end() && offered->is_object()) {
        const auto solution = offered->find(message::solution);
        if (solution != offered->end() && !solution->is_null()) {
            start = learning::Solution::fromJson(*parsed, *solution);
            if (!start)
                nonsense("a checkpoint that is not a solution of the task's kind");
            checkpoint = *solution;
        }
    }
    // The deadline is kept on this computer's clock, whatever the coordinator's clock says; a year is
    // more than any task is given, and the bound keeps the sum in range.
    constexpr std::int64_t year = 366LL * 24 * 3600;
    // With an expiry of 1000 and a server time of 400, 600 seconds remain, so a local clock at
    // 5000 gives 5600. An expiry already past gives a time before now.
    const std::int64_t validUntil = epochSeconds() + std::clamp(*expiresAt - *serverTime, -year, year);
    // The null solution marks a task still to be trained; run sends a task straight away when its
    // solution is not null.
    state_.task = WorkerState::TaskInHand{*assignment, *baseRevision, validUntil,           *task, nullptr, 0,
                                          0,           nullptr,       std::move(checkpoint)};
    read_ = Read{std::move(*parsed), std::move(start)};
}

// Runs the learner in short turns until it has finished and the minimum time is over.
// held.progress lets a later session go on from the last save. The solution is set only at the
// end, so a non-null one in the file means that training is complete. state_.task must be set.
void TaskRun::train() {
    auto& held = *state_.task;
    // A task taken in this run has been read already; a saved one is read from the file.
    if (!read_) {
        auto task = coordinator::parseTrainingJson(held.task);
        if (!task) {
            // Dropped from the file before the failure, or each later start would load the same
            // task and fail again.
            state_.task.reset();
            save();
            nonsense("a task whose examples cannot be read");
        }
        // A checkpoint that no longer reads (a damaged file) leaves the search to start from nothing.
        auto checkpoint =
            held.checkpoint.is_null() ? std::nullopt : learning::Solution::fromJson(*task, held.checkpoint);
        read_ = Read{std::move(*task), std::move(checkpoint)};
    }
    const auto& task = read_->task;
    const auto& checkpoint = read_->checkpoint;
    auto learner = learning::makeLearner(task, held.progress, checkpoint ? &*checkpoint : nullptr);
    // Counted at the start, so a session that is cut short counts as well.
    ++held.sessions;
    // Also the first save of a task just taken: nothing else has happened to it since.
    save();

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The fixed base for this session's time. Adding to held.trainedMs instead would count time
    // twice: from 5000, saves after 250 and 500 ms must give 5250 and 5500, not 5750.
    const std::int64_t before = held.trainedMs;
    auto lastSave = start;
    auto recordProgress = [&] {
        held.progress = learner->progress();
        held.trainedMs =
            before + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        save();
        lastSave = Clock::now();
    };
    for (;;) {
        if (StopSignal::requested()) {
            recordProgress();
            throw WorkerFailure(StopSignal::exitStatus,
                                "Training was stopped. It resumes on the next start.");
        }
        // Earlier sessions count towards the minimum, so a restart does not begin it anew: with
        // 700 ms before, 200 ms now and a minimum of 1000 ms, a finished learner waits 100 ms
        // more.
        const auto elapsed = std::chrono::milliseconds(before) +
                             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!learner->finished())
            learner->advance(searchEffort);
        else if (elapsed >= options_.minimumTraining)
            break;
        else
            StopSignal::sleepFor(std::min<std::chrono::milliseconds>(options_.minimumTraining - elapsed,
                                                                     std::chrono::milliseconds(20)));
        if (Clock::now() - lastSave >= saveInterval)
            recordProgress();
    }
    // Saved before submit sends it, so a run that fails in the exchange leaves the next one to
    // send it without training again.
    held.solution = learner->solution().toJson();
    recordProgress();
}

// Sends the solution held in state_.task, fresh from train or left by an earlier run. The task is
// dropped only when the coordinator gives a known outcome or no longer knows the assignment; a
// busy or malformed reply leaves it saved for another try.
nlohmann::json TaskRun::submit(CoordinatorClient& client) {
    auto& held = *state_.task;
    const auto reply = client.submit(held.assignment, held.solution);
    const std::string taskId = protocol::stringMember(held.task, "id").value_or("");
    if (!reply) {
        state_.lastTask = {{lastTaskKey::assignment, held.assignment},
                           {lastTaskKey::taskId, taskId},
                           {lastTaskKey::outcome, "unknown to the coordinator"}};
        state_.task.reset();
        save();
        throw WorkerFailure(
            1, "The coordinator at " + coordinator_ +
                   " no longer knows this worker's task, so it has been set aside. Start again for a "
                   "new task.");
    }
    if (reply->busy)
        return result(replyStatus::busy,
                      "The coordinator is busy; the solution is kept and sent on the next start.");
    const auto status = protocol::stringMember(reply->body, message::status);
    static const std::vector<std::string> outcomes = {replyStatus::accepted, replyStatus::rejected,
                                                      replyStatus::stale, replyStatus::expired};
    if (!status || std::find(outcomes.begin(), outcomes.end(), *status) == outcomes.end())
        nonsense("an unknown outcome");
    // Can throw, so it runs before the task is counted or dropped.
    takeTotals(reply->body);
    // Optional fields read before anything is applied, so that a saved answer is always reported.
    const auto reason = protocol::stringMember(reply->body, message::reason);
    const std::string message = reason ? relayed(*reason) : std::string();
    // Counts an assignment once even if it is answered twice in a row: after 7, another answer for
    // 7 changes neither total, while 8 adds to them. Only the last number is remembered.
    if (held.assignment != state_.lastCountedAssignment) {
        ++state_.completed;
        if (*status == replyStatus::accepted)
            ++state_.accepted;
        state_.lastCountedAssignment = held.assignment;
    }
    state_.lastOutcome = *status;
    // The evidence as the coordinator gave it, each count only when it is a count: a coordinator that
    // sends none leaves the outcome and the reason.
    // The reason is kept in the coordinator's words, as the reader escapes it; past a sane length it is
    // left out rather than cut inside a character.
    const std::string ownWords = reason && reason->size() <= 1000 ? *reason : std::string();
    state_.lastVerdict = {{lastVerdictKey::outcome, *status}, {lastVerdictKey::reason, ownWords}};
    for (const char* count : {lastVerdictKey::solutionRight, lastVerdictKey::solutionTotal,
                              lastVerdictKey::checkpointRight, lastVerdictKey::checkpointTotal}) {
        if (const auto value = counterField(reply->body, count))
            state_.lastVerdict[count] = *value;
    }
    state_.lastTask = {{lastTaskKey::assignment, held.assignment},
                       {lastTaskKey::taskId, taskId},
                       {lastTaskKey::kind, protocol::stringMember(held.task, "kind").value_or("")},
                       {lastTaskKey::checkpointRevision, held.baseRevision},
                       {lastTaskKey::outcome, *status},
                       {lastTaskKey::accuracy, numberField(reply->body, message::accuracy).value_or(0.0)},
                       {lastTaskKey::sessions, held.sessions},
                       {lastTaskKey::trainedMs, held.trainedMs},
                       {lastTaskKey::solution, held.solution}};
    // held refers into this task and must not be used after the reset; what is kept of it has been
    // copied into lastTask.
    state_.task.reset();
    save();
    return result(*status, message);
}

// A finished solution goes first, without hello; next comes an unfinished task that is still in
// time, and only without either is a new one requested.
nlohmann::json TaskRun::run() {
    if (const auto saved = folder_.read(protocol::worker::savedProgressFileName))
        state_ = WorkerState::fromJson(*saved);
    const std::string credential = *files::loadCredential(folder_, true);
    const std::string accountId = coordinator::accountIdFor(credential);
    // Saved totals and tasks belong to one account, so a new credential starts from an empty state
    // instead of mixing two accounts.
    if (state_.accountId != accountId) {
        state_ = WorkerState{};
        state_.accountId = accountId;
        save();
    }

    CoordinatorClient client(address_, coordinator_, credential, options_.timeouts);
    // The credential goes only to the holder of the pinned key.
    if (!proveKey(client))
        return result(replyStatus::busy, "The coordinator is busy.");
    // The deadline is not looked at here: whether the solution comes too late is the coordinator's
    // to say, and expired is among the outcomes submit accepts.
    if (state_.task && !state_.task->solution.is_null())
        return submit(client);

    const auto hello = client.hello();
    if (hello.busy)
        return result(replyStatus::busy, "The coordinator is busy.");
    takeTotals(hello.body);
    checkKey(hello.body);
    // Only an unfinished task gets here. The deadline is checked once, before training, and not
    // again while the learner works.
    if (state_.task && epochSeconds() > state_.task->validUntil) {
        state_.lastTask = {
            {lastTaskKey::assignment, state_.task->assignment},
            {lastTaskKey::taskId, protocol::stringMember(state_.task->task, "id").value_or("")},
            {lastTaskKey::outcome, "set aside: its deadline passed before training ended"}};
        state_.task.reset();
    }

    // What hello changed is saved with what comes next: every way on saves, or ends in a failure that
    // a later run corrects.
    if (!state_.task) {
        const auto reply = client.requestTask();
        if (reply.busy) {
            save();
            return result(replyStatus::busy, "The coordinator is busy.");
        }
        takeTotals(reply.body);
        const auto status = protocol::stringMember(reply.body, message::status);
        // A missing status is an empty optional, which equals neither constant and so ends in
        // nonsense.
        if (status == replyStatus::waiting) {
            state_.lastOutcome = replyStatus::waiting;
            save();
            return result(replyStatus::waiting, "No task is left in this set.");
        }
        if (status != replyStatus::assigned)
            nonsense("an unknown task status");
        takeAssignment(reply.body);
    }
    // Returns only with the solution set, since a stop leaves it by exception; submit never gets a
    // half-trained task.
    train();
    return submit(client);
}

} // namespace oskel::worker
