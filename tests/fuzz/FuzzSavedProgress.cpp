// SPDX-License-Identifier: MIT
// Reads arbitrary saved progress and checks it against nlohmann's own validator.
#include "FuzzCheck.h"
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "protocol/Json.h"
#include "records/SavedProgress.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

using namespace oskel;
using oskel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);

    // The strict reader accepts exactly the JSON texts the standard parser accepts, minus those with NUL.
    const bool accepted = content.find('\0') == std::string::npos && nlohmann::json::accept(content);
    require(protocol::parseJson(content, protocol::IntegerRule::wholeValue).has_value() == accepted);

    testing::FakePlatform fake;
    fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "https://c.test";
    WorkerModel model(fake.platform());
    fake.files.files[model.folder().value() + "/workflow-state.json"] = content;
    model.setCoordinator(model.coordinator());

    const SavedProgress progress = readSavedProgress(content);
    require(accepted || progress == SavedProgress{});
    const SavedProgress shown{model.completed(),   model.accepted(),  model.sharedRevision(),
                              model.testBalance(), model.accountId(), model.rewardStatus()};
    require(shown == progress);
    return 0;
}
