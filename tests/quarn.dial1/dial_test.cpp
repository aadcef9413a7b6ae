// The boost dial: its callback and the records the host reads.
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

// One row per value the host reads, as (what, actual, expected).
struct Field {
    const char* what;
    int64_t actual;
    int64_t expected;
};

int64_t addr(const void* p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

TEST(DialRecords, HoldTheValuesTheHostReads) {
    const Field fields[] = {
        {"linkage_id", linkage.linkage_id, 0x13},
        {"linkage spare",
         linkage.linkage_spare[0] | linkage.linkage_spare[1] | linkage.linkage_spare[2], 0},
        {"gauge_list[0]", addr(linkage.gauge_list[0]), addr(&gauge_header)},
        {"gauge_list[1]", addr(linkage.gauge_list[1]), 0},
        {"import_id", import_table.import_id, 0x0F},
        {"services in the image", addr(import_table.services), 0},
        {"header_version", gauge_header.header_version, 0x262},
        {"header_elements", addr(gauge_header.header_elements), addr(element_list)},
        {"element list", addr(element_list[0]), addr(&face)},
        {"element list end", addr(element_list[1]), 0},
        {"header_size", gauge_header.header_size, 57},
        {"face type", face.header.element_type, ELEMENT_STATIC_IMAGE},
        {"face bitmap", face.header.resource_id, 4096},
        {"face position", face.header.position_x | face.header.position_y, 0},
        {"face flags", face.header.image_flags, 1},
        {"face header", addr(face.header.gauge_header), addr(&gauge_header)},
        {"face child", addr(face.header.next_elements[0]), addr(&needle)},
        {"face children end", addr(face.header.next_elements[1]), 0},
        {"face failures", addr(face.header.failure_records), addr(failure_list)},
        {"needle type", needle.header.element_type, ELEMENT_NEEDLE},
        {"needle bitmap", needle.header.resource_id, 8192},
        {"needle position x", needle.header.position_x, 150},
        {"needle position y", needle.header.position_y, 150},
        {"needle pivot x", needle.header.offset_x, 13},
        {"needle pivot y", needle.header.offset_y, 10},
        {"needle flags", needle.header.image_flags, 3},
        {"needle header", addr(needle.header.gauge_header), addr(&gauge_header)},
        {"needle children", addr(needle.header.next_elements), 0},
        {"needle failures", addr(needle.header.failure_records), addr(failure_list)},
        {"needle var_id", needle.source_var.var_id, 0x98},
        {"needle callback", addr(reinterpret_cast<const void*>(needle.value_callback)),
         addr(reinterpret_cast<const void*>(&boost_callback))},
        {"needle point x", needle.needle_point_x, 114},
        {"needle point y", needle.needle_point_y, 10},
        {"scale table", addr(needle.nonlinearity_table), addr(scale_table)},
        {"scale rows", needle.nonlinearity_count, 15},
        {"needle setting", needle.needle_setting, 6},
        {"failure key", failure_list[0].failure_key, 1},
        {"failure action", failure_list[0].failure_action, 2},
        {"failure end", failure_list[1].failure_key | failure_list[1].failure_action, 0},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.what;
    }
    EXPECT_STREQ(gauge_header.header_name, "quarn.dial1");
}

TEST(DialRecords, ScaleTableRowsAscendAndLieRoundThePivot) {
    const int expected[SCALE_ROWS][3] = {
        {53, 219, 0},   {33, 150, 4},   {67, 69, 12},   {124, 37, 16},  {161, 35, 18},
        {203, 45, 20},  {227, 66, 22},  {255, 105, 24}, {263, 150, 26}, {266, 183, 28},
        {248, 206, 30}, {230, 212, 32}, {213, 241, 34}, {193, 252, 36}, {150, 260, 38},
    };
    for (int i = 0; i < SCALE_ROWS; ++i) {
        const auto& row = scale_table[i];
        EXPECT_EQ(row.point_x, expected[i][0]) << "row " << i;
        EXPECT_EQ(row.point_y, expected[i][1]) << "row " << i;
        EXPECT_EQ(row.value, expected[i][2]) << "row " << i;
        for (uint8_t b : row.entry_host) {
            EXPECT_EQ(b, 0) << "row " << i;
        }
        const double r = std::hypot(row.point_x - 150.0, row.point_y - 150.0);
        EXPECT_TRUE(r > 100 && r < 122) << "row " << i << " at " << r;
    }
}

TEST(DialRecords, MouseListIsStartEndAndListEndWithNoHandler) {
    const int32_t types[3] = {MOUSE_PARENT_START, MOUSE_PARENT_END, MOUSE_LIST_END};
    const int32_t help[3] = {0xA021, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const MouseRect& m = mouse_list[i];
        EXPECT_EQ(m.rect_type, types[i]) << i;
        EXPECT_EQ(m.box_x | m.box_y | m.box_w | m.box_h, 0) << i;
        EXPECT_EQ(m.cursor, -1) << i;
        EXPECT_EQ(m.help_id, help[i]) << i;
        EXPECT_EQ(m.mouse_flags, 0u) << i;
        EXPECT_EQ(m.event_id, 0) << i;
        EXPECT_EQ(m.handler, nullptr) << i;
        EXPECT_EQ(m.api_data, nullptr) << i;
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
