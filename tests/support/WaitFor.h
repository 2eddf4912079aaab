// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <thread>

namespace oskel::testing {

/// Checks `condition` every 10 ms until it holds or `limit` passes, and says whether it held. The limit
/// only bounds a test that has already failed; the wait ends on the condition.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace oskel::testing
