#include "host/script/run_script.h"

#include <map>
#include <ostream>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/driver/frame_driver.h"
#include "host/script/expect.h"
#include "host/script/step_json.h"

namespace gaugehost {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

void run_step(Session& s, const Step& step, ojson& line) {
    const Assign* assign = std::get_if<SetStep>(&step.what);
    if (assign == nullptr) {
        assign = std::get_if<VarStep>(&step.what);
    }
    if (assign != nullptr) {
        for (const auto& [id, value] : assign->values) {
            s.vars[id] = value;
        }
    } else if (const auto* fpu = std::get_if<FpuStep>(&step.what)) {
        // Every later call into the module starts with this control word.
        s.set_x87_control(fpu->control);
    } else if (const auto* click = std::get_if<ClickStep>(&step.what)) {
        line["at"] = {click->x, click->y};
        const ClickResult r = click_gauge(s, click->x, click->y);
        line["area"] = r.area ? ojson(*r.area) : ojson(nullptr);
        if (r.area) {
            line["result"] = r.result;
        }
    } else if (const auto* call = std::get_if<CallStep>(&step.what)) {
        line["routine"] = call->routine;
        if (!call->lifecycle) {
            // The entry routine, as Windows calls it; the value is its third argument.
            const Session::EntryCall r = s.call_entry(call->reason, call->value);
            line["result"] = r.result;
            ojson writes = ojson::array();
            for (const auto& [address, bytes] : r.image_writes) {
                writes.push_back({hex32(address), bytes});
            }
            line["image_writes"] = writes;
        } else if (*call->lifecycle == Lifecycle::Generate) {
            generate_gauge(s, call->value);
        } else {
            s.call_lifecycle(*call->lifecycle, call->value);
        }
    }
}

std::vector<ElementResult> step_frame(Session& s, const FrameStep& step) {
    if (step.flight) {
        fly_frame(s.vars, *step.flight);
    }
    return run_frame(s);
}

namespace {

// How often each service and each sound method was called over the frames of one step.
struct CallCounts {
    std::map<std::string, uint64_t> services, sound;
    void add(Session& s) {
        for (const auto& [name, n] : s.service_log().counts()) {
            services[name] += n;
        }
        for (const auto& [name, n] : s.sound_log().counts()) {
            sound[name] += n;
        }
    }
};

struct StepLog {
    size_t services = 0, sound = 0;
    uint64_t violations = 0;
    size_t streams = 0;
};

void finish_line(Session& s, ojson& line, StepLog& from, std::ostream& out) {
    ojson services = ojson::array();
    for (size_t i = from.services; i < s.service_calls().size(); ++i) {
        services.push_back(service_json(s.service_calls()[i]));
    }
    ojson sound = ojson::array();
    for (size_t i = from.sound; i < s.sound_calls().size(); ++i) {
        sound.push_back(sound_json(s.sound_calls()[i]));
    }
    const NewViolations fresh = violations_since(s.violations(), from.violations);
    line["services"] = services;
    if (s.service_log().not_kept() != 0) {
        line["services_not_kept"] = s.service_log().not_kept();
    }
    line["sound"] = sound;
    if (s.sound_log().not_kept() != 0) {
        line["sound_not_kept"] = s.sound_log().not_kept();
    }
    line["violations"] = fresh.messages;
    if (fresh.not_kept != 0) {
        line["violations_not_kept"] = fresh.not_kept;
    }
    // What the module writes to its C streams is caught by the emulator's C library only; on
    // the real CPU it goes to Wine's.
    static const std::vector<StreamWrite> none;
    const std::vector<StreamWrite>* caught = s.process().stream_writes();
    const auto& streams = caught != nullptr ? *caught : none;
    if (from.streams < streams.size()) {
        ojson output = ojson::array();
        for (size_t i = from.streams; i < streams.size(); ++i) {
            output.push_back({{"stream", streams[i].stream}, {"text", streams[i].text}});
        }
        line["output"] = output;
    }
    // What a line has reported is forgotten, so that a long script runs in constant memory.
    s.forget_calls();
    from = {0, 0, s.violations().count(), streams.size()};
    // Texts and names come from the module: bytes that are no UTF-8 print as U+FFFD.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Nobody reads a run whose lines cannot be written (standard output closed, full, a pipe
    // whose reader left): it stops at once rather than run on to its end.
    if (!out) {
        standard_output_failed();
    }
}

// What expectations can name of the loaded gauge.
GaugeShape shape_of(const Session& s) {
    GaugeShape shape;
    for (const TreeElement& e : s.tree()) {
        shape.elements[e.index] = e.kind;
    }
    for (const MouseArea& a : s.mouse_areas()) {
        if (a.rect_type == MOUSE_CHILD && a.handler != 0) {
            shape.areas.push_back(a.index);
        }
    }
    return shape;
}

} // namespace

int run_script(Session& s, const Script& script, std::ostream& out, const RunHooks& hooks) {
    StepLog log;
    size_t step = 0;
    ojson line{{"step", step}, {"op", "load"}};
    try {
        start_gauge(s, script.install_value);
        // Expectations name what the gauge has: checked before any step runs.
        const GaugeShape shape = shape_of(s);
        for (size_t i = 0; i < script.steps.size(); ++i) {
            if (!script.steps[i].expect.is_null()) {
                check_expectations_fit(script.steps[i].expect, i + 1, shape);
            }
        }
        line["gauge"] = s.gauge_name();
        line["loaded_at"] = hex32(s.module().base);
        finish_line(s, line, log, out);
        std::vector<ElementResult> last_frame;

        for (const Step& st : script.steps) {
            // Steps that call nothing (set, var) meet the deadline here.
            check_deadline(s.options(), "before step " + std::to_string(step + 1));
            const std::string op = step_op(st);
            line = ojson{{"step", ++step}, {"op", op}};
            const auto* frames = std::get_if<FrameStep>(&st.what);
            if (frames == nullptr) {
                run_step(s, st, line);
            } else {
                // A step of many frames lists the calls of its last frame and counts those of
                // all: its log stays the size of one frame. "calls": "all" lists every call.
                CallCounts counts;
                for (uint64_t i = 0; i < frames->frames; ++i) {
                    if (!frames->every_call) {
                        counts.add(s);
                        s.forget_calls();
                    }
                    last_frame = step_frame(s, *frames);
                    if (hooks.after_frame) {
                        hooks.after_frame(step, op, last_frame);
                    }
                }
                line["frames"] = frames->frames;
                if (frames->flight) {
                    line["aircraft"] = aircraft_json(s.vars);
                }
                line["elements"] = elements_json(last_frame);
                if (frames->frames > 1 && !frames->every_call) {
                    counts.add(s);
                    line["service_counts"] = counts.services;
                    line["sound_counts"] = counts.sound;
                }
            }
            finish_line(s, line, log, out);
            if (hooks.unmet_expectations != nullptr && !st.expect.is_null()) {
                for (std::string& miss :
                     unmet_expectations(st.expect, line, "step " + std::to_string(step))) {
                    hooks.unmet_expectations->push_back(std::move(miss));
                }
            }
            if (frames != nullptr && hooks.after_frames_step) {
                hooks.after_frames_step(step, op, last_frame);
            }
        }

        line = ojson{{"step", ++step}, {"op", "unload"}};
        stop_gauge(s);
        if (const std::optional<Leftovers> left = s.process().leftovers()) {
            line["heap_blocks"] = left->heap_blocks;
            line["sound_buffers"] = left->sound_buffers;
        } else {
            // Windows' own heap and DirectSound keep these to themselves.
            line["heap_blocks"] = EMULATOR_ONLY;
            line["sound_buffers"] = EMULATOR_ONLY;
        }
        finish_line(s, line, log, out);
    } catch (const ModuleBroke&) {
        finish_line(s, line, log, out);
    }
    return s.violations().empty() ? 0 : 1;
}

} // namespace gaugehost
