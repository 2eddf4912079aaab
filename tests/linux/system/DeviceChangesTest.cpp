// SPDX-License-Identifier: MIT
// The sysfs folders are listed again only when the kernel says a device came or went. The kernel's
// socket is stood in for by a datagram pair, so a test sends the uevents itself.
#include "platform/linux/DeviceChanges.h"

#include "platform/linux/SysfsPowerSource.h"
#include "platform/linux/SysfsThermalMonitor.h"
#include "support/TemporaryTree.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel {
namespace {

using namespace std::string_literals;

// Holds both ends of the pair: changes_ reads from one, and send writes uevents into the other.
// Nothing runs in the background, so a message waits in the socket until the next ask.
class DeviceChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // Datagrams keep each uevent a message of its own, as the kernel's socket does.
        // Non-blocking lets an ask return when nothing is waiting.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        changes_.emplace(UniqueFd(fds[0]));
        kernel_.reset(fds[1]);
    }

    // As the kernel words it: a header, then NUL-separated fields.
    void send(const std::string& action, const std::string& subsystem) {
        // The s suffix keeps the embedded NULs, where a plain literal would end at the first. For
        // "add" and "thermal" the fields are add@/devices/x, ACTION=add, DEVPATH=/devices/x,
        // SUBSYSTEM=thermal and SEQNUM=1.
        const std::string message = action + "@/devices/x\0ACTION="s + action +
                                    "\0DEVPATH=/devices/x\0SUBSYSTEM="s + subsystem + "\0SEQNUM=1"s;
        // The leading :: is needed because this member function hides the socket call of the same
        // name.
        ASSERT_EQ(::send(kernel_.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }

    DeviceChanges& changes() { return *changes_; }

    // Optional because it can be built only once SetUp has the descriptor; changes() must not be
    // used before that.
    std::optional<DeviceChanges> changes_;
    UniqueFd kernel_;
};

TEST_F(DeviceChangesTest, SaysYesOnceForEachDeviceThatCameWentOrMoved) {
    EXPECT_TRUE(changes().changed("power_supply")) << "the first ask";
    EXPECT_TRUE(changes().changed("thermal")) << "the first ask";
    // The first yes was used up by asking, and no message has come since.
    EXPECT_FALSE(changes().changed("power_supply"));

    struct Event {
        const char* action;
        const char* subsystem;
        bool powerChanged;
        bool thermalChanged;
    };
    for (const Event& event :
         {Event{"add", "power_supply", true, false}, Event{"remove", "thermal", false, true},
          Event{"move", "power_supply", true, false},
          // A supply's values change all the time; they are read on every ask anyway.
          Event{"change", "power_supply", false, false}, Event{"add", "usb", false, false},
          Event{"bind", "thermal", false, false}}) {
        // Both subsystems are asked after each event, power first. For the thermal removal the
        // power ask may already read the message, so the news must be kept until thermal is asked.
        send(event.action, event.subsystem);
        EXPECT_EQ(changes().changed("power_supply"), event.powerChanged)
            << event.action << " " << event.subsystem;
        EXPECT_EQ(changes().changed("thermal"), event.thermalChanged)
            << event.action << " " << event.subsystem;
    }
}

// An empty descriptor can bring no news, so the answer has to stay yes; a no would leave callers
// with a stale listing.
TEST(DeviceChanges, WithoutASocketEveryAskSaysYes) {
    DeviceChanges changes{UniqueFd()};
    EXPECT_TRUE(changes.changed("power_supply"));
    EXPECT_TRUE(changes.changed("power_supply"));
}

// Both readers share one DeviceChanges, and each must get its own news from it. The files change
// first and the uevents follow, which separates listing the folders from reading the values.
TEST_F(DeviceChangesTest, ASupplyOrZoneThatComesIsSeenOnceTheKernelSaysSo) {
    testing::TemporaryTree tree;
    tree.write("power/BAT0/type", "Battery\n");
    tree.write("power/BAT0/status", "Discharging\n");
    tree.write("thermal/thermal_zone0/temp", "40000\n");
    SysfsPowerSource power((tree.root() / "power").string(), &changes());
    SysfsThermalMonitor thermal((tree.root() / "thermal").string(), &changes());
    // These first asks make both readers list their folders, so what is written next is missing
    // from their lists.
    EXPECT_EQ(power.providingPowerSourceType(), PowerSourceType::battery);
    EXPECT_EQ(thermal.thermalState(), ThermalState::nominal);

    tree.write("power/AC/type", "Mains\n");
    tree.write("power/AC/online", "1\n");
    tree.write("thermal/thermal_zone1/temp", "99000\n");
    tree.write("thermal/thermal_zone1/trip_point_0_temp", "95000\n");
    tree.write("thermal/thermal_zone1/trip_point_0_type", "critical\n");
    EXPECT_EQ(power.providingPowerSourceType(), PowerSourceType::battery) << "not listed again unasked";
    EXPECT_EQ(thermal.thermalState(), ThermalState::nominal) << "not listed again unasked";

    send("add", "power_supply");
    send("add", "thermal");
    EXPECT_EQ(power.providingPowerSourceType(), PowerSourceType::mains);
    // The new zone reads 99000, above its critical trip point of 95000, both in thousandths of a
    // degree.
    EXPECT_EQ(thermal.thermalState(), ThermalState::critical);

    // The values themselves are read on every ask.
    tree.write("power/AC/online", "0\n");
    tree.write("thermal/thermal_zone1/temp", "30000\n");
    // With the mains offline the discharging battery provides the power again, and no uevent was
    // sent for that.
    EXPECT_EQ(power.providingPowerSourceType(), PowerSourceType::battery);
    EXPECT_EQ(thermal.thermalState(), ThermalState::nominal);
}

} // namespace
} // namespace oskel
