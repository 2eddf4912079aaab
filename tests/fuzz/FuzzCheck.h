// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>

namespace oskel::fuzz {

/// Ends the run as a finding when a property does not hold.
inline void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace oskel::fuzz
