// The built ranvel.gau driven through gaugehost: its mouse areas and its power switch (its
// flights against the native build are in bit_identity_test.cpp).
#include <gtest/gtest.h>

#include <optional>

#include "host/driver/frame_driver.h"
#include "ranvel/catalogue.h"
#include "tests/e2e/twin.h"

namespace {

using e2e::Twin;
using gaugehost::ServiceCall;
using gaugehost::Session;

// Tree order: the face, then its four children.
constexpr int POINTER = 1, NAME = 2, RANGE = 3, NUMBER = 4;
// Mouse records, counted from 0 in the list, whose handlers the clicks reach.
constexpr int POWER_AREA = 2, PREVIOUS_AREA = 3, NEXT_AREA = 4, FORWARD_AREA = 5, BACK_AREA = 6;

struct RanvelEndToEnd : testing::Test {
    Twin twin{"ranvel", e2e::NATIVE_RANVEL};
    Session& s = twin.guest();

    double selected() { return gaugehost::run_frame(s).at(NAME).values.at(0).second; }

    // Clicks and checks which handler ran and that it told the host first (and alone).
    void click(int x, int y, std::optional<int> area) {
        const size_t before = s.service_calls().size();
        EXPECT_EQ(twin.click(x, y), area) << "click at " << x << ", " << y;
        const auto& calls = s.service_calls();
        if (!area) {
            EXPECT_EQ(calls.size(), before) << "click at " << x << ", " << y;
            return;
        }
        ASSERT_EQ(calls.size(), before + 1) << "click at " << x << ", " << y;
        EXPECT_EQ(calls.back().service, "event_trigger");
        EXPECT_EQ(calls.back().args, (std::vector<uint32_t>{0x10000, 0}));
    }

    void TearDown() override {
        EXPECT_TRUE(s.violations().empty()) << s.violations().kept().front().message;
    }
};

TEST_F(RanvelEndToEnd, PowerAreaShowsTheFourElementsAndHidesThemAgain) {
    auto hidden = [this] {
        const auto frame = gaugehost::run_frame(s);
        EXPECT_FALSE(frame.at(0).hidden); // the face is always drawn
        std::vector<bool> h;
        for (int e : {POINTER, NAME, RANGE, NUMBER}) {
            h.push_back(frame.at(e).hidden);
        }
        return h;
    };
    // The module image has every element visible; the first callbacks find the power off.
    EXPECT_EQ(hidden(), std::vector<bool>(4, true));
    click(10, 85, POWER_AREA);
    EXPECT_EQ(hidden(), std::vector<bool>(4, false));
    const auto frame = gaugehost::run_frame(s);
    EXPECT_EQ(frame.at(NAME).text, "ABBEVILLE ");
    EXPECT_EQ(frame.at(NUMBER).text, "  1");
    click(10, 85, POWER_AREA);
    EXPECT_EQ(hidden(), std::vector<bool>(4, true));
}

TEST_F(RanvelEndToEnd, EachAreaStepsTheSelectionAndTheGapBetweenTheTenStepsDoesNothing) {
    struct Case {
        int x, y;
        std::optional<int> area;
        double selected_after;
    };
    // Powered off throughout: stepping does not depend on the power.
    const Case cases[] = {
        {90, 88, NEXT_AREA, 1},      {75, 88, PREVIOUS_AREA, 0},
        {75, 88, PREVIOUS_AREA, 99},                             // wraps below the first entry
        {90, 88, NEXT_AREA, 0},                                  // and past the last
        {53, 7, FORWARD_AREA, 10},                               // the ten-step areas' corners
        {91, 18, FORWARD_AREA, 20},  {60, 19, std::nullopt, 20}, // rows 19 to 23: no area
        {72, 21, std::nullopt, 20},  {91, 23, std::nullopt, 20},
        {53, 24, BACK_AREA, 10},     {91, 35, BACK_AREA, 0},
        {60, 30, BACK_AREA, 99},                                // below 0: the last entry
        {60, 10, FORWARD_AREA, 0},                              // past 99: the first entry
        {60, 36, std::nullopt, 0},   {52, 10, std::nullopt, 0}, // just outside the number
    };
    for (const Case& c : cases) {
        click(c.x, c.y, c.area);
        EXPECT_EQ(selected(), c.selected_after) << "after a click at " << c.x << ", " << c.y;
    }
    EXPECT_EQ(twin.frames().differences(), "");
    // Switched on, the readouts show the entry chosen while off.
    click(10, 85, POWER_AREA);
    const auto frame = gaugehost::run_frame(s);
    EXPECT_FALSE(frame.at(NAME).hidden);
    EXPECT_EQ(frame.at(NAME).text, "ABBEVILLE ");
}

// A heading far beyond any compass: the pointer shows the exact remainder of the relative
// bearing by 360, as the x87 computes it (the remainder of 1e17 by 360 is 280; a double
// quotient would make it 288, and the pointer 72). A degree south of the first waypoint its
// bearing, a hair from 0, vanishes beside the heading.
TEST_F(RanvelEndToEnd, AtHeadingsBeyondAnyCompassThePointerShowsTheExactRemainder) {
    const double stored_longitude = static_cast<float>(ranvel::catalogue.longitudes[0]);
    ASSERT_GT(stored_longitude, 0.0); // east of Greenwich: counted eastwards as it is
    const double latitude = static_cast<float>(ranvel::catalogue.latitudes[0]);
    const double units_per_degree = 60 * 1852.175925925926;
    click(10, 85, POWER_AREA);
    const struct {
        double heading;
        double pointer;
    } cases[] = {
        {1e16, 80}, {1e17, 80}, {-1e17, 280}, {1152921504606846976.0, 224}, {1e300, 0},
    };
    for (const auto& c : cases) {
        twin.fly({latitude - units_per_degree, stored_longitude * 65536.0, c.heading});
        const auto f = twin.frames();
        EXPECT_EQ(f.guest.at(POINTER).values.at(0).second, c.pointer) << "heading " << c.heading;
        EXPECT_EQ(f.differences(), "") << "heading " << c.heading;
    }
}

} // namespace
