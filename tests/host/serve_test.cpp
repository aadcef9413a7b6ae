// The request handling of `gaugehost serve`, without a socket: what a page or anything else
// can send, and what the gauge shows for it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/commands/serve.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;
using hosttest::gau_path;

struct Served {
    // session is declared before server and so is built first. server takes it by reference, so
    // the member order must stay.
    explicit Served(const std::string& module, HostOptions options = {}, int scale = 3)
        : session(module, options), server(session, scale) {
        server.start();
        server.allowed_hosts = {"127.0.0.1:8098"};
    }
    ~Served() { server.stop(); }
    HttpResponse get(const std::string& path) {
        // Sends only an allowed Host and no Origin. The fields are method, path, body, content
        // type, Host and Origin, as the bad-request cases use them.
        return server.handle({"GET", path, "", "", "127.0.0.1:8098", ""});
    }
    HttpResponse post(const std::string& path, const std::string& body) {
        // Posts carry a JSON content type and an Origin that matches the allowed host, which is
        // what the server's 415 and 403 checks look for.
        return server.handle(
            {"POST", path, body, "application/json", "127.0.0.1:8098", "http://127.0.0.1:8098"});
    }
    Session session;
    GaugeServer server;
};

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The picture `gaugehost render` writes for the same state.
std::string rendered(const std::string& gauge, std::vector<std::string> args) {
    const std::string out = hosttest::temp_path("rendered.png");
    // The same --scale 3 as Served's default, so the PNG bytes can be compared exactly with
    // /frame.png.
    args.insert(args.begin(), {"render", gau_path(gauge), "--scale", "3", "--out", out});
    const auto r = hosttest::gaugehost(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return file_bytes(out);
}

TEST(Serve, PictureIsTheRenderedPngAfterClicksAndSettings) {
    Served ranvel(gau_path("ranvel"));
    EXPECT_EQ(ranvel.get("/frame.png").body, rendered("ranvel", {}));

    const auto click = ranvel.post("/click", R"({"x": 10, "y": 85})");
    ASSERT_EQ(click.status, 200) << click.body;
    const auto answer = nlohmann::json::parse(click.body);
    EXPECT_EQ(answer["log"][0]["op"], "click");
    // The click answer's log holds the click, then the frame it caused, whose services include the
    // element list update.
    EXPECT_EQ(answer["log"][0]["area"], 2);
    EXPECT_EQ(answer["log"][1]["services"][0]["service"], "element_list_update");
    EXPECT_EQ(ranvel.get("/frame.png").body, rendered("ranvel", {"--click", "10,85"}));
    // What the page overlays and plots: the mouse areas, and the frame's readings.
    EXPECT_EQ(answer["areas"].size(), 5u);
    // record is the mouse list index and box is in gauge pixels.
    EXPECT_EQ(answer["areas"][0], nlohmann::json::parse(R"({"record":2,"box":[3,80,24,19],
                                        "cursor":5,"mouse_flags":"0x20000000"})"));
    EXPECT_EQ(answer["elements"][4]["text"], "  1");

    ASSERT_EQ(ranvel.post("/set", R"({"lat_deg": 50.5, "lon_deg": 1.2, "heading": 30})").status,
              200);
    EXPECT_EQ(ranvel.get("/frame.png").body,
              rendered("ranvel",
                       {"--click", "10,85", "--lat", "50.5", "--lon", "1.2", "--heading", "30"}));
    const auto state = nlohmann::json::parse(ranvel.get("/state").body);
    EXPECT_EQ(state["aircraft"]["heading"], 30.0);
    // 300 is the gauge's 100-pixel width at scale 3.
    EXPECT_EQ(state["width"], 300);
}

TEST(Serve, ClickSoundIsDeliveredAsWav) {
    Served ostrel(gau_path("ostrel"));
    // No sound has played yet, so there is nothing to serve.
    EXPECT_EQ(ostrel.get("/sound.wav").status, 404);
    const auto click = nlohmann::json::parse(ostrel.post("/click", R"({"x":10,"y":160})").body);
    EXPECT_TRUE(click["new_sound"]);
    EXPECT_EQ(click["log"][0]["sound"][1]["method"], "Play");
    const std::string wav = ostrel.get("/sound.wav").body;
    ASSERT_GT(wav.size(), 44u);
    // This checks the standard 44-byte WAV header: "RIFF" at byte 0 and the "data" chunk tag at
    // byte 36.
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(36, 4), "data");
    // A click without a handler plays nothing new.
    EXPECT_FALSE(
        nlohmann::json::parse(ostrel.post("/click", R"({"x":70,"y":20})").body)["new_sound"]);
}

TEST(Serve, FlyingMovesTheAircraftAlongItsHeading) {
    Served ostrel(gau_path("ostrel"));
    ASSERT_EQ(ostrel.post("/set", R"({"lat_deg": 33, "lon_deg": 70.4, "heading": 0})").status, 200);
    // 3600 knots for 18 frames: one second, a nautical mile north, a minute of latitude.
    const auto r = ostrel.post("/fly", R"({"knots": 3600, "frames": 18, "turn": 10})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto state = nlohmann::json::parse(r.body);
    // The answer's log holds just the 18 frames that were flown.
    EXPECT_EQ(state["log"].size(), 18u);
    EXPECT_NEAR(state["aircraft"]["lat_deg"].get<double>(), 33.0 + 1.0 / 60.0, 1e-3);
    EXPECT_NEAR(state["aircraft"]["heading"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ(state["frame"], 20);
}

TEST(Serve, BadRequestsGetAReasonAndChangeNothing) {
    Served ranvel(gau_path("ranvel"));
    const std::string before = ranvel.get("/state").body;
    const struct {
        HttpRequest request;
        int status;
    } cases[] = {
        {{"GET", "/nothing", "", "", "127.0.0.1:8098", ""}, 404},
        {{"GET", "/../../etc/passwd", "", "", "127.0.0.1:8098", ""}, 404},
        {{"GET", "/state", "", "", "evil.example:8098", ""}, 403},
        {{"DELETE", "/state", "", "", "127.0.0.1:8098", ""}, 405},
        {{"POST", "/quit", "{}", "application/json", "127.0.0.1:8098", ""}, 404},
        {{"POST", "/click", "x=1&y=2", "application/x-www-form-urlencoded", "127.0.0.1:8098", ""},
         415},
        {{"POST", "/click", R"({"x":1,"y":2})", "application/json", "127.0.0.1:8098",
          "http://evil.example"},
         403},
        {{"POST", "/click", std::string(MAX_REQUEST_BODY + 1, ' '), "application/json",
          "127.0.0.1:8098", ""},
         413},
        {{"POST", "/click", "{\"x\":", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/click", "[1,2]", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/click", R"({"x":1})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/click", R"({"x":1e300,"y":0})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/click", R"({"x":99999999999,"y":0})", "application/json", "127.0.0.1:8098", ""},
         400},
        {{"POST", "/click", R"({"x":1,"y":2,"z":3})", "application/json", "127.0.0.1:8098", ""},
         400},
        {{"POST", "/set", R"({})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/set", R"({"heading":"north"})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/set", R"({"lat_deg":1,"heading":null})", "application/json", "127.0.0.1:8098",
          ""},
         400},
        {{"POST", "/var", R"({"id":"0x1FFFFFFFF","value":1})", "application/json", "127.0.0.1:8098",
          ""},
         400},
        {{"POST", "/var", R"({"id":"-1","value":1})", "application/json", "127.0.0.1:8098", ""},
         400},
        {{"POST", "/frame", R"({"count":0})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/frame", R"({"count":1000000})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/fly", R"({"knots":-5})", "application/json", "127.0.0.1:8098", ""}, 400},
        {{"POST", "/fly", R"({"knots":100,"turn":1e9})", "application/json", "127.0.0.1:8098", ""},
         400},
    };
    // Every refused request gets a one-line reason, and the state read at the end must equal the
    // one read before them all.
    for (const auto& c : cases) {
        const HttpResponse r = ranvel.server.handle(c.request);
        EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.path << " "
                                      << c.request.body.substr(0, 40) << ": " << r.body;
        // Each reason must be exactly one line.
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
    }
    EXPECT_EQ(ranvel.get("/state").body, before);

    // Variables a page may set are bounded in number, not in which.
    ASSERT_EQ(ranvel.post("/var", R"({"id":1000,"value":1})").status, 200);
    // Fills session.vars directly up to MAX_PAGE_VARIABLES, counting whatever variables were
    // already there.
    for (uint32_t id = 1; ranvel.session.vars.size() < MAX_PAGE_VARIABLES; ++id) {
        ranvel.session.vars[1000 + id] = 1;
    }
    // 0x98 is an id not yet in the map, so it would add one past the limit and is refused.
    // Updating the known id 1000 still works.
    EXPECT_EQ(ranvel.post("/var", R"({"id":"0x98","value":1})").status, 400);
    EXPECT_EQ(ranvel.post("/var", R"({"id":1000,"value":2})").status, 200);
}

TEST(Serve, ViolationStopsTheGaugeAndThePageCanStillReadIt) {
    // The dial's needle callback returns without removing its argument.
    hosttest::GauCopy copy(gau_path("quarn.dial1"));
    // Overwrites the start of the dial's value callback with the bytes given here.
    copy.put(hosttest::dial_facts().value_callback, {0xD9, 0xEE, 0xC3});
    HostOptions options;
    options.preferred_base = true;
    Served dial(copy.save("broken.gau"), options);
    // The first frame after loading already breaks the rule, so the server is stopped as soon as
    // it is constructed.
    ASSERT_TRUE(dial.server.stopped());
    EXPECT_NE(dial.server.stopped()->find("removed 0 argument bytes"), std::string::npos);
    const auto state = nlohmann::json::parse(dial.get("/state").body);
    EXPECT_EQ(state["stopped"], *dial.server.stopped());
    // The page opened now still lists the load and the frame that broke it.
    ASSERT_EQ(state["log"].size(), 2u);
    EXPECT_EQ(state["log"][1]["violations"][0], *dial.server.stopped());
    const auto click = dial.post("/frame", "{}");
    // A stopped gauge refuses more frames with a conflict that repeats the reason. The last
    // picture can still be fetched.
    EXPECT_EQ(click.status, 409);
    EXPECT_NE(click.body.find("removed 0 argument bytes"), std::string::npos);
    EXPECT_EQ(dial.get("/frame.png").status, 200);
}

TEST(Serve, PageIsBuiltIn) {
    Served dial(gau_path("quarn.dial1"));
    const auto page = dial.get("/");
    EXPECT_EQ(page.status, 200);
    // rfind(..., 0) == 0 is a starts-with test, so a charset after the type is allowed.
    EXPECT_EQ(page.content_type.rfind("text/html", 0), 0u);
    EXPECT_NE(page.body.find("/app.js"), std::string::npos);
    EXPECT_EQ(dial.get("/app.js").content_type.rfind("text/javascript", 0), 0u);
}

} // namespace
