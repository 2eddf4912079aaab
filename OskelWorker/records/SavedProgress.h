// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel {

/// The six fields the saved progress restores. The defaults are the model's initial values.
struct SavedProgress {
    /// Larger files are not saved progress the worker wrote; reading them would only stall the window.
    static constexpr std::size_t maxFileSize = std::size_t{16} << 20;

    std::int64_t completed = 0;
    std::int64_t accepted = 0;
    std::int64_t sharedRevision = 0;
    std::string testBalance = "0";
    std::string accountId = "Created when you start";
    std::string rewardStatus = "not-earned";

    bool operator==(const SavedProgress&) const = default;
};

/// Reads `workflow-state.json` content key by key; none, or content that is not one JSON object,
/// gives the defaults.
SavedProgress readSavedProgress(const std::optional<std::string>& content);

} // namespace oskel
