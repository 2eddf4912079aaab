// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace oskel {

/// Shows files to the person in the desktop's file manager.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    /// Main thread. Brings the file manager forward with the file at `path` selected. Returns at once;
    /// a failure is not reported.
    virtual void reveal(const std::string& path) = 0;
};

} // namespace oskel
