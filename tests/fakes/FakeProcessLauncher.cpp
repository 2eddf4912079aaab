// SPDX-License-Identifier: MIT
#include "fakes/FakeProcessLauncher.h"

namespace oskel::testing {
namespace {

// Records launches and ends them on demand. launch keeps the request and the handler, and finish
// calls the handler of the latest launch. The termination count is shared by the process and its
// record, so a test can read it after the process is gone.
class FakeProcess : public Process {
public:
    explicit FakeProcess(std::shared_ptr<int> terminations)
        : terminations_(std::move(terminations)) {}
    void terminate() override { ++*terminations_; }

private:
    std::shared_ptr<int> terminations_;
};

} // namespace

LaunchResult FakeProcessLauncher::launch(const LaunchRequest& request, TerminationHandler onEnd) {
    ++attempts_;
    // The error serves one launch. That launch counts in attempts() but leaves no entry in
    // launches().
    if (nextError_) {
        LaunchResult failed{nullptr, std::move(*nextError_)};
        nextError_.reset();
        return failed;
    }
    Launch launch{request, std::move(onEnd)};
    auto process = std::make_shared<FakeProcess>(launch.terminations);
    launches_.push_back(std::move(launch));
    return {process, {}};
}

void FakeProcessLauncher::finish(int exitStatus, std::string_view output) {
    // Needs an earlier successful launch, since back() on an empty vector is undefined.
    Launch& launch = launches_.back();
    launch.ended = true;
    ProcessEnd end{exitStatus, std::nullopt};
    if (launch.request.captureOutput)
        end.result = protocol::worker::parseResultObject(output);
    launch.onEnd(std::move(end));
}

} // namespace oskel::testing
