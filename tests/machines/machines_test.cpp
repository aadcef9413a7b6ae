// The two machines side by side: every module, driven by the same script on the emulator and
// on the real CPU under Wine, must print the same lines, field for field. The scripts fly the
// receivers along routes past their waypoints, through the corners of their arithmetic and
// through headings from 0 to 1e300 degrees, and sweep the dial, under every x87 precision and
// rounding a host may leave behind. Where the emulator gives other bits than the real x87,
// the emulator is wrong; each such case is listed below with its cause, and a listed case that
// no longer differs must leave the list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/commands/cli.h"
#include "host/script/step_json.h"
#include "tests/machines/wine_or_skip.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The x87 states a host may leave before a call: every precision with every rounding.
std::vector<std::string> fpu_states() {
    std::vector<std::string> states;
    for (const char* p : {"24", "53", "64"}) {
        for (const char* r : {"nearest", "down", "up", "zero"}) {
            states.push_back(std::string("precision=") + p + ",rounding=" + r);
        }
    }
    return states;
}

// Headings from 0 to 1e300 degrees, both signs: the remainder and cosine of the x87 at work.
std::vector<double> headings() {
    std::vector<double> h = {0, 0.5, 45.5, 90, 179.9, 180, 269.5, 359.99, 360, 720.25, -30, -720};
    for (int e = 3; e <= 300; e += 3) {
        const double v = std::pow(10.0, e);
        h.push_back(e % 2 == 0 ? v : -v);
        if (e >= 15 && e <= 20) {
            h.push_back(3 * v);
        }
    }
    return h;
}

// One step of a script and what it is, for the report of a difference.
struct Case {
    json step;
    std::string what;
    double heading = 0; // the aircraft's, where the case sets it
};

struct Receiver {
    const char* gauge;
    std::vector<int> power, next;
    double lat_deg, lon_deg, heading; // a route that passes a waypoint, once selected
    int steps_to_waypoint;
};

const Receiver RANVEL = {"ranvel", {10, 85}, {90, 88}, 50.9, 1.85, 40, 14};
const Receiver OSTREL = {"ostrel", {10, 160}, {90, 160}, 33.0, 70.4, 20, 1};

std::vector<Case> receiver_cases(const Receiver& r) {
    std::vector<Case> cases;
    cases.push_back({{{"click", r.power}}, "power on"});
    for (const std::string& fpu : fpu_states()) {
        cases.push_back({{{"fpu", fpu}}, fpu});
        // Along a route past the waypoint, then on to the next ones.
        cases.push_back(
            {{{"set", {{"lat_deg", r.lat_deg}, {"lon_deg", r.lon_deg}, {"heading", r.heading}}}},
             "route start"});
        for (int i = 0; i < r.steps_to_waypoint; ++i) {
            cases.push_back({{{"click", r.next}}, "next waypoint"});
        }
        for (int i = 0; i < 24; ++i) {
            cases.push_back(
                {{{"fly", {{"knots", 2400}, {"seconds", 0.25}, {"turn", i < 12 ? 0 : 12}}}},
                 "route, quarter second " + std::to_string(i)});
        }
        for (int i = 0; i < 6; ++i) {
            cases.push_back({{{"click", r.next}}, "next waypoint"});
            cases.push_back({{{"frame", 2}}, "at the next waypoint"});
        }
        // The arithmetic's corners, in the simulator's raw units.
        for (const auto& [lat, lon] :
             std::vector<std::pair<double, double>>{{0, 0},
                                                    {10001750, 0},
                                                    {-10001750, 140737488355328.0},
                                                    {1e7, 281474976710655.0},
                                                    {3.4e38, 1.0},
                                                    {1e300, 0},
                                                    {0, 1e300},
                                                    {-1e300, -1e300},
                                                    {123456.789, 98765432109876.5}}) {
            cases.push_back({{{"set", {{"lat", lat}, {"lon", lon}, {"heading", 33.3}}}}, "corner"});
            cases.push_back({{{"frame", 2}},
                             "corner lat " + std::to_string(lat) + " lon " + std::to_string(lon)});
        }
        cases.push_back({{{"set", {{"lat_deg", r.lat_deg}, {"lon_deg", r.lon_deg + 0.3}}}},
                         "heading sweep position"});
        for (double h : headings()) {
            char name[64];
            std::snprintf(name, sizeof name, "heading %.17g", h);
            cases.push_back({{{"set", {{"heading", h}}}}, name, h});
            cases.push_back({{{"frame", 1}}, name, h});
        }
    }
    return cases;
}

std::vector<Case> dial_cases() {
    std::vector<Case> cases;
    for (const std::string& fpu : fpu_states()) {
        cases.push_back({{{"fpu", fpu}}, fpu});
        std::vector<double> values = {-1e300, -34000, -1, -0.0, 0, 1e-300, 68000, 69999.9, 1e300};
        for (int v = 0; v <= 72000; v += 850) {
            values.push_back(v + 0.37 * (v % 7));
        }
        for (double v : values) {
            char name[64];
            std::snprintf(name, sizeof name, "variable 0x98 = %.17g", v);
            cases.push_back({{{"var", {{"0x98", v}}}}, name});
            cases.push_back({{{"frame", 1}}, name});
        }
    }
    return cases;
}

// Differences the emulator is known to make, and why: in the cases of a gauge whose heading
// is at least so many degrees either way, a line may differ. Empty: the machines agree
// everywhere. An entry that explains no difference must go.
struct KnownDifference {
    const char* gauge;
    double from_heading;
    const char* cause;
};
const std::vector<KnownDifference> KNOWN_DIFFERENCES = {};

const KnownDifference* known(const std::string& gauge, const Case& c) {
    for (const KnownDifference& k : KNOWN_DIFFERENCES) {
        if (gauge == k.gauge && std::fabs(c.heading) >= k.from_heading) {
            return &k;
        }
    }
    return nullptr;
}

// A field only one machine can know says so ("emulator only"): it is no difference.
void drop_one_machine_fields(json& a, json& b) {
    for (const std::string key : {"heap_blocks", "sound_buffers"}) {
        if (a.contains(key) && b.contains(key) &&
            (a[key] == gaugehost::EMULATOR_ONLY || b[key] == gaugehost::EMULATOR_ONLY)) {
            a.erase(key);
            b.erase(key);
        }
    }
}

// How far the module spans once loaded: SizeOfImage, from its PE header.
uint64_t image_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4 && at + i < b.size(); ++i) {
            v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
        }
        return v;
    };
    return u32(size_t(u32(0x3C)) + 24 + 56);
}

// What a script printed, one parsed line per step, with each address in the module given
// as its offset: the machines load the module at different places.
std::vector<json> run(const std::string& gauge, const std::string& script,
                      const std::string& machine) {
    const std::string module = std::string(GAU_DIR) + "/" + gauge + ".gau";
    const char* argv[] = {"gaugehost",    "run",        module.c_str(), "--script",
                          script.c_str(), "--no-sound", "--machine",    machine.c_str()};
    std::ostringstream out, err;
    const int status = gaugehost::gaugehost_main(int(std::size(argv)), argv, out, err);
    EXPECT_EQ(status, 0) << machine << ": " << err.str();
    std::vector<json> lines;
    std::istringstream in(out.str());
    uint64_t base = 0;
    const uint64_t size = image_size(module);
    const std::regex hex("0x[0-9A-F]{8}");
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line);
        if (j.contains("loaded_at")) {
            base = std::stoull(j["loaded_at"].get<std::string>(), nullptr, 16);
            j["loaded_at"] = "the module's base";
        }
        // Addresses handed to services and sound: where in the module, or the host's own.
        for (const char* list : {"services", "sound"}) {
            if (!j.contains(list)) {
                continue;
            }
            for (json& call : j[list]) {
                for (json& a : call["args"]) {
                    const uint64_t v = std::stoull(a.get<std::string>(), nullptr, 16);
                    if (v >= base && v < base + size) {
                        char text[32];
                        std::snprintf(text, sizeof text, "image+0x%llX",
                                      static_cast<unsigned long long>(v - base));
                        a = text;
                    } else if (v >= 0x10000) {
                        a = "host memory";
                    }
                }
            }
        }
        lines.push_back(std::move(j));
    }
    return lines;
}

struct Tally {
    int run = 0, equal = 0, known = 0;
};

void compare(const std::string& gauge, const std::vector<Case>& cases) {
    json script = {{"steps", json::array()}};
    for (const Case& c : cases) {
        script["steps"].push_back(c.step);
    }
    const std::string path = testing::TempDir() + "/machines-" + gauge + ".json";
    std::ofstream(path) << script.dump();
    const std::vector<json> emulator = run(gauge, path, "emulator");
    const std::vector<json> wine = run(gauge, path, "wine");
    ASSERT_EQ(emulator.size(), cases.size() + 2); // the load and the unload besides the steps
    ASSERT_EQ(wine.size(), emulator.size());
    std::map<std::string, Tally> tallies; // by FPU state
    std::string state = "before any fpu step";
    std::vector<std::string> unexplained;
    std::map<const KnownDifference*, int> explained;
    for (const KnownDifference& k : KNOWN_DIFFERENCES) {
        if (k.gauge == gauge) {
            explained[&k] = 0;
        }
    }
    for (size_t i = 0; i < emulator.size(); ++i) {
        const bool is_step = i >= 1 && i <= cases.size();
        const Case c = is_step ? cases[i - 1] : Case{{}, i == 0 ? "load" : "unload"};
        const std::string& what = c.what;
        if (c.step.contains("fpu")) {
            state = what;
        }
        Tally& t = tallies[state];
        ++t.run;
        json a = emulator[i], b = wine[i];
        drop_one_machine_fields(a, b);
        const KnownDifference* k = known(gauge, c);
        if (a == b) {
            ++t.equal;
        } else if (k != nullptr) {
            ++t.known;
            ++explained[k];
        } else {
            unexplained.push_back(state + ", " + what + "\n  emulator: " + a.dump() +
                                  "\n  wine:     " + b.dump());
        }
    }
    for (const auto& [s, t] : tallies) {
        std::printf("%s %s: %d of %d lines equal, %d known differences\n", gauge.c_str(), s.c_str(),
                    t.equal, t.run, t.known);
    }
    EXPECT_TRUE(unexplained.empty())
        << unexplained.size() << " lines differ between the machines; the first:\n"
        << unexplained.front();
    for (const auto& [k, n] : explained) {
        EXPECT_GT(n, 0) << "a known difference of " << gauge << " from heading " << k->from_heading
                        << " explains nothing now: it must leave the list";
    }
}

TEST(Machines, RanvelPrintsTheSameOnTheRealCpu) {
    SKIP_WITHOUT_THE_WINE_MACHINE();
    compare("ranvel", receiver_cases(RANVEL));
}

TEST(Machines, OstrelPrintsTheSameOnTheRealCpu) {
    SKIP_WITHOUT_THE_WINE_MACHINE();
    compare("ostrel", receiver_cases(OSTREL));
}

TEST(Machines, DialPrintsTheSameOnTheRealCpu) {
    SKIP_WITHOUT_THE_WINE_MACHINE();
    compare("quarn.dial1", dial_cases());
}

} // namespace
