/*
 * Parses the command line into exactly one of four subcommands and runs it against a Session over
 * the module. inspect, run and render drive the gauge up through attach, linkage and the lifecycle
 * calls and back down; bench hands the work to bench_module. A command returns 0 when the module
 * left no violations and 1 when it did. A parse error or BadInput gives 2, a ModuleBroke gives 1,
 * and any other exception gives 3, each with one line on err.
 */
#include "host/cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>

#include "host/bench.h"
#include "host/report.h"
#include "host/scene.h"

namespace gaugehost {

namespace {

// Turns the recorded violations into the exit status: one summary line and 1, or 0 when there are
// none.
int report_violations(const Session& s, std::ostream& err) {
    if (s.violations().empty()) {
        return 0;
    }
    err << summary_line(s.violations()) << "\n";
    return 1;
}

int inspect(const std::string& file, bool json, HostOptions options, std::ostream& out,
            std::ostream& err) {
    // Built outside the try, so anything thrown while loading the file goes to gaugehost_main's
    // handlers; only a ModuleBroke during the calls is caught here.
    Session s(file, options);
    try {
        // The mouse list is known only once the gauge is installed.
        s.attach();
        s.linkage_init();
        s.call_lifecycle("query");
        s.call_lifecycle("install");
        const auto description = describe_module(s);
        s.call_lifecycle("kill");
        s.linkage_deinit();
        s.detach();
        if (json) {
            // Invalid UTF-8 in the module's strings is replaced instead of thrown, so a module's
            // bytes cannot stop the dump.
            out << description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
        } else {
            print_text(out, description);
        }
    } catch (const ModuleBroke&) {
    }
    // After a caught ModuleBroke nothing is printed, and the status comes from whatever violations
    // the session holds.
    return report_violations(s, err);
}

// Where `run --png-dir` puts the picture of a step.
std::string step_picture(const std::string& dir, size_t step) {
    // %05zu keeps the names sorting in step order: step 7 gives "/step-00007.png". Thirty-two
    // bytes cover any size_t.
    char name[32];
    std::snprintf(name, sizeof name, "/step-%05zu.png", step);
    return dir + name;
}

int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const std::string& png_dir, int scale, std::ostream& out, std::ostream& err) {
    // The script is read before the Session is built, so an unreadable script fails without
    // loading the module.
    const auto script = read_script(script_path);
    Session s(file, options);
    StepObserver draw_step;
    if (!png_dir.empty()) {
        // Captures s by reference, so it stays valid only while this function runs; run_script
        // below is its only user.
        draw_step = [&](size_t step, const std::vector<ElementResult>& frame) {
            render::write_png(step_picture(png_dir, step), draw_gauge(s, frame, scale));
        };
    }
    run_script(s, script, out, draw_step);
    return report_violations(s, err);
}

// What `render` sets up before its frames.
struct RenderRequest {
    // Left empty unless given, so the module's own values stand for those not set.
    std::optional<double> lat, lon, heading;
    std::vector<std::string> vars;   // ID=VALUE
    std::vector<std::string> clicks; // X,Y
    int frames = 1;
    int scale = 1;
    std::string out;
};

// Splits at the first separator and refuses a missing separator or an empty side. "0x98=" and "=5"
// fail; "1=2=3" splits into "1" and "2=3".
std::pair<std::string, std::string> split_pair(const std::string& text, char separator,
                                               const char* what) {
    const auto at = text.find(separator);
    if (at == std::string::npos || at == 0 || at + 1 == text.size()) {
        throw BadInput(std::string(what) + " \"" + text + "\" is not " +
                       (separator == '=' ? "ID=VALUE" : "X,Y"));
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

// Accepts only text that stod consumes whole, so "12abc" is refused. stod's invalid_argument and
// out_of_range are both logic_errors and end in the same BadInput.
double number(const std::string& text, const char* what) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        if (used == text.size()) {
            return v;
        }
    } catch (const std::logic_error&) {
    }
    throw BadInput(std::string(what) + " \"" + text + "\" is not a number");
}

// The variables and clicks of a render request, checked before the module is loaded.
struct RenderInputs {
    std::vector<std::pair<uint32_t, double>> vars;
    std::vector<std::pair<int, int>> clicks;
};

RenderInputs parse_render_inputs(const RenderRequest& r) {
    RenderInputs in;
    for (const auto& v : r.vars) {
        const auto [id, value] = split_pair(v, '=', "--var");
        // A variable number, decimal or 0x-hexadecimal.
        char* end = nullptr;
        errno = 0;
        // Base 0 reads decimal, 0x-hexadecimal and also leading-zero octal: "010" names variable
        // 8.
        const unsigned long long number_id = std::strtoull(id.c_str(), &end, 0);
        // strtoull would negate a leading '-' instead of failing, so it is refused by hand. id is
        // never empty, since split_pair refuses an empty side, so id[0] exists. errno catches
        // values beyond 64 bits, and the last test catches values beyond 32.
        if (id[0] == '-' || *end != '\0' || errno != 0 || number_id > 0xFFFFFFFFull) {
            throw BadInput("--var \"" + v + "\" names no variable");
        }
        in.vars.emplace_back(static_cast<uint32_t>(number_id), number(value, "--var"));
    }
    for (const auto& c : r.clicks) {
        const auto [x, y] = split_pair(c, ',', "--click");
        const double px = number(x, "--click"), py = number(y, "--click");
        // Written as a negated comparison so that NaN is refused too; the bound also keeps the int
        // casts below in range.
        if (!(std::fabs(px) < 1e6 && std::fabs(py) < 1e6)) {
            throw BadInput("--click \"" + c + "\" lies nowhere near the gauge");
        }
        in.clicks.emplace_back(static_cast<int>(px), static_cast<int>(py));
    }
    return in;
}

int render_gauge(const std::string& file, const RenderRequest& r, const HostOptions& options,
                 std::ostream& err) {
    // Inputs are checked before the Session exists, so a bad --var or --click fails without
    // loading the module.
    const RenderInputs inputs = parse_render_inputs(r);
    Session s(file, options);
    try {
        s.attach();
        s.linkage_init();
        s.call_lifecycle("query");
        s.call_lifecycle("install", options.install_value);
        s.call_lifecycle("initialize");
        // Latitude and longitude go through the units conversions; heading is stored as given in
        // degrees.
        if (r.lat) {
            s.vars[units::LATITUDE] = units::latitude_from_degrees(*r.lat);
        }
        if (r.lon) {
            s.vars[units::LONGITUDE] = units::longitude_from_degrees(*r.lon);
        }
        if (r.heading) {
            s.vars[units::HEADING] = *r.heading;
        }
        // Applied after --lat, --lon and --heading, so a --var naming the same variable wins.
        for (const auto& [id, value] : inputs.vars) {
            s.vars[id] = value;
        }
        // Clicks come between frames, as a user's would.
        std::vector<ElementResult> frame;
        // frame keeps only the latest frame's elements, which are the ones drawn.
        auto run_frame = [&] {
            s.call_lifecycle("update");
            frame = s.frame();
            s.call_lifecycle("draw");
        };
        // Each click follows a frame. With two clicks and --frames 1 the gauge runs three frames,
        // and the picture shows the third.
        for (const auto& [x, y] : inputs.clicks) {
            run_frame();
            s.click(x, y);
        }
        for (int i = 0; i < r.frames; ++i) {
            run_frame();
        }
        // Drawn before kill and detach.
        const render::Image picture = draw_gauge(s, frame, r.scale);
        s.call_lifecycle("kill");
        s.linkage_deinit();
        s.detach();
        // The PNG is written only when no violation was recorded; otherwise the status is 1 and no
        // file is written.
        if (s.violations().empty()) {
            render::write_png(r.out, picture);
        }
    } catch (const ModuleBroke&) {
    }
    return report_violations(s, err);
}

} // namespace

int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"gaugehost: loads a 32-bit panel gauge module (.gau) in an x86 emulator, "
                 "drives it as the panel host does and checks its binary contract"};
    // Exactly one subcommand is required; none, or more than one, is a ParseError.
    app.require_subcommand(1);

    // These variables are shared by all the subcommands; since only one parses, each value is read
    // back only for the one that ran.
    std::string file, script, cpu = "any";
    std::optional<std::string> fpu;
    bool json = false, relocate = false, preferred = false, no_sound = false;
    HostOptions options;
    int frames = 20000, cycles = 50;

    auto* inspect_cmd =
        app.add_subcommand("inspect", "describe a module: exports, imports, "
                                      "resources, version, header, elements, mouse");
    inspect_cmd->add_option("file", file, "the .gau file")->required();
    inspect_cmd->add_flag("--json", json, "print JSON instead of text");
    inspect_cmd->add_flag("--relocate", relocate, "load away from the preferred base");
    // Options that several commands share.
    const std::string cpu_help = "the oldest CPU the module must run on: " + cpu_names() +
                                 " (default: any, no check); an instruction beyond it, in the "
                                 "module's code or executed, breaks the contract";
    const std::string fpu_help = "the x87 control word before every call: "
                                 "precision=24|53|64,rounding=nearest|down|up|zero "
                                 "(default: precision=53,rounding=nearest, Windows' own)";
    inspect_cmd->add_option("--cpu", cpu, cpu_help);

    auto* run_cmd = app.add_subcommand("run", "drive a module through a script of steps");
    run_cmd->add_option("file", file, "the .gau file")->required();
    run_cmd->add_option("--script", script, "the steps, as JSON")->required();
    run_cmd->add_flag("--preferred-base", preferred, "load at the preferred base (no relocation)");
    run_cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
    run_cmd->add_option("--wav-out", options.wav_out, "write what Play plays to this WAV file");
    // The range check refuses a zero or absurd budget at parse time.
    run_cmd->add_option("--budget", options.budget, "instructions allowed per call")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1000000000000}));
    run_cmd->add_option("--cpu", cpu, cpu_help);
    run_cmd->add_option("--fpu", fpu, fpu_help);

    std::string png_dir;
    int png_scale = 1;
    run_cmd->add_option("--png-dir", png_dir, "write a picture of the gauge after every step")
        ->check(CLI::ExistingDirectory);
    run_cmd->add_option("--scale", png_scale, "enlarge the pictures")->check(CLI::Range(1, 16));

    RenderRequest picture;
    auto* render_cmd = app.add_subcommand("render", "draw the gauge as the panel host would");
    render_cmd->add_option("file", file, "the .gau file")->required();
    render_cmd->add_option("--lat", picture.lat, "aircraft latitude in degrees, north positive");
    render_cmd->add_option("--lon", picture.lon, "aircraft longitude in degrees, east positive");
    render_cmd->add_option("--heading", picture.heading, "aircraft heading in degrees");
    render_cmd->add_option("--var", picture.vars, "simulator variable, ID=VALUE (e.g. 0x98=1700)");
    // Repeating --var or --click appends to the vector, and the clicks are applied in order.
    render_cmd->add_option("--click", picture.clicks, "a click at gauge pixel X,Y (repeatable)");
    render_cmd->add_option("--frames", picture.frames, "frames run before drawing")
        ->check(CLI::Range(1, 100000));
    render_cmd->add_option("--scale", picture.scale, "enlarge the picture")
        ->check(CLI::Range(1, 16));
    render_cmd->add_option("--out", picture.out, "the PNG file to write")->required();
    render_cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
    render_cmd->add_option("--cpu", cpu, cpu_help);
    render_cmd->add_option("--fpu", fpu, fpu_help);

    auto* bench_cmd = app.add_subcommand("bench", "measure frame and load-to-kill cost");
    bench_cmd->add_option("file", file, "the .gau file")->required();
    bench_cmd->add_option("--frames", frames, "frames timed")->check(CLI::Range(1, 10000000));
    bench_cmd->add_option("--cycles", cycles, "load-to-kill cycles timed")
        ->check(CLI::Range(1, 100000));
    bench_cmd->add_option("--cpu", cpu, cpu_help);
    bench_cmd->add_flag("--preferred-base", preferred,
                        "load at the preferred base (no relocation)");

    try {
        // --help arrives as CallForHelp, which is caught before ParseError because it derives from
        // it; the help goes to out with status 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "gaugehost: " << e.what() << "\n";
        return 2;
    }

    try {
        // Parsed inside the try, so whatever these throw meets the exit-status mapping below.
        // Without --fpu the HostOptions default control word stays.
        options.cpu = parse_cpu(cpu);
        if (fpu) {
            options.x87_control = parse_fpu(*fpu);
        }
        if (inspect_cmd->parsed()) {
            // inspect loads at the preferred base unless --relocate is given. run, render and
            // bench relocate unless --preferred-base is given, and render offers no such flag.
            options.preferred_base = !relocate;
            return inspect(file, json, options, out, err);
        }
        options.preferred_base = preferred;
        // Set for every remaining command, though only run and render offer --no-sound; bench
        // always has a sound device.
        options.sound_device = !no_sound;
        if (run_cmd->parsed()) {
            return run(file, script, options, png_dir, png_scale, out, err);
        }
        if (render_cmd->parsed()) {
            return render_gauge(file, picture, options, err);
        }
        // Only bench can be left here, since require_subcommand(1) made exactly one subcommand
        // parse.
        const BenchFigures f = bench_module(file, options, frames, cycles);
        out << nlohmann::json{{"frame_instructions", f.frame_instructions},
                              {"frame_microseconds", f.frame_microseconds},
                              {"load_to_kill_instructions", f.cycle_instructions},
                              {"load_to_kill_milliseconds", f.cycle_milliseconds}}
                   .dump()
            << "\n";
        return 0;
    } catch (const BadInput& e) {
        err << "gaugehost: " << e.what() << "\n";
        return 2;
    } catch (const ModuleBroke& e) {
        err << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "gaugehost: internal error: " << e.what() << "\n";
        return 3;
    }
}

} // namespace gaugehost
