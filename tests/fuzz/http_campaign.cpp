// Hostile HTTP clients against a running `gaugehost serve`: bodies and headers without end,
// chunked and compressed bodies, requests sent a byte at a time, swarms of clients that never
// finish, Range headers on answers and refusals, Host and Origin headers that spell the
// loopback every way or name another site, unknown methods, and valid requests with bytes
// flipped, cut or repeated. Every client gets an answer, a whole HTTP/1.1 one (its Content-Length
// its body's, never 206 or a multipart body) and a refusal one line; the server must stop
// reading what it refuses, answer a plain request while a swarm holds connections, stay
// within its memory cap, and end on SIGTERM with status 0 and nothing on standard error.
//
//   http_campaign --gaugehost PATH --module FILE.gau --runs N [--seed S] [--max-rss-mb MB]
//
// Run i of seed S is always the same client, so a finding is replayed by seed and index.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Sent past this without an answer, a refused request was read after all.
constexpr size_t FLOOD_BYTES = size_t{32} << 20;
// A client waits this long for an answer the server owes it.
constexpr int PATIENCE_MS = 15'000;
// Connections of a swarm that each send a few bytes of a request and then nothing.
constexpr int SWARM = 24;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    return fd;
}

// What a client sends: a first part, then optionally `flood` bytes of filler (sent while the
// answer is awaited), with a pause between pieces of the first part.
struct Client {
    std::string kind, request;
    size_t flood = 0;
    char filler = 'x';
    int pause_ms = 0;        // between single bytes of the request, when slow
    bool then_close = false; // closes its side once the request is sent: nothing more comes
};

struct Outcome {
    std::string raw; // all the server sent
    size_t sent = 0;
    bool timed_out = false;
};

// Sends the client's bytes while reading the answer, until the server closes.
Outcome talk(int port, const Client& c) {
    Outcome o;
    const int fd = connect_to(port);
    if (c.pause_ms > 0) {
        for (size_t i = 0; i < c.request.size(); ++i) {
            if (::send(fd, &c.request[i], 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            ++o.sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
    }
    std::string out = c.pause_ms > 0 ? std::string() : c.request;
    if (c.then_close) {
        if (!out.empty()) {
            o.sent +=
                size_t(std::max<ssize_t>(0, ::send(fd, out.data(), out.size(), MSG_NOSIGNAL)));
            out.clear();
        }
        ::shutdown(fd, SHUT_WR);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t at = 0, flooded = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    std::string filler(65536, c.filler);
    bool sending = true;
    for (;;) {
        const bool more = sending && (at < out.size() || flooded < c.flood);
        pollfd p{fd, short(POLLIN | (more ? POLLOUT : 0)), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            o.timed_out = true;
            break;
        }
        if (::poll(&p, 1, int(left)) <= 0) {
            continue;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            o.raw.append(chunk, size_t(n));
            sending = false; // an answer has begun: the rest would not be read
            continue;
        }
        if (p.revents & POLLOUT) {
            ssize_t n;
            if (at < out.size()) {
                n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                at += n > 0 ? size_t(n) : 0;
            } else {
                n = ::send(fd, filler.data(), std::min(filler.size(), c.flood - flooded),
                           MSG_NOSIGNAL);
                flooded += n > 0 ? size_t(n) : 0;
            }
            if (n < 0 && errno != EAGAIN) {
                sending = false;
            }
            o.sent += n > 0 ? size_t(n) : 0;
        }
    }
    ::close(fd);
    return o;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// What is wrong with an answer, if anything.
std::string judge(const Client& c, const Outcome& o, bool head_request) {
    if (o.raw.empty()) {
        if (c.flood > 0 && o.sent >= FLOOD_BYTES) {
            return "the server read all " + std::to_string(o.sent) + " bytes and never answered";
        }
        if (o.timed_out) {
            return "no answer within " + std::to_string(PATIENCE_MS) + " ms";
        }
        return "the connection closed without an answer";
    }
    const size_t end = o.raw.find("\r\n\r\n");
    if (o.raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return "not an HTTP/1.1 answer: " + o.raw.substr(0, 80);
    }
    const int status = std::atoi(o.raw.c_str() + 9);
    const std::string head = o.raw.substr(0, end + 2), body = o.raw.substr(end + 4);
    if (status == 206 || status == 416 ||
        header_value(head, "content-type").find("multipart") != std::string::npos) {
        return "a sliced answer (" + std::to_string(status) + ")";
    }
    if (status < 200 || status >= 600 || (status >= 500 && status != 503)) {
        return "status " + std::to_string(status);
    }
    const std::string length = header_value(head, "content-length");
    if (!head_request && length != std::to_string(body.size())) {
        return "Content-Length " + length + " for a body of " + std::to_string(body.size());
    }
    if (status >= 400 && !head_request &&
        (std::count(body.begin(), body.end(), '\n') != 1 || body.back() != '\n')) {
        return "a refusal of more than one line: " + body.substr(0, 80);
    }
    if (c.flood > 0 && o.sent >= FLOOD_BYTES) {
        return "answered only after all " + std::to_string(o.sent) + " bytes were read";
    }
    return {};
}

// A valid request of the page's own, to be mutated or sent as it is.
std::string page_request(uint64_t& rng, const std::string& host) {
    static const char* const gets[] = {"/", "/app.js", "/state", "/frame.png", "/sound.wav"};
    static const char* const posts[] = {
        R"(/click {"x":10,"y":85})", R"(/set {"lat_deg":50.5,"heading":30})",
        R"(/var {"id":"0x98","value":1700})", R"(/frame {"count":3})",
        R"(/fly {"knots":900,"turn":1,"frames":2})"};
    if (splitmix(rng) % 2 == 0) {
        return std::string("GET ") + gets[splitmix(rng) % std::size(gets)] +
               " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
    const std::string p = posts[splitmix(rng) % std::size(posts)];
    const std::string path = p.substr(0, p.find(' ')), body = p.substr(p.find(' ') + 1);
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

Client make_client(uint64_t index, uint64_t seed, int port) {
    uint64_t rng = seed * 0x100000001B3u + index;
    splitmix(rng);
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string json = "Content-Type: application/json\r\n";
    Client c;
    switch (splitmix(rng) % 10) {
    case 0: {
        c.kind = "a declared body too long";
        c.request = "POST /click HTTP/1.1\r\nHost: " + own + "\r\n" + json +
                    "Content-Length: " + std::to_string(4097 + splitmix(rng) % 400'000'000) +
                    "\r\n\r\n";
        c.flood = FLOOD_BYTES;
        break;
    }
    case 1: {
        c.kind = "a chunked body without end";
        c.request = "POST /frame HTTP/1.1\r\nHost: " + own + "\r\n" + json +
                    "Transfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n";
        c.flood = FLOOD_BYTES;
        break;
    }
    case 2: {
        static const char* const encodings[] = {"gzip",   "deflate",    "br",
                                                "x-gzip", "gzip, gzip", "compress"};
        c.kind = "a compressed body";
        std::string body(1 + splitmix(rng) % 4000, '\0');
        for (char& b : body) {
            b = char(splitmix(rng));
        }
        c.request = "POST /click HTTP/1.1\r\nHost: " + own + "\r\n" + json +
                    "Content-Encoding: " + encodings[splitmix(rng) % std::size(encodings)] +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
    }
    case 3:
        c.kind = "headers without end";
        c.request = "GET /state HTTP/1.1\r\nHost: " + own + "\r\n";
        c.flood = FLOOD_BYTES;
        c.filler = splitmix(rng) % 2 ? '\n' : 'h'; // empty lines of a bare LF, or one long line
        break;
    case 4:
        c.kind = "a request line without end";
        c.request = "GET /";
        c.flood = FLOOD_BYTES;
        break;
    case 5: {
        static const char* const ranges[] = {"bytes=0-3",     "bytes=0-1,4-5",
                                             "bytes=-5",      "bytes=5-2",
                                             "bytes=0-5,9-3", "bytes=99999999999999999999-"};
        static const char* const paths[] = {"/", "/state", "/nothing", "/frame.png", "/sound.wav"};
        c.kind = "a Range";
        const bool foreign = splitmix(rng) % 3 == 0;
        c.request = std::string("GET ") + paths[splitmix(rng) % std::size(paths)] +
                    " HTTP/1.1\r\nHost: " + (foreign ? "evil.example" : own) +
                    "\r\nRange: " + ranges[splitmix(rng) % std::size(ranges)] + "\r\n\r\n";
        break;
    }
    case 6: {
        static const char* const hosts[] = {
            "127.1",      "0x7f.0.0.1",   "2130706433",       "[::1]",
            "localhost.", "evil.example", "127.0.0.1.nip.io", ""};
        c.kind = "a Host or Origin of another spelling";
        const std::string port_text = ":" + std::to_string(port);
        const std::string host = hosts[splitmix(rng) % std::size(hosts)] + port_text;
        const std::string body = R"({"x":10,"y":85})";
        c.request = "POST /click HTTP/1.1\r\nHost: " + (splitmix(rng) % 2 ? host : own) +
                    "\r\nOrigin: http://" + (splitmix(rng) % 2 ? host : own) + "\r\n" + json +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
    }
    case 7: {
        static const char* const methods[] = {"PRI",   "PUT",   "DELETE",  "OPTIONS",
                                              "PATCH", "TRACE", "CONNECT", "HEAD"};
        c.kind = "another method";
        const std::string m = methods[splitmix(rng) % std::size(methods)];
        c.request = m + " /state HTTP/1.1\r\nHost: " + own + "\r\n" +
                    (splitmix(rng) % 2 ? "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                                       : "Content-Length: 5\r\n\r\nhello");
        break;
    }
    case 8:
        c.kind = "a request sent a byte at a time";
        c.request = page_request(rng, own);
        c.request.resize(std::min<size_t>(c.request.size(), 24));
        c.request += splitmix(rng) % 2 == 0 ? "\r\n\r\n" : "";
        c.pause_ms = 1 + int(splitmix(rng) % 8);
        c.then_close = true;
        break;
    default: {
        c.kind = "a page request with bytes changed";
        c.request = page_request(rng, own);
        const unsigned changes = 1 + unsigned(splitmix(rng) % 4);
        for (unsigned i = 0; i < changes && !c.request.empty(); ++i) {
            const size_t at = splitmix(rng) % c.request.size();
            switch (splitmix(rng) % 4) {
            case 0:
                c.request[at] = char(splitmix(rng));
                break;
            case 1:
                c.request.erase(at, 1 + splitmix(rng) % 8);
                break;
            case 2:
                c.request.insert(at, c.request.substr(at, 1 + splitmix(rng) % 64));
                break;
            default:
                c.request.resize(at);
            }
        }
        // Whatever is left of it is all there is: the server need not wait for more.
        c.then_close = true;
        break;
    }
    }
    return c;
}

// The server's peak resident memory so far, in kB.
long peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

int usage() {
    std::cerr << "usage: http_campaign --gaugehost PATH --module FILE.gau --runs N [--seed S] "
                 "[--max-rss-mb MB] [--work DIR]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string gaugehost, module, work = ".";
    uint64_t runs = 200, seed = 1, max_rss_mb = 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--gaugehost") {
            gaugehost = v;
        } else if (k == "--module") {
            module = v;
        } else if (k == "--runs") {
            runs = std::stoull(v);
        } else if (k == "--seed") {
            seed = std::stoull(v);
        } else if (k == "--max-rss-mb") {
            max_rss_mb = std::stoull(v);
        } else if (k == "--work") {
            work = v;
        } else {
            return usage();
        }
    }
    if (gaugehost.empty() || module.empty() || argc % 2 == 0) {
        return usage();
    }
    ::mkdir(work.c_str(), 0755);
    const std::string err_path = work + "/serve.err";
    // The sanitizer build holds freed memory in a quarantine: a small one, so that the server's
    // peak is what it keeps.
    setenv("ASAN_OPTIONS",
           ("quarantine_size_mb=16:hard_rss_limit_mb=" + std::to_string(max_rss_mb)).c_str(), 1);

    // The server, on a free port; its first line names the port.
    int out[2];
    if (::pipe(out) != 0) {
        return 3;
    }
    const pid_t server = fork();
    if (server == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out[1], 1);
        dup2(err, 2);
        execl(gaugehost.c_str(), gaugehost.c_str(), "serve", module.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    std::string line;
    for (char ch; line.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1;) {
        line += ch;
    }
    const size_t colon = line.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (port <= 0) {
        std::cerr << "gaugehost serve did not start: " << line << read_text(err_path) << "\n";
        kill(server, SIGKILL);
        return 3;
    }

    std::map<std::string, uint64_t> kinds, statuses;
    uint64_t failures = 0;
    const auto fail = [&](uint64_t index, const std::string& what, const std::string& request) {
        ++failures;
        const std::string kept = work + "/finding-" + std::to_string(index) + ".request";
        std::ofstream(kept, std::ios::binary) << request;
        std::cout << "FAIL #" << index << " (seed " << seed << ") " << what << " (" << kept << ")"
                  << std::endl;
    };
    const Client probe{"the page's own request", "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                     std::to_string(port) + "\r\n\r\n"};
    const auto began = Clock::now();
    for (uint64_t i = 0; i < runs; ++i) {
        const Client c = make_client(i, seed, port);
        ++kinds[c.kind];
        const Outcome o = talk(port, c);
        const std::string fault = judge(c, o, c.request.rfind("HEAD ", 0) == 0);
        statuses[o.raw.size() >= 12 ? o.raw.substr(9, 3) : "none"]++;
        if (!fault.empty()) {
            fail(i, c.kind + ": " + fault, c.request);
        }
        // Every tenth client is a swarm that holds connections while the page asks.
        if (i % 10 == 9) {
            ++kinds["a swarm of slow clients"];
            std::vector<int> swarm;
            for (int k = 0; k < SWARM; ++k) {
                swarm.push_back(connect_to(port));
                ::send(swarm.back(), "GET /sta", 1 + size_t(k % 8), MSG_NOSIGNAL);
            }
            const Outcome answer = talk(port, probe);
            if (answer.raw.rfind("HTTP/1.1 200", 0) != 0) {
                fail(i,
                     "the page went unanswered behind " + std::to_string(SWARM) +
                         " slow clients: " + answer.raw.substr(0, 60),
                     probe.request);
            }
            for (int fd : swarm) {
                ::close(fd);
            }
        }
        if (waitpid(server, nullptr, WNOHANG) != 0) {
            fail(i, "the server is gone: " + read_text(err_path).substr(0, 400), c.request);
            break;
        }
    }
    const long peak = peak_kb(server);
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    const std::string err = read_text(err_path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty()) {
        fail(runs,
             "the server ended with status " + std::to_string(status) +
                 " and stderr: " + err.substr(0, 400),
             "");
    }
    if (uint64_t(peak) > max_rss_mb * 1024) {
        fail(runs, "peak memory " + std::to_string(peak / 1024) + " MB", "");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "clients " << runs << " in " << seconds << " s, seed " << seed << ";";
    for (const auto& [kind, n] : kinds) {
        std::cout << " " << kind << ": " << n << ",";
    }
    std::cout << " answers";
    for (const auto& [s, n] : statuses) {
        std::cout << " " << s << ": " << n << ",";
    }
    std::cout << " server peak " << peak / 1024 << " MB; " << failures << " failing\n";
    return failures == 0 ? 0 : 1;
}
