#include "host/commands/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "host/base/errors.h"

namespace gaugehost {

HttpResponse refusal(int status, const std::string& line) {
    return HttpResponse{status, "text/plain; charset=utf-8", line + "\n"};
}

namespace {

using Clock = std::chrono::steady_clock;

// Connections the accepting thread may hold for busy workers before it waits.
constexpr size_t MAX_WAITING_CONNECTIONS = 64;
constexpr int LISTEN_BACKLOG = 64;

// One connection, from the worker's first look at it to its close.
struct Connection {
    int fd;
    Clock::time_point started;
    bool reading = true;              // its request is still coming in (under the workers' lock)
    std::atomic<bool> evicted{false}; // cut off to make room for another
    bool late = false;                // its body took longer than the limit
};

// The workers: a fixed number of threads, each serving one connection at a time. When a
// connection waits and no worker is free, the connection that has spent longest sending its
// request is cut off, so that a quick request never waits behind slow ones.
class Workers : public httplib::TaskQueue {
  public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> job) override {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [&] { return jobs_.size() < MAX_WAITING_CONNECTIONS || stopping_; });
        jobs_.push_back(std::move(job));
        make_room();
        ready_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
            for (Connection* c : open_) {
                ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    // A worker's connection is known from here to leave(); false once the server stops.
    bool enter(Connection& c) {
        const std::lock_guard<std::mutex> lock(m_);
        if (stopping_) {
            return false;
        }
        open_.push_back(&c);
        make_room();
        return true;
    }
    void leave(Connection& c) {
        const std::lock_guard<std::mutex> lock(m_);
        open_.remove(&c);
    }
    void served(Connection& c) {
        const std::lock_guard<std::mutex> lock(m_);
        c.reading = false;
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_);
                ++idle_;
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                --idle_;
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    // With the lock held: for each connection waiting beyond the free workers, one that is
    // still sending its request is cut off, the longest in doing so first. Its reader wakes to
    // find the connection closed for reading, answers 503 and takes the next.
    void make_room() {
        size_t freeing = size_t(std::count_if(
            open_.begin(), open_.end(), [](const Connection* c) { return c->evicted.load(); }));
        while (jobs_.size() > idle_ + freeing) {
            Connection* oldest = nullptr;
            for (Connection* c : open_) {
                if (c->reading && !c->evicted && (!oldest || c->started < oldest->started)) {
                    oldest = c;
                }
            }
            if (!oldest) {
                return;
            }
            oldest->evicted = true;
            ::shutdown(oldest->fd, SHUT_RD);
            ++freeing;
        }
    }

    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::list<Connection*> open_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// Waits until fd is ready for events, or the time is up.
bool wait_for(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 1'000'000)));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::string numeric_address(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    return text;
}

int port_of(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    }
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

enum class Head { complete, too_large, too_slow, evicted, cut, lost };

// A connection's request as httplib reads it: first the request line and headers, read whole
// here within the limits (without their Range header: every answer is whole), then at most
// the body's limit of bytes, all before the request's time is up.
class RequestStream : public httplib::Stream {
  public:
    RequestStream(Connection& c, const HttpLimits& limits)
        : c_(c), limits_(limits), deadline_(c.started + limits.request_time) {}

    Head read_head() {
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            if (buffer_.size() >= limits_.head_bytes) {
                return Head::too_large;
            }
            if (!wait_for(c_.fd, POLLIN, deadline_)) {
                return Head::too_slow;
            }
            char chunk[4096];
            const size_t want = std::min(sizeof chunk, limits_.head_bytes - buffer_.size());
            const ssize_t n = ::recv(c_.fd, chunk, want, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                return c_.evicted ? Head::evicted : n == 0 ? Head::cut : Head::lost;
            }
            const size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
            buffer_.append(chunk, size_t(n));
            end = buffer_.find("\r\n\r\n", from);
        }
        head_ = drop_ranges(buffer_.substr(0, end + 4));
        body_ = buffer_.substr(end + 4);
        return Head::complete;
    }

    bool is_readable() const override {
        return served_ < head_.size() || next_ < body_.size() || wait_for(c_.fd, POLLIN, deadline_);
    }
    bool is_writable() const override {
        return wait_for(c_.fd, POLLOUT, Clock::now() + limits_.write_time);
    }

    ssize_t read(char* out, size_t size) override {
        if (served_ < head_.size()) {
            const size_t n = std::min(size, head_.size() - served_);
            std::memcpy(out, head_.data() + served_, n);
            served_ += n;
            return ssize_t(n);
        }
        // The body: what came with the head, then the socket, never past the limit.
        if (body_taken_ >= limits_.body_bytes) {
            return -1;
        }
        size = std::min(size, limits_.body_bytes - body_taken_);
        if (next_ < body_.size()) {
            const size_t n = std::min(size, body_.size() - next_);
            std::memcpy(out, body_.data() + next_, n);
            next_ += n;
            body_taken_ += n;
            return ssize_t(n);
        }
        if (!wait_for(c_.fd, POLLIN, deadline_)) {
            c_.late = true;
            return -1;
        }
        const ssize_t n = ::recv(c_.fd, out, size, 0);
        if (n > 0) {
            body_taken_ += size_t(n);
        }
        return n;
    }

    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        return ::send(c_.fd, data, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getsockname, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

    // Writes a whole answer of its own, for a request that never reached httplib.
    void answer(int status, const char* reason, const std::string& line) {
        const std::string body = line + "\n";
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
        for (size_t sent = 0; sent < text.size();) {
            const ssize_t n = write(text.data() + sent, text.size() - sent);
            if (n <= 0) {
                return;
            }
            sent += size_t(n);
        }
    }

  private:
    // Header lines as httplib splits them (at each line feed), less those named Range.
    static std::string drop_ranges(const std::string& head) {
        std::string kept;
        for (size_t at = 0; at < head.size();) {
            const size_t next = std::min(head.find('\n', at), head.size() - 1) + 1;
            const std::string line = head.substr(at, next - at);
            const size_t colon = line.find(':');
            const bool range = at != 0 && colon == 5 && strncasecmp(line.c_str(), "range", 5) == 0;
            if (!range) {
                kept += line;
            }
            at = next;
        }
        return kept;
    }

    template <typename F> void address_of(F name, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        if (name(c_.fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            ip = numeric_address(a);
            port = port_of(a);
        }
    }

    Connection& c_;
    const HttpLimits& limits_;
    Clock::time_point deadline_;
    std::string buffer_, head_, body_;
    size_t served_ = 0, next_ = 0, body_taken_ = 0;
};

// The connection a worker thread is serving, for the handlers httplib calls on it.
thread_local Connection* current_connection = nullptr;

// httplib's server, with our socket, our workers and our reading of each request. It reaches
// into parts of httplib::Server that no release promises to keep as they are: it overrides the
// private process_and_close_socket, calls the protected process_request with its 0.11
// parameters, and hands its socket to the protected svr_sock_. So it is built only on the
// release it was written for; another must be read against these three before it is allowed.
static_assert(std::string_view(CPPHTTPLIB_VERSION).starts_with("0.11."),
              "GuardedServer is written for cpp-httplib 0.11: check process_and_close_socket, "
              "process_request and svr_sock_ in this release before allowing it here");
class GuardedServer : public httplib::Server {
  public:
    explicit GuardedServer(const HttpLimits& limits) : limits_(limits) {
        new_task_queue = [this] {
            workers_ = new Workers(limits_.workers);
            return workers_;
        };
    }
    void use_socket(int fd) { svr_sock_ = fd; }
    void served() {
        if (current_connection) {
            workers_->served(*current_connection);
        }
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        Connection c{sock, Clock::now()};
        bool ok = false;
        if (workers_->enter(c)) {
            RequestStream stream(c, limits_);
            current_connection = &c;
            switch (stream.read_head()) {
            case Head::complete: {
                bool closed = false;
                // One request a connection: a client that wants another connects again.
                ok = process_request(stream, true, closed, nullptr);
                break;
            }
            case Head::too_large:
                stream.answer(431, "Request Header Fields Too Large",
                              "the request line and headers are at most " +
                                  std::to_string(limits_.head_bytes) + " bytes");
                break;
            case Head::too_slow:
                stream.answer(408, "Request Timeout", "the request came too slowly");
                break;
            case Head::evicted:
                stream.answer(503, "Service Unavailable",
                              "the server is busy and this request came too slowly");
                break;
            case Head::cut:
                stream.answer(400, "Bad Request", "the request ended before its headers did");
                break;
            case Head::lost:
                break;
            }
            current_connection = nullptr;
            workers_->leave(c);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    const HttpLimits& limits_;
    Workers* workers_ = nullptr;
};

// What is refused on its headers alone, before any of its body is read.
std::optional<HttpResponse> refused_on_headers(const httplib::Request& req, size_t body_limit) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        return refusal(405, "only GET and POST are served");
    }
    if (req.has_header("Transfer-Encoding")) {
        return refusal(411, "a request body needs a Content-Length (no chunked bodies)");
    }
    if (req.has_header("Content-Encoding") &&
        req.get_header_value("Content-Encoding") != "identity") {
        return refusal(415, "a request body is not compressed (no Content-Encoding)");
    }
    const size_t lengths = req.get_header_value_count("Content-Length");
    if (req.method == "POST" && lengths == 0) {
        return refusal(411, "a request body needs a Content-Length");
    }
    if (lengths > 1) {
        return refusal(400, "one Content-Length only");
    }
    if (lengths == 1) {
        const std::string text = req.get_header_value("Content-Length");
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return refusal(400, "the Content-Length is not a number");
        }
        if (std::stoull(text) > body_limit) {
            return refusal(413,
                           "a request body is at most " + std::to_string(body_limit) + " bytes");
        }
    }
    return std::nullopt;
}

void put(httplib::Response& res, const HttpResponse& answer) {
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body, answer.content_type.c_str());
}

} // namespace

struct HttpServer::Impl {
    Impl(Handler h, HttpLimits l) : handler(std::move(h)), limits(l), server(limits) {}
    Handler handler;
    HttpLimits limits;
    GuardedServer server;
    std::mutex one_at_a_time;
    int fd = -1; // the listening socket, until run() hands it to httplib
    bool ran = false;
    std::atomic<bool> stopped{false};
    sockaddr_storage bound{};
    std::string address;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {
    Impl& i = *impl_;
    GuardedServer& server = i.server;
    // A picture goes out as soon as it is written: without this, a response's header and body
    // written apart wait on each other's acknowledgement (tens of milliseconds a frame).
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([&i](const httplib::Request& req, httplib::Response& res) {
        if (const auto refused = refused_on_headers(req, i.limits.body_bytes)) {
            put(res, *refused);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that asks before sending its body hears the refusal instead of "continue".
    server.set_expect_100_continue_handler(
        [&i](const httplib::Request& req, httplib::Response& res) {
            if (const auto refused = refused_on_headers(req, i.limits.body_bytes)) {
                put(res, *refused);
                return refused->status;
            }
            return 100;
        });
    const auto serve = [&i](const httplib::Request& req, httplib::Response& res) {
        i.server.served();
        const HttpRequest r{req.method,
                            req.path,
                            req.body,
                            req.get_header_value("Content-Type"),
                            req.get_header_value("Host"),
                            req.get_header_value("Origin")};
        const std::lock_guard<std::mutex> lock(i.one_at_a_time);
        put(res, i.handler(r));
    };
    server.Get(".*", serve);
    server.Post(".*", serve);
    // What httplib refuses itself (a malformed request line, a body that came too slowly)
    // still gets its one line of reason.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (current_connection && current_connection->late) {
            res.status = 408;
            res.set_content("the request came too slowly\n", "text/plain; charset=utf-8");
        } else if (res.body.empty()) {
            res.set_content("the request was refused (HTTP " + std::to_string(res.status) + ")\n",
                            "text/plain; charset=utf-8");
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content("the request could not be served\n", "text/plain; charset=utf-8");
        });
}

HttpServer::~HttpServer() {
    if (impl_->fd >= 0 && !impl_->ran) {
        ::close(impl_->fd);
    }
}

void HttpServer::bind(const std::string& address, int port) {
    const std::string where = "cannot listen on " + address + " port " + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int e = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
        e != 0) {
        throw BadInput(where + ": " + gai_strerror(e));
    }
    int error = EADDRNOTAVAIL;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // A restarted server may take its port back from connections closing, but no two
        // servers share one (no SO_REUSEPORT).
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0) {
            socklen_t size = sizeof impl_->bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&impl_->bound), &size);
            impl_->fd = fd;
            break;
        }
        error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (impl_->fd < 0) {
        throw BadInput(where + ": " + (error == EADDRINUSE ? "port in use" : std::strerror(error)));
    }
    impl_->address = numeric_address(impl_->bound);
    impl_->server.use_socket(impl_->fd);
}

int HttpServer::port() const {
    return port_of(impl_->bound);
}
const std::string& HttpServer::address() const {
    return impl_->address;
}
bool HttpServer::loopback() const {
    return is_loopback(impl_->bound);
}
std::string HttpServer::url() const {
    const std::string host =
        impl_->bound.ss_family == AF_INET6 ? "[" + impl_->address + "]" : impl_->address;
    return "http://" + host + ":" + std::to_string(port()) + "/";
}

void HttpServer::run() {
    impl_->ran = true;
    impl_->server.listen_after_bind();
}

void HttpServer::stop() {
    // Shut down first: whether or not run() has begun, accepting then fails and it returns.
    if (impl_->fd >= 0 && !impl_->stopped.exchange(true)) {
        ::shutdown(impl_->fd, SHUT_RDWR);
        impl_->server.stop();
    }
}

} // namespace gaugehost
