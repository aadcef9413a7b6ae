// Flights: one frame's motion on the receivers' flat earth, the fly step of run scripts and
// the animation run --anim writes of them.
#include <gtest/gtest.h>
#include <webp/demux.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/panel/session.h"
#include "host/render/image.h"
#include "host/render/overlay.h"
#include "host/script/flight.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;

// Degrees throughout; fly() converts to and from the simulator's units.
struct Position {
    double lat, lon, heading;
};

Position fly(Position from, const Flight& flight, int frames) {
    // Latitude and longitude go in through the unit converters, while heading goes in as plain
    // degrees.
    std::map<uint32_t, double> vars{{units::LATITUDE, units::latitude_from_degrees(from.lat)},
                                    {units::LONGITUDE, units::longitude_from_degrees(from.lon)},
                                    {units::HEADING, from.heading}};
    for (int i = 0; i < frames; ++i) {
        fly_frame(vars, flight);
    }
    const auto a = aircraft_json(vars);
    // A field that is not a number comes back as NaN, so the NaN test can check it with isnan.
    auto number = [](const nlohmann::ordered_json& v) {
        return v.is_number() ? v.get<double>() : std::nan("");
    };
    return {number(a["lat_deg"]), number(a["lon_deg"]), number(a["heading"])};
}

TEST(Flight, FramesMoveAlongTheHeadingOnTheFlatEarth) {
    // The frame count for an hour at 18 frames a second, the same rate that makes 18 * 120 frames
    // a two-minute full turn at 3 degrees a second.
    constexpr int HOUR = 18 * 3600;
    const struct {
        const char* name;
        Position from;
        Flight flight;
        int frames;
        Position to;
    } cases[] = {
        // A minute of latitude is a mile; a minute of longitude is the latitude's cosine.
        {"north an hour at 60 knots", {50, 1, 0}, {60, 0}, HOUR, {51, 1, 0}},
        {"east at 60 degrees north", {60, 10, 90}, {60, 0}, HOUR, {60, 12, 90}},
        {"south-west across the date line",
         {0, -179.95, 225},
         {60, 0},
         HOUR / 10,
         {-0.1 / std::sqrt(2.0), 180.05 - 0.1 / std::sqrt(2.0), 225}},
        {"a full turn at 3 degrees a second", {10, 20, 350}, {0, 3}, 18 * 120, {10, 20, 350}},
        {"turning left past north", {10, 20, 5}, {0, -1}, 18 * 10, {10, 20, 355}},
        {"over the pole and down the other side",
         {89.99, 30, 0},
         {60, 0},
         18 * 60,
         {90 - (1.0 / 60 - 0.01), -150, 180}},
    };
    for (const auto& c : cases) {
        const Position p = fly(c.from, c.flight, c.frames);
        EXPECT_NEAR(p.lat, c.to.lat, 1e-6) << c.name;
        EXPECT_NEAR(p.lon, c.to.lon, 1e-6) << c.name;
        EXPECT_NEAR(p.heading, c.to.heading, 1e-6) << c.name;
    }
}

TEST(Flight, UndefinedPositionStaysWhereItIs) {
    // The position stays NaN, but the turn still applies: 2 degrees a second for 18 frames, one
    // second, gives 90 + 2 = 92.
    const Position p = fly({std::nan(""), 1, 90}, {500, 2}, 18);
    EXPECT_TRUE(std::isnan(p.lat));
    EXPECT_NEAR(p.heading, 92, 1e-9);
    // A latitude far out of range must not crash the conversion; the test accepts either a finite
    // result or NaN.
    const Position q = fly({1e300, 1, 90}, {500, 0}, 18);
    EXPECT_TRUE(std::isfinite(q.lat) || std::isnan(q.lat)); // no trap, no undefined cast
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An animated WebP decoded: each frame's RGB pixels and the time it ends at.
struct Animation {
    int width = 0;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> ends_ms;
};

// An unreadable file gives an empty Animation with width 0, so the width check fails rather than
// the test crashing.
Animation decode_webp(const std::string& path) {
    const std::vector<uint8_t> bytes = file_bytes(path);
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA; // the only byte orders it offers have alpha
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    Animation out;
    if (decoder == nullptr) {
        return out;
    }
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    out.width = int(info.canvas_width);
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        WebPAnimDecoderGetNext(decoder, &pixels, &timestamp);
        std::vector<uint8_t> rgb;
        for (size_t i = 0; i < size_t(info.canvas_width) * info.canvas_height; ++i) {
            // Copies three of each four RGBA bytes, dropping alpha so frames compare directly with
            // RGB images.
            rgb.insert(rgb.end(), pixels + 4 * i, pixels + 4 * i + 3);
        }
        out.frames.push_back(std::move(rgb));
        // libwebp gives each frame's end time in milliseconds, so the last value is the
        // animation's length.
        out.ends_ms.push_back(timestamp);
    }
    WebPAnimDecoderDelete(decoder);
    return out;
}

TEST(RunCommand, FlyStepAnimatesEachFlownFrameLosslessly) {
    const std::string script = hosttest::save_text(
        "flight.json", R"({"steps":[{"set":{"lat_deg":50.9,"lon_deg":1.85,"heading":40}},
            {"click":[10,85]},{"fly":{"knots":1200,"seconds":1,"turn":2}}]})");
    const std::string dir = hosttest::temp_path("flight-steps");
    std::filesystem::create_directory(dir);
    const std::string anim = hosttest::temp_path("flight.webp");
    // --scale 2 on a 100-pixel-wide gauge gives the 200-wide frames checked below.
    const auto r = hosttest::gaugehost({"run", hosttest::gau_path("ranvel"), "--script", script,
                                        "--anim", anim, "--png-dir", dir, "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto fly_line = r.out.substr(r.out.find("\"op\":\"fly\""));
    // 18 frames is one second at 18 frames a second, and 40 + 2 degrees a second for that second
    // gives the heading of 42.
    EXPECT_NE(fly_line.find("\"frames\":18"), std::string::npos) << fly_line;
    EXPECT_NE(fly_line.find("\"heading\":42"), std::string::npos) << fly_line;

    const Animation a = decode_webp(anim);
    EXPECT_EQ(a.width, 200);
    // The panel host draws only after a frame: the load, set and click steps run none and get
    // no picture, so the animation is the 18 flown frames, a second.
    EXPECT_EQ(a.ends_ms.back(), 1000);
    EXPECT_GE(a.frames.size(), 3u) << "the range and pointer moved more than once";
    // Only the fly step draws, so it is the only PNG written to the directory.
    EXPECT_EQ(std::vector<std::string>{"step-00003.png"}, [&] {
        std::vector<std::string> names;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            names.push_back(f.path().filename().string());
        }
        return names;
    }());
    const render::Image last = render::read_png(dir + "/step-00003.png");
    const auto* pixels = reinterpret_cast<const uint8_t*>(last.pixels().data());
    // The PNG's pixels are 3 bytes each, so this is the picture as packed RGB, the layout the
    // decoded frames use.
    const std::vector<uint8_t> step_picture(pixels, pixels + last.pixels().size() * 3);
    ASSERT_GT(a.frames.back().size(), step_picture.size()) << "a caption below the picture";
    EXPECT_TRUE(std::equal(step_picture.begin(), step_picture.end(), a.frames.back().begin()))
        << "the last flown frame is the step's picture, pixel for pixel, above its caption";
    // The caption says when: the last of the 18 flown frames, the load's and set's none.
    const render::Image captioned = render::caption_below(last, "step 3, 1.00 s");
    const auto* expected = reinterpret_cast<const uint8_t*>(captioned.pixels().data());
    EXPECT_EQ(a.frames.back(),
              std::vector<uint8_t>(expected, expected + captioned.pixels().size() * 3))
        << "captioned step 3, 1.00 s";
}

TEST(RunCommand, MalformedFlyStepsAreBadInput) {
    for (const char* step :
         {R"({"fly":{"knots":100}})", R"({"fly":{"seconds":1}})",
          R"({"fly":{"knots":-1,"seconds":1}})", R"({"fly":{"knots":100,"seconds":0}})",
          R"({"fly":{"knots":100,"seconds":6000}})",
          R"({"fly":{"knots":100,"seconds":1,"turn":400}})",
          R"({"fly":{"knots":100,"seconds":1,"climb":3}})",
          R"({"fly":{"knots":"fast","seconds":1}})", R"({"fly":[100,1]})"}) {
        const std::string script =
            hosttest::save_text("bad-flight.json", std::string(R"({"steps":[)") + step + "]}");
        const auto r =
            hosttest::gaugehost({"run", hosttest::gau_path("ranvel"), "--script", script});
        // Exit status 2 with one line on stderr and nothing on stdout: the script is refused
        // before any step runs.
        EXPECT_EQ(r.status, 2) << step << ": " << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << step;
    }
}

} // namespace
