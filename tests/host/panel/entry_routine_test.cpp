// The library entry routine of every real module, for each reason Windows calls it with:
// it returns 1 and changes nothing in the module (the instance handle it may keep is the
// same value each time), and it never calls the sound device or the panel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/host/fixture.h"

namespace {

std::vector<nlohmann::json> run_lines(const std::string& gauge, const std::string& steps) {
    const auto r =
        hosttest::gaugehost({"run", hosttest::gau_path(gauge), "--script",
                             hosttest::save_text("entry.json", R"({"steps":[)" + steps + "]}")});
    EXPECT_EQ(r.status, 0) << r.err;
    return hosttest::json_lines(r.out);
}

const char* const REASONS =
    R"({"call":"thread_attach"},{"call":"thread_detach"},{"call":"process_attach"},)"
    R"({"call":"process_detach"},{"call":"process_detach","value":1})";

TEST(EntryRoutine, EveryReasonReturnsOneAndTouchesNothing) {
    for (const char* gauge : {"quarn.dial1", "ranvel", "ostrel"}) {
        const auto lines = run_lines(gauge, REASONS);
        ASSERT_EQ(lines.size(), 7u) << gauge; // load, five calls, unload
        for (size_t i = 1; i <= 5; ++i) {
            const auto& l = lines[i];
            SCOPED_TRACE(std::string(gauge) + " " + l["routine"].get<std::string>());
            EXPECT_EQ(l["result"], 1);
            EXPECT_EQ(l["image_writes"], nlohmann::json::array());
            EXPECT_EQ(l["services"], nlohmann::json::array());
            EXPECT_EQ(l["sound"], nlohmann::json::array());
            EXPECT_EQ(l["violations"], nlohmann::json::array());
        }
    }
}

// A buffer still alive at unload (installed twice, killed once): the entry routine leaves it
// to Windows rather than calling DirectSound under the loader lock.
TEST(EntryRoutine, LeavesAnyLiveClickBufferAlone) {
    const auto lines =
        run_lines("ostrel", R"({"call":"install"},{"call":"kill"},{"call":"process_detach"})");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FALSE(lines[1]["sound"].empty()); // the second install made a second buffer
    EXPECT_FALSE(lines[2]["sound"].empty()); // kill released it
    EXPECT_EQ(lines[3]["sound"], nlohmann::json::array());
    EXPECT_EQ(lines[3]["result"], 1);
    EXPECT_EQ(lines[4]["sound"], nlohmann::json::array()); // unload: detach again, no call
    EXPECT_EQ(lines[4]["sound_buffers"], 1);
}

} // namespace
