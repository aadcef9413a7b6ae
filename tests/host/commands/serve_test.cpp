// The request handling of `gaugehost serve`, without a socket: what a page or anything else
// can send, and what the gauge shows for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/commands/serve.h"
#include "host/panel/records.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;
using hosttest::gau_path;

struct Served {
    explicit Served(const std::string& module, HostOptions options = {}, int scale = 3)
        : session(module, options), server(session, scale) {
        server.start();
        server.allowed_hosts = {"127.0.0.1:8098"};
    }
    ~Served() { server.stop(); }
    HttpResponse get(const std::string& path) {
        return server.handle({"GET", path, "", "", "127.0.0.1:8098", ""});
    }
    HttpResponse post(const std::string& path, const std::string& body) {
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
    args.insert(args.begin(), {"render", gau_path(gauge), "--scale", "3", "--out", out});
    const auto r = hosttest::gaugehost(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return file_bytes(out);
}

TEST(Serve, PictureIsTheRenderedPngAfterClicksAndSettings) {
    Served ranvel(gau_path("ranvel"));
    EXPECT_EQ(ranvel.get("/frame.png").body, rendered("ranvel", {}));

    // A click runs its handler and no frame, as a script's click step does: the picture is
    // the panel host's, drawn in a frame, and changes with the next one.
    const auto click = ranvel.post("/click", R"({"x": 10, "y": 85})");
    ASSERT_EQ(click.status, 200) << click.body;
    const auto clicked = nlohmann::json::parse(click.body);
    ASSERT_EQ(clicked["log"].size(), 1u);
    EXPECT_EQ(clicked["log"][0]["op"], "click");
    EXPECT_EQ(clicked["log"][0]["area"], 2);
    EXPECT_EQ(ranvel.get("/frame.png").body, rendered("ranvel", {}));
    const auto answer = nlohmann::json::parse(ranvel.post("/frame", "{}").body);
    EXPECT_EQ(answer["log"][0]["services"][0]["service"], "element_list_update");
    EXPECT_EQ(ranvel.get("/frame.png").body, rendered("ranvel", {"--click", "10,85"}));
    // What the page overlays and plots: the mouse areas, and the frame's readings.
    EXPECT_EQ(answer["areas"].size(), 5u);
    EXPECT_EQ(answer["areas"][0], nlohmann::json::parse(R"({"record":2,"box":[3,80,24,19],
                                        "cursor":5,"mouse_flags":"0x20000000",
                                        "said":"hand cursor, left click"})"));
    EXPECT_EQ(answer["elements"][4]["text"], "  1");

    ASSERT_EQ(ranvel.post("/set", R"({"lat_deg": 50.5, "lon_deg": 1.2, "heading": 30})").status,
              200);
    ASSERT_EQ(ranvel.post("/frame", "{}").status, 200);
    EXPECT_EQ(ranvel.get("/frame.png").body,
              rendered("ranvel",
                       {"--click", "10,85", "--lat", "50.5", "--lon", "1.2", "--heading", "30"}));
    const auto state = nlohmann::json::parse(ranvel.get("/state").body);
    EXPECT_EQ(state["aircraft"]["heading"], 30.0);
    EXPECT_EQ(state["width"], 300);
}

TEST(Serve, ClickSoundIsDeliveredAsWav) {
    Served ostrel(gau_path("ostrel"));
    EXPECT_EQ(ostrel.get("/sound.wav").status, 404);
    const auto click = nlohmann::json::parse(ostrel.post("/click", R"({"x":10,"y":160})").body);
    EXPECT_TRUE(click["new_sound"]);
    EXPECT_EQ(click["log"][0]["sound"][1]["method"], "Play");
    const std::string wav = ostrel.get("/sound.wav").body;
    ASSERT_GT(wav.size(), 44u);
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
    EXPECT_EQ(state["log"].size(), 18u);
    EXPECT_NEAR(state["aircraft"]["lat_deg"].get<double>(), 33.0 + 1.0 / 60.0, 1e-3);
    EXPECT_NEAR(state["aircraft"]["heading"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ(state["frame"], 19); // the load's and the flight's: a set runs none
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
        // A set takes a script's set step, under its rules: one unit for the position.
        {{"POST", "/set", R"({"lat_deg":1,"lon":5})", "application/json", "127.0.0.1:8098", ""},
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
    for (const auto& c : cases) {
        const HttpResponse r = ranvel.server.handle(c.request);
        EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.path << " "
                                      << c.request.body.substr(0, 40) << ": " << r.body;
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
    }
    EXPECT_EQ(ranvel.get("/state").body, before);

    // ... and, like a script, the position in the simulator's own units.
    EXPECT_EQ(ranvel.post("/set", R"({"lat":1111305,"lon":0})").status, 200);

    // Variables a page may set are bounded in number, not in which.
    ASSERT_EQ(ranvel.post("/var", R"({"id":1000,"value":1})").status, 200);
    for (uint32_t id = 1; ranvel.session.vars.size() < MAX_PAGE_VARIABLES; ++id) {
        ranvel.session.vars[1000 + id] = 1;
    }
    EXPECT_EQ(ranvel.post("/var", R"({"id":"0x98","value":1})").status, 400);
    EXPECT_EQ(ranvel.post("/var", R"({"id":1000,"value":2})").status, 200);
}

// A variable's number is read one way everywhere: a script, --var and the page accept the
// same spellings and take them for the same variable (decimal, or 0x and hexadecimal; a
// leading zero is not octal).
TEST(Serve, AVariableIsSpelledAsInAScriptAndOnTheCommandLine) {
    const std::string needle_at_20 = rendered("quarn.dial1", {"--var", "0x98=34000"});
    const struct {
        const char* spelling;
        bool names_0x98; // or is no variable number at all
    } cases[] = {{"152", true},    {"0152", true},  {"0x98", true},   {"0X0098", true},
                 {"\t152", false}, {" 152", false}, {"+152", false},  {"-152", false},
                 {"0x", false},    {"1e2", false},  {"0o230", false}, {"4294967296", false}};
    for (const auto& c : cases) {
        const std::string spelling = c.spelling;
        Served dial(gau_path("quarn.dial1"));
        const auto page =
            dial.post("/var", nlohmann::json{{"id", spelling}, {"value", 34000}}.dump());
        const auto script = hosttest::gaugehost(
            {"run", gau_path("quarn.dial1"), "--script",
             hosttest::save_text(
                 "var.json", nlohmann::json{{"steps", {{{"var", {{spelling, 34000}}}}}}}.dump())});
        const std::string png = hosttest::temp_path("var.png");
        const auto command_line =
            hosttest::gaugehost({"render", gau_path("quarn.dial1"), "--scale", "3", "--out", png,
                                 "--var", spelling + "=34000"});
        EXPECT_EQ(page.status, c.names_0x98 ? 200 : 400) << c.spelling << ": " << page.body;
        EXPECT_EQ(script.status, c.names_0x98 ? 0 : 2) << c.spelling << ": " << script.err;
        EXPECT_EQ(command_line.status, c.names_0x98 ? 0 : 2)
            << c.spelling << ": " << command_line.err;
        if (c.names_0x98) {
            // The pictures are compared whole, without printing them when they differ.
            ASSERT_EQ(dial.post("/frame", "{}").status, 200);
            EXPECT_TRUE(dial.get("/frame.png").body == needle_at_20) << c.spelling;
            EXPECT_TRUE(file_bytes(png) == needle_at_20) << c.spelling;
        }
    }
}

// What is done in the page is kept as a script, which `run` replays to the same picture, byte
// for byte, and the same readings.
TEST(Serve, WhatThePageDidReplaysAsAScript) {
    Served ostrel(gau_path("ostrel"));
    const std::pair<const char*, const char*> actions[] = {
        {"/set", R"({"lat_deg": 33.0, "lon_deg": 70.4, "heading": 20})"},
        {"/click", R"({"x": 10, "y": 160})"}, // power
        {"/frame", R"({"count": 2})"},
        {"/click", R"({"x": 90, "y": 160})"}, // the next waypoint
        {"/frame", "{}"},
        {"/fly", R"({"knots": 900, "turn": 3, "frames": 40})"},
        {"/fly", R"({"knots": 900, "turn": 3, "frames": 5})"},
        {"/var", R"({"id": "0x98", "value": 1700})"},
        {"/fly", R"({"knots": 450, "frames": 7})"},
    };
    for (const auto& [path, body] : actions) {
        ASSERT_EQ(ostrel.post(path, body).status, 200) << path << " " << body;
    }
    const auto script = nlohmann::json::parse(ostrel.get("/script").body);
    // The two flights at one speed and turn are one step; the load's frame is the first.
    EXPECT_EQ(script["steps"].size(), 9u) << script.dump();
    EXPECT_EQ(script["steps"][0], nlohmann::json::parse(R"({"frame": 1})"));

    const std::string dir = hosttest::temp_path("replayed");
    const auto run = hosttest::gaugehost({"run", gau_path("ostrel"), "--script",
                                          hosttest::save_text("recorded.json", script.dump()),
                                          "--png-dir", dir, "--scale", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string last_picture;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        last_picture = std::max(last_picture, entry.path().string());
    }
    EXPECT_TRUE(file_bytes(last_picture) == ostrel.get("/frame.png").body) << last_picture;
    nlohmann::json last_elements;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto step = nlohmann::json::parse(line);
        if (step.contains("elements")) {
            last_elements = step["elements"];
        }
    }
    EXPECT_EQ(last_elements, nlohmann::json::parse(ostrel.get("/state").body)["elements"]);
}

// With --watch, a module rebuilt on disk is loaded again in the state the page left it in; a
// file that cannot be loaded leaves the gauge before it running.
TEST(Serve, ARewrittenModuleIsLoadedAgainInTheSameState) {
    const std::string watched = hosttest::temp_path("watched.gau");
    const auto rewrite = [&](const std::string& from) { hosttest::rewrite_file(watched, from); };
    rewrite(gau_path("quarn.dial1"));
    hosttest::GauCopy broken(gau_path("quarn.dial1"));
    // The dial's needle callback returns without removing its argument.
    broken.put(hosttest::dial_facts().value_callback, {0xD9, 0xEE, 0xC3});
    const std::string broken_file = broken.save("broken.gau");
    HostOptions options;
    options.preferred_base = true;
    Served dial(watched, options);
    dial.server.watch(watched);
    ASSERT_EQ(dial.post("/var", R"({"id": "0x98", "value": 34000})").status, 200);
    ASSERT_EQ(dial.post("/frame", "{}").status, 200);
    const std::string needle_at_20 = dial.get("/frame.png").body;
    const auto state = [&] { return nlohmann::json::parse(dial.get("/state").body); };
    EXPECT_TRUE(state()["watching"]);

    rewrite(hosttest::save_text("nothing.gau", "not a module"));
    auto now = state();
    EXPECT_EQ(now["loads"], 2);
    EXPECT_NE(now["load_note"].get<std::string>().find("failed, and the gauge before runs on"),
              std::string::npos)
        << now["load_note"];
    EXPECT_TRUE(now["stopped"].is_null());
    EXPECT_TRUE(dial.get("/frame.png").body == needle_at_20);

    rewrite(broken_file);
    now = state();
    EXPECT_EQ(now["loads"], 3);
    EXPECT_NE(now["stopped"].get<std::string>().find("value_callback removed 0 argument bytes"),
              std::string::npos)
        << now["stopped"];

    rewrite(gau_path("quarn.dial1"));
    now = state();
    EXPECT_EQ(now["loads"], 4);
    EXPECT_TRUE(now["stopped"].is_null()) << now["stopped"];
    EXPECT_NE(now["load_note"].get<std::string>().find("3 of 3 steps replayed"), std::string::npos)
        << now["load_note"];
    EXPECT_TRUE(dial.get("/frame.png").body == needle_at_20);
    EXPECT_EQ(dial.post("/frame", "{}").status, 200);
}

TEST(Serve, ViolationStopsTheGaugeAndThePageCanStillReadIt) {
    // The dial's needle callback returns without removing its argument.
    hosttest::GauCopy copy(gau_path("quarn.dial1"));
    copy.put(hosttest::dial_facts().value_callback, {0xD9, 0xEE, 0xC3});
    HostOptions options;
    options.preferred_base = true;
    Served dial(copy.save("broken.gau"), options);
    ASSERT_TRUE(dial.server.stopped());
    EXPECT_NE(dial.server.stopped()->find("removed 0 argument bytes"), std::string::npos);
    const auto state = nlohmann::json::parse(dial.get("/state").body);
    EXPECT_EQ(state["stopped"], *dial.server.stopped());
    // The page opened now still lists the load and the frame that broke it.
    ASSERT_EQ(state["log"].size(), 2u);
    EXPECT_EQ(state["log"][1]["violations"][0], *dial.server.stopped());
    const auto click = dial.post("/frame", "{}");
    EXPECT_EQ(click.status, 409);
    EXPECT_NE(click.body.find("removed 0 argument bytes"), std::string::npos);
    EXPECT_EQ(dial.get("/frame.png").status, 200);
}

TEST(Serve, PageIsBuiltIn) {
    Served dial(gau_path("quarn.dial1"));
    const auto page = dial.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type.rfind("text/html", 0), 0u);
    EXPECT_NE(page.body.find("/app.js"), std::string::npos);
    EXPECT_EQ(dial.get("/app.js").content_type.rfind("text/javascript", 0), 0u);
}

TEST(Serve, PictureThatCannotBeDrawnIsARefusalAndBadInput) {
    // A bitmap whose size runs past the end of the image.
    hosttest::GauCopy copy(gau_path("quarn.dial1"));
    const PeResource& bitmap = *std::find_if(copy.pe.resources.begin(), copy.pe.resources.end(),
                                             [](const PeResource& r) { return r.type.id == 2; });
    uint32_t entry[2] = {bitmap.rva, bitmap.size}; // its resource data entry
    const auto* pattern = reinterpret_cast<const uint8_t*>(entry);
    const size_t at =
        size_t(std::search(copy.bytes.begin(), copy.bytes.end(), pattern, pattern + sizeof entry) -
               copy.bytes.begin());
    ASSERT_LT(at, copy.bytes.size());
    // Its bytes are in the file, appended after the last section, but far past the image.
    const size_t data = copy.offset_of(copy.pe.image_base + bitmap.rva);
    copy.bytes.resize(copy.bytes.size() + (1u << 20));
    entry[1] = uint32_t(copy.bytes.size() - data);
    std::memcpy(&copy.bytes[at], entry, sizeof entry);
    Served dial(copy.save("bad-bitmap.gau"));
    const auto picture = dial.get("/frame.png");
    EXPECT_EQ(picture.status, 404);
    EXPECT_NE(picture.body.find("run past the module's image"), std::string::npos) << picture.body;
    std::ostringstream err;
    EXPECT_EQ(dial.server.finish(err), 2);
    EXPECT_EQ(err.str().rfind("gaugehost: ", 0), 0u) << err.str();
}

TEST(Serve, TimeoutCutsARequestShortButNeverStopsOrBlamesTheGauge) {
    // The run's own deadline long past, as after a long idle time: each request has its own.
    HostOptions options;
    options.deadline = std::chrono::steady_clock::now() - std::chrono::hours(1);
    Served ranvel(gau_path("ranvel"), options);
    ranvel.server.request_seconds = 1e-9;
    const auto late = ranvel.post("/frame", R"({"count": 100})");
    EXPECT_EQ(late.status, 503);
    EXPECT_NE(late.body.find("--timeout"), std::string::npos) << late.body;
    EXPECT_FALSE(ranvel.server.stopped());
    ranvel.server.request_seconds = 600;
    EXPECT_EQ(ranvel.post("/frame", R"({"count": 100})").status, 200);
    std::ostringstream err;
    EXPECT_EQ(ranvel.server.finish(err), 0);
    EXPECT_EQ(err.str(), "");
}

TEST(Serve, WhyTheGaugeStoppedIsPrintedEscaped) {
    hosttest::GauCopy copy(gau_path("quarn.dial1"));
    const auto& dial = hosttest::dial_facts();
    copy.put(dial.value_callback, {0xD9, 0xEE, 0xC3});
    const std::string name = "q\n\x1b[2Jdial";
    copy.put(copy.get32(dial.header + offsetof(GGaugeHeader, header_name)),
             std::vector<uint8_t>(name.c_str(), name.c_str() + name.size() + 1));
    HostOptions options;
    options.preferred_base = true;
    Served broken(copy.save("escape.gau"), options);
    std::ostringstream err;
    EXPECT_EQ(broken.server.finish(err), 1);
    const std::string line = err.str();
    EXPECT_NE(line.find("q\\n\\x1b[2Jdial"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

// ---- over a socket: the server as any program on this machine reaches it

// A gauge behind a listening server, in this process.
struct Listening {
    explicit Listening(const std::string& address = "127.0.0.1", HttpLimits limits = {})
        : served(gau_path("ranvel")),
          http([this](const HttpRequest& r) { return served.server.handle(r); }, limits) {
        http.bind(address, 0);
        served.server.allowed_hosts = allowed_hosts_for(http);
        runner = std::thread([this] { http.run(); });
    }
    ~Listening() {
        http.stop();
        runner.join();
    }
    std::string host() const {
        const std::string url = http.url();
        return url.substr(7, url.size() - 8);
    }
    Served served;
    HttpServer http;
    std::thread runner;
};

int connect_to(const Listening& l) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(getaddrinfo(l.http.address().c_str(), std::to_string(l.http.port()).c_str(), &hints,
                          &found),
              0);
    const int fd = socket(found->ai_family, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, found->ai_addr, found->ai_addrlen), 0);
    freeaddrinfo(found);
    // Only so that a broken server fails the test rather than hanging it.
    const timeval patience{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

struct Reply {
    int status = 0;
    std::string head, body;
};

// Everything the server sends until it closes.
Reply receive(int fd) {
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        raw.append(chunk, size_t(n));
    }
    close(fd);
    Reply r;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        r.status = std::stoi(raw.substr(9, 3));
        r.head = raw.substr(0, end);
        r.body = raw.substr(end + 4);
    }
    return r;
}

Reply ask(const Listening& l, const std::string& request) {
    const int fd = connect_to(l);
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return receive(fd);
}

// Requests built to hurt: bodies without end, compressed or chunked, heads without end,
// ranges that would slice a refusal. Each gets its status and one whole line of reason, at
// once: the server waits for no byte it was promised.
TEST(ServeSocket, HostileRequestsAreRefusedWholeBeforeTheirBodies) {
    Listening l;
    const std::string host = "Host: " + l.host() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    std::string endless_head = "GET /state HTTP/1.1\r\n" + host;
    while (endless_head.size() < HttpLimits{}.head_bytes) {
        endless_head += "X-Pad: " + std::string(90, 'p') + "\r\n";
    }
    endless_head.resize(HttpLimits{}.head_bytes);
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a chunked body of 300 MiB",
         "POST /click HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"a body of 300 MiB",
         "POST /click HTTP/1.1\r\n" + host + json + "Content-Length: 314572800\r\n\r\n", 413},
        {"a body too long, asking first",
         "POST /click HTTP/1.1\r\n" + host + json +
             "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
         413},
        {"a gzip body",
         "POST /click HTTP/1.1\r\n" + host + json +
             "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00",
         415},
        {"a body without a length", "POST /click HTTP/1.1\r\n" + host + json + "\r\n", 411},
        {"two lengths",
         "POST /click HTTP/1.1\r\n" + host + json +
             "Content-Length: 2\r\nContent-Length: 9\r\n\r\n{}",
         400},
        {"a chunked PUT", "PUT /state HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         405},
        {"a head without end", endless_head, 431},
        {"a request line without end", "GET /" + std::string(HttpLimits{}.head_bytes, 'a'), 431},
        {"a range of a refusal", "GET /nothing HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\n\r\n",
         404},
        {"ranges of a refusal", "GET /nothing HTTP/1.1\r\n" + host + "range: bytes=0-1,5-6\r\n\r\n",
         404},
        {"a malformed range", "GET /nothing HTTP/1.1\r\n" + host + "Range: bytes=0-5,9-3\r\n\r\n",
         404},
        {"a range from a foreign host",
         "GET /state HTTP/1.1\r\nHost: evil.example\r\nRange: bytes=0-3\r\n\r\n", 403},
    };
    for (const auto& c : cases) {
        const Reply r = ask(l, c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.head;
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << c.what << ": " << r.body;
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size())),
                  std::string::npos)
            << c.what << ": " << r.head;
    }
    // A range of what is served is answered whole too.
    const Reply state = ask(l, "GET /state HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\n\r\n");
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(nlohmann::json::accept(state.body)) << state.body;
    EXPECT_EQ(l.served.server.stopped(), std::nullopt);
}

// Clients that send a byte now and then hold no worker from a quick request: with every
// worker taken by one, the longest waiting is cut off; and no request may take its time.
TEST(ServeSocket, SlowClientsNeitherStarveThePageNorLinger) {
    HttpLimits limits;
    limits.workers = 2;
    limits.request_time = std::chrono::minutes(5);
    Listening l("127.0.0.1", limits);
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connect_to(l));
        send(slow.back(), "GET /sta", 8, MSG_NOSIGNAL);
    }
    const Reply page = ask(l, "GET /state HTTP/1.1\r\nHost: " + l.host() + "\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    for (int fd : slow) {
        shutdown(fd, SHUT_WR);
    }
    EXPECT_EQ(receive(slow.front()).status, 503);
    for (size_t i = 1; i < slow.size(); ++i) {
        receive(slow[i]);
    }

    limits.request_time = std::chrono::milliseconds(200);
    Listening strict("127.0.0.1", limits);
    const int dawdler = connect_to(strict);
    send(dawdler, "GET /state HT", 13, MSG_NOSIGNAL);
    EXPECT_EQ(receive(dawdler).status, 408);
    const int quitter = connect_to(strict);
    send(quitter, "GET /state HT", 13, MSG_NOSIGNAL);
    shutdown(quitter, SHUT_WR);
    EXPECT_EQ(receive(quitter).status, 400);
    const int slow_body = connect_to(strict);
    const std::string head = "POST /frame HTTP/1.1\r\nHost: " + strict.host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{";
    send(slow_body, head.data(), head.size(), MSG_NOSIGNAL);
    EXPECT_EQ(receive(slow_body).status, 408);
}

// The Host check follows the address the socket listens on, however it was spelled.
TEST(ServeSocket, LoopbackAnswersOnlyItsOwnNamesHoweverSpelled) {
    for (const char* spelling : {"127.1", "127.0.0.2", "0x7f.0.0.1", "localhost"}) {
        Listening l(spelling);
        ASSERT_TRUE(l.http.loopback()) << spelling;
        const std::string own = "Host: " + l.host() + "\r\n";
        EXPECT_EQ(ask(l, "GET /state HTTP/1.1\r\n" + own + "\r\n").status, 200) << spelling;
        EXPECT_EQ(ask(l, "GET /state HTTP/1.1\r\nHost: evil.example:" +
                             std::to_string(l.http.port()) + "\r\n\r\n")
                      .status,
                  403)
            << spelling;
        const std::string click = "POST /click HTTP/1.1\r\n" + own +
                                  "Origin: http://evil.example\r\nContent-Type: "
                                  "application/json\r\nContent-Length: 13\r\n\r\n{\"x\":1,\"y\":2}";
        EXPECT_EQ(ask(l, click).status, 403) << spelling;
    }
}

TEST(ServeSocket, APortInUseIsRefused) {
    Listening first;
    const auto second = hosttest::gaugehost(
        {"serve", gau_path("ostrel"), "--port", std::to_string(first.http.port())});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("port in use"), std::string::npos) << second.err;
}

} // namespace
