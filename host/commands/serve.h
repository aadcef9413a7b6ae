// `gaugehost serve`: one emulated gauge behind a small HTTP server, with a page that shows
// it, clicks it, sets the aircraft and variables, steps, runs and flies it, plays its sounds
// and lists every frame's calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/file_stamp.h"
#include "host/commands/http_server.h"
#include "host/panel/session.h"
#include "host/script/step.h"

namespace gaugehost {

struct ServeOptions {
    int port = 8098; // 0: any free port
    int scale = 3;   // the picture's enlargement
    std::string listen = "127.0.0.1";
    double request_seconds = 0; // the most one request's work may take (0: no limit)
    bool watch = false;         // load the module again whenever its file is rewritten
    HttpLimits limits;
};
// The most frames one request may run, and the most distinct simulator variables a page may set.
constexpr uint64_t MAX_FRAMES_PER_REQUEST = 100;
constexpr size_t MAX_PAGE_VARIABLES = 256;

// The page's files, built into the program.
struct ServeAsset {
    std::string_view path, content_type, bytes;
};
const std::vector<ServeAsset>& serve_assets();

// Drives one session for a page. Every module call it makes is one of the host's own
// (load, frame, click, unload); a contract violation stops the gauge, after which the page
// can still read the state, the last picture and what broke, but drive nothing.
class GaugeServer {
  public:
    GaugeServer(Session& session, int scale);

    // Loads the gauge and runs its first frame. Throws BadInput for a module that cannot be
    // loaded at all; a contract violation only stops the gauge.
    void start();
    // Kills the gauge, if it still runs, and unloads the module.
    void stop();
    // Stops, and says why the gauge stopped, if it did, on err; returns the exit status.
    int finish(std::ostream& err);
    // Loads the module again from module_path whenever the file is rewritten, as a request
    // finds it, and replays on it every step taken since the first load, so that the page
    // shows the new build in the same state. A file that cannot be loaded leaves the gauge
    // before it running, and the page says why.
    void watch(const std::string& module_path);

    // Only requests naming one of these in their Host header are served (empty: any host).
    // Where the server listens on the loopback, this keeps pages of other sites, which a
    // browser may let reach 127.0.0.1 through a name of theirs, away from the gauge.
    std::set<std::string> allowed_hosts;
    // The most one request's work may take (the load counts as one), in seconds; 0: no
    // limit. A request past it is cut short between two calls into the module and answered
    // 503; the gauge runs on, for the time went to the host's work as much as the module's.
    double request_seconds = 0;

    HttpResponse handle(const HttpRequest& request);

    const std::optional<std::string>& stopped() const { return stopped_; }
    // Why the gauge stopped: the module broke its contract (exit 1), or the module cannot be
    // driven or drawn at all (bad input, exit 2).
    bool broke_contract() const { return stopped_ && broke_contract_; }
    const std::vector<uint8_t>& picture() const { return png_; }

  private:
    nlohmann::ordered_json state() const;
    nlohmann::ordered_json areas_json() const; // the mouse child areas, in gauge pixels
    HttpResponse act(const std::string& path, const nlohmann::json& body);
    // Runs a step as the page's action of its name runs it, logging its calls.
    void perform(nlohmann::ordered_json& log, const Step& step);
    void look_at_module(); // loads it again if its file was rewritten
    void reload();
    // Runs one part of an action that calls into the module, f(entry), and logs the entry
    // (its op and what f wrote) with the calls made; a violation or a broken module stops the
    // gauge.
    template <typename F>
    bool drive(nlohmann::ordered_json& log, nlohmann::ordered_json entry, F f);
    void frames(nlohmann::ordered_json& log, const FrameStep& step);
    void redraw();
    void stop_for(const std::string& why, bool contract);
    void begin_request(); // arms the request's time limit

    Session* s_;                     // the session of the module's last good load
    std::unique_ptr<Session> owned_; // that session, once a reload made it
    std::optional<std::string> watched_;
    std::optional<FileStamp> stamp_;
    uint64_t loads_ = 1;
    std::optional<std::string> reload_note_;
    int scale_;
    uint64_t frame_ = 0;   // frames run since load
    uint64_t version_ = 0; // pictures drawn
    uint64_t sound_ = 0;   // sounds played
    uint64_t violations_seen_ = 0;
    std::vector<ElementResult> last_frame_;
    std::vector<uint8_t> png_;
    std::vector<uint8_t> wav_;
    nlohmann::ordered_json last_log_ = nlohmann::ordered_json::array(); // the last action's
    ScriptRecorder recorded_; // every action since the load, as a script
    std::optional<std::string> stopped_;
    bool broke_contract_ = false;
    std::optional<std::string> cut_short_; // this request went past request_seconds
    std::chrono::steady_clock::time_point deadline_;
};

// The Host headers a server listening there answers: on the loopback (however its address
// was spelled) the names a browser on this machine gives it; elsewhere any.
std::set<std::string> allowed_hosts_for(const HttpServer& http);

// Serves the gauge until interrupted; returns the exit status.
int serve_module(const std::string& file, const ServeOptions& serve, const HostOptions& options,
                 std::ostream& out, std::ostream& err);

} // namespace gaugehost
