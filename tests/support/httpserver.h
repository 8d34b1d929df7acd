// A small HTTP/1.1 server on a loopback port the kernel picks, for the HTTP clients of the
// gateway: one thread per connection, keep-alive, a handler that answers each request, and
// an answer held back until the client gives up (for time-outs, without sleeping).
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
};

struct HttpReply {
    int status = 200;
    std::string body;
    // Answer nothing: the connection stays silent until the client closes it.
    bool hold = false;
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

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> conns_;
    std::vector<HttpRequest> requests_;
    std::atomic<int> abandoned_{0};
};
