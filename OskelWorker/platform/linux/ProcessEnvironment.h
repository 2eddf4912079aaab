// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Environment.h"

namespace oskel {

/// The environment of this process.
class ProcessEnvironment : public Environment {
public:
    std::optional<std::string> variable(const std::string& name) const override;
};

} // namespace oskel
