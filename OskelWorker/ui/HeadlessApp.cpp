// SPDX-License-Identifier: MIT
#include "ui/HeadlessApp.h"

#include <utility>

namespace oskel {

HeadlessApp::HeadlessApp(Platform platform)
    : worker_(std::move(platform))
    , state_(worker_) {
    // No window will appear to install the hook, so it is there from the start.
    delegate_.onQuit = [this] { worker_.shutdown(); };
}

} // namespace oskel
