// SPDX-License-Identifier: MIT
#pragma once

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
/// GET: the accepted solutions of every task, and each kind's checkpoints.
inline constexpr const char* collection = "/v1/collection";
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
inline constexpr const char* error = "error";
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

} // namespace oskel::protocol::coordinator
