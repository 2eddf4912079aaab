#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace oskel {

/// An opaque token for a system activity in progress.
class Activity {
public:
    virtual ~Activity() = default;
};

/// Tells the system that user-requested work is in progress.
class ActivityManager {
public:
    virtual ~ActivityManager() = default;
    /// Main thread. Begins an activity and returns its token.
    virtual std::unique_ptr<Activity> beginActivity(std::uint64_t options, const std::string& reason) = 0;
    /// Main thread. Ends the activity of `token`.
    virtual void endActivity(std::unique_ptr<Activity> token) = 0;
};

} // namespace oskel
