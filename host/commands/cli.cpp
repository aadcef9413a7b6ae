/*
 * Parses gaugehost's command line with CLI11 into six subcommands, runs the one chosen, and turns
 * every outcome into an exit status. SharedOptions registers the options all commands share and
 * converts them into HostOptions, and each command adds its own options on top. Before CLI11
 * parses anything, the first word and the long options are checked by hand, so a typo is named
 * together with a near match. After parsing, output files are checked to be distinct and writable
 * before any work begins. Exceptions map to statuses: ModuleBroke gives 1, BadInput 2, any other
 * std::exception 3, and ReaderGone gives EXIT_READER_GONE.
 */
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
#include "host/commands/bench.h"
#include "host/commands/inspect.h"
#include "host/commands/outputs.h"
#include "host/commands/render_gauge.h"
#include "host/commands/run.h"
#include "host/commands/serve.h"
#include "host/commands/test_suite.h"
#include "host/process/module_process.h"
#include "host/script/step_json.h"

namespace gaugehost {

namespace {

// The status of a command that only prints: 0, or 2 with its line when that failed.
int printed(std::ostream& out, std::ostream& err) {
    // Help or version text has already been written to out. Only check_output decides the status:
    // a departed reader gives EXIT_READER_GONE with nothing printed, and another output failure
    // prints one line and gives 2.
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

} // namespace

namespace {

// --version prints this together with emulator_version().
constexpr const char* VERSION = "gaugehost 1.1.0";
// This list must name the same commands that gaugehost_main adds. unknown_command and its error
// message use this list, not CLI11's.
constexpr const char* SUBCOMMANDS[] = {"inspect", "run", "render", "serve", "bench", "test"};
constexpr uint64_t MAX_BUDGET = 100'000'000;    // instructions in one call: seconds, not hours
constexpr double DEFAULT_TIMEOUT_SECONDS = 600; // a whole run

// The options every command shares, each meaning the same wherever it is given.
struct SharedOptions {
    bool preferred_base = false, relocate = false, no_sound = false;
    std::string wav_out, cpu = "any";
    std::optional<std::string> fpu;
    // The default comes from HostOptions itself, so the budget's default lives in one place.
    uint64_t budget = HostOptions{}.budget;
    double timeout = DEFAULT_TIMEOUT_SECONDS;
    std::string machine = "emulator";
    // add_to sets this, and note_machine_limits reads it, so add_to must run first.
    CLI::App* command = nullptr;

    // plays: the command runs frames and clicks whose sound a WAV file can keep.
    void add_to(CLI::App* cmd, bool loads_at_preferred_base, bool plays) {
        command = cmd;
        cmd->add_option("--machine", machine,
                        "what runs the module: emulator (the default: every instruction "
                        "checked) or wine (the real CPU under Wine, Windows' own loader and DLLs)")
            ->check(CLI::IsMember({"emulator", "wine"}));
        // The flag is kept so that --relocate can exclude it; giving both on one command is a
        // parse error.
        auto* preferred = cmd->add_flag("--preferred-base", preferred_base,
                                        std::string("load at the image's preferred base") +
                                            (loads_at_preferred_base ? " (the default here)" : ""));
        // loads_at_preferred_base decides which of the two flags' help says "the default here".
        cmd->add_flag("--relocate", relocate,
                      std::string("load away from the preferred base, so relocations are "
                                  "applied") +
                          (loads_at_preferred_base ? "" : " (the default here)"))
            ->excludes(preferred);
        cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
        // Only commands that play get --wav-out; for the others wav_out stays empty.
        if (plays) {
            cmd->add_option("--wav-out", wav_out, "write what Play plays to this WAV file");
        }
        // A budget of 0 is refused, as is anything above MAX_BUDGET.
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

    // Each call reads the clock anew, so the --timeout deadline starts when host is called, not
    // when the line was parsed. Callers that need a fresh limit per run therefore call it again.
    HostOptions host(bool loads_at_preferred_base) const {
        HostOptions o;
        // For example, with neither flag given, inspect (true) loads at the preferred base and
        // every other command relocates. --relocate or --preferred-base flips that.
        o.preferred_base = loads_at_preferred_base ? !relocate : preferred_base;
        o.sound_device = !no_sound;
        o.wav_out = wav_out;
        o.budget = budget;
        o.cpu = parse_cpu(cpu);
        if (fpu) {
            o.x87_control = parse_fpu(*fpu);
        }
        // A NaN would fail the timeout > 0 test below and quietly mean no limit, so it is refused
        // here.
        if (std::isnan(timeout)) {
            throw BadInput("--timeout: nan is not a number of seconds");
        }
        if (timeout > 0) {
            o.timeout_seconds = timeout;
            // For example, 600 becomes now plus 600 seconds in steady_clock ticks; duration_cast
            // truncates any fraction of a tick.
            o.deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(timeout));
        }
        if (!wav_out.empty()) {
            check_output_file(wav_out, "--wav-out");
        }
        // Only "wine" changes the machine; "emulator" keeps HostOptions' default.
        if (machine == "wine") {
            o.machine = MachineKind::Wine;
        }
        // Before anything is made: where the machine cannot run here, or cannot take these
        // options, one line says why.
        check_machine(o);
        return o;
    }

    // What the real CPU cannot check, said once when it was asked for.
    void note_machine_limits(std::ostream& err) const {
        // count tells an explicit option from its default: the notes are asked for only when --cpu
        // named a CPU other than any, or when --budget was given at all.
        for (const std::string& note : machine_notes(
                 machine == "wine" ? MachineKind::Wine : MachineKind::Emulator,
                 command->count("--cpu") > 0 && cpu != "any", command->count("--budget") > 0)) {
            err << "gaugehost: note: " << note << "\n";
        }
    }
};

// A first word that is no command: name it, and point at the help.
std::optional<std::string> unknown_command(int argc, const char* const* argv) {
    // With no word, or an option first, the line is left to CLI11, which handles --help, --version
    // and a missing command.
    if (argc < 2 || argv[1][0] == '-') {
        return std::nullopt;
    }
    const std::string word = argv[1];
    // Only an exact match is a command; a prefix such as "ru" is reported as unknown.
    for (const char* c : SUBCOMMANDS) {
        if (word == c) {
            return std::nullopt;
        }
    }
    return word;
}

// Edits (insertions, deletions, substitutions) between two names: how near a typo is.
size_t edit_distance(const std::string& a, const std::string& b) {
    // Levenshtein distance kept in one row: row[j] holds the previous row's value until it is
    // overwritten, and diagonal holds the old row[j-1]. A swap counts as two substitutions, so
    // "sacle" against "scale" is 2.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // These are, in order, a deletion from the row above, an insertion from the left, and
            // a match or substitution from the diagonal.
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
    // Scanning starts after the program and the command word, and stops at "--", because
    // everything after it is positional.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        // Short options and positionals are not checked here; CLI11 reports them.
        if (arg.rfind("--", 0) != 0) {
            continue;
        }
        // "--scale=3" is looked up as "--scale".
        const std::string name = arg.substr(0, arg.find('='));
        // Options of the top-level app, such as --help, count as known on every command.
        if (command.get_option_no_throw(name) != nullptr ||
            app.get_option_no_throw(name) != nullptr) {
            continue;
        }
        std::string nearest;
        // Only distances 0 to 2 are suggested. Because the comparison is strict, a tie keeps the
        // first name found.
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
    // For example: "run has no options --scle (did you mean --scale?), --x".
    return command.get_name() + " has no option" + (count > 1 ? "s " : " ") + named;
}

} // namespace

int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"gaugehost: loads a 32-bit panel gauge module (.gau) in an x86 emulator, "
                 "drives it as the panel host does and checks its binary contract"};
    // Exactly one subcommand is required.
    app.require_subcommand(1);
    const std::string version = std::string(VERSION) + " (" + emulator_version() + ")";
    app.set_version_flag("--version", version);

    // One set of variables serves every command, since only one command is ever parsed.
    std::string file, script;
    bool json = false;
    SharedOptions shared;
    int frames = 20000, cycles = 50;

    auto* inspect_cmd =
        app.add_subcommand("inspect", "describe a module: exports, imports, "
                                      "resources, version, header, elements, mouse");
    inspect_cmd->add_option("file", file, "the .gau file")->required();
    inspect_cmd->add_flag("--json", json, "print JSON instead of text");
    // Passing true makes inspect alone load at the preferred base by default.
    shared.add_to(inspect_cmd, true, false);

    auto* run_cmd = app.add_subcommand("run", "drive a module through a script of steps");
    run_cmd->add_option("file", file, "the .gau file")->required();
    run_cmd->add_option("--script", script, "the steps, as JSON (-: standard input)")->required();
    bool watch_run = false;
    run_cmd->add_flag("--watch", watch_run,
                      "run again whenever the module or the script is rewritten, until "
                      "interrupted");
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
    auto* plot_option = run_cmd->add_option(
        "--plot", run_outputs.plot, "write a PNG plot of every value that changed against time");
    // The value is split on commas, and CLI11 refuses --plot-series without --plot.
    run_cmd
        ->add_option("--plot-series", run_outputs.plot_series,
                     "the plot's series, by their names in --trace's columns, in this order "
                     "(comma-separated; default: every reading that changed)")
        ->delimiter(',')
        ->needs(plot_option);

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
    serve_cmd->add_flag("--watch", serving.watch,
                        "load the module again whenever its file is rewritten, in the same state "
                        "(every step taken replayed); the page follows by itself");
    shared.add_to(serve_cmd, false, false);
    // The help is reworded after add_to created the option. Serve applies the timeout per request
    // and defaults to no limit, as the code below shows.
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

    // This check runs before app.parse, so an unknown word gets the list of commands rather than
    // CLI11's message.
    if (const std::optional<std::string> word = unknown_command(argc, argv)) {
        std::string commands;
        for (const char* c : SUBCOMMANDS) {
            commands += (commands.empty() ? "" : ", ") + std::string(c);
        }
        err << "gaugehost: unknown command \"" << printable(*word) << "\" (" << commands
            << "); see gaugehost --help\n";
        return 2;
    }
    // Only the command named by argv[1] is checked for unknown long options.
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
        // Every other parse failure, such as a missing required option or a value out of range, is
        // bad input.
        err << "gaugehost: " << printable(e.what()) << "\n";
        return 2;
    }

    try {
        if (inspect_cmd->parsed()) {
            // Inspect is the only command that passes true, so it loads at the preferred base
            // unless --relocate is given.
            return inspect(file, json, shared.host(true), out, err);
        }
        if (test_cmd->parsed()) {
            // Checked once before any script runs; each run's time limit starts with it.
            shared.host(false);
            shared.note_machine_limits(err);
            // count catches an explicitly empty --junit, which then goes through the checks
            // instead of being skipped. The JUnit file must also differ from every script it
            // reports on.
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
        // Run, render and bench share these options, so their deadline starts here.
        const HostOptions options = shared.host(false);
        shared.note_machine_limits(err);
        const std::string module_file = "the module " + file;
        if (run_cmd->parsed()) {
            // No output may overwrite the module, the script, or another output.
            check_distinct_files({{file, module_file},
                                  {script, "--script"},
                                  {shared.wav_out, "--wav-out"},
                                  {run_outputs.anim, "--anim"},
                                  {run_outputs.trace, "--trace"},
                                  {run_outputs.plot, "--plot"}});
            // As with --junit, an explicit empty value is checked rather than ignored.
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
            if (watch_run) {
                // The lambda rebuilds the options each time it is called, so every rerun gets a
                // fresh deadline.
                return run_watching(
                    file, script, [&] { return shared.host(false); }, run_outputs, out, err);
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
        // Only serve and bench reach this line, and neither has other files to compare.
        check_distinct_files({{file, module_file}, {shared.wav_out, "--wav-out"}});
        if (serve_cmd->parsed()) {
            // A server runs until it is stopped: its time limit is each request's own.
            HostOptions serving_options = options;
            // The whole-run deadline is dropped. request_seconds uses --timeout only when it was
            // given, so the 600-second default never applies to serve.
            serving_options.deadline.reset();
            serving.request_seconds = serve_cmd->count("--timeout") > 0 ? shared.timeout : 0;
            return serve_module(file, serving, serving_options, out, err);
        }
        // Exactly one subcommand was parsed and all the others have returned, so only bench
        // reaches this line.
        const BenchFigures f = bench_module(file, options, frames, cycles);
        // The real CPU counts no instructions: those fields say so.
        const auto counted = [&](uint64_t n) {
            // Without instruction counting, the field holds the EMULATOR_ONLY value instead of a
            // count of 0.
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
        // A failed write of the figures surfaces here as ReaderGone or BadInput and maps to a
        // status below.
        check_output(out);
        return 0;
    } catch (const ReaderGone&) {
        return EXIT_READER_GONE;
    } catch (const BadInput& e) {
        err << "gaugehost: " << printable(e.what()) << "\n";
        return 2;
    } catch (const ModuleBroke& e) {
        // A broken contract prints its own summary line, without the "gaugehost:" prefix, and
        // gives 1.
        err << printable(e.what()) << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Any other exception is reported as gaugehost's own fault, with status 3.
        err << "gaugehost: internal error: " << printable(e.what()) << "\n";
        return 3;
    }
}

} // namespace gaugehost
