// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace oskel {

/// Where the current user's files live.
class UserDirectories {
public:
    virtual ~UserDirectories() = default;
    /// Main thread. The user's data directory, absolute, with no trailing "/"; it need not exist.
    virtual std::string dataHome() const = 0;
};

} // namespace oskel
