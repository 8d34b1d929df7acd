// A small HTTP/1.1 server on a loopback port the kernel picks, for the HTTP clients of the
// gateway: one thread per connection, keep-alive, a handler that answers each request, and
// an answer held back until the client gives up (for time-outs, without sleeping). A reply
// may also come chunked, delimited by the close of the connection, after a 100 Continue,
// as HTTP/1.0, with extra header lines (Set-Cookie), cut off in the middle, endless, or as
// raw bytes of the test's own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // path and query as sent
    std::string content_type;
    std::string body;
    std::string raw;     // the request's bytes as received, head and body
    std::string cookie;  // the Cookie header, "" when none
    int connection = 0;  // which connection carried it: 1 for the first accepted, and so on
};

struct HttpReply {
    int status = 200;
    std::string body;
    // Answer nothing: the connection stays silent until the client closes it.
    bool hold = false;
    bool chunked = false;    // the body as chunks of at most 3 bytes
    bool to_close = false;   // no length: the body ends when the server closes
    bool continue100 = false; // a "100 Continue" reply first
    bool http10 = false;     // an HTTP/1.0 status line (the client closes after it)
    bool close = false;      // "Connection: close", and the server closes after the reply
    bool cut = false;        // the head and half the body, then the connection closes
    bool endless = false;    // the head, then body bytes without end until the client closes
    std::vector<std::string> headers; // extra header lines without CR LF
    // Sent as it is instead of the reply built from the fields above (a reply that does
    // not parse, two replies to one request); the connection stays open.
    std::string raw;
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    explicit HttpServer(Handler handler);
    // Stops listening, ends every connection and joins the threads.
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return port_; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every request read so far, in order.
    std::vector<HttpRequest> requests();
    // Connections whose held request the client closed.
    int abandoned() const { return abandoned_.load(); }
    // Connections accepted, and connections the client closed, so far.
    int accepted() const { return accepted_.load(); }
    int closed_by_client() const { return closed_by_client_.load(); }

private:
    void accept_loop();
    void serve(int fd, int connection);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> conns_;
    std::vector<HttpRequest> requests_;
    std::atomic<int> abandoned_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_client_{0};
};
