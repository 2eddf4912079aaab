// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ProcessLauncher.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::testing {

/// A launcher whose programs end only when the test says so. The end is handed to the termination
/// handler as the real launcher's thread would, so the model sees it only once the loop turns.
class FakeProcessLauncher : public ProcessLauncher {
public:
    struct Launch {
        LaunchRequest request;
        TerminationHandler onEnd;
        std::shared_ptr<int> terminations = std::make_shared<int>(0);
        bool ended = false;
    };

    LaunchResult launch(const LaunchRequest& request, TerminationHandler onEnd) override;

    /// The next launch fails with this text.
    void failNextLaunch(std::string error) { nextError_ = std::move(error); }

    /// Ends the latest launched program; captured output is read as the real launcher reads it.
    void finish(int exitStatus, std::string_view output = {});

    const std::vector<Launch>& launches() const { return launches_; }
    const Launch& last() const { return launches_.back(); }
    int launchCount() const { return static_cast<int>(launches_.size()); }
    int attempts() const { return attempts_; }

private:
    std::vector<Launch> launches_;
    std::optional<std::string> nextError_;
    int attempts_ = 0;
};

} // namespace oskel::testing
