// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The coordinator's HTTP+JSON interface: the routes, and the keys and status values of the messages.
namespace oskel::protocol::coordinator {

namespace route {
/// POST, authorised: registers the credential at first contact; answers the totals and the signing key.
inline constexpr const char* hello = "/v1/hello";
/// POST, authorised: the assignment in hand, a new one, or "waiting".
inline constexpr const char* tasks = "/v1/tasks";
/// GET: the coordinator's public signing key.
inline constexpr const char* key = "/v1/key";
/// POST: proof that the coordinator holds its private key, by signing the caller's fresh challenge.
inline constexpr const char* keyProof = "/v1/key-proof";
/// GET: the accepted solutions of every task, and each kind's checkpoints.
inline constexpr const char* collection = "/v1/collection";
/// GET: only the `kinds` of the collection, with its revision: what one watching the effort learn reads.
inline constexpr const char* collectionKinds = "/v1/collection/kinds";
/// GET: the effort's figures, those of the public page at `page`; `?page=N` pages the credit.
inline constexpr const char* stats = "/v1/stats";
/// GET: the public page, HTML.
inline constexpr const char* page = "/";

inline constexpr std::string_view assignmentsPrefix = "/v1/assignments/";
inline constexpr std::string_view solutionSuffix = "/solution";
inline constexpr std::string_view accountsPrefix = "/v1/accounts/";
inline constexpr std::string_view recordsSuffix = "/records";

/// POST, authorised: the solution of one assignment.
inline std::string solution(std::int64_t assignment) {
    return std::string(assignmentsPrefix) + std::to_string(assignment) + std::string(solutionSuffix);
}
/// GET: an account's balance and number of records.
inline std::string account(std::string_view accountId) {
    return std::string(accountsPrefix) + std::string(accountId);
}
/// GET: an account's signed issuance records.
inline std::string records(std::string_view accountId) {
    return account(accountId) + std::string(recordsSuffix);
}
} // namespace route

/// The keys of the request and reply bodies.
namespace messageKey {
inline constexpr const char* accountId = "accountId";
inline constexpr const char* balance = "balance";
inline constexpr const char* sharedRevision = "sharedRevision";
inline constexpr const char* publicKey = "publicKey";
inline constexpr const char* algorithm = "algorithm";
inline constexpr const char* status = "status";
inline constexpr const char* assignment = "assignment";
inline constexpr const char* baseRevision = "baseRevision";
inline constexpr const char* expiresAt = "expiresAt";
inline constexpr const char* serverTime = "serverTime";
inline constexpr const char* task = "task";
inline constexpr const char* solution = "solution";
inline constexpr const char* accuracy = "accuracy";
inline constexpr const char* reason = "reason";
inline constexpr const char* repeat = "repeat";
inline constexpr const char* record = "record";
inline constexpr const char* records = "records";
inline constexpr const char* revision = "revision";
inline constexpr const char* entries = "entries";
inline constexpr const char* taskId = "taskId";
/// The solution a task starts from: its `revision` and `solution` (null for none yet).
inline constexpr const char* checkpoint = "checkpoint";
/// In the collection: every checkpoint, oldest first, with its `kind`.
inline constexpr const char* checkpoints = "checkpoints";
inline constexpr const char* kind = "kind";
/// What one checkpoint answers, say "contact-phones-dashes"; a checkpoint's `kind` stays its family.
inline constexpr const char* collectionKind = "collectionKind";
/// In the collection: each kind with its tasks handed out, results merged, validation accuracy, whether
/// it is done and the solution it answers with now.
inline constexpr const char* kinds = "kinds";
inline constexpr const char* tasks = "tasks";
inline constexpr const char* merges = "merges";
inline constexpr const char* validation = "validation";
inline constexpr const char* done = "done";
/// In a verdict, beside the outcome: the solution's and its checkpoint's right answers of the checks.
inline constexpr const char* solutionRight = "solutionRight";
inline constexpr const char* solutionTotal = "solutionTotal";
inline constexpr const char* checkpointRight = "checkpointRight";
inline constexpr const char* checkpointTotal = "checkpointTotal";
inline constexpr const char* error = "error";
/// The caller's fresh random bytes a key proof must cover, in base64.
inline constexpr const char* challenge = "challenge";
/// The coordinator's own fresh random bytes in a key proof, in base64.
inline constexpr const char* nonce = "nonce";
/// Where the coordinator that made a key proof listens, as address:port.
inline constexpr const char* listening = "listening";
inline constexpr const char* signature = "signature";
} // namespace messageKey

/// The values of `messageKey::status`.
namespace replyStatus {
/// With HTTP 503: too many requests at once; the worker tries again on its next start.
inline constexpr const char* busy = "busy";
inline constexpr const char* waiting = "waiting";
inline constexpr const char* assigned = "assigned";
inline constexpr const char* accepted = "accepted";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* stale = "stale";
inline constexpr const char* expired = "expired";
} // namespace replyStatus

/// The only signature algorithm, named in `messageKey::algorithm`.
inline constexpr const char* signatureAlgorithm = "Ed25519";

/// The length of a key proof's challenge and nonce before base64.
inline constexpr std::size_t keyProofNonceBytes = 32;

/// The text a coordinator signs as a key proof. Its first line is a purpose that begins no other text
/// it signs, and the caller chooses only the challenge's 32 bytes, so a proof can never pass for a
/// record. The coordinator's own nonce keeps it from signing a text chosen wholly by someone else.
inline std::string keyProofText(std::string_view challenge, std::string_view nonce,
                                std::string_view listening) {
    return "oskel-coordinator-key-proof-v1\nchallenge=" + std::string(challenge) +
           "\nnonce=" + std::string(nonce) + "\nlistening=" + std::string(listening) + "\n";
}

} // namespace oskel::protocol::coordinator
