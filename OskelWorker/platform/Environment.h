// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace oskel {

/// The process environment.
class Environment {
public:
    virtual ~Environment() = default;
    /// Any thread. The value of `name`, or none when the variable is absent; an empty value is a value.
    virtual std::optional<std::string> variable(const std::string& name) const = 0;
};

} // namespace oskel
