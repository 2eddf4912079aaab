// SPDX-License-Identifier: MIT
#pragma once

#include "TaskCatalog.h"
#include "learning/Solution.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace oskel::coordinator {

/// Checkpoints read from their text, the latest few kept: a routing checkpoint carries its counts, and
/// every result of the tasks that start from it is judged against it. An entry stands only for exactly
/// the text it was read from.
class ReadCheckpoints {
public:
    explicit ReadCheckpoints(const TaskCatalog& catalog)
        : catalog_(catalog) {}

    /// The checkpoint's solution; nullopt when its text is not one of its kind's.
    std::shared_ptr<const std::optional<learning::Solution>>
    read(std::int64_t revision, const std::string& kind, const std::string& text);
    /// Keeps `solution` as what `text` reads as: the merge that wrote it has it already.
    void keep(std::int64_t revision, const std::string& kind, const std::string& text,
              learning::Solution solution);

    /// The latest, which the results on their way start from: within the staleness bound of their kind.
    /// Read, a routing checkpoint's counts take a few megabytes, so more would outweigh the rest of the
    /// coordinator.
    static constexpr std::size_t kept = 8;

private:
    struct Entry {
        std::string kind;
        std::string text;
        std::shared_ptr<const std::optional<learning::Solution>> solution;
    };
    void put(std::int64_t revision, Entry entry);

    const TaskCatalog& catalog_;
    std::mutex lock_;
    std::map<std::int64_t, Entry> byRevision_;
};

} // namespace oskel::coordinator
