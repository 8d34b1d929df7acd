/*
 * Plays a scripted HTTP service on loopback: one thread accepts, and each connection gets a thread
 * in serve(), which reads requests, records them and writes what handler_ answers. lock_ guards
 * requests_ and conns_; the handler runs outside it, so with several connections it may run on
 * several threads at once. To stop, the destructor writes one byte to stop_pipe_ that is never
 * read, so every thread waiting in poll sees it.
 */
#include "support/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler))
{
    if (pipe(stop_pipe_) != 0)
        return;
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
    if (stop_pipe_[1] >= 0)
        (void)!write(stop_pipe_[1], "x", 1);
    // Joined first: once the acceptor has ended, no more threads can be added to conns_.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> conns;
    {
        // The threads are moved out under the lock but joined without it, since serve() needs
        // lock_ to record a request and the join would otherwise wait forever.
        std::lock_guard<std::mutex> g(lock_);
        conns.swap(conns_);
    }
    for (std::thread &t : conns)
        t.join();
    // Closed last, because the threads poll the pipe until they end.
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

std::vector<HttpRequest> HttpServer::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void HttpServer::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // The number lets a test tell whether two requests came over the same connection.
        int connection = ++accepted_;
        std::lock_guard<std::mutex> g(lock_);
        conns_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

namespace {

// Waits for bytes or the end of the connection; false when the server stops.
bool wait_readable(int fd, int stop_fd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    // The stop wins even when the connection has bytes waiting too.
    return fds[1].revents == 0;
}

std::string header_value(const std::string &head, const char *name)
{
    size_t pos = 0;
    size_t n = strlen(name);
    // The search starts at the first CR LF, so the request line is never taken for a header. The
    // colon check keeps "Content" from matching "Content-Type".
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
            size_t start = head.find_first_not_of(' ', pos + n + 1);
            // The head comes without its final CR LF, so for the last header this is npos; the
            // count is then too large and substr stops at the end of the string.
            size_t end = head.find("\r\n", start);
            return head.substr(start, end - start);
        }
    }
    return "";
}

} // namespace

// The bytes of one reply; with cut only the head and half the body.
static std::string reply_bytes(const HttpReply &reply)
{
    std::string out;
    if (reply.continue100)
        out += "HTTP/1.1 100 Continue\r\n\r\n";
    out += std::string(reply.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(reply.status) +
           " X\r\nContent-Type: application/json\r\n";
    for (const std::string &h : reply.headers)
        out += h + "\r\n";
    if (reply.close)
        out += "Connection: close\r\n";
    // A to_close or endless reply that is not chunked carries no length, so only the end of the
    // connection marks the end of its body.
    if (reply.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (!reply.to_close && !reply.endless)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    // Where a Content-Length was sent it names the whole body: with 10 bytes the client is
    // promised 10 and gets 5.
    if (reply.cut)
        return out + reply.body.substr(0, reply.body.size() / 2);
    if (!reply.chunked)
        return out + reply.body;
    // Pieces of three bytes make even a short body span several chunks: "abcd" becomes
    // "3\r\nabc\r\n1\r\nd\r\n", then the closing "0\r\n\r\n".
    for (size_t at = 0; at < reply.body.size(); at += 3) {
        std::string piece = reply.body.substr(at, 3);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

void HttpServer::serve(int fd, int connection)
{
    std::string in;
    char buf[4096];
    for (;;) {
        size_t head_end;
        // Looks before it reads, as the previous turn may have left a whole further request in the
        // buffer.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd, stop_pipe_[0]))
                goto done;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                // Counts only a close between requests; one in the middle of a head is not
                // counted.
                if (in.empty())
                    closed_by_client_++;
                goto done;
            }
            in.append(buf, (size_t)n);
        }
        {
            std::string head = in.substr(0, head_end);
            size_t length = strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
            // The 4 is the blank line's CR LF CR LF: a head of 100 bytes with a length of 20 needs
            // 124 bytes.
            while (in.size() < head_end + 4 + length) {
                if (!wait_readable(fd, stop_pipe_[0]))
                    goto done;
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    goto done;
                in.append(buf, (size_t)n);
            }
            HttpRequest req;
            size_t sp1 = head.find(' ');
            size_t sp2 = head.find(' ', sp1 + 1);
            req.method = head.substr(0, sp1);
            // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters
            // from index 4.
            req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            req.content_type = header_value(head, "Content-Type");
            req.body = in.substr(head_end + 4, length);
            req.raw = in.substr(0, head_end + 4 + length);
            req.cookie = header_value(head, "Cookie");
            req.connection = connection;
            // What came after this request stays for the next turn.
            in.erase(0, head_end + 4 + length);
            {
                std::lock_guard<std::mutex> g(lock_);
                // Recorded before the reply is written, so a client that has its reply finds its
                // request in requests().
                requests_.push_back(req);
            }
            HttpReply reply = handler_(req);
            if (reply.hold) {
                // Silent until the client closes (read gives 0) or the server stops.
                while (wait_readable(fd, stop_pipe_[0])) {
                    if (read(fd, buf, sizeof buf) <= 0) {
                        abandoned_++;
                        break;
                    }
                }
                goto done;
            }
            // A raw reply replaces the head and body, but the flags tested below still decide how
            // the connection goes on.
            std::string out = reply.raw.empty() ? reply_bytes(reply) : reply.raw;
            if (write(fd, out.data(), out.size()) != (ssize_t)out.size())
                goto done;
            if (reply.endless) {
                const std::string more(65536, 'x');
                while (write(fd, more.data(), more.size()) > 0) {
                }
                goto done;
            }
            // Any other reply leaves the connection open, and the loop waits for its next request.
            if (reply.to_close || reply.close || reply.cut || reply.http10)
                goto done;
        }
    }
done:
    close(fd);
}
