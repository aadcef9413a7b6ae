#include "host/commands/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

#include "host/base/printable.h"
#include "host/commands/anim.h"
#include "host/commands/bench.h"
#include "host/commands/expect.h"
#include "host/commands/flight.h"
#include "host/commands/picture.h"
#include "host/commands/report.h"
#include "host/commands/serve.h"
#include "host/commands/test_suite.h"
#include "host/commands/trace.h"
#include "host/driver/frame_driver.h"
#include "host/machine/guest.h"
#include "host/machine/wine_sandbox.h"
#include "host/render/overlay.h"

namespace gaugehost {

namespace {

// What a command printed must have reached its reader (not a closed or full standard output)
// before the command can say how the run ended.
void check_output(std::ostream& out) {
    if (!out.flush()) {
        standard_output_failed();
    }
}

// The status of a command that only prints: 0, or 2 with its line when that failed.
int printed(std::ostream& out, std::ostream& err) {
    try {
        check_output(out);
        return 0;
    } catch (const ReaderGone&) {
        return EXIT_READER_GONE;
    } catch (const BadInput& e) {
        err << "gaugehost: " << e.what() << "\n";
        return 2;
    }
}

int report_violations(const Session& s, std::ostream& out, std::ostream& err) {
    check_output(out);
    if (s.violations().empty()) {
        return 0;
    }
    err << printable(summary_line(s.violations())) << "\n";
    return 1;
}

// With --cpu (and no --json), inspect answers the question in one line instead of describing
// the module: "dist/ranvel.gau runs on the pentium: its code needs the i386".
int inspect(const std::string& file, bool json, HostOptions options, std::ostream& out,
            std::ostream& err) {
    Session s(file, options);
    const bool verdict = options.cpu && !json;
    try {
        // The mouse list is known only once the gauge is installed.
        start_gauge(s, options.install_value);
        const auto description = describe_module(s);
        stop_gauge(s);
        if (json) {
            out << description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
        } else if (!verdict) {
            print_text(out, description);
        }
    } catch (const ModuleBroke&) {
    }
    if (verdict) {
        const std::string cpu = cpu_name(*options.cpu);
        if (s.violations().empty()) {
            out << printable(file) << " runs on the " << cpu << ": its code needs the "
                << cpu_name(s.code_scan().oldest_cpu()) << "\n";
        } else {
            out << printable(file) << " does not run on the " << cpu << ": "
                << printable(s.violations().kept().front().message) << "\n";
        }
    }
    return report_violations(s, out, err);
}

// An output file the run will write, checked before the run starts: a name, a place that
// exists, and one this process can write (tried, and left as it was found).
void check_output_file(const std::string& path, const char* option) {
    if (path.empty()) {
        throw BadInput(std::string(option) + " needs a file name");
    }
    // "-" is standard output, which carries the command's own lines: not a file's place.
    if (path == "-") {
        throw BadInput(std::string(option) +
                       " takes a file name: standard output (-) carries the command's own lines");
    }
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (existed && std::filesystem::is_directory(path, ec)) {
        throw BadInput(std::string(option) + " " + path + " is a directory");
    }
    std::FILE* probe = std::fopen(path.c_str(), "ab");
    if (probe == nullptr) {
        throw BadInput("cannot write " + path + ": " + std::strerror(errno));
    }
    std::fclose(probe);
    if (!existed) {
        std::filesystem::remove(path, ec);
    }
}

// The files a command reads and writes, each with the option (or word) that names it: no two
// may be one file, or the last output written would be all that is left of them, and an
// output on an input would destroy it. Checked before anything is read or written.
void check_distinct_files(const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, const std::string*>> seen;
    for (const auto& [path, what] : files) {
        if (path.empty() || path == "-") {
            continue;
        }
        std::error_code ec;
        fs::path where = fs::weakly_canonical(fs::absolute(path, ec), ec);
        if (ec) {
            where = fs::absolute(path, ec).lexically_normal();
        }
        for (const auto& [other, other_what] : seen) {
            std::error_code same_ec;
            if (other == where || fs::equivalent(other, where, same_ec)) {
                throw BadInput(*other_what + " and " + what + " name the same file " + path);
            }
        }
        seen.emplace_back(where, &what);
    }
}

// The folder for `run --png-dir`, made if it does not exist yet, and tried with a file.
void prepare_output_dir(const std::string& dir) {
    if (dir.empty() || dir == "-") {
        throw BadInput("--png-dir needs a folder name");
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        throw BadInput("cannot make the folder " + dir +
                       (ec ? ": " + ec.message() : std::string(": a file is in the way")));
    }
    check_output_file(dir + "/.gaugehost-probe", "--png-dir");
}

// Writes a picture; a failure (a full disk, a device that refuses) is bad output, exit 2.
void write_picture(const std::string& path, const render::Image& picture) {
    try {
        render::write_png(path, picture);
    } catch (const std::runtime_error& e) {
        throw BadInput(e.what());
    }
}

// How long `run --anim` shows the picture of a step that is not a flight.
constexpr int STEP_MILLISECONDS = 500;

// Where `run --png-dir` puts the picture of a step.
std::string step_picture(const std::string& dir, size_t step) {
    char name[32];
    std::snprintf(name, sizeof name, "/step-%05zu.png", step);
    return dir + name;
}

// What `run` writes besides its lines.
struct RunOutputs {
    std::string png_dir, anim, trace, plot;
    int scale = 1;
    bool areas = false;
};

// A picture of the gauge after a frame, with its mouse areas over it when asked for.
render::Image picture_of(const Session& s, const std::vector<ElementResult>& frame, int scale,
                         bool areas) {
    render::Image picture = draw_gauge(s, frame, scale);
    return areas ? draw_areas(s, picture, scale) : picture;
}

// A note on standard error where --wav-out was given and the module played nothing: no file
// is written then, rather than a silent, empty one.
void note_nothing_played(Session& s, const HostOptions& options, std::ostream& err) {
    if (!options.wav_out.empty() && !s.sound().played_any()) {
        err << "gaugehost: note: the module played nothing, so no WAV was written to "
            << printable(options.wav_out) << "\n";
    }
}

// unmet_out, where given, receives the expectations the run missed.
int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const RunOutputs& o, std::ostream& out, std::ostream& err,
        std::vector<std::string>* unmet_out = nullptr) {
    const auto script = read_script(script_path, options);
    Session s(file, options);
    // The panel host draws only after a frame: a picture for each step that ran frames, and
    // for the animation one for every frame a fly step flew.
    Animation anim;
    uint64_t flown = 0;
    // Each picture of the animation says when it was drawn: the step, and the time since the
    // load at the host's 18 frames a second.
    uint64_t frames_run = 0;
    const auto captioned = [&](size_t step, const render::Image& picture) {
        char text[48];
        std::snprintf(text, sizeof text, "step %zu, %.2f s", step,
                      double(frames_run) / FRAMES_PER_SECOND);
        return render::caption_below(picture, text);
    };
    std::optional<Trace> trace;
    if (!o.trace.empty() || !o.plot.empty()) {
        trace.emplace(o.trace, !o.plot.empty());
    }
    RunHooks hooks;
    hooks.after_frame = [&](size_t step, const std::string& op,
                            const std::vector<ElementResult>& frame) {
        ++frames_run;
        if (trace) {
            trace->add(step, s.vars, frame);
        }
        if (!o.anim.empty() && op == "fly") {
            // Frame times in whole milliseconds that add up to 18 frames a second.
            const auto at = [](uint64_t n) { return int(n * 1000 / uint64_t(FRAMES_PER_SECOND)); };
            anim.add(captioned(step, picture_of(s, frame, o.scale, o.areas)),
                     at(flown + 1) - at(flown));
            ++flown;
        }
    };
    hooks.after_frames_step = [&](size_t step, const std::string& op,
                                  const std::vector<ElementResult>& frame) {
        if (!o.png_dir.empty()) {
            write_picture(step_picture(o.png_dir, step), picture_of(s, frame, o.scale, o.areas));
        }
        if (!o.anim.empty() && op != "fly") {
            anim.add(captioned(step, picture_of(s, frame, o.scale, o.areas)), STEP_MILLISECONDS);
        }
    };
    std::vector<std::string> unmet;
    hooks.unmet_expectations = &unmet;
    run_script(s, script, out, hooks);
    // The outputs drawn and encoded after the last step count against the run's time too.
    if (!o.anim.empty() && anim.frames() > 0) {
        anim.write(o.anim);
        check_deadline(options, "while writing the animation");
    }
    // A plot of nothing is not drawn: a note says so where the run itself went well.
    bool nothing_to_plot = false;
    if (trace) {
        trace->finish();
        if (!o.plot.empty()) {
            const std::optional<render::Image> plot = trace->plot();
            nothing_to_plot = !plot;
            if (plot) {
                check_deadline(options, "while drawing the plot");
                write_picture(o.plot, *plot);
            }
        }
    }
    for (const std::string& miss : unmet) {
        err << "gaugehost: " << printable(miss) << "\n";
    }
    if (unmet_out != nullptr) {
        *unmet_out = unmet;
    }
    const int status = report_violations(s, out, err);
    if (status != 0) {
        return status;
    }
    note_nothing_played(s, options, err);
    if (nothing_to_plot) {
        err << "gaugehost: note: no reading changed during the run, so no plot was written to "
            << printable(o.plot) << "\n";
    }
    return unmet.empty() ? 0 : EXIT_EXPECTATION_FAILED;
}

// What `render` sets up before its frames.
struct RenderRequest {
    std::optional<double> lat, lon, heading;
    std::vector<std::string> vars;   // ID=VALUE
    std::vector<std::string> clicks; // X,Y
    int frames = 1;
    int scale = 1;
    bool areas = false;
    std::string out;
};

std::pair<std::string, std::string> split_pair(const std::string& text, char separator,
                                               const char* what) {
    const auto at = text.find(separator);
    if (at == std::string::npos || at == 0 || at + 1 == text.size() ||
        text.find(separator, at + 1) != std::string::npos) {
        throw BadInput(std::string(what) + " \"" + text + "\" is not " +
                       (separator == '=' ? "ID=VALUE" : "X,Y"));
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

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
        const std::optional<uint32_t> number_id = parse_variable_id(id);
        if (!number_id) {
            throw BadInput("--var \"" + v +
                           "\" names no variable (decimal, or 0x and hexadecimal)");
        }
        in.vars.emplace_back(*number_id, number(value, "--var"));
    }
    for (const auto& c : r.clicks) {
        const auto [x, y] = split_pair(c, ',', "--click");
        const double px = number(x, "--click"), py = number(y, "--click");
        if (!(std::fabs(px) < 1e6 && std::fabs(py) < 1e6)) {
            throw BadInput("--click \"" + c + "\" lies nowhere near the gauge");
        }
        // A click lands on a whole pixel, as in a script: a fraction is refused, not cut.
        if (px != std::floor(px) || py != std::floor(py)) {
            throw BadInput("--click \"" + c + "\": X and Y must be whole gauge pixels");
        }
        in.clicks.emplace_back(static_cast<int>(px), static_cast<int>(py));
    }
    return in;
}

int render_gauge(const std::string& file, const RenderRequest& r, const HostOptions& options,
                 std::ostream& out, std::ostream& err) {
    const RenderInputs inputs = parse_render_inputs(r);
    Session s(file, options);
    try {
        start_gauge(s, options.install_value);
        if (r.lat) {
            s.vars[units::LATITUDE] = units::latitude_from_degrees(*r.lat);
        }
        if (r.lon) {
            s.vars[units::LONGITUDE] = units::longitude_from_degrees(*r.lon);
        }
        if (r.heading) {
            s.vars[units::HEADING] = *r.heading;
        }
        for (const auto& [id, value] : inputs.vars) {
            s.vars[id] = value;
        }
        // Clicks come between frames, as a user's would.
        std::vector<ElementResult> frame;
        // With the picture on standard output (--out -), what the clicks did is told on
        // standard error.
        std::ostream& told = r.out == "-" ? err : out;
        for (const auto& [x, y] : inputs.clicks) {
            frame = run_frame(s);
            told << describe_click(s, x, y, click_gauge(s, x, y)) << "\n";
        }
        for (int i = 0; i < r.frames; ++i) {
            frame = run_frame(s);
        }
        const render::Image picture = picture_of(s, frame, r.scale, r.areas);
        stop_gauge(s);
        if (s.violations().empty() && r.out == "-") {
            const std::vector<uint8_t> png = render::encode_png(picture);
            out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        } else if (s.violations().empty()) {
            write_picture(r.out, picture);
        }
    } catch (const ModuleBroke&) {
    }
    const int status = report_violations(s, out, err);
    if (status == 0) {
        note_nothing_played(s, options, err);
    }
    return status;
}

} // namespace

namespace {

// What `test` runs of one script: `run` without outputs, its step lines dropped, and how it
// ended kept rather than printed.
ScriptOutcome run_for_test(const std::string& module, const std::string& script,
                           const std::function<HostOptions()>& options) {
    struct Discard : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
    } discard;
    std::ostream nowhere(&discard);
    std::ostringstream said;
    ScriptOutcome o;
    try {
        o.status = run(module, script, options(), RunOutputs{}, nowhere, said, &o.unmet);
    } catch (const BadInput& e) {
        o.status = 2;
        said << e.what() << "\n";
    } catch (const ModuleBroke& e) {
        o.status = 1;
        said << e.what() << "\n";
    } catch (const std::exception& e) {
        o.status = 3;
        said << "internal error: " << e.what() << "\n";
    }
    // What ended it is the last line said (a missed expectation is in unmet, a note is none).
    if (o.status != 0 && o.status != EXIT_EXPECTATION_FAILED) {
        std::string line, last;
        std::istringstream lines(said.str());
        while (std::getline(lines, line)) {
            last = line;
        }
        o.message = last.rfind("gaugehost: ", 0) == 0 ? last.substr(11) : last;
    }
    return o;
}

constexpr const char* VERSION = "gaugehost 1.1.0";
constexpr const char* SUBCOMMANDS[] = {"inspect", "run", "render", "serve", "bench", "test"};
constexpr uint64_t MAX_BUDGET = 100'000'000;    // instructions in one call: seconds, not hours
constexpr double DEFAULT_TIMEOUT_SECONDS = 600; // a whole run

// The options every command shares, each meaning the same wherever it is given.
struct SharedOptions {
    bool preferred_base = false, relocate = false, no_sound = false;
    std::string wav_out, cpu = "any";
    std::optional<std::string> fpu;
    uint64_t budget = HostOptions{}.budget;
    double timeout = DEFAULT_TIMEOUT_SECONDS;
    std::string machine = "emulator";
    CLI::App* command = nullptr;

    // plays: the command runs frames and clicks whose sound a WAV file can keep.
    void add_to(CLI::App* cmd, bool loads_at_preferred_base, bool plays) {
        command = cmd;
        cmd->add_option("--machine", machine,
                        "what runs the module: emulator (the default: every instruction "
                        "checked) or wine (the real CPU under Wine, Windows' own loader and DLLs)")
            ->check(CLI::IsMember({"emulator", "wine"}));
        auto* preferred = cmd->add_flag("--preferred-base", preferred_base,
                                        std::string("load at the image's preferred base") +
                                            (loads_at_preferred_base ? " (the default here)" : ""));
        cmd->add_flag("--relocate", relocate,
                      std::string("load away from the preferred base, so relocations are "
                                  "applied") +
                          (loads_at_preferred_base ? "" : " (the default here)"))
            ->excludes(preferred);
        cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
        if (plays) {
            cmd->add_option("--wav-out", wav_out, "write what Play plays to this WAV file");
        }
        cmd->add_option("--budget", budget, "instructions allowed per call (at most 100000000)")
            ->check(CLI::Range(uint64_t{1}, MAX_BUDGET));
        cmd->add_option("--timeout", timeout,
                        "seconds the whole run may take; 0: no limit (default 600)")
            ->check(CLI::Range(0.0, 1e7));
        cmd->add_option("--cpu", cpu,
                        "the oldest CPU the module must run on: " + cpu_names() +
                            " (default: any, no check); an instruction beyond it, in the "
                            "module's code or executed, breaks the contract");
        cmd->add_option("--fpu", fpu,
                        "the x87 control word before every call: "
                        "precision=24|53|64,rounding=nearest|down|up|zero "
                        "(default: precision=53,rounding=nearest, Windows' own)");
    }

    HostOptions host(bool loads_at_preferred_base) const {
        HostOptions o;
        o.preferred_base = loads_at_preferred_base ? !relocate : preferred_base;
        o.sound_device = !no_sound;
        o.wav_out = wav_out;
        o.budget = budget;
        o.cpu = parse_cpu(cpu);
        if (fpu) {
            o.x87_control = parse_fpu(*fpu);
        }
        if (std::isnan(timeout)) {
            throw BadInput("--timeout: nan is not a number of seconds");
        }
        if (timeout > 0) {
            o.timeout_seconds = timeout;
            o.deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(timeout));
        }
        if (!wav_out.empty()) {
            check_output_file(wav_out, "--wav-out");
        }
        if (machine == "wine") {
            o.machine = MachineKind::Wine;
            if (!wav_out.empty()) {
                throw BadInput("--wav-out needs --machine emulator: on the real CPU the click "
                               "plays through Wine's DirectSound, which gaugehost does not hear");
            }
            // Before anything is made: where the wine machine cannot run, one line says why.
            if (const std::optional<std::string> why = wine_machine_unavailable()) {
                throw BadInput(wine_machine_refusal(*why));
            }
        }
        return o;
    }

    // What the real CPU cannot check, said once when it was asked for.
    void note_machine_limits(std::ostream& err) const {
        if (machine != "wine") {
            return;
        }
        if (command->count("--cpu") > 0 && cpu != "any") {
            err << "gaugehost: note: on --machine wine, --cpu checks the module's code as it "
                   "lies in the image; only the emulator checks every instruction it executes\n";
        }
        if (command->count("--budget") > 0) {
            err << "gaugehost: note: on --machine wine a call's budget is "
                << WineMachine::WINE_CALL_MILLISECONDS
                << " ms of the real CPU; only the emulator counts instructions\n";
        }
    }
};

// A first word that is no command: name it, and point at the help.
std::optional<std::string> unknown_command(int argc, const char* const* argv) {
    if (argc < 2 || argv[1][0] == '-') {
        return std::nullopt;
    }
    const std::string word = argv[1];
    for (const char* c : SUBCOMMANDS) {
        if (word == c) {
            return std::nullopt;
        }
    }
    return word;
}

// Edits (insertions, deletions, substitutions) between two names: how near a typo is.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The long options of argv that the command does not have, in the order given, each with the
// nearest it has: said before the command line is parsed, which would first say that a
// required option is missing.
std::optional<std::string> unknown_options(const CLI::App& app, const CLI::App& command, int argc,
                                           const char* const* argv) {
    std::string named;
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.rfind("--", 0) != 0) {
            continue;
        }
        const std::string name = arg.substr(0, arg.find('='));
        if (command.get_option_no_throw(name) != nullptr ||
            app.get_option_no_throw(name) != nullptr) {
            continue;
        }
        std::string nearest;
        size_t best = 3; // more edits than two: no suggestion
        for (const CLI::Option* o : command.get_options()) {
            for (const std::string& l : o->get_lnames()) {
                if (const size_t d = edit_distance(name.substr(2), l); d < best) {
                    best = d;
                    nearest = "--" + l;
                }
            }
        }
        named += (count++ == 0 ? "" : ", ") + printable(name) +
                 (nearest.empty() ? "" : " (did you mean " + nearest + "?)");
    }
    if (count == 0) {
        return std::nullopt;
    }
    return command.get_name() + " has no option" + (count > 1 ? "s " : " ") + named;
}

} // namespace

int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"gaugehost: loads a 32-bit panel gauge module (.gau) in an x86 emulator, "
                 "drives it as the panel host does and checks its binary contract"};
    app.require_subcommand(1);
    const std::string version = std::string(VERSION) + " (" + emulator_version() + ")";
    app.set_version_flag("--version", version);

    std::string file, script;
    bool json = false;
    SharedOptions shared;
    int frames = 20000, cycles = 50;

    auto* inspect_cmd =
        app.add_subcommand("inspect", "describe a module: exports, imports, "
                                      "resources, version, header, elements, mouse");
    inspect_cmd->add_option("file", file, "the .gau file")->required();
    inspect_cmd->add_flag("--json", json, "print JSON instead of text");
    shared.add_to(inspect_cmd, true, false);

    auto* run_cmd = app.add_subcommand("run", "drive a module through a script of steps");
    run_cmd->add_option("file", file, "the .gau file")->required();
    run_cmd->add_option("--script", script, "the steps, as JSON (-: standard input)")->required();
    shared.add_to(run_cmd, false, true);
    RunOutputs run_outputs;
    run_cmd->add_option("--png-dir", run_outputs.png_dir,
                        "write a picture of the gauge after every step that ran frames (the "
                        "folder is made)");
    run_cmd->add_option("--anim", run_outputs.anim,
                        "write an animated WebP: a picture per frame step, or per flown frame");
    run_cmd->add_option("--scale", run_outputs.scale, "enlarge the pictures")
        ->check(CLI::Range(1, 16));
    run_cmd->add_flag("--areas", run_outputs.areas,
                      "outline the mouse areas on the pictures, with their cursors and flags");
    run_cmd->add_option("--trace", run_outputs.trace,
                        "write every frame as a CSV row: time, aircraft, each element's values");
    run_cmd->add_option("--plot", run_outputs.plot,
                        "write a PNG plot of every value that changed against time");

    RenderRequest picture;
    auto* render_cmd = app.add_subcommand("render", "draw the gauge as the panel host would");
    render_cmd->add_option("file", file, "the .gau file")->required();
    render_cmd->add_option("--lat", picture.lat, "aircraft latitude in degrees, north positive");
    render_cmd->add_option("--lon", picture.lon, "aircraft longitude in degrees, east positive");
    render_cmd->add_option("--heading", picture.heading, "aircraft heading in degrees");
    render_cmd->add_option("--var", picture.vars, "simulator variable, ID=VALUE (e.g. 0x98=1700)");
    render_cmd->add_option("--click", picture.clicks, "a click at gauge pixel X,Y (repeatable)");
    render_cmd->add_option("--frames", picture.frames, "frames run before drawing")
        ->check(CLI::Range(1, 100000));
    render_cmd->add_option("--scale", picture.scale, "enlarge the picture")
        ->check(CLI::Range(1, 16));
    render_cmd->add_option("--out", picture.out, "the PNG file to write (-: standard output)")
        ->required();
    render_cmd->add_flag("--areas", picture.areas,
                         "outline the mouse areas, with their cursors and flags");
    shared.add_to(render_cmd, false, true);

    ServeOptions serving;
    auto* serve_cmd = app.add_subcommand("serve", "show the gauge live in a browser page");
    serve_cmd->add_option("file", file, "the .gau file")->required();
    serve_cmd->add_option("--port", serving.port, "the TCP port (default 8098; 0: any free port)")
        ->check(CLI::Range(0, 65535));
    serve_cmd->add_option("--listen", serving.listen,
                          "the address to listen on (default 127.0.0.1: this machine only)");
    serve_cmd->add_option("--scale", serving.scale, "enlarge the picture (default 3)")
        ->check(CLI::Range(1, 16));
    shared.add_to(serve_cmd, false, false);
    serve_cmd->get_option("--timeout")
        ->description("seconds one request's work may take (the load counts as one); a request "
                      "past it is cut short and answered 503, and the gauge runs on; 0: no "
                      "limit (the default)");

    auto* bench_cmd = app.add_subcommand("bench", "measure frame and load-to-kill cost");
    bench_cmd->add_option("file", file, "the .gau file")->required();
    bench_cmd->add_option("--frames", frames, "frames timed")->check(CLI::Range(1, 10000000));
    bench_cmd->add_option("--cycles", cycles, "load-to-kill cycles timed")
        ->check(CLI::Range(1, 100000));
    shared.add_to(bench_cmd, false, false);

    TestRequest testing;
    auto* test_cmd = app.add_subcommand(
        "test", "run scripts against their modules, a line each and a summary (for CI)");
    test_cmd->add_option("scripts", testing.paths, "script files, or folders of them (*.json)")
        ->required();
    test_cmd->add_option("--modules", testing.modules,
                         "the folder of the modules; each script runs against the one its name "
                         "begins with (default: dist)");
    test_cmd->add_option("--junit", testing.junit,
                         "write JUnit XML for a CI server: a test case a script, a failure a "
                         "missed expectation");
    test_cmd->add_flag("--tap", testing.tap, "print TAP instead of a line a script");
    shared.add_to(test_cmd, false, false);
    test_cmd->get_option("--timeout")
        ->description("seconds each script's run may take; 0: no limit (default 600)");

    // Every command's help ends with what its exit status means and where scripts are told.
    const std::string footer =
        "Exit status: 0 all well; 1 the module broke its contract; 2 bad input (the file, the "
        "script, an option, an output that cannot be written, a run past its --timeout); 3 a "
        "fault of gaugehost itself; 4 a script's expectation missed (run, test); 141 standard "
        "output's reader left.\nScripts, their steps and expectations: docs/scripts.md and the "
        "README's \"Driving a gauge with gaugehost\".";
    app.footer(footer);
    for (CLI::App* cmd : {inspect_cmd, run_cmd, render_cmd, serve_cmd, bench_cmd, test_cmd}) {
        cmd->footer(footer);
    }

    if (const std::optional<std::string> word = unknown_command(argc, argv)) {
        std::string commands;
        for (const char* c : SUBCOMMANDS) {
            commands += (commands.empty() ? "" : ", ") + std::string(c);
        }
        err << "gaugehost: unknown command \"" << printable(*word) << "\" (" << commands
            << "); see gaugehost --help\n";
        return 2;
    }
    for (const CLI::App* cmd : {inspect_cmd, run_cmd, render_cmd, serve_cmd, bench_cmd, test_cmd}) {
        if (argc > 1 && cmd->get_name() == argv[1]) {
            if (const std::optional<std::string> typos = unknown_options(app, *cmd, argc, argv)) {
                err << "gaugehost: " << *typos << "\n";
                return 2;
            }
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out << app.help();
        return printed(out, err);
    } catch (const CLI::CallForVersion& e) {
        out << version << "\n";
        return printed(out, err);
    } catch (const CLI::ParseError& e) {
        err << "gaugehost: " << printable(e.what()) << "\n";
        return 2;
    }

    try {
        if (inspect_cmd->parsed()) {
            return inspect(file, json, shared.host(true), out, err);
        }
        if (test_cmd->parsed()) {
            // Checked once before any script runs; each run's time limit starts with it.
            shared.host(false);
            shared.note_machine_limits(err);
            if (!testing.junit.empty() || test_cmd->count("--junit") > 0) {
                std::vector<std::pair<std::string, std::string>> files{{testing.junit, "--junit"}};
                for (const std::string& named : scripts_named(testing.paths)) {
                    files.emplace_back(named, "the script " + named);
                }
                check_distinct_files(files);
                check_output_file(testing.junit, "--junit");
            }
            const int status = test_scripts(
                testing,
                [&](const std::string& module, const std::string& one_script) {
                    return run_for_test(module, one_script, [&] { return shared.host(false); });
                },
                out);
            check_output(out);
            return status;
        }
        const HostOptions options = shared.host(false);
        shared.note_machine_limits(err);
        const std::string module_file = "the module " + file;
        if (run_cmd->parsed()) {
            check_distinct_files({{file, module_file},
                                  {script, "--script"},
                                  {shared.wav_out, "--wav-out"},
                                  {run_outputs.anim, "--anim"},
                                  {run_outputs.trace, "--trace"},
                                  {run_outputs.plot, "--plot"}});
            if (!run_outputs.png_dir.empty() || run_cmd->count("--png-dir") > 0) {
                prepare_output_dir(run_outputs.png_dir);
            }
            for (const auto& [path, option] : {std::pair{&run_outputs.anim, "--anim"},
                                               {&run_outputs.trace, "--trace"},
                                               {&run_outputs.plot, "--plot"}}) {
                if (!path->empty() || run_cmd->count(option) > 0) {
                    check_output_file(*path, option);
                }
            }
            return run(file, script, options, run_outputs, out, err);
        }
        if (render_cmd->parsed()) {
            check_distinct_files(
                {{file, module_file}, {picture.out, "--out"}, {shared.wav_out, "--wav-out"}});
            if (picture.out != "-") {
                check_output_file(picture.out, "--out");
            }
            return render_gauge(file, picture, options, out, err);
        }
        check_distinct_files({{file, module_file}, {shared.wav_out, "--wav-out"}});
        if (serve_cmd->parsed()) {
            // A server runs until it is stopped: its time limit is each request's own.
            HostOptions serving_options = options;
            serving_options.deadline.reset();
            serving.request_seconds = serve_cmd->count("--timeout") > 0 ? shared.timeout : 0;
            return serve_module(file, serving, serving_options, out, err);
        }
        const BenchFigures f = bench_module(file, options, frames, cycles);
        // The real CPU counts no instructions: those fields say so.
        const auto counted = [&](uint64_t n) {
            return f.counted ? nlohmann::json(n) : nlohmann::json(EMULATOR_ONLY);
        };
        nlohmann::json figures{{"frame_instructions", counted(f.frame_instructions)},
                               {"frame_microseconds", f.frame_microseconds},
                               {"load_to_kill_instructions", counted(f.cycle_instructions)},
                               {"load_to_kill_milliseconds", f.cycle_milliseconds}};
        // On the real CPU a frame's time is mostly the pipe to Wine: the module's own share.
        if (f.frame_own_microseconds) {
            figures["frame_own_microseconds"] = *f.frame_own_microseconds;
        }
        out << figures.dump() << "\n";
        check_output(out);
        return 0;
    } catch (const ReaderGone&) {
        return EXIT_READER_GONE;
    } catch (const BadInput& e) {
        err << "gaugehost: " << printable(e.what()) << "\n";
        return 2;
    } catch (const ModuleBroke& e) {
        err << printable(e.what()) << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "gaugehost: internal error: " << printable(e.what()) << "\n";
        return 3;
    }
}

} // namespace gaugehost
