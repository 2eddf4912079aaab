// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace oskel {

/// Where the current user's files live.
class UserDirectories {
public:
    virtual ~UserDirectories() = default;
    /// Main thread. The user's data directory, absolute, with no trailing "/"; it need not exist. None
    /// when the system cannot say where the user's files live.
    virtual std::optional<std::string> dataHome() const = 0;
};

} // namespace oskel
