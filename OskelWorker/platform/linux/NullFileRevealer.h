// SPDX-License-Identifier: MIT
#pragma once

#include "platform/FileRevealer.h"

namespace oskel {

/// For the background service, which has no desktop to show a file on: the file stays where the worker
/// wrote it.
class NullFileRevealer final : public FileRevealer {
public:
    void reveal(const std::string& /*path*/) override {}
};

} // namespace oskel
