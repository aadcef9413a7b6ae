// A mutation campaign against the gaugehost program itself: mutated copies of the built
// modules (byte flips, 32-bit fields set to extreme values, truncations) through `inspect`,
// `run` and `render`, each run a separate process. Every run must end with status 0, 1 or 2,
// say one line on standard error for 1 and 2, print no sanitizer report, and stay within
// the time and memory caps. A run that does not is kept (module, command and standard error)
// and the campaign fails. Time is processor time (user and system), memory the peak
// resident size, both as the kernel accounts them for the process.
// With --compare, each mutant also goes through a second gaugehost (the plain build beside the
// sanitizer build): both must end with the same status and print the same standard error.
//
//   mutation_campaign --gaugehost PATH --modules DIR --runs N [--seed S] [--first I] [--jobs J]
//                     [--work DIR] [--timeout SECONDS] [--max-rss-mb MB] [--compare PATH]
//
// Run i of seed S is always the same mutant and command, so a finding is replayed by its
// seed and index (--first I --runs 1). Interrupted (SIGINT, SIGTERM), it lets the runs under
// way finish and reports what it ran.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* const MODULES[] = {"ranvel", "ostrel", "quarn.dial1"};
const char* const COMMANDS[] = {"inspect", "run", "render"};

// A few steps of every kind, over the areas the three gauges have.
const char* const SCRIPT =
    R"({"install_value": 1, "steps": [)"
    R"({"set": {"lat_deg": 33.0, "lon_deg": 70.4, "heading": 20}}, {"var": {"0x98": 34000}},)"
    R"({"click": [10, 85]}, {"click": [10, 160]}, {"click": [50, 50]}, {"frame": 3},)"
    R"({"call": "generate", "value": 7}, {"call": "thread_attach"}, {"frame": 1}]})";

struct Options {
    std::string gaugehost, modules, work = ".", compare;
    uint64_t runs = 300, seed = 1, first = 0;
    unsigned jobs = 1;
    unsigned timeout = 10;
    uint64_t max_rss_mb = 512;
};

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                    uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
}

// Where a module's fields lie in its file: the headers and section table, which a loader
// trusts, and the data sections, which hold the gauge's records (resources and code aside).
struct Layout {
    size_t headers = 0;
    std::vector<std::pair<size_t, size_t>> data; // file offset, size
};

Layout layout_of(const std::vector<uint8_t>& b) {
    Layout l;
    const size_t pe = le32(b, 0x3C);
    const size_t sections = pe + 24 + (le32(b, pe + 20) & 0xFFFF);
    const unsigned count = le32(b, pe + 6) & 0xFFFF;
    l.headers = std::min(b.size(), sections + 40 * size_t(count));
    for (unsigned i = 0; i < count; ++i) {
        const size_t h = sections + 40 * size_t(i);
        constexpr uint32_t EXECUTABLE = 0x20000000u;
        const bool resources = std::memcmp(b.data() + h, ".rsrc", 5) == 0;
        const size_t raw = le32(b, h + 16), at = le32(b, h + 20);
        if (!resources && (le32(b, h + 36) & EXECUTABLE) == 0 && raw >= 4 && at + raw <= b.size()) {
            l.data.emplace_back(at, raw);
        }
    }
    return l;
}

// One mutant of a module: 1 to 4 changes, and now and then a cut.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, const Layout& layout, uint64_t& rng) {
    const size_t headers = layout.headers;
    const uint32_t extremes[] = {0,           1,           0x7FFFFFFFu,        0x80000000u,
                                 0xFFFFFFFFu, 0xFFFFu,     0x10000u,           0xFFFFFFF0u,
                                 0x10000000u, 0x00400000u, uint32_t(b.size()), 0x01000000u};
    const unsigned changes = 1 + unsigned(splitmix(rng) % 4);
    for (unsigned c = 0; c < changes && !b.empty(); ++c) {
        const uint64_t r = splitmix(rng);
        if (r % 2 == 0) {
            const size_t at = splitmix(rng) % b.size();
            b[at] ^= uint8_t(1 + splitmix(rng) % 255);
        } else {
            // A field of the headers, of the records, or anywhere.
            size_t from = 0, span = b.size();
            if (r % 6 == 1) {
                span = headers;
            } else if (r % 6 == 3 && !layout.data.empty()) {
                std::tie(from, span) = layout.data[splitmix(rng) % layout.data.size()];
            }
            if (span < 4 || from + span > b.size()) {
                continue;
            }
            const size_t at = from + ((splitmix(rng) % (span - 3)) & ~size_t(3));
            const uint32_t v = extremes[splitmix(rng) % std::size(extremes)];
            for (int i = 0; i < 4; ++i) {
                b[at + size_t(i)] = uint8_t(v >> (8 * i));
            }
        }
    }
    if (splitmix(rng) % 10 == 0) {
        b.resize(splitmix(rng) % b.size());
    }
    return b;
}

// One mutant through one command: the process of the build under test and, when comparing,
// the process of the other build.
struct Run {
    uint64_t index = 0;
    std::string module, command, stem; // stem: the path of its files, less their ending
    std::string mutant, err_path, compare_err_path;
    pid_t pid = 0, compare_pid = 0;
    int pending = 0;
    int status = 0, compare_status = 0;
    rusage use{};
};

struct Tally {
    std::map<std::string, uint64_t> statuses; // "0", "1", "2", "3", "signal 6", ...
    uint64_t runs = 0, failures = 0;
    double slowest_ms = 0;
    std::string slowest;
    long largest_kb = 0;
    std::string largest;
};

bool has_sanitizer_report(const std::string& err) {
    for (const char* mark :
         {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
        if (err.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How a process ended, as the tally counts it: "0", "1", "2", "3", "signal 6", ...
std::string status_key(int status) {
    return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

pid_t start(const Options& o, const Run& r, const std::string& gaugehost,
            const std::string& err_path, const std::string& picture) {
    std::vector<std::string> args{gaugehost, r.command, r.mutant};
    if (r.command == "run") {
        args.insert(args.end(), {"--script", o.work + "/script.json", "--budget", "200000"});
    } else if (r.command == "render") {
        args.insert(args.end(), {"--click", "10,85", "--out", picture});
    }
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The child: standard error to its file, the rest to nowhere; killed at the time cap.
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) {
        _exit(127);
    }
    dup2(null, 1);
    dup2(err, 2);
    // The cap is on processor time, which a module decides; wall time on a shared machine
    // also measures everyone else. A run that waits instead of working meets the alarm.
    const rlimit cpu{o.timeout, o.timeout};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(6 * o.timeout);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Judges one finished run; a failing one keeps its files, a passing one loses them.
void finish(const Options& o, const Run& r, Tally& t) {
    const int status = r.status;
    const rusage& use = r.use;
    const double ms = 1e3 * double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                      1e-3 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
    const std::string err = read_text(r.err_path);
    const std::string what = r.command + " of " + r.module + " mutant #" + std::to_string(r.index);
    const std::string key = status_key(status);
    std::string fault;
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        const auto lines = std::count(err.begin(), err.end(), '\n');
        if (code > 2) {
            fault = "exit status " + key;
        } else if (code > 0 && (lines != 1 || err.back() != '\n')) {
            fault = "exit status " + key + " with " + std::to_string(lines) + " lines on stderr";
        }
    } else {
        const int sig = WTERMSIG(status);
        fault = sig == SIGXCPU   ? "over " + std::to_string(o.timeout) + " s of processor time"
                : sig == SIGALRM ? "still running after " + std::to_string(6 * o.timeout) + " s"
                                 : key;
    }
    if (fault.empty() && has_sanitizer_report(err)) {
        fault = "a sanitizer report";
    }
    if (fault.empty() && uint64_t(use.ru_maxrss) > o.max_rss_mb * 1024) {
        fault = "peak memory " + std::to_string(use.ru_maxrss / 1024) + " MB";
    }
    if (fault.empty() && !o.compare.empty()) {
        const std::string other = read_text(r.compare_err_path);
        if (status_key(r.compare_status) != key || other != err) {
            fault = "the other build ended with " + status_key(r.compare_status) +
                    " and stderr: " + other.substr(0, 400);
        }
    }
    ++t.runs;
    ++t.statuses[key];
    if (ms > t.slowest_ms) {
        t.slowest_ms = ms;
        t.slowest = what;
    }
    if (use.ru_maxrss > t.largest_kb) {
        t.largest_kb = use.ru_maxrss;
        t.largest = what;
    }
    if (!fault.empty()) {
        ++t.failures;
        const std::string kept = o.work + "/finding-" + std::to_string(r.index);
        std::rename(r.mutant.c_str(), (kept + ".gau").c_str());
        std::rename(r.err_path.c_str(), (kept + ".err").c_str());
        std::rename(r.compare_err_path.c_str(), (kept + ".compare.err").c_str());
        std::cout << "FAIL " << what << " (" << r.command << " " << kept << ".gau): " << fault
                  << "; stderr: " << err.substr(0, 400) << std::endl;
    } else {
        std::remove(r.mutant.c_str());
        std::remove(r.err_path.c_str());
        std::remove(r.compare_err_path.c_str());
    }
    std::remove((r.stem + ".png").c_str());
    std::remove((r.stem + ".compare.png").c_str());
}

// An interrupted campaign starts no more runs, waits for those running and still reports.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) {
    interrupted = 1;
}

int usage() {
    std::cerr << "usage: mutation_campaign --gaugehost PATH --modules DIR [--runs N] [--seed S] "
                 "[--first I] [--jobs J] [--work DIR] [--timeout S] [--max-rss-mb MB] "
                 "[--compare PATH]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--gaugehost") {
            o.gaugehost = v;
        } else if (k == "--modules") {
            o.modules = v;
        } else if (k == "--work") {
            o.work = v;
        } else if (k == "--runs") {
            o.runs = std::stoull(v);
        } else if (k == "--seed") {
            o.seed = std::stoull(v);
        } else if (k == "--first") {
            o.first = std::stoull(v);
        } else if (k == "--jobs") {
            o.jobs = unsigned(std::max(1, std::stoi(v)));
        } else if (k == "--timeout") {
            o.timeout = unsigned(std::stoul(v));
        } else if (k == "--compare") {
            o.compare = v;
        } else if (k == "--max-rss-mb") {
            o.max_rss_mb = std::stoull(v);
        } else {
            return usage();
        }
    }
    if (o.gaugehost.empty() || o.modules.empty() || argc % 2 == 0) {
        return usage();
    }
    ::mkdir(o.work.c_str(), 0755);
    write_file(o.work + "/script.json", SCRIPT, std::strlen(SCRIPT));
    std::vector<std::vector<uint8_t>> originals;
    std::vector<Layout> layouts;
    for (const char* m : MODULES) {
        originals.push_back(read_file(o.modules + "/" + m + ".gau"));
        layouts.push_back(layout_of(originals.back()));
    }
    // A sanitizer that finds something stops the run and says so; one past the memory cap
    // stops it too (an address-space limit would stop the sanitizers themselves).
    setenv("ASAN_OPTIONS",
           ("halt_on_error=1:hard_rss_limit_mb=" + std::to_string(o.max_rss_mb)).c_str(), 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);
    // LeakSanitizer lists the suppressions it used (fontconfig's) even when it found nothing.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    setenv("LSAN_OPTIONS",
           ((lsan != nullptr ? std::string(lsan) + ":" : std::string()) + "print_suppressions=0")
               .c_str(),
           1);

    Tally t;
    std::map<uint64_t, Run> running;     // by index
    std::map<pid_t, uint64_t> processes; // the run each process belongs to
    uint64_t next = o.first;
    const uint64_t end = o.first + o.runs;
    const auto began = std::chrono::steady_clock::now();
    struct sigaction stop {};
    stop.sa_handler = on_interrupt;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    while ((next < end && !interrupted) || !running.empty()) {
        while (next < end && !interrupted && running.size() < o.jobs) {
            uint64_t rng = o.seed * 0x100000001B3u + next;
            splitmix(rng);
            Run r;
            r.index = next++;
            const size_t m = splitmix(rng) % std::size(MODULES);
            r.module = MODULES[m];
            r.command = COMMANDS[r.index % std::size(COMMANDS)];
            const std::string& stem = r.stem = o.work + "/mutant-" + std::to_string(r.index);
            r.mutant = stem + ".gau";
            r.err_path = stem + ".err";
            r.compare_err_path = stem + ".compare.err";
            const std::vector<uint8_t> bytes = mutate(originals[m], layouts[m], rng);
            write_file(r.mutant, bytes.data(), bytes.size());
            for (const bool other : {false, true}) {
                if (other && o.compare.empty()) {
                    continue;
                }
                const pid_t pid =
                    other ? start(o, r, o.compare, r.compare_err_path, stem + ".compare.png")
                          : start(o, r, o.gaugehost, r.err_path, stem + ".png");
                if (pid < 0) {
                    std::perror("fork");
                    return 3;
                }
                (other ? r.compare_pid : r.pid) = pid;
                processes[pid] = r.index;
                ++r.pending;
            }
            running.emplace(r.index, r);
        }
        int status = 0;
        rusage use{};
        const pid_t pid = wait4(-1, &status, 0, &use);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            std::perror("wait4");
            return 3;
        }
        const auto process = processes.find(pid);
        if (process == processes.end()) {
            continue;
        }
        Run& r = running.at(process->second);
        processes.erase(process);
        if (pid == r.pid) {
            r.status = status;
            r.use = use;
        } else {
            r.compare_status = status;
        }
        if (--r.pending == 0) {
            finish(o, r, t);
            const uint64_t index = r.index;
            running.erase(index);
            if (t.runs % 500 == 0) {
                std::cout << t.runs << " runs, " << t.failures << " failing" << std::endl;
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "runs " << t.runs << " in " << seconds << " s, seed " << o.seed << "; exit status";
    for (const auto& [key, n] : t.statuses) {
        std::cout << " " << key << ": " << n << ",";
    }
    std::cout << " slowest " << t.slowest_ms << " ms of processor time (" << t.slowest
              << "), largest " << t.largest_kb / 1024 << " MB (" << t.largest << "); " << t.failures
              << " failing\n";
    return t.failures == 0 ? 0 : 1;
}
