// SPDX-License-Identifier: MIT
#pragma once

// The keys of the one JSON object a task run prints on standard output.
namespace oskel::protocol::worker::resultKey {

inline constexpr const char* status = "status";
inline constexpr const char* completed = "completed";
inline constexpr const char* accepted = "accepted";
inline constexpr const char* sharedRevision = "sharedRevision";
inline constexpr const char* rewards = "rewards";
inline constexpr const char* balance = "balance";
inline constexpr const char* accountId = "accountId";
inline constexpr const char* message = "message";

} // namespace oskel::protocol::worker::resultKey
