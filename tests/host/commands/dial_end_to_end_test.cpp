// The built quarn.dial1.gau, run end to end: start-up code, lifecycle, needle callback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "host/driver/frame_driver.h"
#include "host/panel/records.h"
#include "host/panel/session.h"
#include "host/script/step.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;
using hosttest::gau_path;

struct Started {
    // With preferred false (the default) the module loads at a base other than the one chosen with
    // true; the relocation test asserts the two bases differ.
    explicit Started(bool preferred = false)
        : session(gau_path("quarn.dial1"), [&] {
              HostOptions o;
              o.preferred_base = preferred;
              return o;
          }()) {
        // The gauge is started before any frame runs, so the lifecycle test finds the mouse list
        // already installed, and its first five expected service calls are made before its own
        // generate_gauge.
        start_gauge(session);
    }
    // Each call writes the variable, runs one more frame on the same session and returns the first
    // value of element 1, which it checks is a needle with exactly one value.
    double needle_value(double var) {
        // 0x98 is variable 152, which the variable-number test also reaches by writing "0152".
        session.vars[0x98] = var;
        const auto results = run_frame(session);
        EXPECT_EQ(results.at(1).kind, ELEMENT_NEEDLE);
        EXPECT_EQ(results.at(1).values.size(), 1u);
        return results.at(1).values.at(0).second;
    }
    Session session;
};

TEST(DialEndToEnd, NeedleFollowsVariableDividedAndClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    // The needle shows the variable divided by 1700, clamped to 0..40: 68000 / 1700 = 40, 1e9 and
    // infinity stay at 40, and -5, minus infinity and NaN give 0; 65450 / 1700 = 38.5.
    const struct {
        double var, value;
    } cases[] = {
        {0, 0},    {1700, 1}, {68000, 40},       {1e9, 40},     {-5, 0},
        {inf, 40}, {-inf, 0}, {std::nan(""), 0}, {65450, 38.5}, // beyond the scale table's last
                                                                // row, handed on unchanged
    };
    Started dial;
    for (const auto& c : cases) {
        const double got = dial.needle_value(c.var);
        EXPECT_EQ(got, c.value) << "variable " << c.var;
        // The sign is checked apart from the value because EXPECT_EQ counts -0 equal to 0, so
        // clamping -5 or minus infinity must give +0.
        EXPECT_FALSE(std::signbit(got)) << "variable " << c.var;
    }
    EXPECT_TRUE(dial.session.violations().empty())
        << dial.session.violations().kept().front().message;
}

TEST(DialEndToEnd, LifecycleMakesTheServiceCallsInOrder) {
    Started dial;
    Session& s = dial.session;
    // The addresses are read before the lifecycle calls so the expected arguments can name them;
    // the list must be nonzero here because Kill is then shown to clear it.
    const uint32_t root = s.tree()[0].address, header = s.header(), list = s.mouse_list();
    ASSERT_NE(list, 0u);
    generate_gauge(s, 0xFFFFFFFFu);
    s.call_lifecycle(Lifecycle::Kill);
    EXPECT_EQ(s.mouse_list(), 0u);
    // The context is read from the root element after Kill; mouse_list_install must have received
    // this value plus 4.
    const uint32_t context = s.guest().view<GStaticImage>(root).host_context;
    ASSERT_NE(context, 0u);
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> expected = {
        {"element_list_query", {root}},
        {"element_list_install", {root, 0}},
        {"mouse_list_install", {list, header, context + 4}},
        {"mouse_list_register", {list, header}},
        {"element_list_initialize", {root}},
        {"element_list_generate", {root, 0xFFFFFFFFu}},
        {"mouse_list_unregister", {list, header}},
        {"element_list_kill", {root}},
    };
    // The sizes must match before the loop indexes both sequences by the same position.
    ASSERT_EQ(s.service_calls().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.service_calls()[i].service, expected[i].first);
        EXPECT_EQ(s.service_calls()[i].args, expected[i].second) << expected[i].first;
    }
    // The module found the host's table through its ImportTable.
    EXPECT_EQ(s.guest().view<GImportTable>(s.import_table()).services.get(), s.services_table());
    // The gauge is stopped only after the comparison, so its calls never enter the checked log.
    stop_gauge(s);
    EXPECT_TRUE(s.violations().empty()) << s.violations().kept().front().message;
}

TEST(DialEndToEnd, RelocatedLoadBehavesLikeLoadAtPreferredBase) {
    Started moved(false), fixed(true);
    // The subtraction is unsigned and wraps if the moved base is lower, but the additions below
    // wrap the same way, so the equalities hold modulo 2^32.
    const uint32_t delta = moved.session.module().base - fixed.session.module().base;
    ASSERT_NE(delta, 0u);
    // Each needle_value call runs a frame in its own session, which keeps both call logs the same
    // length for the size check that follows.
    for (double var : {0.0, 1700.0, 30000.0, 1e9}) {
        EXPECT_EQ(moved.needle_value(var), fixed.needle_value(var));
    }
    ASSERT_EQ(moved.session.service_calls().size(), fixed.session.service_calls().size());
    EXPECT_EQ(moved.session.tree()[1].address, fixed.session.tree()[1].address + delta);
    EXPECT_EQ(moved.session.service_calls()[0].args[0],
              fixed.session.service_calls()[0].args[0] + delta);
    EXPECT_TRUE(moved.session.violations().empty());
    EXPECT_TRUE(fixed.session.violations().empty());
}

TEST(DialEndToEnd, RunCommandPrintsOneLinePerStepAndExitsZero) {
    const std::string script = hosttest::save_text(
        "steps.json", R"({"steps":[{"set":{"lat_deg":49.0,"lon_deg":-2.5,"heading":90}},
                                  {"var":{"0x98":3400}},{"frame":2},{"click":[150,150]},
                                  {"call":"generate","value":7}]})");
    const auto r = hosttest::gaugehost({"run", gau_path("quarn.dial1"), "--script", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<nlohmann::json> steps = hosttest::json_lines(r.out);
    // The output lines are: 0 load, 1 set, 2 var, 3 frame, 4 click, 5 call, 6 unload.
    ASSERT_EQ(steps.size(), 7u); // load, five steps, unload
    EXPECT_EQ(steps[3]["op"], "frame");
    // 3400 / 1700 gives the needle value 2.0.
    EXPECT_EQ(steps[3]["elements"][1]["value_callback"], 2.0);
    EXPECT_EQ(steps[4]["area"], nullptr); // the dial has no buttons
    // The value 7 passed to generate is printed as an eight-digit hexadecimal string.
    EXPECT_EQ(steps[5]["services"][0]["args"][1], "0x00000007");
    EXPECT_EQ(steps[6]["op"], "unload");
    EXPECT_EQ(steps[6]["heap_blocks"], 0);
    for (const auto& step : steps) {
        EXPECT_TRUE(step["violations"].empty()) << step.dump();
    }
}

} // namespace

namespace {

// Variable numbers read as the README says, decimal or 0x-hexadecimal, whatever the leading
// zeros: 0152 is the dial's variable 152 (0x98), not an octal 106.
TEST(DialEndToEnd, VariableNumbersAreDecimalOrHexadecimal) {
    // An empty optional marks an id that must be refused: a sign, surrounding spaces, an empty
    // string, a bare 0x, an exponent, or a value beyond 32 bits.
    const struct {
        const char* id;
        std::optional<uint32_t> number;
    } cases[] = {
        {"152", 152},
        {"0152", 152},
        {"0x98", 0x98},
        {"0X98", 0x98},
        {"0", 0},
        {"4294967295", ~0u},
        {"0xFFFFFFFF", ~0u},
        {"+12", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"-1", std::nullopt},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_variable_id(c.id), c.number) << '"' << c.id << '"';
    }
    // Run end to end, the key "0152" must reach variable 0x98: 3400 there gives the same 2.0 as in
    // the run test.
    const auto r = hosttest::gaugehost(
        {"run", gau_path("quarn.dial1"), "--script",
         hosttest::save_text("v.json", R"({"steps":[{"var":{"0152":3400}},{"frame":1}]})")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("value_callback":2.0)"), std::string::npos) << r.out;
}

} // namespace
