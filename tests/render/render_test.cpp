// Drawing as the panel host does, on scenes built from the gauges' own pictures.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gaugeart/pictures.h"
#include "host/render/plot.h"
#include "host/render/scene.h"
#include "host/render/text.h"

namespace {

using namespace gaugehost::render;

// Finds the picture by gauge name and resource id, draws it, and copies it pixel by pixel into the
// renderer's own image type; throws if no such picture exists.
Image artwork(const std::string& gauge, int id) {
    for (const auto& art : gaugeart::all_artwork()) {
        if (art.gauge == gauge && art.resource_id == id) {
            const gaugeart::Picture p = art.draw();
            Image image(p.width(), p.height());
            for (int y = 0; y < p.height(); ++y) {
                for (int x = 0; x < p.width(); ++x) {
                    const auto c = p.at(x, y);
                    image.set(x, y, Rgb{c.r, c.g, c.b});
                }
            }
            return image;
        }
    }
    throw std::runtime_error("no such picture");
}

// An element of a kind showing a bitmap, placed on its parent; the rest as a default record.
SceneElement placed(int type, int resource_id, int x, int y) {
    SceneElement e;
    e.type = type;
    e.resource_id = resource_id;
    e.position_x = x;
    e.position_y = y;
    return e;
}

// The dial's needle alone over a black face, at a value, as the dial's records place it.
Scene dial_scene(double value) {
    // The face is a plain 302 by 302 image, and the needle's pivot is at its centre, (150, 150).
    Scene scene;
    scene.bitmaps[4096] = Image(302, 302);
    scene.bitmaps[8192] = artwork("quarn.dial1", 8192);
    scene.root.resource_id = 4096;
    SceneElement needle = placed(ELEMENT_NEEDLE, 8192, 150, 150);
    needle.offset_x = 13;
    needle.offset_y = 10;
    needle.image_flags = 3;
    needle.value = value;
    // Each row is a face point (x, y) and the value it marks; 0 is at (53, 219) and 38, the last,
    // at (150, 260).
    needle.scale = {{53, 219, 0.0},   {33, 150, 4.0},   {67, 69, 12.0},   {124, 37, 16.0},
                    {161, 35, 18.0},  {203, 45, 20.0},  {227, 66, 22.0},  {255, 105, 24.0},
                    {263, 150, 26.0}, {266, 183, 28.0}, {248, 206, 30.0}, {230, 212, 32.0},
                    {213, 241, 34.0}, {193, 252, 36.0}, {150, 260, 38.0}};
    scene.root.children.push_back(needle);
    return scene;
}

struct Tip {
    double x, y;
};

// The lit pixel farthest from the pivot: the needle's tip.
Tip needle_tip(const Image& image) {
    // If nothing is lit, the tip stays at the pivot.
    Tip tip{150, 150};
    double best = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double d = std::hypot(x - 150.0, y - 150.0);
            if (!image.at(x, y).black() && d > best) {
                // The pixel's centre is used, hence the added half.
                best = d;
                tip = {x + 0.5, y + 0.5};
            }
        }
    }
    return tip;
}

double degrees_between(Tip a, double bx, double by) {
    // Angles are measured clockwise from straight up, since y grows downwards; the difference is
    // folded into 0 to 180 degrees.
    const double da = std::atan2(a.x - 150.0, 150.0 - a.y);
    const double db = std::atan2(bx - 150.0, 150.0 - by);
    double d = std::fabs(da - db) * 180.0 / 3.14159265358979;
    return d > 180 ? 360 - d : d;
}

TEST(Needle, TipPointsAtTheScalePointOfItsValue) {
    struct Case {
        double value;
        int x, y;
    } cases[] = {
        {0.0, 53, 219}, {26.0, 263, 150}, {38.0, 150, 260}, {40.0, 150, 260}, {-3.0, 53, 219}};
    for (const auto& c : cases) {
        const Tip tip = needle_tip(render_scene(dial_scene(c.value)));
        EXPECT_LT(degrees_between(tip, c.x + 0.5, c.y + 0.5), 1.0) << "value " << c.value;
        // The blade is 116 pixels from pivot to tip whatever its direction.
        EXPECT_NEAR(std::hypot(tip.x - 150.5, tip.y - 150.5), 116.5, 1.5) << "value " << c.value;
    }
}

TEST(Needle, AValueBetweenRowsLandsBetweenTheirPoints) {
    // 17 lies halfway between rows (124, 37) = 16 and (161, 35) = 18.
    const double d16 = needle_direction(dial_scene(0).root.children[0].scale, 150, 150, 16.0);
    const double d17 = needle_direction(dial_scene(0).root.children[0].scale, 150, 150, 17.0);
    const double d18 = needle_direction(dial_scene(0).root.children[0].scale, 150, 150, 18.0);
    // Halfway in value gives halfway in direction, so the needle moves linearly between the rows.
    EXPECT_NEAR(d17, (d16 + d18) / 2, 1e-9);
    const Tip tip = needle_tip(render_scene(dial_scene(17.0)));
    // A tip between the two points has angles to them that add up to about the angle between the
    // points themselves.
    EXPECT_LT(degrees_between(tip, 124.5, 37.5) + degrees_between(tip, 161.5, 35.5),
              degrees_between(Tip{124.5, 37.5}, 161.5, 35.5) + 1.0);
}

TEST(Text, DrawsInsideItsBoxInItsColour) {
    Scene scene;
    // A blue face shows any pixel drawn outside the text box.
    scene.bitmaps[4096] = Image(100, 100, Rgb{0, 0, 255});
    scene.root.resource_id = 4096;
    SceneElement s = placed(ELEMENT_STRING, -1, 5, 61);
    s.box_width = 86;
    s.box_height = 16;
    s.fore_colour = 0x00CBCBCB;
    s.font_name = "Courier New Bold";
    s.draw_text_flags = 0x25;
    s.char_count = 10;
    s.text = "BIGGINHILL";
    scene.root.children.push_back(s);
    const Image image = render_scene(scene);
    int lit = 0;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            const bool in_box = x >= 5 && x < 91 && y >= 61 && y < 77;
            const Rgb c = image.at(x, y);
            if (!in_box) {
                ASSERT_EQ(c, (Rgb{0, 0, 255})) << x << "," << y;
            } else if (!c.black()) {
                ASSERT_EQ(c, (Rgb{0xCB, 0xCB, 0xCB})) << x << "," << y;
                ++lit;
            }
        }
    }
    EXPECT_GT(lit, 100); // ten bold letters
}

TEST(Text, CourierNewBoldIsMatchedToAMetricCompatibleMonospace) {
    EXPECT_NE(matched_font_file("Courier New Bold").find("LiberationMono-Bold"), std::string::npos);
}

TEST(Transparency, BlackShowsTheParentOnlyWhereTheFlagSaysSo) {
    for (uint32_t flags : {0u, 1u}) {
        Scene scene;
        // The child's pixel 0 is black and lands over the red face at x = 1; its green pixel 1
        // lands at x = 2 in both cases.
        scene.bitmaps[1] = Image(4, 1, Rgb{200, 0, 0});
        Image child(2, 1);
        child.set(1, 0, Rgb{0, 200, 0});
        scene.bitmaps[2] = child;
        scene.root.resource_id = 1;
        SceneElement e = placed(ELEMENT_STATIC_IMAGE, 2, 1, 0);
        e.image_flags = flags;
        scene.root.children.push_back(e);
        const Image image = render_scene(scene);
        EXPECT_EQ(image.at(1, 0), flags ? (Rgb{200, 0, 0}) : (Rgb{0, 0, 0})) << flags;
        EXPECT_EQ(image.at(2, 0), (Rgb{0, 200, 0}));
    }
}

TEST(Visibility, HiddenElementsAreSkippedAndIconsWithoutABitmapDrawNothing) {
    Scene scene;
    scene.bitmaps[1] = Image(2, 1, Rgb{200, 0, 0});
    scene.bitmaps[16384] = Image(1, 1, Rgb{0, 0, 200});
    scene.root.resource_id = 1;
    SceneElement hidden = placed(ELEMENT_STATIC_IMAGE, 16384, 0, 0);
    hidden.image_flags = HIDDEN_BIT;
    SceneElement icon = placed(ELEMENT_ICON, 16384, 1, 0);
    icon.picture_count = 2;
    // An icon's picture is its resource id plus its value.
    icon.value = 1.0; // picture 1 would be 16385, which does not exist
    scene.root.children = {hidden, icon};
    const Image image = render_scene(scene);
    EXPECT_EQ(image.at(0, 0), (Rgb{200, 0, 0}));
    EXPECT_EQ(image.at(1, 0), (Rgb{200, 0, 0}));
    scene.root.children[1].value = 0.0;
    // Picture 0 is the resource id itself, and it is drawn.
    EXPECT_EQ(render_scene(scene).at(1, 0), (Rgb{0, 0, 200}));
}

TEST(Slider, MovesByValueTimesFactorAndVanishesFarOff) {
    Scene scene;
    scene.bitmaps[1] = Image(10, 10);
    scene.bitmaps[2] = Image(1, 1, Rgb{0, 255, 0});
    scene.root.resource_id = 1;
    SceneElement marker = placed(ELEMENT_SLIDER, 2, 5, 5);
    marker.x_scale = 1.0;
    marker.y_scale = -1.0;
    marker.x_value = 2.0;
    marker.y_value = 3.0;
    scene.root.children.push_back(marker);
    // The marker moves from (5, 5) by 2 × 1 across and 3 × -1 down, landing at (7, 2).
    EXPECT_EQ(render_scene(scene).at(7, 2), (Rgb{0, 255, 0}));
    // A y value of 2000 puts the marker about 2000 rows above the canvas, where none of it shows.
    scene.root.children[0].y_value = 2000.0;
    const Image far_off = render_scene(scene);
    for (const Rgb& c : far_off.pixels()) {
        EXPECT_TRUE(c.black());
    }
}

TEST(Sprite, ShrinksByItsTextureScaleTurnsByValueTimesFactorAndMoves) {
    // A 16 x 16 picture whose only lit pixels are a bar from its centre straight up (columns 6
    // to 9, rows 0 to 7), drawn at (20, 20) on a black 40 x 40 face.
    Image pointer(16, 16);
    for (int y = 0; y < 8; ++y) {
        for (int x = 6; x < 10; ++x) {
            pointer.set(x, y, Rgb{200, 200, 200});
        }
    }
    struct Case {
        const char* what;
        double rotation;
        float scale_x, scale_y;
        double x_value;
        int lit_x, lit_y, dark_x, dark_y;
    };
    // Each case gives a pixel that must be lit and a pixel just past the bar's end that must stay
    // dark: halved, the 8-row bar reaches from row 19 to row 16, and row 15 is dark.
    const Case cases[] = {
        {"upright, halved: the bar is 4 pixels long above the centre", 0.0, 2, 2, 0, 19, 16, 19,
         15},
        {"turned a quarter clockwise: the bar points right", 90.0, 2, 2, 0, 23, 19, 19, 17},
        {"shrunk four times along the picture's y only", 0.0, 2, 4, 0, 19, 18, 19, 17},
        {"moved right by its x value times its factor", 0.0, 2, 2, 3.0, 22, 16, 19, 16},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.bitmaps[1] = Image(40, 40);
        scene.bitmaps[2] = pointer;
        scene.root.resource_id = 1;
        SceneElement sprite = placed(ELEMENT_SPRITE, 2, 20, 20);
        sprite.image_flags = IMAGE_TRANSPARENT;
        sprite.rotation = c.rotation;
        sprite.rotation_scale = -1.0; // the value is clockwise, as a bearing
        sprite.texture_scale_x = c.scale_x;
        sprite.texture_scale_y = c.scale_y;
        sprite.x_value = c.x_value;
        sprite.x_scale = 1.0;
        scene.root.children.push_back(sprite);
        const Image image = render_scene(scene);
        EXPECT_EQ(image.at(c.lit_x, c.lit_y), (Rgb{200, 200, 200})) << c.what;
        EXPECT_TRUE(image.at(c.dark_x, c.dark_y).black()) << c.what;
    }
}

} // namespace

// Any 32-bit record field, and any sum of two, draws in bounded work and defined arithmetic:
// only what lands on the canvas is visited, and positions are never narrowed on the way.
TEST(HostileRecords, ExtremeFieldsDrawInBoundedWorkAndNothingOffTheCanvas) {
    // Opposite extremes sum to -1, while two like ones would overflow 32 bits, so the cases pair a
    // position with an offset of the other sign.
    constexpr int MAX = INT32_MAX, MIN = INT32_MIN;
    struct Case {
        const char* name;
        int type, x, y, offset_x, offset_y, width, height;
    };
    const Case cases[] = {
        {"image far right", 0, MAX, MAX, MIN, MIN, 0, 0},
        {"image far left", 0, MIN, MIN, MAX, MAX, 0, 0},
        {"needle at the edge", 1, MAX, MIN, MIN, MAX, 0, 0},
        {"slider at the edge", 3, MIN, MAX, MAX, MIN, 0, 0},
        {"icon at the edge", 4, MAX, MAX, MIN, MIN, 0, 0},
        {"huge text box", 2, 0, 0, 0, 0, MAX, MAX},
        {"text box off the end", 2, MAX, MAX, 0, 0, MAX, MAX},
        {"text box from far left", 2, MIN, MIN, 0, 0, MAX, MAX},
        {"negative text box", 2, 5, 5, 0, 0, MIN, MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.bitmaps[4096] = Image(20, 20);
        // The element's resource is the largest id, and a real 3 by 3 white picture sits there, so
        // each element does draw something.
        scene.bitmaps[MAX] = Image(3, 3, Rgb{255, 255, 255});
        scene.root.resource_id = 4096;
        SceneElement e = placed(c.type, MAX, c.x, c.y);
        e.offset_x = c.offset_x;
        e.offset_y = c.offset_y;
        e.box_width = c.width;
        e.box_height = c.height;
        e.char_count = 5;
        e.text = "12345";
        e.font_name = "Courier New";
        e.picture_count = MAX;
        e.value = 1.0; // the icon's picture MAX + 1: no such bitmap
        e.x_value = e.y_value = 1.0;
        e.x_scale = e.y_scale = 1.0;
        // Needle scale rows at opposite extreme corners.
        e.scale = {{MAX, MIN, 0.0}, {MIN, MAX, 1.0}};
        scene.root.children.push_back(e);
        const Image picture = render_scene(scene);
        // Only the canvas size is checked; the test finishing shows the work stayed bounded.
        EXPECT_EQ(picture.width(), 20);
        EXPECT_EQ(picture.height(), 20);
    }
}

// Every axis is finite, not empty, and cut into a handful of ticks of 1, 2 or 5 times a power
// of ten, whatever the data; each such series is drawn (the plot library, left to choose the
// axis of one a unit in the last place wide, searched without end).
TEST(PlotAxis, AnyDataGetsAFiniteWindowOfAFewRoundTicks) {
    const double big = std::numeric_limits<double>::max();
    const struct {
        const char* what;
        std::vector<double> values;
    } cases[] = {
        {"a unit in the last place", {1.0, std::nextafter(1.0, 2.0), 1.0}},
        {"constant", {42, 42, 42}},
        {"zero", {0, 0}},
        {"no number at all", {NAN, NAN}},
        {"infinities and a number", {-INFINITY, 3, INFINITY}},
        {"the largest doubles", {-big, big}},
        {"the largest double, constant", {big, big}},
        {"denormals", {0, 5e-324, 1e-310}},
        {"tiny but wide", {1e-300, 2e-300}},
        {"large and a billionth wide", {1e12, 1e12 + 1e2}},
        {"ordinary", {-3.5, 17.25, 4}},
    };
    for (const auto& c : cases) {
        // Only finite values set the range; with none, lo stays infinite above hi and the axis
        // must still come out finite.
        double lo = INFINITY, hi = -INFINITY;
        for (double v : c.values) {
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        const gaugehost::render::Axis a = gaugehost::render::value_axis(lo, hi);
        ASSERT_TRUE(std::isfinite(a.from) && std::isfinite(a.to) && a.from < a.to) << c.what;
        EXPECT_TRUE(std::isfinite(a.tick) && a.tick > 0) << c.what;
        // Halving each term first keeps the span finite for the largest doubles, where to - from
        // itself would overflow to infinity.
        const double steps = (a.to / 2 - a.from / 2) / (a.tick / 2);
        EXPECT_GE(steps, 2) << c.what;
        EXPECT_LE(steps, 12) << c.what;
        // The tick divided by its power of ten: 0.2 gives 2 and 50 gives 5.
        const double mantissa = a.tick / std::pow(10.0, std::floor(std::log10(a.tick)));
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                    std::fabs(mantissa - 5) < 1e-9)
            << c.what << ": tick " << a.tick;
        // Only data spread wider than a billionth of its size must fit in the window; 1e12 to 1e12
        // + 100 spans 100, under 1e12 × 1e-9 = 1000, so it is exempt.
        if (lo <= hi && hi - lo > std::max(std::fabs(lo), std::fabs(hi)) * 1e-9 && hi - lo < big) {
            EXPECT_LE(a.from, lo) << c.what; // data that varies is all in the window
            EXPECT_GE(a.to, hi) << c.what;
        }
        const std::vector<double> times = {0, 1.0 / 18, 2.0 / 18};
        gaugehost::render::Series s{c.what, c.values};
        // Each series is padded to three values with its last value, one for each time.
        s.values.resize(times.size(), c.values.back());
        // Each plot comes out 800 wide, however odd its data.
        EXPECT_EQ(gaugehost::render::plot_series(times, {s}, "time (s)").width(), 800) << c.what;
    }
}
