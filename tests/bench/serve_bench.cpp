// Times a running `gaugehost serve` from outside, as its page uses it: a click request until
// the new picture has been served, and the frames a second a page flying the gauge as fast as
// the server answers reaches (each frame: one fly request and its picture).
//
//   serve_bench PORT CLICK_X CLICK_Y [SECONDS]
// Prints one JSON line: click_to_picture_ms (median), fly_frames_per_second.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool served(const httplib::Result& r) {
    return r && r->status == 200;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: serve_bench PORT CLICK_X CLICK_Y [SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string click = std::string(R"({"x":)") + argv[2] + R"(,"y":)" + argv[3] + "}";
    const double seconds = argc > 4 ? std::atof(argv[4]) : 5.0;
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true); // as browsers do

    std::vector<double> click_ms;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        if (!served(client.Post("/click", click, "application/json")) ||
            !served(client.Get("/frame.png"))) {
            std::fprintf(stderr, "serve_bench: a click was not served\n");
            return 1;
        }
        click_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(click_ms.begin(), click_ms.end());

    long frames = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (!served(
                client.Post("/fly", R"({"knots":600,"turn":3,"frames":1})", "application/json")) ||
            !served(client.Get("/frame.png"))) {
            std::fprintf(stderr, "serve_bench: a flown frame was not served\n");
            return 1;
        }
        ++frames;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"click_to_picture_ms\":%.2f,\"fly_frames_per_second\":%.0f}\n",
                click_ms[click_ms.size() / 2], double(frames) / elapsed);
    return 0;
}
