#include "host/cli.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <sstream>

#include "host/bench.h"
#include "host/report.h"

namespace gaugehost {

namespace {

int report_violations(const Session& s, std::ostream& err) {
    const auto& v = s.violations();
    if (v.empty()) {
        return 0;
    }
    err << v.front().message;
    if (v.size() > 1) {
        err << " (and " << v.size() - 1 << " more)";
    }
    err << "\n";
    return 1;
}

int inspect(const std::string& file, bool json, bool relocate, std::ostream& out,
            std::ostream& err) {
    HostOptions options;
    options.preferred_base = !relocate;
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
            out << description.dump(2) << "\n";
        } else {
            print_text(out, description);
        }
    } catch (const ModuleBroke&) {
    }
    return report_violations(s, err);
}

int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        std::ostream& out, std::ostream& err) {
    const auto script = read_script(script_path);
    Session s(file, options);
    run_script(s, script, out);
    return report_violations(s, err);
}

} // namespace

int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"gaugehost: loads a 32-bit panel gauge module (.gau) in an x86 emulator, "
                 "drives it as the panel host does and checks its binary contract"};
    app.require_subcommand(1);

    std::string file, script;
    bool json = false, relocate = false, preferred = false, no_sound = false;
    HostOptions options;
    int frames = 20000, cycles = 50;

    auto* inspect_cmd =
        app.add_subcommand("inspect", "describe a module: exports, imports, "
                                      "resources, version, header, elements, mouse");
    inspect_cmd->add_option("file", file, "the .gau file")->required();
    inspect_cmd->add_flag("--json", json, "print JSON instead of text");
    inspect_cmd->add_flag("--relocate", relocate, "load away from the preferred base");

    auto* run_cmd = app.add_subcommand("run", "drive a module through a script of steps");
    run_cmd->add_option("file", file, "the .gau file")->required();
    run_cmd->add_option("--script", script, "the steps, as JSON")->required();
    run_cmd->add_flag("--preferred-base", preferred, "load at the preferred base (no relocation)");
    run_cmd->add_flag("--no-sound", no_sound, "no sound device: DirectSoundCreate fails");
    run_cmd->add_option("--wav-out", options.wav_out, "write what Play plays to this WAV file");
    run_cmd->add_option("--budget", options.budget, "instructions allowed per call")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1000000000000}));

    auto* bench_cmd = app.add_subcommand("bench", "measure frame and load-to-kill cost");
    bench_cmd->add_option("file", file, "the .gau file")->required();
    bench_cmd->add_option("--frames", frames, "frames timed")->check(CLI::Range(1, 10000000));
    bench_cmd->add_option("--cycles", cycles, "load-to-kill cycles timed")
        ->check(CLI::Range(1, 100000));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "gaugehost: " << e.what() << "\n";
        return 2;
    }

    try {
        if (inspect_cmd->parsed()) {
            return inspect(file, json, relocate, out, err);
        }
        options.preferred_base = preferred;
        options.sound_device = !no_sound;
        if (run_cmd->parsed()) {
            return run(file, script, options, out, err);
        }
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
