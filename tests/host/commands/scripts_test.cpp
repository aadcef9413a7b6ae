// Scripts that test and trace: expectations a step carries, the CSV of every frame and the
// plot of what changed.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/commands/run.h"
#include "host/commands/test_suite.h"
#include "host/render/image.h"
#include "tests/host/fixture.h"

namespace {

// Counts newline characters, so text without a final newline counts one line fewer; the tests use
// it to check that an error is exactly one line.
size_t lines(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Steps count from 1 in script order: the set is step 1, the power click step 2, the click at
// 50,50 step 3 and the three frames step 4, which is why the unmet lines name steps 3 and 4.
TEST(ScriptExpectations, UnmetOnesAreListedOneLineEachWithExitFour) {
    // Power on, CALAIS selected: the met expectations say nothing, each unmet one a line.
    const std::string script = hosttest::save_text("expect.json", R"({"steps":[
        {"set":{"lat_deg":50.5,"lon_deg":1.2,"heading":30}},
        {"click":[10,85],"expect":{"area":2,"result":0,"services":{"event_trigger":1}}},
        {"click":[50,50],"expect":{"area":3}},
        {"frame":3,"expect":{"elements":{"1":{"hidden":false,"rotation_callback":[100,104]},
                                          "2":{"text":"ABBEVILLE "},
                                          "4":{"text":" 2"}},
                             "services":{"variable_lookup":9},"sound":{"Play":1}}}]})");
    // Exit status 4 marks a run that finished with unmet expectations, unlike status 2 for a
    // script refused before running.
    const auto r = hosttest::gaugehost({"run", hosttest::gau_path("ranvel"), "--script", script});
    EXPECT_EQ(r.status, 4) << r.err;
    // Only unmet expectations print: step 2's area, result and service count, and element 1's and
    // element 2's checks in step 4, pass silently.
    EXPECT_EQ(r.err, "gaugehost: step 3: the area clicked is none, expected 3\n"
                     "gaugehost: step 4: element 4 text is \"  1\", expected \" 2\"\n"
                     "gaugehost: step 4: the count of sound Play calls is 0, expected 1\n");
    // Six JSON lines on standard output are the load, the four steps and the unload, as the watch
    // test below counts them, so no step was skipped after step 3 missed.
    EXPECT_EQ(hosttest::json_lines(r.out).size(), 6u) << "the run goes on past an unmet step";

    // Expectations are checked with the script, before the module is loaded.
    for (const char* bad : {R"({"frame":1,"expect":{"area":2}})",
                            R"({"click":[1,2],"expect":{"elements":{"1":{"text":"x"}}}})",
                            R"({"frame":1,"expect":{"elements":{"one":{"text":"x"}}}})",
                            R"({"frame":1,"expect":{"sound":{"Play":-1}}})",
                            R"({"frame":1,"expect":{"colour":1}})"}) {
        // Each bad step is wrapped as the sole step of its own script, so every refusal must name
        // step 1. The five cases: an area on a frame step, element expectations on a click step, a
        // non-numeric element key, a negative call count and an unknown expectation key.
        const auto b = hosttest::gaugehost(
            {"run", hosttest::gau_path("ranvel"), "--script",
             hosttest::save_text("bad.json", std::string(R"({"steps":[)") + bad + "]}")});
        EXPECT_EQ(b.status, 2) << bad;
        EXPECT_NE(b.err.find("step 1: expect: "), std::string::npos) << b.err;
        EXPECT_EQ(lines(b.err), 1u) << b.err;
        // Empty standard output shows the module was never loaded, since the checks happen while
        // the script is read.
        EXPECT_EQ(b.out, "");
    }
}

// An expectation names what the loaded gauge has, or the script is refused before its first
// step runs, naming the step, the path and the choices.
TEST(ScriptExpectations, NamesAreTheGaugesOwnBeforeAnyStepRuns) {
    // Each case pairs a gauge with one step and the exact refusal; the step is placed second,
    // behind a frame step added when the script is built.
    const struct {
        const char* gauge;
        const char* step;
        const char* says;
    } cases[] = {
        {"quarn.dial1", R"({"frame": 1, "expect": {"elements": {"1": {"value_calback": 20}}}})",
         "step 2: expect: elements: 1: a needle reports no \"value_calback\" (it reports hidden, "
         "kind, value_callback)"},
        {"quarn.dial1", R"({"frame": 1, "expect": {"elements": {"9": {"hidden": true}}}})",
         "step 2: expect: elements: the gauge has no element 9 (its elements: 0, 1)"},
        {"quarn.dial1", R"({"click": [1, 1], "expect": {"area": 0}})",
         "step 2: expect: area: the gauge has no mouse record 0 whose handler a click runs (it "
         "has none: expect null)"},
        {"ranvel", R"({"click": [1, 1], "expect": {"area": 9}})",
         "step 2: expect: area: the gauge has no mouse record 9 whose handler a click runs (its "
         "records: 2, 3, 4, 5, 6, or null for none)"},
    };
    for (const auto& c : cases) {
        // The prepended {"frame": 1} makes the tested step number 2, yet the refusal still comes
        // before that frame step runs.
        const std::string script = hosttest::save_text(
            "fit.json", std::string(R"({"steps": [{"frame": 1}, )") + c.step + "]}");
        const auto r =
            hosttest::gaugehost({"run", hosttest::gau_path(c.gauge), "--script", script});
        EXPECT_EQ(r.status, 2) << c.step;
        // The whole of standard error is compared, so the message must be the only line, prefixed
        // with "gaugehost: ".
        EXPECT_EQ(r.err, std::string("gaugehost: ") + c.says + "\n");
        EXPECT_EQ(r.out, "") << "no step ran";
    }
}

// The set and the two clicks run no frames and so add no rows; only the frame and fly steps do.
TEST(ScriptTrace, EveryFrameIsARowAndThePlotDrawsWhatChanged) {
    const std::string script = hosttest::save_text("trace.json", R"({"steps":[
        {"set":{"lat_deg":50.9,"lon_deg":1.85,"heading":40}},{"click":[10,85]},
        {"frame":2},{"fly":{"knots":2400,"seconds":1}},{"click":[90,88]},{"frame":1}]})");
    const std::string csv = hosttest::temp_path("trace.csv");
    const std::string plot = hosttest::temp_path("trace.png");
    const auto r = hosttest::gaugehost(
        {"run", hosttest::gau_path("ranvel"), "--script", script, "--trace", csv, "--plot", plot});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(csv);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);) {
        rows.push_back(row);
    }
    // One header row, two frames from step 3, eighteen from the one-second fly at 2400 knots and
    // one from step 6: 1 + 2 + 18 + 1 = 22 rows.
    ASSERT_EQ(rows.size(), 1u + 2 + 18 + 1) << "a header, then each frame of each step";
    // After frame, time, step and the three position values set by step 1, each element adds
    // columns named by its index and kind; string elements also carry their text.
    EXPECT_EQ(rows[0], "frame,time_s,step,lat_deg,lon_deg,heading,e0_static_image.hidden,"
                       "e1_sprite.hidden,e1_sprite.rotation_callback,e2_string.hidden,"
                       "e2_string.text_callback,e2_string.text,e3_string.hidden,"
                       "e3_string.text_callback,e3_string.text,e4_string.hidden,"
                       "e4_string.text_callback,e4_string.text");
    // Frame 0 at time 0 belongs to step 3, because steps 1 and 2 ran no frame.
    EXPECT_EQ(rows[1].substr(0, 6), "0,0,3,");
    // Frames 0 and 1 are step 3, frames 2 to 19 the fly, so row 20 holds frame 19; at 18 frames a
    // second its time is 19/18 s.
    EXPECT_EQ(rows[20].substr(0, 3), "19,") << "the last flown frame, at 19/18 s";
    // The ",4," check looks for the fly step's number anywhere in the row, not only in the step
    // column.
    EXPECT_NE(rows[20].find(",4,"), std::string::npos) << rows[20];
    // The last column is element 4's text, written quoted; frame 20 of step 6 shows "  2".
    EXPECT_EQ(rows[21].substr(rows[21].size() - 5), "\"  2\"") << "the next waypoint";

    // The pointer, the range, the waypoint and the position moved: a panel each.
    const gaugehost::render::Image picture = gaugehost::render::read_png(plot);
    // The plot is 800 pixels wide with a panel of 180 rows for each changed series; four moved, so
    // the height is at least 720.
    EXPECT_EQ(picture.width(), 800);
    EXPECT_GE(picture.height(), 180 * 4);

    // Series chosen by name are drawn in their order, whatever they did; past eight panels
    // the plot and a note name what was left out; a name the run has none of is refused.
    const std::string chosen = hosttest::temp_path("chosen.png");
    // Ten series are named, two more than the eight panels allowed, so the last two are dropped
    // and listed on standard error.
    const auto picked = hosttest::gaugehost(
        {"run", hosttest::gau_path("ranvel"), "--script", script, "--plot", chosen, "--plot-series",
         "heading,e0_static_image.hidden,e1_sprite.hidden,e1_sprite.rotation_callback,"
         "e2_string.hidden,e2_string.text_callback,e3_string.hidden,e3_string.text_callback,"
         "e4_string.hidden,e4_string.text_callback"});
    ASSERT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.err.find("left out: e4_string.hidden e4_string.text_callback (choose with "
                              "--plot-series)"),
              std::string::npos)
        << picked.err;
    // Eight panels fill 1440 rows; the caption naming what was left out makes the picture taller
    // still.
    EXPECT_GT(gaugehost::render::read_png(chosen).height(), 180 * 8) << "a caption below";
    const auto unknown =
        hosttest::gaugehost({"run", hosttest::gau_path("ranvel"), "--script", script, "--plot",
                             chosen, "--plot-series", "pointer"});
    // An unknown series name exits 2, and the message lists the run's series, starting with
    // lat_deg.
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no series \"pointer\" (its series: lat_deg, lon_deg, heading, "),
              std::string::npos)
        << unknown.err;
}

// A recording of nothing, or a plot of nothing, is not written but said so.
TEST(ScriptOutputs, NothingToWriteIsNotWrittenButSaidSo) {
    const std::string plot = hosttest::temp_path("flat.png");
    // quarn.dial1 run for two frames with no var step: nothing the trace records changes.
    const auto flat = hosttest::gaugehost(
        {"run", hosttest::gau_path("quarn.dial1"), "--script",
         hosttest::save_text("s.json", R"({"steps":[{"frame":2}]})"), "--plot", plot});
    // Exit stays 0; the plot is skipped with a note rather than written empty, and no file appears
    // at the path.
    EXPECT_EQ(flat.status, 0);
    EXPECT_EQ(flat.err, "gaugehost: note: no reading changed during the run, so no plot was "
                        "written to " +
                            plot + "\n");
    EXPECT_FALSE(std::filesystem::exists(plot));

    const std::string wav = hosttest::temp_path("silence.wav");
    // A lone frame on ostrel plays no sound, so the WAV is skipped with a note, just as the flat
    // plot was.
    const auto r = hosttest::gaugehost({"run", hosttest::gau_path("ostrel"), "--script",
                                        hosttest::save_text("s.json", R"({"steps":[{"frame":1}]})"),
                                        "--wav-out", wav});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "gaugehost: note: the module played nothing, so no WAV was written to " + wav + "\n");
    EXPECT_FALSE(std::filesystem::exists(wav));
    // Clicking ostrel's power button at 10,160 plays its click; the file then exceeds 44 bytes,
    // the size of a plain PCM WAV header, so samples follow, and nothing is said on standard
    // error.
    const auto played = hosttest::gaugehost(
        {"run", hosttest::gau_path("ostrel"), "--script",
         hosttest::save_text("s.json", R"({"steps":[{"click":[10,160]}]})"), "--wav-out", wav});
    EXPECT_EQ(played.err, "");
    EXPECT_GT(std::filesystem::file_size(wav), 44u);
}

// A folder of scripts, each run against the module its name begins with: a line each, a
// summary, the worst status, and JUnit XML with a failure for each missed expectation.
TEST(ScriptSuite, EachScriptRunsAgainstItsModuleAndCiReadsTheVerdicts) {
    namespace fs = std::filesystem;
    const fs::path folder = hosttest::temp_path("suite");
    fs::create_directories(folder);
    const auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
    };
    // Setting 0x98 to 34000 gives the needle's value callback 20, as 34000 / 1700 = 20; this
    // script passes.
    put("quarn.dial1.json", R"({"steps": [{"var": {"0x98": 34000}},
        {"frame": 1, "expect": {"elements": {"1": {"value_callback": 20}}}}]})");
    // Expecting 21 and hidden true gives two unmet expectations in one script: one FAIL line, but
    // two JUnit failure elements.
    put("quarn.dial1.missed.json", R"({"steps": [{"var": {"0x98": 34000}},
        {"frame": 1, "expect": {"elements": {"1": {"value_callback": 21, "hidden": true}}}}]})");
    // No unknown.gau exists among the modules, so this script cannot run and is reported as ERROR.
    put("unknown.json", R"({"steps": []})");
    const std::string modules = fs::path(hosttest::gau_path("ranvel")).parent_path().string();
    const std::string junit = hosttest::temp_path("suite.xml");
    const auto r =
        hosttest::gaugehost({"test", folder.string(), "--modules", modules, "--junit", junit});
    // Status 2 for a script that could not run ranks worse than 4 for missed expectations,
    // although it is the smaller number.
    EXPECT_EQ(r.status, 2) << "the worst: a script that could not run; " << r.err;
    // generic_string gives forward slashes, matching the paths as the summary prints them.
    const std::string f = folder.generic_string() + "/";
    // The verdict words are padded to six characters, "ok    ", "FAIL  " and "ERROR ", so the
    // paths line up.
    EXPECT_NE(r.out.find("ok    " + f + "quarn.dial1.json  ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL  " + f + "quarn.dial1.missed.json  ("), std::string::npos) << r.out;
    // Unmet expectations are printed under their FAIL line, indented six spaces; the value is
    // printed as 20.0 against the expected 21.
    EXPECT_NE(r.out.find("      step 2: element 1 value_callback is 20.0, expected 21\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ERROR " + f + "unknown.json: no module for it in " + modules +
                         " (looked for unknown.gau)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 scripts: 1 passed, 1 missed expectations, 1 could not run\n"),
              std::string::npos)
        << r.out;

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(junit.c_str()));
    const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    // Counts are per script: three tests, one failure and one error, although the failing script
    // holds two failure elements.
    EXPECT_EQ(suite.attribute("tests").as_int(), 3);
    EXPECT_EQ(suite.attribute("failures").as_int(), 1);
    EXPECT_EQ(suite.attribute("errors").as_int(), 1);
    std::vector<std::string> failures;
    for (const pugi::xml_node c : suite.children("testcase")) {
        for (const pugi::xml_node failure : c.children("failure")) {
            failures.push_back(std::string(c.attribute("name").value()) + ": " +
                               failure.attribute("message").value());
        }
    }
    // The expected list puts hidden before value_callback, the reverse of the key order written in
    // the script.
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "quarn.dial1.missed.json: step 2: element 1 hidden is false, "
                            "expected true",
                            "quarn.dial1.missed.json: step 2: element 1 value_callback is 20.0, "
                            "expected 21"}));

    // TAP instead of the lines; the worst of these two is a missed expectation.
    const auto tap = hosttest::gaugehost({"test", (folder / "quarn.dial1.json").string(),
                                          (folder / "quarn.dial1.missed.json").string(),
                                          "--modules", modules, "--tap"});
    // Of one passing and one missed script the worst status is 4, and no script errored.
    EXPECT_EQ(tap.status, 4) << tap.err;
    // The TAP stream starts with its version line and the plan 1..2, then one ok or not ok line
    // per script in the order given.
    EXPECT_EQ(tap.out.rfind("TAP version 13\n1..2\nok 1 - ", 0), 0u) << tap.out;
    EXPECT_NE(tap.out.find("\nnot ok 2 - "), std::string::npos) << tap.out;
    EXPECT_NE(tap.out.find("  unmet:\n    - \"step 2: element 1 hidden is false, expected "
                           "true\"\n"),
              std::string::npos)
        << tap.out;
}

// module_of drops the folder and ".json", then tries ever shorter dotted prefixes of whole parts:
// "ranvel.approach.calais" falls back to ranvel.gau, while "quarn" alone names no module even
// though quarn.dial1.gau exists.
TEST(ScriptSuite, AScriptsModuleIsTheLongestDottedPartOfItsNameThatNamesOne) {
    const std::string modules =
        std::filesystem::path(hosttest::gau_path("ranvel")).parent_path().string();
    const struct {
        const char* script;
        const char* module; // nullptr: none
    } cases[] = {
        {"examples/ranvel.json", "ranvel.gau"},
        {"a/ranvel.approach.calais.json", "ranvel.gau"},
        {"quarn.dial1.json", "quarn.dial1.gau"},
        {"quarn.dial1.cold.json", "quarn.dial1.gau"},
        {"quarn.json", nullptr},
        {".json", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tried;
        // tried is filled by module_of with the names it looked for; this test leaves it
        // unchecked.
        const auto found = gaugehost::module_of(c.script, modules, tried);
        ASSERT_EQ(found.has_value(), c.module != nullptr) << c.script;
        if (found) {
            // Only the file name is compared, since the found path starts with the modules folder.
            EXPECT_EQ(std::filesystem::path(*found).filename(), c.module) << c.script;
        }
    }
}

// run --watch runs the script again whenever the module is rewritten: here a build that
// breaks the needle's callback, then the good one again.
TEST(ScriptWatch, ARewrittenModuleIsRunAgain) {
    const std::string watched = hosttest::temp_path("watched.gau");
    const auto rewrite = [&](const std::string& from) { hosttest::rewrite_file(watched, from); };
    // The watched file starts as a copy of the good build, so run 1 ends with status 0.
    rewrite(hosttest::gau_path("quarn.dial1"));
    hosttest::GauCopy broken(hosttest::gau_path("quarn.dial1"));
    // Overwriting bytes at the needle's value callback makes the broken build used for run 2.
    broken.put(hosttest::dial_facts().value_callback, {0xD9, 0xEE, 0xC3});
    const std::string builds[] = {broken.save("broken.gau"), hosttest::gau_path("quarn.dial1")};
    const std::string script =
        hosttest::save_text("watched.json", R"({"steps":[{"var":{"0x98":34000}},{"frame":1}]})");

    gaugehost::Watching watching;
    // The module is polled every 10 ms; go_on receives the number of finished runs and stops the
    // watch once three have run.
    watching.every = std::chrono::milliseconds(10);
    unsigned waiting_after = 0;
    watching.go_on = [&](unsigned runs) {
        waiting_after = runs;
        return runs < 3;
    };
    unsigned rewritten_after = 0;
    // each_look rewrites the file once for each new run count: builds[0], the broken one, after
    // run 1, and builds[1], the good one, after run 2. The guard stops every poll from rewriting
    // it again, and it skips the looks before go_on first sets waiting_after, which would
    // otherwise index builds[-1].
    watching.each_look = [&] {
        if (rewritten_after != waiting_after) {
            rewritten_after = waiting_after;
            rewrite(builds[waiting_after - 1]);
        }
    };
    std::ostringstream out, err;
    // Options come from a function rather than a value, with preferred_base set.
    const int status = gaugehost::run_watching(
        watched, script,
        [] {
            gaugehost::HostOptions o;
            o.preferred_base = true;
            return o;
        },
        gaugehost::RunOutputs{}, out, err, watching);
    // The status returned is 0 though run 2 ended with 1.
    EXPECT_EQ(status, 0) << err.str();
    const std::string said = err.str();
    for (const std::string& line :
         {std::string("run 1 ended with status 0"), watched + " was rewritten: run 2",
          std::string("value_callback removed 0 argument bytes"),
          std::string("run 2 ended with status 1"), watched + " was rewritten: run 3"}) {
        EXPECT_NE(said.find(line), std::string::npos) << line << " in:\n" << said;
    }
    // Three runs of four lines each: load, the two steps and unload.
    EXPECT_EQ(lines(out.str()), 12u) << out.str();
}

} // namespace
