// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "model/WorkerTexts.h"

#include <gtest/gtest.h>
#include <memory>

namespace oskel::testing {

class ModelFixture : public ::testing::Test {
protected:
    static constexpr const char* coordinatorUrl = "https://coordinator.test";

    ModelFixture() { fake.environment.variables["OSKEL_TEST_COORDINATOR"] = coordinatorUrl; }

    WorkerModel& model() {
        if (!model_)
            model_ = std::make_unique<WorkerModel>(fake.platform());
        return *model_;
    }
    void destroyModel() { model_.reset(); }

    /// Starts the work and checks that the first cycle launched a worker.
    void startWithWorkerInFlight() {
        model().start();
        ASSERT_TRUE(model().workerInFlight());
    }

    /// Ends the worker in flight and lets the main loop apply the end.
    void finishWorker(int exitStatus, std::string output = {}) {
        fake.launcher.finish(exitStatus, std::move(output));
        fake.loop->runPosted();
    }

    int changeSignals() {
        if (!counting_) {
            counting_ = true;
            model().objectWillChange.connect([this] { ++signals_; });
        }
        return signals_;
    }

    FakePlatform fake;

private:
    std::unique_ptr<WorkerModel> model_;
    bool counting_ = false;
    int signals_ = 0;
};

} // namespace oskel::testing
