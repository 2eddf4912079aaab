// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

namespace oskel {

/// An opaque token for a system activity in progress.
class Activity {
public:
    virtual ~Activity() = default;
};

/// What kind of work an activity is, for the system to weigh against its own power saving.
enum class ActivityKind {
    /// Work a person asked for and is waiting on, which may still let the machine sleep when idle.
    userInitiatedAllowingIdleSleep,
};

/// Tells the system that user-requested work is in progress.
class ActivityManager {
public:
    virtual ~ActivityManager() = default;

    /// Main thread. Begins an activity of `kind` and returns its token.
    virtual std::unique_ptr<Activity> beginActivity(ActivityKind kind, const std::string& reason) = 0;

    /// Main thread. Ends the activity of `token`.
    virtual void endActivity(std::unique_ptr<Activity> token) = 0;
};

} // namespace oskel
