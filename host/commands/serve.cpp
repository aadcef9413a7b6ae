#include "host/commands/serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <thread>

#include "host/base/errors.h"
#include "host/base/file_stamp.h"
#include "host/base/printable.h"
#include "host/commands/picture.h"
#include "host/driver/frame_driver.h"
#include "host/script/run_script.h"
#include "host/script/step_json.h"

namespace gaugehost {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// A refusal: its status and one line of reason.
struct Refused {
    int status;
    std::string reason;
};

HttpResponse json_response(const ojson& body) {
    return HttpResponse{200, "application/json",
                        body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

double finite_number(const json& v, const std::string& what) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        throw Refused{400, what + " must be a number"};
    }
    return v.get<double>();
}

uint64_t count(const json& v, const std::string& what) {
    if (const std::optional<uint64_t> n = frame_count(v, MAX_FRAMES_PER_REQUEST)) {
        return *n;
    }
    throw Refused{400, what + " must be a whole number from 1 to " +
                           std::to_string(MAX_FRAMES_PER_REQUEST)};
}

// The body's keys, each one of `known`.
void only_keys(const json& body, std::initializer_list<const char*> known) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const char* k) { return it.key() == k; })) {
            throw Refused{400, "unknown field \"" + printable(it.key()) + "\""};
        }
    }
}

// A page's action as the step a script would take for it, under the same rules.
Step page_step(const std::string& path, const json& body) {
    if (path == "/click") {
        only_keys(body, {"x", "y"});
        if (!body.contains("x") || !body.contains("y")) {
            throw Refused{400, "a click needs x and y"};
        }
        const std::optional<int32_t> x = coordinate(body["x"]), y = coordinate(body["y"]);
        if (!x || !y) {
            throw Refused{400, std::string(x ? "y" : "x") + " must be a whole number of pixels"};
        }
        return Step{ClickStep{*x, *y}, {}};
    }
    if (path == "/set") {
        try {
            return Step{set_step(body), {}};
        } catch (const BadInput& e) {
            throw Refused{400, e.what()};
        }
    }
    if (path == "/var") {
        only_keys(body, {"id", "value"});
        if (!body.contains("id") || !body.contains("value")) {
            throw Refused{400, "var needs id and value"};
        }
        const std::optional<uint32_t> id = variable_id(body["id"]);
        if (!id) {
            throw Refused{400, "id must name a variable: a number from 0 to 0xFFFFFFFF"};
        }
        VarStep var;
        var.values.emplace_back(*id, finite_number(body["value"], "value"));
        return Step{var, {}};
    }
    if (path == "/frame") {
        only_keys(body, {"count"});
        return Step{FrameStep{body.contains("count") ? count(body["count"], "count") : 1,
                              std::nullopt, false},
                    {}};
    }
    only_keys(body, {"knots", "turn", "frames"});
    if (!body.contains("knots")) {
        throw Refused{400, "fly needs knots"};
    }
    FrameStep fly{body.contains("frames") ? count(body["frames"], "frames") : 1, std::nullopt,
                  false};
    try {
        fly.flight =
            checked_flight(finite_number(body["knots"], "knots"),
                           body.contains("turn") ? finite_number(body["turn"], "turn") : 0.0);
    } catch (const BadInput& e) {
        throw Refused{400, e.what()};
    }
    return Step{fly, {}};
}

} // namespace

GaugeServer::GaugeServer(Session& session, int scale) : s_(&session), scale_(scale) {
    // What the click plays reaches the page from the emulator's DirectSound; on the real CPU
    // it goes to Wine's.
    s_->process().keep_played();
}

void GaugeServer::start() {
    begin_request();
    ojson log = ojson::array();
    if (drive(log, ojson{{"op", "load"}}, [&](ojson&) { start_gauge(*s_, 0); })) {
        frames(log, FrameStep{});
        recorded_.add(Step{FrameStep{}, {}});
    }
    if (cut_short_) {
        // A gauge not yet started cannot run on.
        stop_for("the load of the gauge went on longer than its --timeout", false);
    }
    redraw();
    last_log_ = std::move(log);
}

void GaugeServer::stop() {
    if (!stopped_) {
        begin_request();
        ojson log = ojson::array();
        drive(log, ojson{{"op", "unload"}}, [&](ojson&) { stop_gauge(*s_); });
    }
}

void GaugeServer::stop_for(const std::string& why, bool contract) {
    if (!stopped_) {
        stopped_ = why;
        broke_contract_ = contract;
    }
}

void GaugeServer::begin_request() {
    cut_short_.reset();
    if (request_seconds > 0) {
        deadline_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(request_seconds));
        s_->set_deadline(deadline_, request_seconds);
    } else {
        s_->set_deadline(std::nullopt, 0);
    }
}

int GaugeServer::finish(std::ostream& err) {
    stop();
    if (!stopped_) {
        return 0;
    }
    if (broke_contract_) {
        err << printable(*stopped_) << "\n";
        return 1;
    }
    err << "gaugehost: " << printable(*stopped_) << "\n";
    return 2;
}

template <typename F> bool GaugeServer::drive(ojson& log, ojson entry, F f) {
    try {
        f(entry);
    } catch (const ModuleBroke& e) {
        stop_for(e.what(), true);
    } catch (const BadInput& e) {
        // The session refuses to call the module once the request's time is up.
        if (request_seconds > 0 && std::chrono::steady_clock::now() > deadline_) {
            std::ostringstream limit;
            limit << request_seconds;
            cut_short_ = "the request went on longer than its --timeout of " + limit.str() +
                         " s and was cut short between two calls into the module; the gauge "
                         "runs on";
        } else {
            stop_for(e.what(), false);
        }
    }
    entry["frame"] = frame_;
    ojson services = ojson::array(), sound = ojson::array(), violations = ojson::array();
    for (const ServiceCall& c : s_->service_calls()) {
        services.push_back(service_json(c));
    }
    for (const SoundCall& c : s_->sound_calls()) {
        sound.push_back(sound_json(c));
    }
    const NewViolations fresh = violations_since(s_->violations(), violations_seen_);
    violations = fresh.messages;
    if (!violations.empty()) {
        stop_for(violations.front().get<std::string>(), true);
    } else if (fresh.not_kept != 0) {
        stop_for("contract: " + std::to_string(fresh.not_kept) + " more violations", true);
    }
    violations_seen_ = s_->violations().count();
    s_->forget_calls();
    entry["services"] = services;
    entry["sound"] = sound;
    entry["violations"] = violations;
    if (stopped_) {
        entry["stopped"] = *stopped_;
    }
    if (cut_short_) {
        entry["cut_short"] = *cut_short_;
    }
    log.push_back(entry);
    return !stopped_ && !cut_short_;
}

void GaugeServer::frames(ojson& log, const FrameStep& step) {
    for (uint64_t i = 0; i < step.frames; ++i) {
        const bool ok = drive(log, ojson{{"op", step.flight ? "fly" : "frame"}}, [&](ojson&) {
            last_frame_ = step_frame(*s_, step);
            ++frame_;
        });
        if (!ok) {
            return;
        }
    }
}

void GaugeServer::redraw() {
    try {
        png_ = render::encode_png(draw_gauge(*s_, last_frame_, scale_));
        ++version_;
    } catch (const BadInput& e) {
        // The last picture stays; the gauge cannot be drawn any more.
        stop_for(e.what(), false);
    } catch (const std::runtime_error& e) {
        // A module whose resources the drawing cannot read is a bad file.
        stop_for(std::string("cannot draw the gauge: ") + e.what(), false);
    }
}

ojson GaugeServer::state() const {
    ojson vars = ojson::object();
    for (const auto& [id, value] : s_->vars) {
        vars[hex32(id)] = json_number(value);
    }
    // The picture's own size: the gauge's pixels times the scale.
    int width = 0, height = 0;
    if (png_.size() >= 24) {
        auto be32 = [&](size_t at) {
            return int(uint32_t(png_[at]) << 24 | uint32_t(png_[at + 1]) << 16 |
                       uint32_t(png_[at + 2]) << 8 | uint32_t(png_[at + 3]));
        };
        width = be32(16);
        height = be32(20);
    }
    return ojson{{"gauge", s_->gauge_name()},
                 {"scale", scale_},
                 {"width", width},
                 {"height", height},
                 {"frame", frame_},
                 {"picture", version_},
                 {"sound", sound_},
                 {"aircraft", aircraft_json(s_->vars)},
                 {"vars", vars},
                 {"frames_per_second", FRAMES_PER_SECOND},
                 {"stopped", stopped_ ? ojson(*stopped_) : ojson(nullptr)},
                 {"watching", watched_.has_value()},
                 {"loads", loads_},
                 {"load_note", reload_note_ ? ojson(*reload_note_) : ojson(nullptr)},
                 {"broke_contract", broke_contract()},
                 // The last frame's readings, for the page's live plot, and where a click
                 // lands, for its overlay of the mouse areas.
                 {"elements", elements_json(last_frame_)},
                 {"areas", areas_json()}};
}

ojson GaugeServer::areas_json() const {
    ojson areas = ojson::array();
    for (const render::AreaBox& a : area_boxes(*s_)) {
        areas.push_back({{"record", a.record},
                         {"box", {a.x, a.y, a.w, a.h}},
                         {"cursor", a.cursor},
                         {"mouse_flags", hex32(a.mouse_flags)},
                         {"said", a.said}});
    }
    return areas;
}

HttpResponse GaugeServer::handle(const HttpRequest& r) {
    try {
        if (!allowed_hosts.empty() && allowed_hosts.count(r.host) == 0) {
            return refusal(403, "this server answers only to " + *allowed_hosts.begin());
        }
        // A page that watches the module asks for the state every moment: a rewritten module
        // is loaded again before any request is answered.
        look_at_module();
        if (r.body.size() > MAX_REQUEST_BODY) {
            return refusal(413, "a request body is at most " + std::to_string(MAX_REQUEST_BODY) +
                                    " bytes");
        }
        if (r.method == "GET" || r.method == "HEAD") {
            if (r.path == "/state") {
                // A page opened later still sees the calls of the last action (the load, at
                // first), and so what broke a gauge that stopped.
                ojson out = state();
                out["log"] = last_log_;
                return json_response(out);
            }
            if (r.path == "/script") {
                // What was done here since the load, as a script `run` replays.
                return json_response(recorded_.script());
            }
            if (r.path == "/frame.png") {
                if (png_.empty()) {
                    return refusal(404, "no picture: " + printable(stopped_.value_or("")));
                }
                return HttpResponse{200, "image/png", std::string(png_.begin(), png_.end())};
            }
            if (r.path == "/sound.wav") {
                if (wav_.empty()) {
                    return refusal(404, "the gauge has played no sound");
                }
                return HttpResponse{200, "audio/wav", std::string(wav_.begin(), wav_.end())};
            }
            for (const ServeAsset& a : serve_assets()) {
                if (r.path == a.path || (r.path == "/" && a.path == "/index.html")) {
                    return HttpResponse{200, std::string(a.content_type), std::string(a.bytes)};
                }
            }
            return refusal(404, "no such page");
        }
        if (r.method != "POST") {
            return refusal(405, "only GET and POST are served");
        }
        static const char* const actions[] = {"/click", "/set", "/var", "/frame", "/fly"};
        if (std::find(std::begin(actions), std::end(actions), r.path) == std::end(actions)) {
            return refusal(404, "no such action (click, set, var, frame, fly)");
        }
        // A page of another site may post a form here, but not JSON without asking first.
        if (r.content_type.rfind("application/json", 0) != 0) {
            return refusal(415, "an action's body is JSON (Content-Type: application/json)");
        }
        if (!r.origin.empty() && r.origin != "http://" + r.host) {
            return refusal(403, "actions come only from this server's own page");
        }
        json body;
        try {
            body = json::parse(r.body);
        } catch (const json::exception&) {
            return refusal(400, "the body is not JSON");
        }
        if (!body.is_object()) {
            return refusal(400, "the body must be a JSON object");
        }
        if (stopped_) {
            return refusal(409, "the gauge has stopped: " + printable(*stopped_));
        }
        begin_request();
        return act(r.path, body);
    } catch (const Refused& e) {
        return refusal(e.status, e.reason);
    }
}

void GaugeServer::perform(ojson& log, const Step& step) {
    if (const auto* frame_step = std::get_if<FrameStep>(&step.what)) {
        frames(log, *frame_step);
    } else if (std::holds_alternative<SetStep>(step.what) ||
               std::holds_alternative<VarStep>(step.what)) {
        ojson unused;
        run_step(*s_, step, unused);
    } else {
        drive(log, ojson{{"op", step_op(step)}}, [&](ojson& entry) { run_step(*s_, step, entry); });
    }
}

void GaugeServer::watch(const std::string& module_path) {
    watched_ = module_path;
    stamp_ = file_stamp(module_path);
}

void GaugeServer::look_at_module() {
    if (!watched_) {
        return;
    }
    const auto now = file_stamp(*watched_);
    if (!now || now == stamp_) {
        return; // gone for a moment (a build writes it anew), or as it was
    }
    stamp_ = now;
    reload();
}

void GaugeServer::reload() {
    ++loads_;
    const auto at = std::chrono::steady_clock::now();
    std::unique_ptr<Session> next;
    try {
        next = std::make_unique<Session>(*watched_, s_->options());
    } catch (const std::exception& e) {
        // The gauge that ran runs on; the next change of the file is tried again.
        reload_note_ =
            "load " + std::to_string(loads_) + " failed, and the gauge before runs on: " + e.what();
        return;
    }
    stop();
    next.swap(owned_); // what ran is destroyed at the end, once nothing uses it
    s_ = owned_.get();
    s_->process().keep_played();
    frame_ = 0;
    violations_seen_ = 0;
    last_frame_.clear();
    stopped_.reset();
    broke_contract_ = false;
    // The same state again: the load, then every step taken since the first load.
    begin_request();
    ojson log = ojson::array();
    size_t replayed = 0;
    if (drive(log, ojson{{"op", "load"}}, [&](ojson&) { start_gauge(*s_, 0); })) {
        for (const Step& step : recorded_.steps()) {
            if (stopped_ || cut_short_) {
                break;
            }
            perform(log, step);
            ++replayed;
        }
    }
    redraw();
    // The log of a long replay is kept to its end, where anything that broke is.
    constexpr size_t KEPT = 40;
    if (log.size() > KEPT) {
        ojson tail = ojson::array();
        for (size_t i = log.size() - KEPT; i < log.size(); ++i) {
            tail.push_back(log[i]);
        }
        log = std::move(tail);
    }
    last_log_ = std::move(log);
    char took[32];
    std::snprintf(
        took, sizeof took, "%.0f ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    reload_note_ = "load " + std::to_string(loads_) +
                   ": the module was rewritten and loaded again, " + std::to_string(replayed) +
                   " of " + std::to_string(recorded_.steps().size()) + " steps replayed in " +
                   took + (stopped_ ? ", and it stopped: " + *stopped_ : std::string(""));
}

HttpResponse GaugeServer::act(const std::string& path, const json& body) {
    const Step step = page_step(path, body);
    if (const auto* var = std::get_if<VarStep>(&step.what)) {
        const uint32_t id = var->values.front().first;
        if (s_->vars.count(id) == 0 && s_->vars.size() >= MAX_PAGE_VARIABLES) {
            throw Refused{400, "at most " + std::to_string(MAX_PAGE_VARIABLES) +
                                   " variables can be set"};
        }
    }
    // Each action is the script step of its name, and runs what that step runs: a set, a var
    // or a click runs no frame (the panel host draws only in a frame), so that what was done
    // here replays as a script to the same frames.
    ojson log = ojson::array();
    perform(log, step);
    recorded_.add(step);
    if (std::holds_alternative<FrameStep>(step.what)) {
        redraw();
    }
    std::vector<uint8_t> wav = s_->process().take_played();
    const bool sounded = !wav.empty();
    if (sounded) {
        wav_ = std::move(wav);
        ++sound_;
    }
    ojson out = state();
    out["log"] = log;
    out["new_sound"] = sounded;
    last_log_ = std::move(log);
    if (cut_short_) {
        return refusal(503, *cut_short_);
    }
    return json_response(out);
}

std::set<std::string> allowed_hosts_for(const HttpServer& http) {
    // Whatever the address was called, what counts is where the socket listens.
    if (!http.loopback()) {
        return {};
    }
    const std::string port = ":" + std::to_string(http.port());
    const std::string url = http.url(); // http://HOST:PORT/
    return {"127.0.0.1" + port, "localhost" + port, "[::1]" + port, url.substr(7, url.size() - 8)};
}

int serve_module(const std::string& file, const ServeOptions& serve, const HostOptions& options,
                 std::ostream& out, std::ostream& err) {
    Session s(file, options);
    GaugeServer gauge(s, serve.scale);
    gauge.request_seconds = serve.request_seconds;
    if (serve.watch) {
        gauge.watch(file);
    }
    gauge.start();

    HttpServer http([&](const HttpRequest& r) { return gauge.handle(r); }, serve.limits);

    // Interrupts end the server cleanly: the gauge is killed and the module unloaded.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        http.bind(serve.listen, serve.port);
    } catch (...) {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        throw;
    }
    gauge.allowed_hosts = allowed_hosts_for(http);
    out << "gaugehost: serving " << printable(s.gauge_name()) << " at " << http.url() << std::endl;
    // Where the address cannot be read (standard output closed, full, or a pipe nobody
    // reads), nobody can reach the page: the server ends before it answers anyone.
    if (!out) {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        standard_output_failed();
    }

    std::atomic<bool> listening{true};
    std::thread stopper([&] {
        const timespec tick{0, 200'000'000};
        while (listening) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                http.stop();
                return;
            }
        }
    });
    http.run();
    listening = false;
    stopper.join();
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    return gauge.finish(err);
}

} // namespace gaugehost
