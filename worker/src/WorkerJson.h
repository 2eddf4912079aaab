// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// How the worker reads JSON that comes from outside: replies, and the files of its data folder.
namespace oskel::worker {

/// The deepest nesting the worker accepts; its own formats need far less, and a deeper value is never
/// built, so nothing that walks a value can run out of stack.
inline constexpr int maxJsonDepth = 32;

/// `text` parsed, or a discarded value when it does not parse or nests deeper than maxJsonDepth; nothing
/// is built for a text that nests deeper.
nlohmann::json parseJson(std::string_view text);

/// A counter or a time: an integer from 0 to the largest signed 64-bit value, else nullopt.
std::optional<std::int64_t> counterField(const nlohmann::json& object, const char* key);

/// A number of either JSON kind, else nullopt.
std::optional<double> numberField(const nlohmann::json& object, const char* key);

/// The coordinator's own words, made safe to show: "The coordinator said: " and at most
/// maxRelayedCodePoints of `text`, each control character replaced by U+FFFD, and "…" when cut.
inline constexpr std::size_t maxRelayedCodePoints = 300;
std::string relayed(std::string_view text);

} // namespace oskel::worker
