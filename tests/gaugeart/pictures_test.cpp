// Pixel facts of the gauges' pictures: the ones the gauges' records and the panel's drawing rely
// on (sizes, pivots and tips, exact pointer columns, what is pure black and so see-through).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "gaugeart/pictures.h"

namespace gaugeart {
namespace {

// Pure black is the colour these tests treat as see-through; every picture's palette entry 0 must
// be exactly this colour.
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// Finds the listed artwork by gauge and resource id and draws it afresh on each call; an id that
// matches nothing throws, naming the pair, so a mistyped id fails the test instead of checking
// some other picture.
Picture draw(const std::string& gauge, int id) {
    for (const auto& art : all_artwork()) {
        if (art.gauge == gauge && art.resource_id == id) {
            return art.draw();
        }
    }
    throw std::logic_error("no bitmap " + gauge + "/" + std::to_string(id));
}

// Formats a pixel position for failure messages, e.g. "at 13,10".
std::string where(int x, int y) {
    return "at " + std::to_string(x) + "," + std::to_string(y);
}

TEST(Artwork, ListsEveryBitmapOfEveryModuleAtItsSizeAndDrawsItTheSameEveryTime) {
    struct Expected {
        const char* gauge;
        int id, width, height;
    };
    const Expected expected[] = {
        {"quarn.dial1", 4096, 302, 302}, {"quarn.dial1", 8192, 130, 21}, {"ranvel", 4096, 100, 100},
        {"ranvel", 12288, 256, 256},     {"ranvel", 8192, 19, 3},        {"ranvel", 12291, 43, 43},
        {"ostrel", 4096, 139, 169},      {"ostrel", 12288, 129, 129},    {"ostrel", 8192, 5, 5},
        {"ostrel", 16384, 129, 129},     {"ostrel", 16387, 2, 2},
    };
    // The eleven expected pairs are all distinct, so this size check plus each pair being found
    // below shows that the list holds each bitmap exactly once and nothing more.
    ASSERT_EQ(all_artwork().size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(e.gauge) + "/" + std::to_string(e.id));
        const Picture p = draw(e.gauge, e.id);
        EXPECT_EQ(p.width(), e.width);
        EXPECT_EQ(p.height(), e.height);
        EXPECT_EQ(p.palette().at(0), kBlack);
        // Drawing twice and comparing the file bytes checks that drawing is deterministic, palette
        // order included.
        EXPECT_EQ(bmp_bytes(p), bmp_bytes(draw(e.gauge, e.id)));
    }
}

// ---------------------------------------------------------------------------------------------
// quarn.dial1

TEST(DialNeedle, PivotAndTipOnTheCentreLineOfAWhiteShapeOnBlack) {
    const Picture p = draw("quarn.dial1", 8192);
    // The pivot (13, 10) and tip (129, 10) are where the panel turns and points the needle.
    EXPECT_EQ(p.at(13, 10), kWhite);
    EXPECT_EQ(p.at(129, 10), kWhite);
    EXPECT_EQ(p.at(129, 9), kBlack) << "the tip is sharp";
    EXPECT_EQ(p.at(129, 11), kBlack) << "the tip is sharp";
    for (int x = 13; x <= 129; ++x) {
        EXPECT_EQ(p.at(x, 10), kWhite) << "the blade is unbroken " << where(x, 10);
    }
    // The four corners of the 130 by 21 picture lie outside the shape.
    for (const auto& [x, y] : {std::pair{0, 0}, {129, 0}, {0, 20}, {129, 20}}) {
        EXPECT_EQ(p.at(x, y), kBlack) << where(x, y);
    }

    // Counts white pixels down column x, which is the needle's thickness at that column.
    const auto white_rows = [&](int x) {
        int n = 0;
        for (int y = 0; y < p.height(); ++y) {
            n += p.at(x, y) == kWhite;
        }
        return n;
    };
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            ASSERT_TRUE(p.at(x, y) == kWhite || p.at(x, y) == kBlack) << where(x, y);
            // With 21 rows, row y mirrors row 20 - y: row 0 pairs with 20, and the centre row 10
            // pairs with itself.
            ASSERT_EQ(p.at(x, y), p.at(x, 20 - y)) << "symmetric about row 10, " << where(x, y);
        }
    }
    EXPECT_GE(white_rows(13), 15) << "a broad hub round the pivot";
    EXPECT_LT(white_rows(60), white_rows(85)) << "the blade widens again after x 73";
    EXPECT_LT(white_rows(110), white_rows(85)) << "and narrows before the tip";
}

constexpr double kPi = 3.14159265358979323846;

// The face pixel at a direction (degrees clockwise from straight up) and distance from the
// dial's centre (150, 150).
Rgb dial_at(const Picture& p, double degrees, double radius) {
    // Degrees run clockwise from straight up and image y grows downward, hence +sin for x and -cos
    // for y; e.g. 90 degrees at radius 143 rounds to (293, 150).
    const double a = degrees * kPi / 180.0;
    return p.at(static_cast<int>(std::lround(150.0 + radius * std::sin(a))),
                static_cast<int>(std::lround(150.0 - radius * std::cos(a))));
}

// Loose thresholds accept any strongly red shade, so the test does not pin one exact colour.
bool is_red(Rgb c) {
    return c.r >= 150 && c.g < 90 && c.b < 90;
}
bool is_green(Rgb c) {
    return c.g >= 150 && c.r < 90 && c.b < 90;
}

TEST(DialFace, OnlyTheCornersOutsideTheBezelAndTheirScrewsAreSeeThrough) {
    const Picture p = draw("quarn.dial1", 4096);
    // The four screws sit at (18,18), (18,283), (283,18) and (283,283); anything within 12 pixels
    // of one is exempt from the corner check.
    const auto near_a_screw = [](int x, int y) {
        for (const int sx : {18, 283}) {
            for (const int sy : {18, 283}) {
                if (std::hypot(x - sx, y - sy) <= 12.0) {
                    return true;
                }
            }
        }
        return false;
    };
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            // Between radius 148 and 151 nothing is checked, which leaves room for the bezel's
            // outer edge.
            const double r = std::hypot(x - 150.0, y - 150.0);
            if (r > 151.0 && !near_a_screw(x, y)) {
                ASSERT_EQ(p.at(x, y), kBlack) << "outside the bezel " << where(x, y);
            }
            if (r <= 148.0) {
                ASSERT_NE(p.at(x, y), kBlack)
                    << "the dial itself must not show through " << where(x, y);
            }
        }
    }
    for (const int s : {18, 283}) {
        EXPECT_NE(p.at(s, s), kBlack) << "screw head";
        // With s = 18 and 283 this samples (18,283) and (283,18), the two corners the line above
        // misses.
        EXPECT_NE(p.at(s, 301 - s), kBlack) << "screw head";
    }
    for (const double deg : {0.0, 90.0, 180.0, 270.0, 45.0}) {
        EXPECT_TRUE(is_red(dial_at(p, deg, 143.0))) << "bezel at " << deg;
    }
}

TEST(DialFace, MarksNumeralsSectorAndPeg) {
    const Picture p = draw("quarn.dial1", 4096);
    constexpr double kRim = 126.0;
    // Sixteen major ticks every 22.5 degrees; the ones at 112.5, 135 and 247.5 fall inside the
    // excluded spans and must not be white, leaving 13 white ticks.
    for (int i = 0; i < 16; ++i) {
        const double deg = 22.5 * i;
        const bool expected = !(deg > 110.0 && deg < 150.0) && !(deg > 230.0 && deg < 270.0);
        EXPECT_EQ(dial_at(p, deg, kRim) == kWhite, expected) << "white tick at " << deg;
    }
    // These angles lie halfway between the 22.5 degree steps, on a slightly larger radius than the
    // white ticks.
    for (const double deg : {168.75, 191.25, 213.75}) {
        EXPECT_TRUE(is_green(dial_at(p, deg, 129.0))) << "green minor tick at " << deg;
    }
    for (const double deg : {113.0, 120.0, 140.0, 146.0}) {
        EXPECT_TRUE(is_red(dial_at(p, deg, kRim))) << "red sector at " << deg;
    }
    EXPECT_EQ(dial_at(p, 128.0, 124.0), kWhite) << "the triangle at the 12 mark";
    // The peg stands out from the bezel it sits on.
    EXPECT_TRUE(is_red(dial_at(p, 302.0, 142.0)));
    // Both points are red, so this shows the peg differs in shade from the bezel beside it.
    EXPECT_NE(dial_at(p, 302.0, 142.0), dial_at(p, 290.0, 142.0));

    // Each numeral draws some pixels of its colour in a box round its place, inside the ticks.
    struct Numeral {
        double deg;
        bool green;
    };
    for (const auto& n : {Numeral{0, false},
                          {45, false},
                          {90, false},
                          {128, false},
                          {157.5, true},
                          {191.25, true},
                          {225, true},
                          {315, false}}) {
        const double a = n.deg * kPi / 180.0;
        // Numerals centre on radius 97, inside the ticks at 126; e.g. 90 degrees gives (247, 150),
        // and the box round it spans 37 by 25 pixels.
        const int cx = static_cast<int>(std::lround(150.0 + 97.0 * std::sin(a)));
        const int cy = static_cast<int>(std::lround(150.0 - 97.0 * std::cos(a)));
        int count = 0;
        for (int y = cy - 12; y <= cy + 12; ++y) {
            for (int x = cx - 18; x <= cx + 18; ++x) {
                count += n.green ? is_green(p.at(x, y)) : p.at(x, y) == kWhite;
            }
        }
        EXPECT_GE(count, 20) << "numeral at " << n.deg;
    }
    // The box x 90..209, y 80..119 holds 4800 pixels, at least 300 of which must be white.
    int boost = 0;
    for (int y = 80; y < 120; ++y) {
        for (int x = 90; x < 210; ++x) {
            boost += p.at(x, y) == kWhite;
        }
    }
    EXPECT_GE(boost, 300) << "BOOST across the upper half";
}

// The needle is turned towards the scale table's points; the marks it should land on must be
// where those points are.
TEST(DialFace, MarksAgreeWithTheNeedleScale) {
    const Picture p = draw("quarn.dial1", 4096);
    struct ScalePoint {
        int x, y;
        const char* mark;
    };
    const ScalePoint points[] = {
        {33, 150, "the tick at the left"},
        {67, 69, "left 4"},
        {227, 66, "right 4"},
        {263, 150, "8"},
        {193, 252, "16"},
    };
    for (const auto& s : points) {
        // atan2(x - 150, 150 - y) gives the angle clockwise from up, and adding 360 before fmod
        // keeps it in [0, 360); e.g. (263, 150) gives 90 and (33, 150) gives 270.
        const double deg =
            std::fmod(std::atan2(s.x - 150.0, 150.0 - s.y) * 180.0 / kPi + 360.0, 360.0);
        bool white = false;
        // Any white pixel within 3 degrees either side, in half-degree steps, counts as the mark.
        for (double d = deg - 3.0; d <= deg + 3.0; d += 0.5) {
            white = white || dial_at(p, d, 126.0) == kWhite;
        }
        EXPECT_TRUE(white) << s.mark << " near " << deg;
    }
    // The 12 mark is the triangle inside the red sector.
    EXPECT_EQ(dial_at(p, std::atan2(230.0 - 150.0, 150.0 - 212.0) * 180.0 / kPi, 124.0), kWhite);
}

// ---------------------------------------------------------------------------------------------
// ranvel

TEST(RanvelPointer, ExactColumnsOfShaftAndPoint) {
    const Picture p = draw("ranvel", 12288);
    const Rgb grey{203, 203, 203};
    struct Row {
        int y, first, last;
    };
    // The shaft from row 127 up to 64, then one pixel narrower each side every two rows.
    const Row rows[] = {{127, 121, 130}, {96, 121, 130}, {64, 121, 130}, {63, 122, 129},
                        {62, 122, 129},  {61, 123, 128}, {60, 123, 128}, {59, 124, 127},
                        {58, 124, 127},  {57, 125, 126}, {56, 125, 126}};
    // Only the listed rows are pinned column by column; the other shaft rows between 56 and 127
    // are left unchecked.
    for (const auto& r : rows) {
        for (int x = 0; x < p.width(); ++x) {
            EXPECT_EQ(p.at(x, r.y), (x >= r.first && x <= r.last) ? grey : kBlack) << where(x, r.y);
        }
    }
    // Every row outside the pointer's span, 56 to 127, must be wholly black.
    for (int y = 0; y < p.height(); ++y) {
        if (y >= 56 && y <= 127) {
            continue;
        }
        for (int x = 0; x < p.width(); ++x) {
            ASSERT_EQ(p.at(x, y), kBlack) << where(x, y);
        }
    }
}

TEST(RanvelFace, ControlsOnlyInTheirPlacesAlongTheBottomRow) {
    const Picture p = draw("ranvel", 4096);
    // The four column spans are PWR (0..20), the legend (24..61) and the two triangles (66..75,
    // 82..91); controls occupy rows 82 to 94 only.
    const auto in_control = [](int x) {
        return (x <= 20) || (x >= 24 && x <= 61) || (x >= 66 && x <= 75) || (x >= 82 && x <= 91);
    };
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            ASSERT_TRUE(p.at(x, y) == kBlack || p.at(x, y) == kWhite) << where(x, y);
            if (y < 82 || y > 94 || !in_control(x)) {
                ASSERT_EQ(p.at(x, y), kBlack) << where(x, y);
            }
        }
    }
    // Frames round PWR and the two triangles.
    for (const auto& [x0, x1] : {std::pair{0, 20}, {66, 75}, {82, 91}}) {
        for (int y = 82; y <= 94; ++y) {
            EXPECT_EQ(p.at(x0, y), kWhite) << where(x0, y);
            EXPECT_EQ(p.at(x1, y), kWhite) << where(x1, y);
        }
        for (int x = x0; x <= x1; ++x) {
            EXPECT_EQ(p.at(x, 82), kWhite) << where(x, 82);
            EXPECT_EQ(p.at(x, 94), kWhite) << where(x, 94);
        }
    }
    // Rows 83 to 93 skip the frame's top and bottom edges, so the count measures only the triangle
    // inside; a triangle pointing left is narrower at its left column.
    const auto white_in_column = [&](int x) {
        int n = 0;
        for (int y = 83; y <= 93; ++y) {
            n += p.at(x, y) == kWhite;
        }
        return n;
    };
    EXPECT_LT(white_in_column(68), white_in_column(73)) << "left triangle points left";
    EXPECT_LT(white_in_column(89), white_in_column(84)) << "right triangle points right";
    EXPECT_GT(white_in_column(24) + white_in_column(61), 0) << "the legend fills its place";
}

TEST(RanvelSpares, RingWithAMarkAtItsTopAndTheSolidBar) {
    const Picture ring = draw("ranvel", 12291);
    const Rgb grey{203, 203, 203};
    // The ring's top, left, right and bottom at radius 20 round the centre (21, 21), plus the mark
    // at (21, 6).
    for (const auto& [x, y] : {std::pair{21, 1}, {1, 21}, {41, 21}, {21, 41}, {21, 6}}) {
        EXPECT_EQ(ring.at(x, y), grey) << where(x, y);
    }
    EXPECT_EQ(ring.at(21, 36), kBlack) << "the mark is at the top only";
    for (const auto& [x, y] : {std::pair{21, 21}, {0, 0}, {42, 0}, {0, 42}, {42, 42}}) {
        EXPECT_EQ(ring.at(x, y), kBlack) << where(x, y);
    }

    const Picture bar = draw("ranvel", 8192);
    for (int y = 0; y < bar.height(); ++y) {
        for (int x = 0; x < bar.width(); ++x) {
            // The bar is a uniform 206 grey, a different shade from the ring's 203.
            EXPECT_EQ(bar.at(x, y), (Rgb{206, 206, 206})) << where(x, y);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ostrel

TEST(OstrelFace, WindowsAndButtonsWhereTheRecordsPutThem) {
    const Picture p = draw("ostrel", 4096);
    const Rgb mid{128, 128, 128}, dark{64, 64, 64}, light{192, 192, 192};
    struct Sample {
        int x, y;
        Rgb colour;
        const char* what;
    };
    const Sample samples[] = {
        {0, 0, mid, "frame"},
        {138, 168, mid, "frame"},
        {4, 4, dark, "map border"},
        {134, 134, dark, "map border"},
        {5, 5, kBlack, "map window"},
        {133, 133, kBlack, "map window"},
        {69, 69, kBlack, "map window"},
        {5, 137, kBlack, "text strip"},
        {133, 153, kBlack, "text strip"},
        {4, 155, light, "PWR button"},
        {47, 157, light, "emblem"},
        {72, 155, light, "WP button"},
        {103, 156, kBlack, "number window"},
        {133, 166, kBlack, "number window"},
        {102, 160, mid, "left of the number window"},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(p.at(s.x, s.y), s.colour) << s.what << " " << where(s.x, s.y);
    }
    // The map window is black throughout, and the lit map covers exactly it.
    for (int y = 5; y <= 133; ++y) {
        for (int x = 5; x <= 133; ++x) {
            ASSERT_EQ(p.at(x, y), kBlack) << where(x, y);
        }
    }
}

TEST(OstrelMaps, GroundLinesAndAircraftSymbolLitAndUnlit) {
    struct Look {
        int id;
        Rgb ground, lines, symbol;
    };
    // The unlit map draws its lines in the lit map's ground colour.
    const Look looks[] = {
        {12288, {112, 112, 0}, {50, 210, 50}, {255, 255, 255}},
        {16384, {8, 8, 8}, {112, 112, 0}, {195, 195, 195}},
    };
    for (const auto& look : looks) {
        SCOPED_TRACE(look.id);
        const Picture p = draw("ostrel", look.id);
        struct Sample {
            int x, y;
            // A pointer to a member of Look picks which of the look's colours a sample expects, so
            // one table serves both maps.
            Rgb Look::*colour;
        };
        // The lines run along column 65 and row 62 and cross at (65, 62); the symbol samples sit
        // near that crossing, with line pixels just beyond its ends and ground pixels between its
        // parts.
        const Sample samples[] = {
            {0, 0, &Look::ground},   {128, 128, &Look::ground}, {30, 100, &Look::ground},
            {62, 66, &Look::ground}, {68, 66, &Look::ground},   {64, 59, &Look::ground},
            {65, 0, &Look::lines},   {65, 128, &Look::lines},   {65, 58, &Look::lines},
            {65, 69, &Look::lines},  {0, 62, &Look::lines},     {128, 62, &Look::lines},
            {60, 62, &Look::lines},  {70, 62, &Look::lines},    {65, 59, &Look::symbol},
            {65, 68, &Look::symbol}, {61, 62, &Look::symbol},   {69, 62, &Look::symbol},
            {63, 66, &Look::symbol}, {67, 66, &Look::symbol},
        };
        for (const auto& s : samples) {
            EXPECT_EQ(p.at(s.x, s.y), look.*s.colour) << where(s.x, s.y);
        }
        // The unlit map lies over the lit one; a pure black pixel would let it show through.
        for (int y = 0; y < p.height(); ++y) {
            for (int x = 0; x < p.width(); ++x) {
                ASSERT_NE(p.at(x, y), kBlack) << where(x, y);
            }
        }
    }
}

TEST(OstrelMarker, GreenRingAndCentreWithBlackCorners) {
    const Picture p = draw("ostrel", 8192);
    const Rgb g{0, 255, 0};
    // Each string is one row from the top, 'g' green and '.' black; the centre pixel (2, 2) is
    // green.
    const char* const rows[] = {
        ".ggg.", "g...g", "g.g.g", "g...g", ".ggg.",
    };
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(p.at(x, y), rows[y][x] == 'g' ? g : kBlack) << where(x, y);
        }
    }

    const Picture blank = draw("ostrel", 16387);
    // All four pixels of the 2 by 2 picture are checked, so it is see-through everywhere.
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        EXPECT_EQ(blank.at(x, y), kBlack) << where(x, y);
    }
}

} // namespace
} // namespace gaugeart
