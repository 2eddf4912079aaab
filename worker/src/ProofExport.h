// SPDX-License-Identifier: MIT
#pragma once

#include "CoordinatorClient.h"
#include "DataDirectory.h"

#include <nlohmann/json.hpp>
#include <string>

namespace oskel::worker {

/// The export run: fetch the account's issuance records, verify every signature against the key
/// pinned at first contact, and only then write contribution-proof.json. Any doubt writes nothing.
class ProofExport {
public:
    ProofExport(const DataDirectory& folder, std::string coordinator, CoordinatorAddress address,
                CoordinatorClient::Timeouts timeouts);

    /// A summary for standard output; throws WorkerFailure when the record cannot be verified or written.
    nlohmann::json run();

    static constexpr const char* format = "oskel-contribution-proof-1";

private:
    [[noreturn]] void unverified(const std::string& why) const;

    const DataDirectory& folder_;
    std::string coordinator_;
    CoordinatorAddress address_;
    CoordinatorClient::Timeouts timeouts_;
};

} // namespace oskel::worker
