// SPDX-License-Identifier: MIT
#include "platform/linux/NullActivityManager.h"
#include "platform/linux/ProcessEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace oskel {
namespace {

// Checks two small platform classes: that an environment variable set to nothing reads as an empty
// string and not as absent, and that each activity gets a token of its own. The variable belongs
// to the whole process, so the test unsets it first and again at the end.
TEST(ProcessEnvironment, TellsAnEmptyValueFromAnAbsentOne) {
    const char* name = "OSKEL_SYSTEM_TEST_VARIABLE";
    ProcessEnvironment environment;

    ::unsetenv(name);
    EXPECT_EQ(environment.variable(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(environment.variable(name), "");
    ::setenv(name, "https://coordinator.test", 1);
    EXPECT_EQ(environment.variable(name), "https://coordinator.test");
    ::unsetenv(name);
}

// The model treats a held token as "work is on", so begin must always give one.
TEST(NullActivityManager, GivesATokenForEveryActivity) {
    NullActivityManager manager;
    auto first = manager.beginActivity(ActivityKind::userInitiatedAllowingIdleSleep, "reason");
    auto second = manager.beginActivity(ActivityKind::userInitiatedAllowingIdleSleep, "reason");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both tokens are still held here, so equal addresses could only mean one token shared by two
    // activities. Ending the first before this line would allow its address to be used again.
    EXPECT_NE(first.get(), second.get());
    manager.endActivity(std::move(first));
    manager.endActivity(std::move(second));
}

} // namespace
} // namespace oskel
