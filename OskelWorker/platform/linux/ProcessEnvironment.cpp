// SPDX-License-Identifier: MIT
#include "platform/linux/ProcessEnvironment.h"

#include <cstdlib>

namespace oskel {

// Copies the value out of getenv's storage; a variable set to nothing gives an empty string, not
// none.
std::optional<std::string> ProcessEnvironment::variable(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace oskel
