// Pictures of the built gauges, drawn from their own records, bitmaps and callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/commands/picture.h"
#include "host/driver/frame_driver.h"
#include "host/panel/session.h"
#include "host/render/image.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;
using hosttest::gau_path;
using render::Image;
using render::Rgb;

struct Installed {
    explicit Installed(const std::string& gauge) : session(gau_path(gauge), HostOptions{}) {
        start_gauge(session);
    }
    std::vector<ElementResult> frame() { return run_frame(session); }
    Session session;
};

struct Point {
    double x, y;
};

// The needle's lit pixel farthest from the pivot, drawn over a blank face.
Point needle_tip(Installed& dial, double value) {
    dial.session.vars[0x98] = value * 1700.0;
    render::Scene scene = capture_scene(dial.session, dial.frame());
    scene.bitmaps[4096] = Image(302, 302);
    const Image picture = render::render_scene(scene);
    Point tip{150, 150};
    double best = -1;
    for (int y = 0; y < 302; ++y) {
        for (int x = 0; x < 302; ++x) {
            const double d = std::hypot(x - 150.0, y - 150.0);
            if (!picture.at(x, y).black() && d > best) {
                best = d;
                tip = {x + 0.5, y + 0.5};
            }
        }
    }
    return tip;
}

double degrees_apart(Point a, Point b) {
    const double d =
        std::fabs(std::atan2(a.x - 150.5, 150.5 - a.y) - std::atan2(b.x - 150.5, 150.5 - b.y)) *
        180.0 / 3.14159265358979;
    return d > 180 ? 360 - d : d;
}

// Where a needle points for each row of a scale table is the renderer's to test, with its
// table of points; here it is the built dial, drawn from its own records and bitmaps through
// the variable it reads: 17 lies between its rows for 16 (124, 37) and 18 (161, 35).
TEST(DialPicture, TheBuiltDialsOwnRecordsPlaceItsNeedle) {
    Installed dial("quarn.dial1");
    const Point tip = needle_tip(dial, 17.0);
    const Point row16{124.5, 37.5}, row18{161.5, 35.5};
    EXPECT_NEAR(degrees_apart(tip, row16) + degrees_apart(tip, row18), degrees_apart(row16, row18),
                1.0);
    EXPECT_NEAR(std::hypot(tip.x - 150.5, tip.y - 150.5), 116.5, 1.5);
    EXPECT_TRUE(dial.session.violations().empty());
}

// How many pixels of a colour lie in a box (x, y, w, h) of a picture.
int count(const Image& picture, Rgb colour, int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            n += picture.at(x, y) == colour;
        }
    }
    return n;
}

TEST(ReceiverPictures, PowerShowsTheDisplay) {
    Installed ranvel("ranvel");
    const Rgb grey{0xCB, 0xCB, 0xCB};
    Image off = draw_gauge(ranvel.session, ranvel.frame());
    EXPECT_EQ(count(off, grey, 0, 0, 100, 80), 0) << "power off: the face alone";
    ranvel.session.click(10, 85);
    Image on = draw_gauge(ranvel.session, ranvel.frame());
    EXPECT_GT(count(on, grey, 5, 61, 86, 16), 50) << "the name readout";
    EXPECT_GT(count(on, grey, 53, 7, 39, 29), 20) << "the number readout";

    Installed ostrel("ostrel");
    const Rgb olive{112, 112, 0}, unlit{8, 8, 8}, yellow{255, 255, 0};
    off = draw_gauge(ostrel.session, ostrel.frame());
    EXPECT_GT(count(off, unlit, 5, 5, 129, 129), 10000) << "the unlit map covers the window";
    EXPECT_EQ(count(off, yellow, 0, 0, 139, 169), 0) << "no readouts";
    ostrel.session.click(10, 160);
    on = draw_gauge(ostrel.session, ostrel.frame());
    EXPECT_GT(count(on, olive, 5, 5, 129, 129), 10000) << "the lit map shows through";
    EXPECT_GT(count(on, yellow, 5, 137, 128, 17), 50) << "name and range readouts";
    EXPECT_TRUE(ostrel.session.violations().empty());
}

TEST(RenderCommand, WritesThePictureOrSaysWhatIsWrong) {
    const std::string out = hosttest::temp_path("dial.png");
    auto r = hosttest::gaugehost(
        {"render", gau_path("quarn.dial1"), "--var", "0x98=1700", "--scale", "2", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image picture = render::read_png(out);
    EXPECT_EQ(picture.width(), 604);
    EXPECT_EQ(picture.height(), 604);

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--var", "0x98"},
                                                {"--var", "0x98=fast"},
                                                {"--click", "10"},
                                                {"--var", "speed=3"}}) {
        std::vector<std::string> args{"render", gau_path("ranvel"), "--out", out};
        args.insert(args.end(), bad.begin(), bad.end());
        r = hosttest::gaugehost(args);
        EXPECT_EQ(r.status, 2) << bad[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(RunCommand, PngDirHoldsAPictureOfEveryStepThatRanFrames) {
    const std::string script =
        hosttest::save_text("needle.json", R"({"steps":[{"var":{"0x98":0}},{"frame":1},
                                  {"var":{"0x98":34000}},{"frame":1}]})");
    const std::string dir = hosttest::temp_path("steps");
    std::filesystem::create_directory(dir);
    const auto r =
        hosttest::gaugehost({"run", gau_path("quarn.dial1"), "--script", script, "--png-dir", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    // A picture after each step that ran a frame, as the panel host draws only then: none of
    // the load or of a var step.
    EXPECT_FALSE(std::filesystem::exists(dir + "/step-00000.png"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/step-00001.png"));
    const Image before = render::read_png(dir + "/step-00002.png");
    const Image after = render::read_png(dir + "/step-00004.png");
    EXPECT_EQ(before.width(), 302);
    EXPECT_FALSE(before.pixels() == after.pixels()) << "the needle moved between frames";

    // A folder that does not exist yet is made, as deep as it goes.
    const std::string deeper = dir + "/new/deeper";
    const auto made = hosttest::gaugehost(
        {"run", gau_path("quarn.dial1"), "--script", script, "--png-dir", deeper});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(std::filesystem::exists(deeper + "/step-00004.png"));
}

// Pictures are bounded: a face that claims 8000 x 8000 pixels, or a real one enlarged beyond
// the limit, is refused in one line before anything that large is made.
TEST(RunCommand, PicturesBeyondTheLimitAreRefused) {
    hosttest::GauCopy copy(gau_path("quarn.dial1"));
    for (const auto& r : copy.pe.resources) {
        if (!r.type.named && r.type.id == 2 && r.name.id == 4096) {
            copy.put32(copy.pe.image_base + r.rva + 4, 8000);
            copy.put32(copy.pe.image_base + r.rva + 8, 8000);
        }
    }
    const auto huge = hosttest::gaugehost({"render", copy.save("huge.gau"), "--preferred-base",
                                           "--out", hosttest::temp_path("huge.png")});
    EXPECT_EQ(huge.status, 2) << huge.err;
    EXPECT_NE(huge.err.find("bitmaps hold more than"), std::string::npos) << huge.err;
    EXPECT_EQ(std::count(huge.err.begin(), huge.err.end(), '\n'), 1) << huge.err;
}

// render says what each click hit, and --areas outlines the mouse areas with a legend below.
TEST(RenderCommand, SaysWhatEachClickHitAndShowsTheAreas) {
    const std::string out = hosttest::temp_path("clicked.png");
    const auto r = hosttest::gaugehost({"render", gau_path("ranvel"), "--click", "10,85", "--click",
                                        "50,50", "--click", "500,500", "--click", "-5,10", "--out",
                                        out, "--areas", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "click 10,85: mouse area #2 (box 3,80 24x19, hand cursor, mouse_flags "
                     "0x20000000: left click), its handler returned 0\n"
                     "click 50,50: no mouse area for a left click there, nothing hit\n"
                     "click 500,500: outside the 100 x 100 gauge, nothing hit\n"
                     "click -5,10: outside the 100 x 100 gauge, nothing hit\n");
    const Image with = render::read_png(out);
    const auto plain = hosttest::gaugehost(
        {"render", gau_path("ranvel"), "--click", "10,85", "--out", out, "--scale", "2"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Image without = render::read_png(out);
    // A legend line for each child area below the picture, and area #2's left edge outlined.
    EXPECT_GT(with.height(), without.height());
    EXPECT_EQ(with.width(), 340);
    EXPECT_FALSE(with.at(3 * 2, 90 * 2) == without.at(3 * 2, 90 * 2));
    EXPECT_TRUE(with.at(50, 50) == without.at(50, 50)) << "the rest of the picture is as drawn";

    // --out -: the PNG's very bytes on standard output, what the clicks did on standard error.
    const auto piped =
        hosttest::gaugehost({"render", gau_path("ranvel"), "--click", "10,85", "--out", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    const auto to_file =
        hosttest::gaugehost({"render", gau_path("ranvel"), "--click", "10,85", "--out", out});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    std::ifstream file(out, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)), {});
    EXPECT_TRUE(piped.out == written) << "the same picture as --out FILE, byte for byte";
    EXPECT_EQ(piped.err.rfind("click 10,85: mouse area #2", 0), 0u) << piped.err;
}

// Output that cannot be written is bad input: exit 2 and one line naming the path, found
// before the run starts where it can be (nothing printed), and never reported as success.
TEST(RunCommand, OutputThatCannotBeWrittenExitsTwo) {
    const std::string script = hosttest::save_text("one.json", R"({"steps":[{"frame":1}]})");
    const std::string file = hosttest::save_text("a-file", "x");
    const std::string dial = gau_path("quarn.dial1");
    // ostrel's power button plays its click: there is a WAV to write.
    const std::string click =
        hosttest::save_text("click.json", R"({"steps":[{"click":[10,160]}]})");
    const struct {
        std::vector<std::string> args;
        const char* message;
        bool before_the_run;
    } cases[] = {
        {{"render", dial, "--out", "/nonexistent/d/x.png"}, "/nonexistent/d/x.png", true},
        {{"render", dial, "--out", ""}, "--out needs a file name", true},
        {{"render", dial, "--out", std::filesystem::temp_directory_path().string()},
         "is a directory",
         true},
        {{"render", dial, "--out", "/dev/full"}, "cannot write /dev/full", false},
        {{"run", dial, "--script", script, "--wav-out", "/nonexistent/w.wav"},
         "/nonexistent/w.wav",
         true},
        {{"run", gau_path("ostrel"), "--script", click, "--wav-out", "/dev/full"},
         "cannot write /dev/full",
         false},
        {{"run", dial, "--script", script, "--trace", "/nonexistent/t.csv"},
         "/nonexistent/t.csv",
         true},
        {{"run", dial, "--script", script, "--png-dir", "/proc"}, "/proc", true},
        {{"run", dial, "--script", script, "--png-dir", file + "/sub"},
         "cannot make the folder",
         true},
    };
    for (const auto& c : cases) {
        const auto r = hosttest::gaugehost(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (c.before_the_run) {
            EXPECT_EQ(r.out, "") << c.args.back();
        }
    }
}

} // namespace
