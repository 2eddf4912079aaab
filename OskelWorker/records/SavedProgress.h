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

/// The coordinator's evidence for the last verdict, as the worker saved it beside the counts. A part the
/// file lacks, or holds as another type, is absent.
struct LastVerdict {
    std::optional<std::string> outcome;
    std::optional<std::string> reason;
    std::optional<std::int64_t> solutionRight;
    std::optional<std::int64_t> solutionTotal;
    std::optional<std::int64_t> checkpointRight;
    std::optional<std::int64_t> checkpointTotal;

    bool operator==(const LastVerdict&) const = default;
};

/// The last verdict in `workflow-state.json` content; none when there is no verdict object, as before the
/// first judged task, or the content is not one JSON object.
std::optional<LastVerdict> readLastVerdict(const std::optional<std::string>& content);

} // namespace oskel
