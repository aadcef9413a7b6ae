// The HTTP server behind `gaugehost serve`, with every request bounded before it is read: the
// request line and headers in size and time, the body in size (and refused when it comes
// chunked, compressed or without a length), and the connections in number, so that clients
// that send slowly or without end can neither fill the memory nor keep the page waiting.
// cpp-httplib parses and answers; the socket, the reading and the workers are ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace gaugehost {

// One request as the gauge server sees it (the path without its query).
struct HttpRequest {
    std::string method, path, body;
    std::string content_type, host, origin;
};
struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// A refusal: a status and one line saying why.
HttpResponse refusal(int status, const std::string& line);

// The largest request body taken; anything longer is refused before it is read.
constexpr size_t MAX_REQUEST_BODY = 4096;

struct HttpLimits {
    size_t head_bytes = 16 * 1024; // the request line and headers
    size_t body_bytes = MAX_REQUEST_BODY;
    // From the connection's start to the last byte of its request: a client that sends slowly
    // gets 408 and is closed.
    std::chrono::milliseconds request_time{10'000};
    std::chrono::milliseconds write_time{5'000}; // each part of an answer
    // Connections served at once. One more evicts the oldest that is still sending its
    // request, so that slow clients cannot keep a quick one waiting.
    unsigned workers = 16;
};

class HttpServer {
  public:
    // Answers every request that passes the limits, one at a time. Only GET, HEAD and POST
    // reach it; a request carries every byte of its body, and any Range header is ignored
    // (every answer is whole).
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer(Handler handler, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address (a name or any spelling of an IPv4 or IPv6 address) and port (0:
    // any free one). No other process may share the port. Throws BadInput with the reason.
    void bind(const std::string& address, int port);
    int port() const;
    // The address bound, as numbers, and whether it is this machine's loopback.
    const std::string& address() const;
    bool loopback() const;
    std::string url() const; // http://ADDRESS:PORT/

    // Serves until stop(), which any thread may call.
    void run();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace gaugehost
