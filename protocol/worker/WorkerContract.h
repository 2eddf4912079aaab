// SPDX-License-Identifier: MIT
#pragma once

// The names and numbers the application and the bundled worker agree on.

namespace oskel::protocol::worker {

inline constexpr const char* workerFileName = "oskel-worker";

inline constexpr const char* dataDirOption = "--data-dir";
inline constexpr const char* coordinatorOption = "--coordinator";
inline constexpr const char* exportProofOption = "--export-proof";

/// Exit statuses of a run.
inline constexpr int exitSuccess = 0;
inline constexpr int exitNoConnection = 2;

inline constexpr const char* dataFolderName = "Oskel Worker";
inline constexpr const char* savedProgressFileName = "workflow-state.json";
inline constexpr const char* contributionRecordFileName = "contribution-proof.json";

inline constexpr const char* coordinatorVariable = "OSKEL_TEST_COORDINATOR";
/// Used when the variable is absent.
inline constexpr const char* defaultCoordinator = "https://coordinator.oskel.org";

} // namespace oskel::protocol::worker
