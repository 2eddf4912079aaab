// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Environment.h"
#include "platform/UserDirectories.h"

namespace oskel {

/// The user's directories after the XDG Base Directory rules.
class XdgUserDirectories : public UserDirectories {
public:
    explicit XdgUserDirectories(const Environment& environment);

    std::optional<std::string> dataHome() const override;

private:
    std::optional<std::string> homeDirectory() const;

    const Environment& environment_;
};

} // namespace oskel
