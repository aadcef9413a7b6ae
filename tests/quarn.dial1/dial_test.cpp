// The boost dial: its callback, its scale table and its lifecycle (its records, as the host
// reads them, are checked against tests/modules/golden).
#include <cmath>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn.dial1/dial.h"
#include "tests/support/recording_services.h"

namespace {

using namespace quarn_dial1;

struct BoostCase {
    double variable;
    double expected;
};

TEST(BoostCallback, DividesBy1700AndHoldsTheResultBetween0And40) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const BoostCase cases[] = {
        {0.0, 0.0},          {1700.0, 1.0},       {850.0, 0.5},
        {40 * 1700.0, 40.0}, {38.5 * 1700, 38.5}, {40 * 1700.0 + 1, 40.0},
        {1e300, 40.0},       {-1.0, 0.0},         {-1e300, 0.0},
        {inf, 40.0},         {-inf, 0.0},         {-0.0, 0.0},
        {std::nan(""), 0.0}, // no scale row to place a NaN: the needle rests at 0
    };
    for (const auto& c : cases) {
        ModuleVar slot{VAR_BOOST_PRESSURE, {}, c.variable, {}};
        const double result = boost_callback(&slot);
        EXPECT_EQ(result, c.expected) << "variable " << c.variable;
        EXPECT_FALSE(std::signbit(result)) << "variable " << c.variable;
        EXPECT_EQ(std::memcmp(&slot.var_value, &c.variable, sizeof(double)), 0)
            << "the callback writes nothing";
    }
}

TEST(BoostCallback, NeverTouchesTheHiddenBit) {
    ModuleVar slot{VAR_BOOST_PRESSURE, {}, 1e9, {}};
    boost_callback(&slot);
    EXPECT_EQ(needle.header.image_flags, 3u);
    EXPECT_EQ(face.header.image_flags, 1u);
}

// The scale's values ascend, and every row's point lies round the needle's pivot, within the
// needle's reach. The host's bytes of each row are left for it, empty.
TEST(DialRecords, ScaleTableRowsAscendAndLieRoundThePivot) {
    for (int i = 0; i < SCALE_ROWS; ++i) {
        const auto& row = scale_table[i];
        if (i > 0) {
            EXPECT_GT(row.value, scale_table[i - 1].value) << "row " << i;
        }
        for (uint8_t b : row.entry_host) {
            EXPECT_EQ(b, 0) << "row " << i;
        }
        const double r = std::hypot(row.point_x - 150.0, row.point_y - 150.0);
        EXPECT_TRUE(r > 100 && r < 122) << "row " << i << " at " << r;
    }
}

TEST(DialLifecycle, InstallAndKillUseTheDialsOwnRecords) {
    test_support::RecordingServices host;
    import_table.services = &host.table;
    gauge_header.on_install(0);
    gauge_header.on_kill();
    import_table.services = nullptr;
    ASSERT_EQ(host.calls.size(), 5u);
    EXPECT_EQ(host.calls[0].args[0], test_support::address_of(&face));
    EXPECT_EQ(host.calls[1].args[0], test_support::address_of(mouse_list));
    EXPECT_EQ(host.calls[1].args[1], test_support::address_of(&gauge_header));
    EXPECT_EQ(host.calls[4].service, "element_list_kill");
}

} // namespace
