// The catalogue checked by properties of its data, so that a mistyped digit shows without
// the table being written out a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "frame/range_bearing.h"
#include "ostrel/catalogue.h"

namespace {

using ostrel::catalogue;
using ostrel::CATALOGUE_SIZE;

// Stored latitude units per tenth of a minute: the per-minute factor (also used by the receiver
// tests) divided by ten.
constexpr double LATITUDE_UNITS_PER_TENTH = 60.0 * 30.8695987654321 / 10.0;
// 2^32 units round the 21600 minutes of the circle, about 19884.1 per tenth of a minute.
constexpr double LONGITUDE_UNITS_PER_TENTH = 4294967296.0 / 21600.0 / 10.0;

// Takes the whole fixed-width field with no terminator expected, so padding spaces are kept and
// compared, as in "Bahawalpur  ".
std::string name(int i) {
    return std::string(catalogue.names[i], ostrel::NAME_WIDTH);
}

// Each position is a whole tenth of a minute stored as the nearest unit.
TEST(OstrelCatalogue, EveryPositionIsTheNearestUnitToAWholeTenthOfAMinute) {
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        SCOPED_TRACE(i);
        for (auto [stored, per_tenth] :
             {std::pair{catalogue.latitudes[i], LATITUDE_UNITS_PER_TENTH},
              std::pair{catalogue.longitudes[i], LONGITUDE_UNITS_PER_TENTH}}) {
            // Rounds to the nearest whole tenth; the check below requires the stored value to be
            // the rounded product. A longitude of 19884 passes (llround(19884.108) is 19884),
            // while 19885 would fail.
            const double tenths = std::round(stored / per_tenth);
            // The trace prints the position in minutes, so a failure names the intended value.
            EXPECT_EQ(std::llround(tenths * per_tenth), stored) << tenths / 10.0 << " minutes";
        }
    }
}

TEST(OstrelCatalogue, NamesAreTwelvePrintableCharactersAndTheLastTenAreBlank) {
    std::set<int> full_width;
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        const std::string n = name(i);
        EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
            << i;
        // The first 40 entries are real names and must not start with a space; every entry from 40
        // on must be entirely blank.
        if (i < 40) {
            EXPECT_NE(n.front(), ' ') << i;
        } else {
            EXPECT_EQ(n, std::string(12, ' ')) << i;
        }
        // A name that does not end in a space fills all twelve characters, so it may have been cut
        // short.
        if (n.back() != ' ') {
            full_width.insert(i);
        }
    }
    // Exactly these four names use the full width; the spot checks below pin each of them and both
    // ends of the named range.
    EXPECT_EQ(full_width, (std::set<int>{6, 20, 29, 31}));
    EXPECT_EQ(name(0), "Bahawalpur  ");
    EXPECT_EQ(name(6), "Saidu_Sharif");
    EXPECT_EQ(name(20), "Muzaffarabad");
    EXPECT_EQ(name(29), "Rahim Yar Kh");
    EXPECT_EQ(name(31), "Saidu Sharif");
    EXPECT_EQ(name(39), "Faisalabad  ");
}

TEST(OstrelCatalogue, SpotEntries) {
    EXPECT_EQ(catalogue.latitudes[0], 3261682);
    EXPECT_EQ(catalogue.longitudes[0], 855633045);
    EXPECT_EQ(catalogue.latitudes[49], 5797311);
    EXPECT_EQ(catalogue.longitudes[49], 250161961);
    // 6 and 39 share a position; 31, the other Saidu Sharif, has its own.
    EXPECT_EQ(catalogue.latitudes[6], 3485980);
    EXPECT_EQ(catalogue.longitudes[6], 870804619);
    EXPECT_EQ(catalogue.latitudes[39], catalogue.latitudes[6]);
    EXPECT_EQ(catalogue.longitudes[39], catalogue.longitudes[6]);
    EXPECT_EQ(catalogue.latitudes[31], 3867899);
    EXPECT_EQ(catalogue.longitudes[31], 863169122);
}

TEST(OstrelCatalogue, Extremes) {
    const auto* lat = catalogue.latitudes;
    const auto* lon = catalogue.longitudes;
    // max_element and min_element return the first of equal values, so these indices also fix
    // which entry is extreme.
    EXPECT_EQ(std::max_element(lat, lat + CATALOGUE_SIZE) - lat, 47);
    EXPECT_EQ(lat[47], 6533365);
    EXPECT_EQ(std::min_element(lat, lat + CATALOGUE_SIZE) - lat, 7);
    EXPECT_EQ(lat[7], 2752889);

    std::set<int> western;
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        // Stored longitudes are signed, so only entries west of the prime meridian are negative.
        if (lon[i] < 0) {
            western.insert(i);
        }
    }
    EXPECT_EQ(western, (std::set<int>{46, 48}));
    // Counted eastwards round the circle: 25°10.20' W and 16°34.30' W.
    EXPECT_NEAR(longitude_minutes_from_catalogue(lon[46]), 20089.80, 0.01);
    // 16°34.30' W is 994.30 minutes west, and 21600 − 994.30 = 20605.70; likewise 21600 − 1510.20
    // = 20089.80.
    EXPECT_NEAR(longitude_minutes_from_catalogue(lon[48]), 20605.70, 0.01);
}

} // namespace
