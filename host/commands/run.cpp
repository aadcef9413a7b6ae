#include "host/commands/run.h"

#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "host/base/errors.h"
#include "host/base/file_stamp.h"
#include "host/base/printable.h"
#include "host/commands/anim.h"
#include "host/commands/outputs.h"
#include "host/commands/trace.h"
#include "host/render/overlay.h"
#include "host/render/plot.h"
#include "host/script/expect.h"
#include "host/script/run_script.h"

namespace gaugehost {

namespace {

// How long `run --anim` shows the picture of a step that is not a flight.
constexpr int STEP_MILLISECONDS = 500;

// Where `run --png-dir` puts the picture of a step.
std::string step_picture(const std::string& dir, size_t step) {
    char name[32];
    std::snprintf(name, sizeof name, "/step-%05zu.png", step);
    return dir + name;
}

} // namespace

int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const RunOutputs& o, std::ostream& out, std::ostream& err,
        std::vector<std::string>* unmet_out) {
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
    std::vector<std::string> left_out;
    if (trace) {
        trace->finish();
        if (!o.plot.empty()) {
            const Trace::Plot plot = trace->plot(o.plot_series);
            nothing_to_plot = !plot.picture;
            left_out = plot.left_out;
            if (plot.picture) {
                check_deadline(options, "while drawing the plot");
                write_picture(o.plot, *plot.picture);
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
    if (!left_out.empty()) {
        err << "gaugehost: note: the plot has " << render::MAX_PANELS
            << " panels at most; left out:";
        for (const std::string& name : left_out) {
            err << " " << printable(name);
        }
        err << " (choose with --plot-series)\n";
    }
    if (nothing_to_plot) {
        err << "gaugehost: note: no reading changed during the run, so no plot was written to "
            << printable(o.plot) << "\n";
    }
    return unmet.empty() ? 0 : EXIT_EXPECTATION_FAILED;
}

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

int run_watching(const std::string& file, const std::string& script_path,
                 const std::function<HostOptions()>& options, const RunOutputs& outputs,
                 std::ostream& out, std::ostream& err, const Watching& watching) {
    if (script_path == "-") {
        throw BadInput("--watch reads the script again from its file, and standard input (-) "
                       "cannot be read twice");
    }
    const auto stamps = [&] { return std::pair{file_stamp(file), file_stamp(script_path)}; };
    int status = 0;
    for (unsigned runs = 1;; ++runs) {
        const auto ran = stamps(); // the files as this run reads them
        try {
            status = run(file, script_path, options(), outputs, out, err);
        } catch (const BadInput& e) {
            err << "gaugehost: " << printable(e.what()) << "\n";
            status = 2;
        } catch (const ModuleBroke& e) {
            err << printable(e.what()) << "\n";
            status = 1;
        }
        out.flush();
        if (!out) {
            standard_output_failed();
        }
        if (!watching.go_on(runs)) {
            return status;
        }
        err << "gaugehost: run " << runs << " ended with status " << status << "; watching "
            << printable(file) << " and " << printable(script_path) << "\n";
        // A file being written may be gone for a moment, or half there: the next run waits
        // for both files to stand still for one look.
        auto changed = ran;
        for (;;) {
            if (watching.each_look) {
                watching.each_look();
            }
            std::this_thread::sleep_for(watching.every);
            const auto now = stamps();
            if (now != ran && now.first && now.second) {
                std::this_thread::sleep_for(watching.every);
                if (stamps() == now) {
                    changed = now;
                    break;
                }
            }
        }
        err << "gaugehost: " << printable(changed.first != ran.first ? file : script_path)
            << " was rewritten: run " << runs + 1 << "\n";
    }
}

} // namespace gaugehost
