// A long flight through gaugehost with a real receiver module: frames along a route from
// Cornwall to the Indus with the heading swinging, a click every few frames on a waypoint
// button and, now and then, the power. After every frame the state is where the presses
// put it, every value and text is in range and agrees with the native build of the same
// gauge, and no contract check has failed. Memory is measured after the first tenth of
// the frames and at the end: the host's resident size and the guest heap must stay flat.
//
//   receiver_stress FILE.gau [--frames N] [--seed S]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "host/driver/frame_driver.h"
#include "host/panel/session.h"
#include "host/process/emulated_process.h"
#include "ostrel/catalogue.h"
#include "ranvel/catalogue.h"

// AddressSanitizer holds freed memory back in quarantine (256 MB by default), so the resident
// size says nothing there; its leak check at exit stands in.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_SIZE_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool RESIDENT_SIZE_MEANINGFUL = false;
#else
constexpr bool RESIDENT_SIZE_MEANINGFUL = true;
#endif
#else
constexpr bool RESIDENT_SIZE_MEANINGFUL = true;
#endif

namespace {

using gaugehost::ElementResult;
using gaugehost::Session;

[[noreturn]] void fail(long frame, const std::string& what) {
    std::fprintf(stderr, "frame %ld: %s\n", frame, what.c_str());
    std::exit(1);
}

// xorshift64*, so that every run presses the same buttons at the same frames.
struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

struct Button {
    int x, y;
    int step; // what it does to the selection; 0 toggles the power
};

// Where each receiver's buttons are, what they do, and how its catalogue wraps.
struct Receiver {
    std::string name;
    int catalogue_size;
    std::vector<Button> buttons; // the first is the power
    int name_width;
};

const Receiver RANVEL{
    "ranvel", 100, {{10, 85, 0}, {75, 88, -1}, {90, 88, 1}, {70, 12, 10}, {70, 30, -10}}, 10};
const Receiver OSTREL{"ostrel", 50, {{10, 160, 0}, {78, 160, -1}, {93, 160, 1}}, 12};

int step_index(const Receiver& r, int index, int step) {
    const int last = r.catalogue_size - 1;
    switch (step) {
    case 1:
        return index == last ? 0 : index + 1;
    case -1:
        return index == 0 ? last : index - 1;
    case 10:
        return index + 10 > last ? 0 : index + 10;
    default:
        return index - 10 < 0 ? last : index - 10;
    }
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string fixed(const char* format, int value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const ElementResult& element(const std::vector<ElementResult>& frame, size_t i) {
    return frame.at(i);
}

double value(const ElementResult& e, const char* callback) {
    for (const auto& [name, v] : e.values) {
        if (name == callback) {
            return v;
        }
    }
    return std::nan("");
}

void check_ranvel(long f, const std::vector<ElementResult>& frame, bool power, int index) {
    // face, bearing pointer, name, range, number
    if (frame.size() != 5) {
        fail(f, "ranvel has " + std::to_string(frame.size()) + " elements");
    }
    const double pointer = value(element(frame, 1), "rotation_callback");
    if (!(pointer >= -89 && pointer <= 359 && pointer == std::trunc(pointer))) {
        fail(f, "pointer " + std::to_string(pointer));
    }
    const std::string name(ranvel::catalogue.names[index], 10);
    if (element(frame, 2).text != name) {
        fail(f, "name '" + element(frame, 2).text.value_or("") + "', expected '" + name + "'");
    }
    const std::string range = element(frame, 3).text.value_or("");
    if (range.size() != 5 || range.find_first_not_of(" 0123456789.") != std::string::npos) {
        fail(f, "range '" + range + "'");
    }
    if (element(frame, 4).text != fixed("%3d", index + 1)) {
        fail(f, "number '" + element(frame, 4).text.value_or("") + "'");
    }
    for (size_t i = 1; i < 5; ++i) {
        if (element(frame, i).hidden == power) {
            fail(f, "element " + std::to_string(i) + " hidden while the power is " +
                        (power ? "on" : "off"));
        }
    }
}

void check_ostrel(long f, const std::vector<ElementResult>& frame, bool power, int index) {
    // face, map, marker, overlay, name, range, number
    if (frame.size() != 7) {
        fail(f, "ostrel has " + std::to_string(frame.size()) + " elements");
    }
    for (const char* axis : {"x_callback", "y_callback"}) {
        const double v = value(element(frame, 2), axis);
        if (!((v >= -60 && v <= 60) || v == 2000 || v == -2000)) {
            fail(f, std::string("marker ") + axis + " " + std::to_string(v));
        }
    }
    if (value(element(frame, 3), "value_callback") != (power ? 1.0 : 0.0)) {
        fail(f, "the overlay's picture is not the power state");
    }
    const std::string name(ostrel::catalogue.names[index], 12);
    if (element(frame, 4).text != name) {
        fail(f, "name '" + element(frame, 4).text.value_or("") + "', expected '" + name + "'");
    }
    const std::string range = element(frame, 5).text.value_or("");
    if (range.size() != 8 || range.compare(5, 3, " NM") != 0 ||
        range.find_first_not_of(" 0123456789", 0) < 5) {
        fail(f, "range '" + range + "'");
    }
    if (element(frame, 6).text != fixed("W%2d", index + 1)) {
        fail(f, "number '" + element(frame, 6).text.value_or("") + "'");
    }
    for (size_t i = 0; i < 4; ++i) {
        if (element(frame, i).hidden) {
            fail(f, "element " + std::to_string(i) + " hidden");
        }
    }
    for (size_t i = 4; i < 7; ++i) {
        if (element(frame, i).hidden == power) {
            fail(f, "readout " + std::to_string(i) + " hidden while the power is " +
                        (power ? "on" : "off"));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: receiver_stress FILE.gau [--frames N] [--seed S]\n");
        return 2;
    }
    long frames = 100000;
    Random random{1};
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--frames") {
            frames = std::strtol(argv[i + 1], nullptr, 10);
        } else if (arg == "--seed") {
            random.state = std::strtoull(argv[i + 1], nullptr, 10) | 1u;
        }
    }

    gaugehost::HostOptions options;
    Session s(argv[1], options);
    gaugehost::start_gauge(s);
    const Receiver& r = s.gauge_name() == "ranvel" ? RANVEL : OSTREL;
    if (s.gauge_name() != r.name) {
        std::fprintf(stderr, "%s is no receiver\n", s.gauge_name().c_str());
        return 2;
    }

    bool power = false;
    int index = 0, clicks = 0;
    long next_click = 3;
    const long mark = frames / 10;
    long rss_at_mark = 0;
    size_t heap_at_mark = 0;
    for (long f = 1; f <= frames; ++f) {
        // Cornwall to the Indus, the heading swinging either side of the track.
        const double t = static_cast<double>(f) / static_cast<double>(frames);
        s.vars[gaugehost::units::LATITUDE] =
            gaugehost::units::latitude_from_degrees(50.1 - 25.0 * t);
        s.vars[gaugehost::units::LONGITUDE] =
            gaugehost::units::longitude_from_degrees(-5.7 + 75.0 * t);
        s.vars[gaugehost::units::HEADING] =
            std::fmod(110.0 + 60.0 * std::sin(static_cast<double>(f) / 700.0) + 360.0, 360.0);

        if (f == next_click) {
            // Mostly the waypoint buttons; the power about one click in six.
            const Button& b = random.below(6) == 0
                                  ? r.buttons[0]
                                  : r.buttons[1 + static_cast<size_t>(random.below(
                                                      static_cast<int>(r.buttons.size()) - 1))];
            if (!gaugehost::click_gauge(s, b.x, b.y).area) {
                fail(f, "no area at " + std::to_string(b.x) + "," + std::to_string(b.y));
            }
            if (b.step == 0) {
                power = !power;
            } else {
                index = step_index(r, index, b.step);
            }
            ++clicks;
            next_click = f + 2 + random.below(7);
        }

        const std::vector<ElementResult> frame = gaugehost::run_frame(s);
        if (r.name == "ranvel") {
            check_ranvel(f, frame, power, index);
        } else {
            check_ostrel(f, frame, power, index);
        }
        if (!s.violations().empty()) {
            fail(f, s.violations().kept().front().message);
        }
        s.forget_calls(); // checked; a host running for hours keeps no log of them
        if (f == mark) {
            rss_at_mark = resident_kib();
            heap_at_mark = emulated_process(s.process()).win32().heap().live_blocks();
        }
    }
    const long rss_end = resident_kib();
    const size_t heap_end = emulated_process(s.process()).win32().heap().live_blocks();
    gaugehost::stop_gauge(s);

    std::printf("%s: %ld frames, %d clicks; resident %ld KiB after %ld frames, %ld KiB after "
                "%ld; guest heap %zu then %zu blocks; %zu sound buffers left\n",
                r.name.c_str(), frames, clicks, rss_at_mark, mark, rss_end, frames, heap_at_mark,
                heap_end, emulated_process(s.process()).sound().live_buffers());
    // A little slack for the allocator; a few bytes a frame over 90,000 frames show above it.
    if (RESIDENT_SIZE_MEANINGFUL && rss_end - rss_at_mark > 1024) {
        fail(frames, "resident size grew by " + std::to_string(rss_end - rss_at_mark) + " KiB");
    }
    if (heap_end != heap_at_mark) {
        fail(frames, "the guest heap went from " + std::to_string(heap_at_mark) + " to " +
                         std::to_string(heap_end) + " blocks");
    }
    if (!s.violations().empty() || emulated_process(s.process()).sound().live_buffers() != 0) {
        fail(frames, "violations or sound buffers after kill");
    }
    return 0;
}
