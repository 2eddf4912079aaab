// SPDX-License-Identifier: MIT
#include "ProofExport.h"

#include "WorkerFailure.h"
#include "WorkerFiles.h"
#include "WorkerState.h"
#include "protocol/Json.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/IssuanceRecord.h"
#include "protocol/coordinator/Messages.h"
#include "protocol/worker/ResultObjectKeys.h"
#include "protocol/worker/WorkerContract.h"

#include <chrono>

namespace oskel::worker {
namespace {

namespace coordinator = protocol::coordinator;
namespace message = protocol::coordinator::messageKey;

} // namespace

ProofExport::ProofExport(const DataDirectory& folder, std::string coordinator, CoordinatorAddress address,
                         CoordinatorClient::Timeouts timeouts)
    : folder_(folder)
    , coordinator_(std::move(coordinator))
    , address_(std::move(address))
    , timeouts_(timeouts) {}

// The message promises that nothing was written, which holds because run() calls this only above
// its two writes, the key pin and the proof file. A new check belongs above them too.
void ProofExport::unverified(const std::string& why) const {
    throw WorkerFailure(1,
                        "The contribution record could not be verified: " + why + ". Nothing was written.");
}

nlohmann::json ProofExport::run() {
    const auto credential = files::loadCredential(folder_, false);
    if (!credential)
        throw WorkerFailure(1, "There is nothing to verify yet: start contributing first.");
    // The account id is derived from the local credential, not taken from the coordinator, so the
    // reply and each record can be held against it.
    const std::string accountId = coordinator::accountIdFor(*credential);

    // Only public calls: the export needs no credential on the wire.
    CoordinatorClient client(address_, coordinator_, std::string(), timeouts_);
    const auto keyReply = client.publicKey();
    if (keyReply.busy)
        throw WorkerFailure(1, "The coordinator is busy. Try again in a minute.");
    const auto key = keyReply.body.find(message::publicKey);
    // A missing member, a value that is not a string and undecodable base64 all end as nullopt, so
    // the one test below covers them. An Ed25519 public key is 32 raw bytes.
    const auto rawKey = key != keyReply.body.end() && key->is_string()
                            ? coordinator::base64Decode(key->get<std::string>())
                            : std::nullopt;
    if (!rawKey || rawKey->size() != 32)
        unverified("the coordinator sent no valid signing key");
    const std::string keyText = key->get<std::string>();
    const auto pinned = files::loadPinnedKey(folder_);
    // The texts are compared, not the decoded bytes. With no pin yet, the key just received is
    // used for the checks and pinned at the end.
    if (pinned && *pinned != keyText)
        unverified("the coordinator's signing key is not the one pinned at first contact");

    const auto reply = client.records(accountId);
    // Two different outcomes: nullopt means that the coordinator has no such account, busy that it
    // turned the request away. The first test must come before reply is dereferenced.
    if (!reply)
        throw WorkerFailure(1, "The coordinator has no contributions of this worker yet.");
    if (reply->busy)
        throw WorkerFailure(1, "The coordinator is busy. Try again in a minute.");
    const auto& body = reply->body;
    if (protocol::stringMember(body, message::accountId) != accountId)
        unverified("the coordinator answered for another account");
    // The key and the records come from separate calls, so the second reply must name the same key
    // as the first.
    if (protocol::stringMember(body, message::publicKey) != keyText)
        unverified("the records name another signing key");
    const auto records = body.find(message::records);
    const auto balance = body.find(message::balance);
    if (records == body.end() || !records->is_array() || balance == body.end() || !balance->is_string())
        unverified("the coordinator's answer holds no list of records");

    auto verified = nlohmann::json::array();
    std::int64_t units = 0;
    std::int64_t lastSeq = 0;
    std::int64_t firstIssued = 0;
    std::int64_t lastIssued = 0;
    for (const auto& value : *records) {
        const auto signedRecord = coordinator::parseSignedRecord(value);
        if (!signedRecord)
            unverified("a record is malformed");
        const auto& record = signedRecord->record;
        const std::string which = "record " + std::to_string(record.seq);
        if (record.accountId != accountId)
            unverified(which + " belongs to another account");
        // Since lastSeq starts at 0, the first number must be at least 1 and each later one higher
        // than the last. Gaps pass: 3, 5, 9 is accepted, while 3, 5, 5 stops at the repeated 5, so
        // no record is counted twice.
        if (record.seq <= lastSeq)
            unverified(which + " is out of order or repeated");
        // Without the lower bound, a record of zero or negative units could hide in the sum or
        // cancel out others.
        if (record.units < 1 || record.units > 1000000)
            unverified(which + " issues an impossible number of units");
        // The signed text is rebuilt from the parsed fields, so the signature covers the very
        // values that are checked and summed here.
        if (!coordinator::verifyEd25519(*rawKey, record.signedText(), signedRecord->signature))
            unverified(which + " does not match its signature");
        lastSeq = record.seq;
        units += record.units;
        // Must run before the push_back below, while verified is still empty for the first record.
        // Issue times 100, 250, 400 give 100 as first and 400 as last; an empty list leaves both
        // at 0.
        firstIssued = verified.empty() ? record.issuedAt : firstIssued;
        lastIssued = record.issuedAt;
        // The record is kept as the coordinator sent it, not rebuilt from the parsed form.
        verified.push_back(value);
    }
    // The balance is compared as text: a sum of 12 matches "12" but not "012".
    if (balance->get<std::string>() != std::to_string(units))
        unverified("the balance the coordinator shows is not the sum of its signed records");
    // A ledger can also lie by leaving records out; this worker knows how many it earned.
    if (const auto saved = folder_.read(protocol::worker::savedProgressFileName)) {
        const auto state = WorkerState::fromJson(*saved);
        // Saved progress of another account says nothing about this one and is passed over. Only a
        // shortfall fails: with 5 accepted, 3 units are refused and 7 pass.
        if (state.accountId == accountId && units < state.accepted)
            unverified("the coordinator lists fewer units than this worker earned (" +
                       std::to_string(state.accepted) + ")");
    }

    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const nlohmann::json proof = {
        {"format", format},
        {"coordinator", coordinator_},
        {"accountId", accountId},
        {"publicKey", {{"algorithm", "Ed25519"}, {"key", keyText}}},
        // How to check a record without this program: Ed25519 over these lines, filled from the record.
        {"signedMessage",
         "oskel-issuance-v1\nseq=<seq>\naccount=<accountId>\ntask=<taskId>\nrevision=<revision>\n"
         "units=<units>\nissuedAt=<issuedAt>\n"},
        {"records", verified},
        {"summary",
         {{"records", verified.size()},
          {"units", units},
          {"balance", balance->get<std::string>()},
          {"firstIssuedAt", firstIssued},
          {"lastIssuedAt", lastIssued},
          {"verifiedAt", now},
          {"allVerified", true}}},
    };
    // Pinning waits until every check has passed, so a key whose records failed is not pinned by
    // this run.
    if (!pinned)
        files::pinKey(folder_, keyText);
    // The write replaces the file by a rename, so a failure before that leaves an earlier proof as
    // it was.
    folder_.write(protocol::worker::contributionRecordFileName, proof.dump(2) + "\n", 0600);
    return {{protocol::worker::resultKey::message, "Verified " + std::to_string(verified.size()) +
                                                       " records, " + std::to_string(units) + " units."}};
}

} // namespace oskel::worker
