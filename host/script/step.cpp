/*
 * Reads each step object of a script into a typed Step, and writes Steps back out as script JSON.
 * read_step takes a step's kind from the first kind key it finds, refuses any key that kind does
 * not take, and turns values into numbers with small readers that refuse values out of range
 * instead of letting them wrap; script_step puts the step's place in front of every error and
 * checks its expectations. step_script goes the other way, giving the position in degrees when
 * those degrees give back exactly the raw values. ScriptRecorder joins neighbouring frame steps
 * that match, and script() splits them again into steps no longer than MAX_FRAMES_PER_STEP.
 */
#include "host/script/step.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/machine/fpu.h"
#include "host/panel/session.h"
#include "host/script/expect.h"

namespace gaugehost {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::optional<uint32_t> parse_variable_id(std::string_view text) {
    // Decimal digits, or 0x and hexadecimal digits: no sign, no space, no octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // The length cap keeps the sum well inside uint64 before the range check: "4294967296" (ten
    // digits) parses, then is refused below. "0x" alone is not taken as hex, and the 'x' then
    // fails as a decimal digit. Leading zeros are allowed up to the cap.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> variable_id(const json& v) {
    // This library stores non-negative whole numbers as unsigned, so negative numbers and numbers
    // with a fraction are refused here.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFu) {
        return uint32_t(v.get<uint64_t>());
    }
    if (v.is_string()) {
        return parse_variable_id(v.get<std::string>());
    }
    return std::nullopt;
}

// Large unsigned numbers are compared as such: taken as int64 they would wrap round.
std::optional<int32_t> coordinate(const json& v) {
    // Whole numbers from 0 to INT32_MAX come in as unsigned; negative ones go through the signed
    // branch. 1.0 is refused, being a float.
    if (v.is_number_unsigned()) {
        return v.get<uint64_t>() <= uint64_t{INT32_MAX} ? std::optional(int32_t(v.get<uint64_t>()))
                                                        : std::nullopt;
    }
    if (v.is_number_integer() && v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX) {
        return int32_t(v.get<int64_t>());
    }
    return std::nullopt;
}

std::optional<uint64_t> frame_count(const json& v, uint64_t most) {
    // Zero, negative numbers, floats and counts above most are refused; most itself is allowed.
    if (v.is_number_unsigned() && v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= most) {
        return v.get<uint64_t>();
    }
    return std::nullopt;
}

std::optional<uint32_t> dword(const json& v) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFu) {
        return uint32_t(v.get<uint64_t>());
    }
    return std::nullopt;
}

// The id starts as HEADING, so "heading" needs no branch of its own; unit stays null for raw keys,
// and their value is stored as given. Values follow this library's object order, which sorts keys
// by name.
SetStep set_step(const json& fields) {
    if (!fields.is_object() || fields.empty()) {
        throw BadInput("set takes an object such as {\"heading\": 90}");
    }
    // One position in one unit: lat_deg beside a raw lon is almost always a typo of lon_deg,
    // and would put the aircraft thousands of miles away.
    const bool degrees = fields.contains("lat_deg") || fields.contains("lon_deg");
    const bool raw = fields.contains("lat") || fields.contains("lon");
    SetStep out;
    for (auto f = fields.begin(); f != fields.end(); ++f) {
        const std::string& k = f.key();
        uint32_t id = units::HEADING;
        double (*unit)(double) = nullptr;
        if (k == "lat_deg") {
            id = units::LATITUDE;
            unit = units::latitude_from_degrees;
        } else if (k == "lon_deg") {
            id = units::LONGITUDE;
            unit = units::longitude_from_degrees;
        } else if (k == "lat") {
            id = units::LATITUDE;
        } else if (k == "lon") {
            id = units::LONGITUDE;
        } else if (k != "heading") {
            throw BadInput("set has no \"" + printable(k) +
                           "\" (it takes lat_deg, lon_deg, heading, lat, lon)");
        }
        // Booleans are refused, while integers and floats are both taken as double.
        if (!f.value().is_number()) {
            throw BadInput(k + " must be a number");
        }
        const double v = f.value().get<double>();
        out.values.emplace_back(id, unit ? unit(v) : v);
    }
    // This runs after the loop, so an unknown key or a value that is not a number is reported
    // before a mix of units.
    if (degrees && raw) {
        throw BadInput("set mixes degrees (lat_deg, lon_deg) with raw units (lat, lon); give "
                       "the position in one of them");
    }
    return out;
}

namespace {

// The library entry routine's reasons, as a script names them.
std::optional<uint32_t> entry_reason(const std::string& name) {
    // A reason's number is its index in ENTRY_REASONS.
    for (uint32_t r = 0; r < std::size(Session::ENTRY_REASONS); ++r) {
        if (name == Session::ENTRY_REASONS[r]) {
            return r;
        }
    }
    return std::nullopt;
}

// A step's kind: the one key among the kinds that it holds (its other keys are options).
std::string kind_of(const json& step) {
    // The fixed order decides when a step holds two kind keys: {"frame": 1, "fly": …} is read as a
    // frame step, and only() then refuses "fly". With no kind key, the first key is returned, and
    // read_step reports it as no step.
    for (const char* op : {"call", "set", "var", "frame", "fly", "click", "fpu"}) {
        if (step.contains(op)) {
            return op;
        }
    }
    return step.begin().key();
}

Step read_step(const json& step) {
    const std::string op = kind_of(step);
    // "expect" is allowed in every kind of step; script_step checks it.
    const auto only = [&](std::initializer_list<const char*> allowed) {
        for (auto f = step.begin(); f != step.end(); ++f) {
            if (f.key() != "expect" && std::none_of(allowed.begin(), allowed.end(),
                                                    [&](const char* a) { return f.key() == a; })) {
                throw BadInput("\"" + printable(f.key()) + "\" does not belong in a " + op +
                               " step");
            }
        }
    };
    // Returns whether "calls" was given; any value other than "all" is refused.
    const auto every_call = [&] {
        if (step.contains("calls") && step["calls"] != "all") {
            throw BadInput("\"calls\" can only be \"all\"");
        }
        return step.contains("calls");
    };
    if (op == "set") {
        only({"set"});
        return Step{set_step(step["set"]), {}};
    }
    if (op == "var") {
        only({"var"});
        if (!step["var"].is_object()) {
            throw BadInput("var takes an object such as {\"0x98\": 1700}");
        }
        VarStep out;
        for (auto f = step["var"].begin(); f != step["var"].end(); ++f) {
            const std::optional<uint32_t> id = parse_variable_id(f.key());
            if (!id) {
                throw BadInput("\"" + printable(f.key()) +
                               "\" is no variable number (decimal, or 0x and hexadecimal)");
            }
            if (!f.value().is_number()) {
                throw BadInput("variable " + printable(f.key()) + " must be a number");
            }
            out.values.emplace_back(*id, f.value().get<double>());
        }
        return Step{out, {}};
    }
    if (op == "frame") {
        only({"frame", "calls"});
        const json& n = step["frame"];
        // The test for a whole number comes first so that 1.5 or "3" gets the plain message;
        // frame_count then refuses 0, negative counts and counts above the cap, e.g. -2 gives
        // "frame count -2 is outside 1..".
        if (!n.is_number_integer()) {
            throw BadInput("the frame count must be a whole number from 1 to " +
                           std::to_string(MAX_FRAMES_PER_STEP));
        }
        const std::optional<uint64_t> frames = frame_count(n, MAX_FRAMES_PER_STEP);
        if (!frames) {
            throw BadInput("frame count " + n.dump() + " is outside 1.." +
                           std::to_string(MAX_FRAMES_PER_STEP));
        }
        return Step{FrameStep{*frames, std::nullopt, every_call()}, {}};
    }
    if (op == "fly") {
        only({"fly", "calls"});
        const FlightStep flight = flight_step(step["fly"]);
        return Step{FrameStep{flight.frames, flight.flight, every_call()}, {}};
    }
    if (op == "click") {
        only({"click"});
        const json& at = step["click"];
        const std::optional<int32_t> x =
            at.is_array() && at.size() == 2 ? coordinate(at[0]) : std::nullopt;
        // y is read only once x has been read, so [3], a non-array and [3, 2.5] all end at the one
        // message.
        const std::optional<int32_t> y = x ? coordinate(at[1]) : std::nullopt;
        if (!y) {
            throw BadInput("click takes [x, y], two whole numbers");
        }
        return Step{ClickStep{*x, *y}, {}};
    }
    if (op == "call") {
        only({"call", "value"});
        if (!step["call"].is_string()) {
            throw BadInput("call takes the name of a routine");
        }
        CallStep out;
        out.routine = step["call"].get<std::string>();
        out.lifecycle = lifecycle_named(out.routine);
        const std::optional<uint32_t> reason = entry_reason(out.routine);
        if (!out.lifecycle && !reason) {
            throw BadInput("there is no routine \"" + printable(out.routine) +
                           "\" (query, install, initialize, update, generate, draw, kill, "
                           "process_attach, thread_attach, thread_detach, process_detach)");
        }
        // Reason 0 is stored when the name is not an entry reason.
        out.reason = reason.value_or(0);
        if (step.contains("value")) {
            const std::optional<uint32_t> value = dword(step["value"]);
            if (!value) {
                throw BadInput("the value must be a whole number from 0 to 4294967295");
            }
            out.value = *value;
        }
        return Step{out, {}};
    }
    if (op == "fpu") {
        only({"fpu"});
        if (!step["fpu"].is_string()) {
            throw BadInput("fpu takes a setting such as \"precision=24,rounding=zero\"");
        }
        return Step{FpuStep{parse_fpu(step["fpu"].get<std::string>())}, {}};
    }
    throw BadInput("\"" + printable(op) + "\" is no step (set, var, frame, fly, click, call, fpu)");
}

} // namespace

const char* step_op(const Step& step) {
    struct Name {
        const char* operator()(const SetStep&) const { return "set"; }
        const char* operator()(const VarStep&) const { return "var"; }
        const char* operator()(const FrameStep& f) const { return f.flight ? "fly" : "frame"; }
        const char* operator()(const ClickStep&) const { return "click"; }
        const char* operator()(const CallStep&) const { return "call"; }
        const char* operator()(const FpuStep&) const { return "fpu"; }
    };
    return std::visit(Name{}, step.what);
}

// The check for an empty object comes before read_step so that kind_of always has a key to return.
Step script_step(const json& step, const std::string& where) {
    const std::string head = "malformed script: " + where;
    if (!step.is_object() || step.empty()) {
        throw BadInput(head + ": a step is an object such as {\"frame\": 1}");
    }
    Step out;
    try {
        out = read_step(step);
    } catch (const BadInput& e) {
        throw BadInput(head + ": " + e.what());
    }
    // The expectation is checked only after the step reads, against that step's kind, so errors in
    // the step come first.
    if (step.contains("expect")) {
        check_expectations(step["expect"], step_op(out), head);
        out.expect = step["expect"];
    }
    return out;
}

namespace {

// The fewest digits of degrees near `approx` that give back exactly `raw`, or none.
std::optional<double> shortest_degrees(double approx, double raw, double (*to_raw)(double)) {
    // Tries 1 to 17 significant digits, shortest first, and keeps the first text whose degrees
    // give back exactly raw. For 47.45 near approx, "5e+01" and "47" fail before "47.45" is tried.
    // When no length works, none is returned.
    for (int digits = 1; digits <= 17; ++digits) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", digits, approx);
        const double degrees = std::strtod(text, nullptr);
        if (to_raw(degrees) == raw) {
            return degrees;
        }
    }
    return std::nullopt;
}

// The aircraft's position in degrees, where they give back exactly the raw values the step
// holds (as a position set in degrees does); none where one of them does not.
std::optional<ojson> in_degrees(const Assign& assign) {
    ojson fields = ojson::object();
    for (const auto& [id, value] : assign.values) {
        if (id == units::LATITUDE) {
            const std::optional<double> degrees = shortest_degrees(
                value / units::latitude_from_degrees(1.0), value, units::latitude_from_degrees);
            if (!degrees) {
                // One position that does not give back its raw value sends the whole step to raw
                // units, since set refuses degrees mixed with raw lat or lon.
                return std::nullopt;
            }
            fields["lat_deg"] = *degrees;
        } else if (id == units::LONGITUDE) {
            double approx = value / units::longitude_from_degrees(1.0);
            // Values above 180 are moved down by 360, so 270 becomes -90 before the search.
            approx = approx > 180.0 ? approx - 360.0 : approx; // east positive
            const std::optional<double> degrees =
                shortest_degrees(approx, value, units::longitude_from_degrees);
            if (!degrees) {
                return std::nullopt;
            }
            fields["lon_deg"] = *degrees;
        } else {
            fields["heading"] = value;
        }
    }
    return fields;
}

// Var steps (by_name false) are always written with hex32 ids; in set steps, an id not named below
// falls back to its hex32 form too.
ojson assigned(const Assign& assign, bool by_name) {
    if (by_name) {
        if (std::optional<ojson> degrees = in_degrees(assign)) {
            return *degrees;
        }
    }
    ojson fields = ojson::object();
    for (const auto& [id, value] : assign.values) {
        const char* name = id == units::LATITUDE    ? "lat"
                           : id == units::LONGITUDE ? "lon"
                           : id == units::HEADING   ? "heading"
                                                    : nullptr;
        fields[by_name && name != nullptr ? std::string(name) : hex32(id)] = value;
    }
    return fields;
}

} // namespace

ojson step_script(const Step& step) {
    struct Written {
        ojson operator()(const SetStep& s) const { return {{"set", assigned(s, true)}}; }
        ojson operator()(const VarStep& v) const { return {{"var", assigned(v, false)}}; }
        ojson operator()(const FrameStep& f) const {
            ojson out;
            if (f.flight) {
                ojson fly{{"knots", f.flight->knots},
                          {"seconds", double(f.frames) / FRAMES_PER_SECOND}};
                if (f.flight->turn_rate != 0) {
                    fly["turn"] = f.flight->turn_rate;
                }
                out["fly"] = fly;
            } else {
                out["frame"] = f.frames;
            }
            if (f.every_call) {
                out["calls"] = "all";
            }
            return out;
        }
        ojson operator()(const ClickStep& c) const { return {{"click", {c.x, c.y}}}; }
        ojson operator()(const CallStep& c) const {
            ojson out{{"call", c.routine}};
            // A value of 0 is left out, so an explicit "value": 0 is not written back.
            if (c.value != 0) {
                out["value"] = c.value;
            }
            return out;
        }
        ojson operator()(const FpuStep& f) const { return {{"fpu", fpu_setting(f.control)}}; }
    };
    ojson out = std::visit(Written{}, step.what);
    if (!step.expect.is_null()) {
        // Dumping and parsing again turns the step's json into ordered_json.
        out["expect"] = ojson::parse(step.expect.dump());
    }
    return out;
}

// Frame steps join only when neither has an expectation, both have the same calls setting, and
// both are plain frames or both fly at the same knots and turn rate: frame 1, frame 1, frame 1
// becomes frame 3. A step with an expectation always stays a step of its own. The sum may pass
// MAX_FRAMES_PER_STEP; script() splits it.
void ScriptRecorder::add(const Step& step) {
    const auto* frames = std::get_if<FrameStep>(&step.what);
    FrameStep* last = steps_.empty() ? nullptr : std::get_if<FrameStep>(&steps_.back().what);
    const auto same_flight = [](const std::optional<Flight>& a, const std::optional<Flight>& b) {
        return a.has_value() == b.has_value() &&
               (!a || (a->knots == b->knots && a->turn_rate == b->turn_rate));
    };
    if (frames != nullptr && last != nullptr && step.expect.is_null() &&
        steps_.back().expect.is_null() && last->every_call == frames->every_call &&
        same_flight(last->flight, frames->flight)) {
        last->frames += frames->frames;
        return;
    }
    steps_.push_back(step);
}

nlohmann::ordered_json ScriptRecorder::script() const {
    ojson steps = ojson::array();
    for (const Step& step : steps_) {
        const auto* frames = std::get_if<FrameStep>(&step.what);
        if (frames == nullptr) {
            steps.push_back(step_script(step));
            continue;
        }
        // Each part is a copy of the step with its own count: with a cap of N, 2N + 3 frames
        // become steps of N, N and 3.
        for (uint64_t done = 0; done < frames->frames; done += MAX_FRAMES_PER_STEP) {
            Step part = step;
            std::get<FrameStep>(part.what).frames =
                std::min(MAX_FRAMES_PER_STEP, frames->frames - done);
            steps.push_back(step_script(part));
        }
    }
    // Only steps are written, so install_value is left at 0 on reading back.
    return ojson{{"steps", steps}};
}

} // namespace gaugehost
