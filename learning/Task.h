// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning {

enum class TaskKind { contactCleanup, requestRouting };

const char* kindName(TaskKind kind);
std::optional<TaskKind> parseTaskKind(std::string_view name);

/// An input and the answer wanted for it: a cleaned contact field, or the team a request goes to.
struct Example {
    std::string input;
    std::string output;
};

struct Task {
    std::string id;
    TaskKind kind = TaskKind::contactCleanup;
    /// What the collection keeps one checkpoint of, say "contact-phones-dashes"; the kind's name when
    /// empty. Tasks of different collection kinds may want different answers to the same input.
    std::string collectionKind;
    std::vector<std::string> teams; ///< Request routing only: the answers a solution may give.
    std::vector<Example> train;
    std::vector<Example> check; ///< Held out: the coordinator's alone, never sent to a worker.
    double passThreshold = 1.0; ///< Share of check examples a solution must get right.
    /// Request routing: the part of the space of pair rules this task searches, `pairSlice` of
    /// `pairSlices` (see RoutingLearner::sliceOf); one part is the whole space.
    std::uint32_t pairSlice = 0;
    std::uint32_t pairSlices = 1;
    /// Request routing: how many requests of the routing language's stream `searchSeed` (see
    /// routing::streamRequest) the worker draws itself and searches for pair rules on, besides `train`.
    /// They are far more than a message could carry, and cost the coordinator nothing to hand out: each
    /// pair rule found names one request that holds it, which the judge draws again.
    std::uint64_t searchSeed = 0;
    std::uint32_t searchRequests = 0;

    std::string collection() const { return collectionKind.empty() ? kindName(kind) : collectionKind; }
};

} // namespace oskel::learning
