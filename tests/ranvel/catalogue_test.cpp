// The catalogue's contents: checks that catch a mistyped digit without restating the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "frame/range_bearing.h"
#include "ranvel/catalogue.h"

using ranvel::catalogue;
using ranvel::CATALOGUE_SIZE;

namespace {

std::string name(int i) {
    return std::string(catalogue.names[i], ranvel::NAME_WIDTH);
}

// Every stored position is a whole number of hundredths of a minute, give or take 0.0003
// minutes: a wrong digit anywhere but the last one or two shows as a stray fraction.
TEST(RanvelCatalogue, EveryPositionIsAWholeHundredthOfAMinute) {
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        for (const double minutes :
             {catalogue.latitudes[i] / 1852.17592592593, catalogue.longitudes[i] / 198841.07852}) {
            const double hundredths = minutes * 100.0;
            EXPECT_NEAR(hundredths, std::round(hundredths), 0.03) << "entry " << i;
        }
    }
}

TEST(RanvelCatalogue, NamesAreTenPrintableCharacters) {
    static_assert(sizeof catalogue.names[0] == 10);
    static_assert(sizeof catalogue.names == 100 * 10);
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        for (const char c : name(i)) {
            EXPECT_TRUE(c >= ' ' && c <= '~') << "entry " << i;
        }
    }
}

TEST(RanvelCatalogue, SpotEntries) {
    struct Entry {
        int index;
        const char* name;
        int32_t latitude, longitude;
    };
    const Entry entries[] = {
        {0, "ABBEVILLE ", 5574475, 21230262},
        {7, "BIGGINHILL", 5701294, 351949},
        {17, "LONDON    ", 5723557, -1334224},
        {44, "LIQUORSTOR", 0, 0},
        {55, "RAF BASE  ", 0, 0},
        {76, "XXXXXXXXXX", 0, 0},
        {78, "XXXXXXXXXX", 0, 0},
        {80, "Ark Royal ", 5498573, -29229639},
        {99, "XXXXXXXXXX", 3136993, -980157270},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(name(e.index), e.name);
        EXPECT_EQ(catalogue.latitudes[e.index], e.latitude) << e.name;
        EXPECT_EQ(catalogue.longitudes[e.index], e.longitude) << e.name;
    }
    // West is counted eastwards round the circle: London lies at 21593.29 minutes east.
    EXPECT_NEAR(longitude_minutes_from_catalogue(catalogue.longitudes[17]), 21593.29, 0.002);
}

TEST(RanvelCatalogue, WhereTheEntriesLie) {
    const int32_t* lon = catalogue.longitudes;
    EXPECT_EQ(std::max_element(lon, lon + CATALOGUE_SIZE) - lon, 82); // Yorktown, 166 30 E
    EXPECT_EQ(std::min_element(lon, lon + CATALOGUE_SIZE) - lon, 91); // 86 31.57 W
    const double degree_lat = 111130.5556, degree_lon = 11930464.7111;
    for (int i = 0; i < CATALOGUE_SIZE; ++i) {
        const double lat = catalogue.latitudes[i] / degree_lat;
        const double lon_deg = catalogue.longitudes[i] / degree_lon;
        EXPECT_GE(lat, 0.0) << "entry " << i; // nothing south of the equator
        const bool at_origin = lat == 0.0 && lon_deg == 0.0;
        if (i <= 75 && !at_origin) { // north-western Europe
            EXPECT_TRUE(lat > 46.69 && lat < 53.22 && lon_deg > -2.76 && lon_deg < 14.24)
                << "entry " << i;
        }
        if (i == 77 || i >= 83) { // 80 to 87 degrees west
            EXPECT_TRUE(lon_deg > -87.0 && lon_deg < -80.0) << "entry " << i;
        }
    }
}

} // namespace
