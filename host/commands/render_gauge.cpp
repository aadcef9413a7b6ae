/*
 * Carries out the render command. The --var and --click texts are parsed and checked before the
 * module is loaded. The gauge is then started, and latitude, longitude, heading and the given
 * variables are set. Each click runs after a frame of its own, then the requested number of frames
 * runs, and the last frame's picture is written as PNG to a file or to standard output. No picture
 * is written when the run left violations, and report_violations gives the exit status.
 */
#include "host/commands/render_gauge.h"

#include <cmath>
#include <ostream>

#include "host/base/errors.h"
#include "host/commands/outputs.h"
#include "host/commands/picture.h"
#include "host/driver/frame_driver.h"
#include "host/render/image.h"
#include "host/script/step.h"

namespace gaugehost {

namespace {

std::pair<std::string, std::string> split_pair(const std::string& text, char separator,
                                               const char* what) {
    const auto at = text.find(separator);
    // Exactly one separator, with text on both sides: "1=2" splits into "1" and "2", while "=2",
    // "1=" and "1=2=3" are refused.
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
        // stod must use every character: "12abc" stops after 2 of 5 and is refused; a text it
        // cannot parse, or one out of range, throws a logic_error subtype that is caught and
        // refused the same way.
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
        // The bound keeps the int conversion below defined and also refuses NaN, since every
        // comparison with NaN is false.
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

} // namespace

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
        // Variables from --var are set after latitude, longitude and heading, so a --var naming
        // one of those ids wins.
        for (const auto& [id, value] : inputs.vars) {
            s.vars[id] = value;
        }
        // Clicks come between frames, as a user's would.
        std::vector<ElementResult> frame;
        // With the picture on standard output (--out -), what the clicks did is told on
        // standard error.
        std::ostream& told = r.out == "-" ? err : out;
        // Each click follows a frame of its own, and the frame kept for the picture is the last
        // one run; with no clicks and zero frames it stays empty, and every element's value then
        // comes from its slot.
        for (const auto& [x, y] : inputs.clicks) {
            frame = run_frame(s);
            told << describe_click(s, x, y, click_gauge(s, x, y)) << "\n";
        }
        for (int i = 0; i < r.frames; ++i) {
            frame = run_frame(s);
        }
        const render::Image picture = picture_of(s, frame, r.scale, r.areas);
        stop_gauge(s);
        // Violations suppress both writes; when --out is "-", the PNG's bytes go to out as they
        // are.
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

} // namespace gaugehost
