// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Sha256.h"

namespace oskel {

/// SHA-256 by Qt Core, which the application loads in any case.
class QtSha256 : public Sha256 {
public:
    std::optional<std::string> hex(std::string_view bytes) const override;
};

} // namespace oskel
