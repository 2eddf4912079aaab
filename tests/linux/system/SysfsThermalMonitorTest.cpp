// SPDX-License-Identifier: MIT
#include "platform/linux/SysfsThermalMonitor.h"

#include "support/TemporaryTree.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace oskel {
namespace {

// Checks how temperatures and trip points laid out as in sysfs turn into one thermal state. Each
// row of the first test is written out as a tree of zone folders, and a new monitor reads it once.
// The second test keeps one monitor while zones come, go and come back. Temperatures are text in
// thousandths of a degree Celsius, so a row can also hold something that is not a number.
struct Trip {
    std::string temperature;
    std::string type;
};

// One folder under the root. The name matters, as a folder called "cooling_device0" must not count
// as a zone. The position of a trip in `trips` becomes the number in its file names, and the trips
// need not be sorted by temperature.
struct Zone {
    std::string name;
    std::optional<std::string> temperature; // none: no temp file
    std::vector<Trip> trips;
};

// One row of the table. With `rootExists` false the row must have no zones, because writing a zone
// would make the root after all.
struct ThermalCase {
    std::string name;
    std::vector<Zone> zones;
    ThermalState expected;
    bool rootExists = true;
};

void PrintTo(const ThermalCase& c, std::ostream* out) {
    *out << c.name;
}

// A typical laptop zone: fan at 60 °C, throttling at 85 °C, shutdown at 105 °C.
std::vector<Trip> laptopTrips() {
    return {{"105000", "critical"}, {"85000", "passive"}, {"60000", "active"}};
}

class SysfsThermalMonitorTest : public ::testing::TestWithParam<ThermalCase> {};

TEST_P(SysfsThermalMonitorTest, ReportsTheHighestStateReached) {
    const ThermalCase& c = GetParam();
    testing::TemporaryTree tree;
    const auto root = tree.root() / "thermal";
    if (c.rootExists)
        std::filesystem::create_directories(root);
    for (const auto& zone : c.zones) {
        // Made separately from the files, so that a zone with neither a temperature nor trips
        // would still have its folder.
        std::filesystem::create_directories(root / zone.name);
        if (zone.temperature)
            tree.write(root / zone.name / "temp", *zone.temperature + "\n");
        // Trip 0 of the laptop zone becomes `trip_point_0_temp` with 105000 and
        // `trip_point_0_type` with "critical". The two files are linked only by the shared number.
        for (std::size_t i = 0; i < zone.trips.size(); ++i) {
            const std::string stem = "trip_point_" + std::to_string(i);
            tree.write(root / zone.name / (stem + "_temp"), zone.trips[i].temperature + "\n");
            tree.write(root / zone.name / (stem + "_type"), zone.trips[i].type + "\n");
            // A third file for each trip, as real zones have. It must neither be taken for a trip
            // of its own nor shift the limit: 84999 is within 2000 of the passive trip and still
            // counts as below it.
            tree.write(root / zone.name / (stem + "_hyst"), "2000\n");
        }
    }

    // Built after the tree is complete, so the row tests a single reading of a finished state.
    SysfsThermalMonitor monitor(root.string());
    EXPECT_EQ(monitor.thermalState(), c.expected);
}

// A trip is reached when the temperature is equal or higher. An active trip gives fair, a passive
// one serious, and a hot or critical one critical; the worst over all zones counts. With zones at
// 61000, 86000 and 30000 the states are fair, serious and nominal, so the answer is serious. What
// cannot be judged, such as a missing temperature or an unknown trip type, adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Trees, SysfsThermalMonitorTest,
    ::testing::Values(
        ThermalCase{"MissingRoot", {}, ThermalState::nominal, false},
        ThermalCase{"NoZones", {}, ThermalState::nominal},
        ThermalCase{"ZoneWithoutTrips", {{"thermal_zone0", "95000", {}}}, ThermalState::nominal},
        ThermalCase{"BelowAllTrips", {{"thermal_zone0", "45000", laptopTrips()}}, ThermalState::nominal},
        ThermalCase{"ActiveReached", {{"thermal_zone0", "61000", laptopTrips()}}, ThermalState::fair},
        ThermalCase{
            "PassiveReachedExactly", {{"thermal_zone0", "85000", laptopTrips()}}, ThermalState::serious},
        ThermalCase{"JustBelowPassive", {{"thermal_zone0", "84999", laptopTrips()}}, ThermalState::fair},
        ThermalCase{"CriticalReached", {{"thermal_zone0", "106000", laptopTrips()}}, ThermalState::critical},
        ThermalCase{"HotReached", {{"thermal_zone0", "90000", {{"88000", "hot"}}}}, ThermalState::critical},
        ThermalCase{
            "TripsAtZeroOrBelowIgnored",
            {{"thermal_zone0", "40000", {{"0", "critical"}, {"-273200", "hot"}, {"90000", "passive"}}}},
            ThermalState::nominal},
        ThermalCase{"MissingTempIgnored",
                    {{"thermal_zone0", std::nullopt, {{"1", "critical"}}}},
                    ThermalState::nominal},
        ThermalCase{
            "UnparsableTempIgnored",
            {{"thermal_zone0", "error", {{"1", "critical"}}}, {"thermal_zone1", "61000", laptopTrips()}},
            ThermalState::fair},
        ThermalCase{"UnknownTripTypeIgnored",
                    {{"thermal_zone0", "90000", {{"50000", "weird"}}}},
                    ThermalState::nominal},
        ThermalCase{"HighestOverZones",
                    {{"thermal_zone0", "61000", laptopTrips()},
                     {"thermal_zone1", "86000", laptopTrips()},
                     {"thermal_zone2", "30000", laptopTrips()}},
                    ThermalState::serious},
        ThermalCase{"CoolingDevicesAreNotZones",
                    {{"cooling_device0", "200000", {{"1000", "critical"}}}},
                    ThermalState::nominal}),
    [](const auto& testCase) { return testCase.param.name; });

// The folders stay open between readings, so each reading must still see the zones there now.
TEST(SysfsThermalMonitorChangesTest, EachReadingSeesTheZonesThereNow) {
    testing::TemporaryTree tree;
    const auto root = tree.root() / "thermal";
    // Writes or overwrites a zone with the laptop's trips, so in the steps below only the
    // temperature decides: from 60000 fair, from 85000 serious, from 105000 critical.
    const auto writeZone = [&](const std::string& name, const std::string& temperature) {
        tree.write(root / name / "temp", temperature + "\n");
        const auto trips = laptopTrips();
        for (std::size_t i = 0; i < trips.size(); ++i) {
            const std::string stem = "trip_point_" + std::to_string(i);
            tree.write(root / name / (stem + "_temp"), trips[i].temperature + "\n");
            tree.write(root / name / (stem + "_type"), trips[i].type + "\n");
        }
    };
    writeZone("thermal_zone0", "45000");
    SysfsThermalMonitor monitor(root.string());
    EXPECT_EQ(monitor.thermalState(), ThermalState::nominal);

    // A zone added after the monitor was built. 90000 is past the passive trip and short of the
    // critical one, and it outweighs the first zone at 45000.
    writeZone("thermal_zone1", "90000");
    EXPECT_EQ(monitor.thermalState(), ThermalState::serious);

    // The zone goes and comes back cooler, under the same name.
    std::filesystem::remove_all(root / "thermal_zone1");
    // Only the zone at 45000 is left. A state remembered from the removed zone would still say
    // serious.
    EXPECT_EQ(monitor.thermalState(), ThermalState::nominal);
    // The same name now belongs to a new folder with new files, so anything kept open from the old
    // one no longer shows this temperature. 70000 lies between the active and the passive trip.
    writeZone("thermal_zone1", "70000");
    EXPECT_EQ(monitor.thermalState(), ThermalState::fair);
}

} // namespace
} // namespace oskel
