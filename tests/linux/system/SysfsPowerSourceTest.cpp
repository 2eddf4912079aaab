// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsPowerSource.h"

#include "support/TemporaryTree.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace oskel {
namespace {

using Attributes = std::map<std::string, std::string>;

// One folder under the root: `name` is the folder's name, and each attribute becomes a file of
// that name holding the value and a newline, as sysfs writes it. An attribute left out means that
// the file is absent, not empty.
struct Supply {
    std::string name;
    Attributes attributes;
};

// Which path the power source is given: the tree of supplies, a path where nothing exists, or a
// regular file in place of the folder.
enum class Root { tree, missing, regularFile };

// One row of the table. `root` comes last with a default, so only the two rows about an unusable
// root name it.
struct PowerCase {
    std::string name;
    std::vector<Supply> supplies;
    PowerSourceType expected;
    Root root = Root::tree;
};

void PrintTo(const PowerCase& c, std::ostream* out) {
    *out << c.name;
}

const Supply mainsOnline{"AC", {{"type", "Mains"}, {"online", "1"}}};
const Supply mainsOffline{"AC", {{"type", "Mains"}, {"online", "0"}}};
Supply battery(const std::string& status, Attributes extra = {}) {
    // `emplace` leaves a key that is already there alone, so what the caller passes in `extra`
    // wins: with `{{"present", "0"}}` the battery stays absent. An attribute cannot be left out
    // this way, which is why the row without a "present" file spells out its supply.
    extra.emplace("type", "Battery");
    extra.emplace("status", status);
    extra.emplace("present", "1");
    return {"BAT0", extra};
}
// The scope "Device" marks the battery of a peripheral, which does not power the computer. The
// rows expect it to count for nothing, even when it is discharging and the mains are offline.
Supply mouseBattery(const std::string& status) {
    return {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", status}}};
}

constexpr PowerSourceType onAc = PowerSourceType::mains;
constexpr PowerSourceType onBattery = PowerSourceType::battery;

class SysfsPowerSourceTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(SysfsPowerSourceTest, ReportsTheProvidingSource) {
    const PowerCase& c = GetParam();
    testing::TemporaryTree tree;
    auto root = tree.root() / "power_supply";
    // Made even when the row has no supplies, so that an empty root, expected to give mains, stays
    // distinct from a missing one, expected to give unknown.
    std::filesystem::create_directories(root);
    for (const auto& supply : c.supplies)
        for (const auto& [attribute, value] : supply.attributes)
            tree.write(root / supply.name / attribute, value + "\n");
    // The tree made above stays where it is; only the path handed to the power source changes.
    if (c.root == Root::missing)
        root = tree.root() / "absent";
    if (c.root == Root::regularFile)
        root = tree.write("power_supply_file", "Mains\n");

    SysfsPowerSource source(root.string());
    EXPECT_EQ(source.providingPowerSourceType(), c.expected);
}

// The rows fix an order of evidence. An external supply that is online means mains, even beside a
// discharging battery. With every external supply offline, a system battery means battery power,
// even when it is full. Where there is no external supply, or one cannot be read, the battery's
// status decides: "Discharging" gives battery and "Full" gives mains. Without a system battery the
// answer is mains.
INSTANTIATE_TEST_SUITE_P(
    Trees, SysfsPowerSourceTest,
    ::testing::Values(
        PowerCase{"LaptopOnAc", {mainsOnline, battery("Charging")}, onAc},
        PowerCase{"LaptopDischarging", {mainsOffline, battery("Discharging")}, onBattery},
        PowerCase{"FullBatteryMainsOffline", {mainsOffline, battery("Full")}, onBattery},
        PowerCase{"NotChargingMainsOffline", {mainsOffline, battery("Not charging")}, onBattery},
        PowerCase{"DischargingWhileMainsOnline", {mainsOnline, battery("Discharging")}, onAc},
        PowerCase{"FullBatteryNoExternalSupply", {battery("Full")}, onAc},
        PowerCase{"DischargingNoExternalSupply", {battery("Discharging")}, onBattery},
        PowerCase{"OnlyDeviceBatteryDischarging", {mouseBattery("Discharging")}, onAc},
        PowerCase{"OnlyDeviceBatteryMainsOffline", {mainsOffline, mouseBattery("Discharging")}, onAc},
        PowerCase{"DeviceBatteryBesideLaptopOnAc",
                  {mainsOnline, battery("Charging"), mouseBattery("Discharging")},
                  onAc},
        PowerCase{"BatteryNotPresent", {mainsOffline, battery("Discharging", {{"present", "0"}})}, onAc},
        PowerCase{"BatteryWithoutPresentFile",
                  {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}},
                  onBattery},
        PowerCase{
            "SystemScopeBattery", {mainsOffline, battery("Discharging", {{"scope", "System"}})}, onBattery},
        PowerCase{"DesktopNoBattery", {mainsOnline}, onAc}, PowerCase{"EmptyRoot", {}, onAc},
        PowerCase{"UsbCOnline",
                  {mainsOffline, {"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}, battery("Full")},
                  onAc},
        PowerCase{"UsbProgrammableOnline",
                  {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "2"}}}, battery("Discharging")},
                  onAc},
        PowerCase{"LegacyUsbPdTypeOnline",
                  {{"usb-pd", {{"type", "USB_PD"}, {"online", "1"}}}, battery("Full")},
                  onAc},
        PowerCase{"UsbOfflineFullBattery",
                  {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "0"}}}, battery("Full")},
                  onBattery},
        PowerCase{
            "WirelessOnline", {{"wireless", {{"type", "Wireless"}, {"online", "1"}}}, battery("Full")}, onAc},
        PowerCase{"OneExternalOfflineOneUnreadable",
                  {mainsOffline, {"USB0", {{"type", "USB"}}}, battery("Full")},
                  onAc},
        PowerCase{"EntryWithoutType", {{"junk", {{"online", "0"}}}, battery("Full")}, onAc},
        PowerCase{"MissingRoot", {}, PowerSourceType::unknown, Root::missing},
        PowerCase{"RootIsAFile", {}, PowerSourceType::unknown, Root::regularFile}),
    [](const auto& testCase) { return testCase.param.name; });

// The folder stays open between readings, so each reading must still see the supplies there now.
TEST(SysfsPowerSourceChangesTest, EachReadingSeesTheSuppliesThereNow) {
    testing::TemporaryTree tree;
    const auto root = tree.root() / "power_supply";
    // Writes one supply into the tree that is being watched. `tree.write` also makes the folders
    // on the way, which the step after the root's removal relies on.
    const auto write = [&](const Supply& supply) {
        for (const auto& [attribute, value] : supply.attributes)
            tree.write(root / supply.name / attribute, value + "\n");
    };
    write(battery("Discharging"));
    // One object serves every reading below. A new one for each step would open the folder anew
    // and prove nothing about a folder kept open.
    SysfsPowerSource source(root.string());
    EXPECT_EQ(source.providingPowerSourceType(), onBattery);

    // A USB-C charger plugged in appears as a new supply.
    write({"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}});
    EXPECT_EQ(source.providingPowerSourceType(), onAc);

    // The battery is still discharging, so with the charger's folder gone the answer has to fall
    // back to battery.
    std::filesystem::remove_all(root / "ucsi-source-psy-USBC000:001");
    EXPECT_EQ(source.providingPowerSourceType(), onBattery);

    std::filesystem::remove_all(root);
    EXPECT_EQ(source.providingPowerSourceType(), PowerSourceType::unknown);
    // This makes a new folder at the old path. A descriptor kept from before would still refer to
    // the removed one and never show this supply.
    write(mainsOnline);
    EXPECT_EQ(source.providingPowerSourceType(), onAc) << "a folder made again is opened again";
}

} // namespace
} // namespace oskel
