// SPDX-License-Identifier: MIT
#include "learning/Task.h"

namespace oskel::learning {

// Turns task kinds into names and back. Both functions spell the names out, so a new spelling has
// to go into both.
const char* kindName(TaskKind kind) {
    return kind == TaskKind::contactCleanup ? "contact-cleanup" : "request-routing";
}

std::optional<TaskKind> parseTaskKind(std::string_view name) {
    if (name == "contact-cleanup")
        return TaskKind::contactCleanup;
    if (name == "request-routing")
        return TaskKind::requestRouting;
    return std::nullopt;
}

} // namespace oskel::learning
