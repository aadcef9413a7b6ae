// `render`: a module's gauge drawn to a PNG after the frames, variables and clicks asked for.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/panel/session.h"

namespace gaugehost {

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

// Draws the gauge as `request` asks; returns the exit status.
int render_gauge(const std::string& file, const RenderRequest& request, const HostOptions& options,
                 std::ostream& out, std::ostream& err);

} // namespace gaugehost
