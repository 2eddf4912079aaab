// SPDX-License-Identifier: MIT
#include "ReadCheckpoints.h"

namespace oskel::coordinator {

// Serves parsed checkpoints from a map keyed by revision, parsing on a miss; the lock guards only
// the map, and shared ownership keeps a returned solution alive after its entry is dropped.
std::shared_ptr<const std::optional<learning::Solution>>
ReadCheckpoints::read(std::int64_t revision, const std::string& kind, const std::string& text) {
    {
        const std::lock_guard hold(lock_);
        const auto at = byRevision_.find(revision);
        if (at != byRevision_.end() && at->second.kind == kind && at->second.text == text)
            return at->second.solution;
    }
    // Read without the lock, so that a large checkpoint holds up no other.
    auto solution = std::make_shared<const std::optional<learning::Solution>>(
        catalog_.readSolution(catalog_.familyOf(kind), nlohmann::json::parse(text, nullptr, false)));
    // Two threads that miss on the same revision both parse it, and the later put replaces the
    // earlier entry.
    put(revision, {kind, text, solution});
    return solution;
}

void ReadCheckpoints::keep(std::int64_t revision, const std::string& kind, const std::string& text,
                           learning::Solution solution) {
    put(revision,
        {kind, text, std::make_shared<const std::optional<learning::Solution>>(std::move(solution))});
}

void ReadCheckpoints::put(std::int64_t revision, Entry entry) {
    const std::lock_guard hold(lock_);
    byRevision_[revision] = std::move(entry);
    // The lowest revision goes first, even if just put: with 10 to 17 held, adding 9 drops 9
    // again.
    while (byRevision_.size() > kept)
        byRevision_.erase(byRevision_.begin());
}

} // namespace oskel::coordinator
