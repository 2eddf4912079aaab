// SPDX-License-Identifier: MIT
#pragma once

#include "learning/Task.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// A task as it travels to a worker, and as the coordinator's task set files hold it.
namespace oskel::protocol::coordinator {

/// The most requests a routing task may ask its worker to draw and search: about a second of one core,
/// and some 25 MB.
constexpr std::uint32_t maxSearchRequests = 1 << 18;

/// The tasks of one task set file; throws std::runtime_error naming what is wrong.
std::vector<learning::Task> parseTaskSet(const nlohmann::json& document);

/// What a worker receives: the task without its check examples.
nlohmann::json trainingJson(const learning::Task& task);

/// The worker's side of trainingJson; nullopt when the coordinator sent something malformed.
std::optional<learning::Task> parseTrainingJson(const nlohmann::json& value);

} // namespace oskel::protocol::coordinator
