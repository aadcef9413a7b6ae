#include "host/commands/cli.h"

#include <CLI/CLI.hpp>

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
#include "host/commands/flight.h"
#include "host/commands/picture.h"
#include "host/commands/report.h"
#include "host/commands/serve.h"
#include "host/driver/frame_driver.h"

namespace gaugehost {

namespace {

// What a command printed must have reached its reader (not a closed or full standard output)
// before the command can say how the run ended.
void check_output(std::ostream& out) {
    if (!out.flush()) {
        throw BadInput("cannot write standard output");
    }
}

// The status of a command that only prints: 0, or 2 with its line when that failed.
int printed(std::ostream& out, std::ostream& err) {
    try {
        check_output(out);
        return 0;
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

int inspect(const std::string& file, bool json, HostOptions options, std::ostream& out,
            std::ostream& err) {
    Session s(file, options);
    try {
        // The mouse list is known only once the gauge is installed.
        start_gauge(s, options.install_value);
        const auto description = describe_module(s);
        stop_gauge(s);
        if (json) {
            out << description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
        } else {
            print_text(out, description);
        }
    } catch (const ModuleBroke&) {
    }
    return report_violations(s, out, err);
}

// An output file the run will write, checked before the run starts: a name, a place that
// exists, and one this process can write (tried, and left as it was found).
void check_output_file(const std::string& path, const char* option) {
    if (path.empty()) {
        throw BadInput(std::string(option) + " needs a file name");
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

// The folder for `run --png-dir`, made if it does not exist yet, and tried with a file.
void prepare_output_dir(const std::string& dir) {
    if (dir.empty()) {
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

int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const std::string& png_dir, const std::string& anim_path, int scale, std::ostream& out,
        std::ostream& err) {
    const auto script = read_script(script_path, options);
    Session s(file, options);
    // The animation holds a picture of every step, or of every frame a fly step flew.
    Animation anim;
    uint64_t flown = 0;
    bool step_flew = false;
    const StepObserver draw_step = [&](size_t step, const std::vector<ElementResult>& frame) {
        if (!png_dir.empty()) {
            write_picture(step_picture(png_dir, step), draw_gauge(s, frame, scale));
        }
        if (!anim_path.empty() && !step_flew) {
            anim.add(draw_gauge(s, frame, scale), STEP_MILLISECONDS);
        }
        step_flew = false;
    };
    FrameObserver draw_flown_frame;
    if (!anim_path.empty()) {
        draw_flown_frame = [&](const std::vector<ElementResult>& frame) {
            // Frame times in whole milliseconds that add up to 18 frames a second.
            const auto at = [](uint64_t n) { return int(n * 1000 / uint64_t(FRAMES_PER_SECOND)); };
            anim.add(draw_gauge(s, frame, scale), at(flown + 1) - at(flown));
            ++flown;
            step_flew = true;
        };
    }
    run_script(s, script, out, draw_step, draw_flown_frame);
    if (!anim_path.empty() && anim.frames() > 0) {
        anim.write(anim_path);
    }
    return report_violations(s, out, err);
}

// What `render` sets up before its frames.
struct RenderRequest {
    std::optional<double> lat, lon, heading;
    std::vector<std::string> vars;   // ID=VALUE
    std::vector<std::string> clicks; // X,Y
    int frames = 1;
    int scale = 1;
    std::string out;
};

std::pair<std::string, std::string> split_pair(const std::string& text, char separator,
                                               const char* what) {
    const auto at = text.find(separator);
    if (at == std::string::npos || at == 0 || at + 1 == text.size()) {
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
        for (const auto& [x, y] : inputs.clicks) {
            frame = run_frame(s);
            click_gauge(s, x, y);
        }
        for (int i = 0; i < r.frames; ++i) {
            frame = run_frame(s);
        }
        const render::Image picture = draw_gauge(s, frame, r.scale);
        stop_gauge(s);
        if (s.violations().empty()) {
            write_picture(r.out, picture);
        }
    } catch (const ModuleBroke&) {
    }
    return report_violations(s, out, err);
}

} // namespace

namespace {

constexpr const char* VERSION = "gaugehost 1.1.0";
constexpr const char* SUBCOMMANDS[] = {"inspect", "run", "render", "serve", "bench"};
constexpr uint64_t MAX_BUDGET = 100'000'000;    // instructions in one call: seconds, not hours
constexpr double DEFAULT_TIMEOUT_SECONDS = 600; // a whole run

// The options every command shares, each meaning the same wherever it is given.
struct SharedOptions {
    bool preferred_base = false, relocate = false, no_sound = false;
    std::string wav_out, cpu = "any";
    std::optional<std::string> fpu;
    uint64_t budget = HostOptions{}.budget;
    double timeout = DEFAULT_TIMEOUT_SECONDS;

    void add_to(CLI::App* cmd, bool loads_at_preferred_base) {
        auto* preferred = cmd->add_flag("--preferred-base", preferred_base,
                                        std::string("load at the image's preferred base") +
                                            (loads_at_preferred_base ? " (the default here)" : ""));
        cmd->add_flag("--relocate", relocate,
                      std::string("load away from the preferred base, so relocations are "
                                  "applied") +
                          (loads_at_preferred_base ? "" : " (the default here)"))
            ->excludes(preferred);
        cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
        cmd->add_option("--wav-out", wav_out, "write what Play plays to this WAV file");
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
        return o;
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

} // namespace

int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"gaugehost: loads a 32-bit panel gauge module (.gau) in an x86 emulator, "
                 "drives it as the panel host does and checks its binary contract"};
    app.require_subcommand(1);
    app.set_version_flag("--version", VERSION);

    std::string file, script;
    bool json = false;
    SharedOptions shared;
    int frames = 20000, cycles = 50;

    auto* inspect_cmd =
        app.add_subcommand("inspect", "describe a module: exports, imports, "
                                      "resources, version, header, elements, mouse");
    inspect_cmd->add_option("file", file, "the .gau file")->required();
    inspect_cmd->add_flag("--json", json, "print JSON instead of text");
    shared.add_to(inspect_cmd, true);

    auto* run_cmd = app.add_subcommand("run", "drive a module through a script of steps");
    run_cmd->add_option("file", file, "the .gau file")->required();
    run_cmd->add_option("--script", script, "the steps, as JSON (-: standard input)")->required();
    shared.add_to(run_cmd, false);
    std::string png_dir;
    int png_scale = 1;
    run_cmd->add_option("--png-dir", png_dir,
                        "write a picture of the gauge after every step (the folder is made)");
    std::string anim_path;
    run_cmd->add_option("--anim", anim_path,
                        "write an animated WebP: a picture per step, or per flown frame");
    run_cmd->add_option("--scale", png_scale, "enlarge the pictures")->check(CLI::Range(1, 16));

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
    render_cmd->add_option("--out", picture.out, "the PNG file to write")->required();
    shared.add_to(render_cmd, false);

    ServeOptions serving;
    auto* serve_cmd = app.add_subcommand("serve", "show the gauge live in a browser page");
    serve_cmd->add_option("file", file, "the .gau file")->required();
    serve_cmd->add_option("--port", serving.port, "the TCP port (default 8098; 0: any free port)")
        ->check(CLI::Range(0, 65535));
    serve_cmd->add_option("--listen", serving.listen,
                          "the address to listen on (default 127.0.0.1: this machine only)");
    serve_cmd->add_option("--scale", serving.scale, "enlarge the picture (default 3)")
        ->check(CLI::Range(1, 16));
    shared.add_to(serve_cmd, false);

    auto* bench_cmd = app.add_subcommand("bench", "measure frame and load-to-kill cost");
    bench_cmd->add_option("file", file, "the .gau file")->required();
    bench_cmd->add_option("--frames", frames, "frames timed")->check(CLI::Range(1, 10000000));
    bench_cmd->add_option("--cycles", cycles, "load-to-kill cycles timed")
        ->check(CLI::Range(1, 100000));
    shared.add_to(bench_cmd, false);

    if (const std::optional<std::string> word = unknown_command(argc, argv)) {
        err << "gaugehost: unknown command \"" << printable(*word)
            << "\" (inspect, run, render, serve, bench); see gaugehost --help\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out << app.help();
        return printed(out, err);
    } catch (const CLI::CallForVersion& e) {
        out << VERSION << "\n";
        return printed(out, err);
    } catch (const CLI::ParseError& e) {
        err << "gaugehost: " << printable(e.what()) << "\n";
        return 2;
    }

    try {
        if (inspect_cmd->parsed()) {
            return inspect(file, json, shared.host(true), out, err);
        }
        const HostOptions options = shared.host(false);
        if (run_cmd->parsed()) {
            if (!png_dir.empty() || run_cmd->count("--png-dir") > 0) {
                prepare_output_dir(png_dir);
            }
            if (!anim_path.empty()) {
                check_output_file(anim_path, "--anim");
            }
            return run(file, script, options, png_dir, anim_path, png_scale, out, err);
        }
        if (render_cmd->parsed()) {
            check_output_file(picture.out, "--out");
            return render_gauge(file, picture, options, out, err);
        }
        if (serve_cmd->parsed()) {
            // A server runs until it is stopped: a time limit only when one is asked for.
            HostOptions serving_options = options;
            if (serve_cmd->count("--timeout") == 0) {
                serving_options.deadline.reset();
            }
            return serve_module(file, serving, serving_options, out, err);
        }
        const BenchFigures f = bench_module(file, options, frames, cycles);
        out << nlohmann::json{{"frame_instructions", f.frame_instructions},
                              {"frame_microseconds", f.frame_microseconds},
                              {"load_to_kill_instructions", f.cycle_instructions},
                              {"load_to_kill_milliseconds", f.cycle_milliseconds}}
                   .dump()
            << "\n";
        check_output(out);
        return 0;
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
