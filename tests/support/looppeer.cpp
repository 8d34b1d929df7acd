/*
 * Runs the peer's thread, which takes sessions one after the other and handles an ordinary line in
 * a fixed order: record it, wake the waiters, answer it, then send the unasked lines due at that
 * count. The test's thread copies the records under lock_ or sleeps on changed_ until they satisfy
 * it. The scripts, sockets and stop pipe are set up before the thread starts and closed after it
 * is joined, so they need no lock.
 */
#include "support/looppeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/loopproto.h"

static void send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a gateway that hung up must not kill the test program.
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // the gateway end is gone; its side of the test sees that
        done += (size_t)w;
    }
}

LoopPeer::LoopPeer(int fd, std::vector<LoopPeerScript> scripts)
    : scripts_(std::move(scripts)), conn_(fd)
{
    // An empty list becomes one default script. run relies on that: it indexes scripts_[0] and
    // computes size() - 1, which would wrap at zero.
    if (scripts_.empty())
        scripts_.emplace_back();
    if (pipe(stop_) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    thread_ = std::thread(&LoopPeer::run, this);
}

LoopPeer::LoopPeer(std::vector<LoopPeerScript> scripts, int port)
    : scripts_(std::move(scripts))
{
    if (scripts_.empty())
        scripts_.emplace_back();
    if (pipe(stop_) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // The connections of an earlier peer on the port may still be in TIME_WAIT.
    if (listener_ >= 0)
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        ADD_FAILURE() << "loopback listener: " << strerror(errno);
    else
        port_ = ntohs(a.sin_port);
    thread_ = std::thread(&LoopPeer::run, this);
}

LoopPeer::~LoopPeer()
{
    // The byte is never read, so the pipe stays readable and the polls in both run and read_line
    // see it. Closing waits for the join, since the thread could otherwise poll a descriptor
    // number already in use for something else.
    if (stop_[1] >= 0) {
        char byte = 0;
        while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : {conn_, listener_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
}

void LoopPeer::run()
{
    if (listener_ < 0) {
        if (conn_ >= 0)
            serve(conn_, scripts_[0]);
        conn_ = -1; // serve closed it
        return;
    }
    for (size_t n = 0;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // With two scripts, sessions 0, 1, 2 and 3 get scripts 0, 1, 1 and 1. The call returns
        // when the session is over; a client that connects meanwhile waits in the listen backlog.
        serve(fd, scripts_[std::min(n, scripts_.size() - 1)]);
        n++;
    }
}

// A line is recorded before close_at is compared, so with close_at 2 the second line shows up in
// lines() but gets no answer. With close_at 0 not even the writes due at count 0 are sent, and
// after a BYE the writes due at its count are left out.
void LoopPeer::serve(int fd, const LoopPeerScript &script)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.emplace_back();
    }
    changed_.notify_all();
    auto write_due = [&](int count) {
        for (const auto &[after, line] : script.writes)
            if (after == count)
                send_all(fd, line);
    };
    std::string buf;
    int nread = 0;
    int nsend = 0;
    if (script.close_at != 0) {
        write_due(0);
        std::string line;
        while (read_line(fd, &buf, &line)) {
            nread++;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (keep_lines_)
                    lines_.back().push_back(line);
                else
                    lines_.back().emplace_back();
            }
            // Waiters wake before the answer is sent: wait_lines returning true means the line was
            // read, not that its reply is out.
            changed_.notify_all();
            if (nread == script.close_at)
                break;
            if (line == "BYE") {
                send_all(fd, "BYE\n");
                break;
            }
            answer(fd, line, &nsend, script);
            write_due(nread);
        }
    }
    close(fd);
    {
        std::lock_guard<std::mutex> hold(lock_);
        ended_++;
    }
    changed_.notify_all();
}

// Bytes past the first LF stay in buf for the next call, so lines that came in one piece are
// handed out without polling, even once a stop was asked for. An unfinished line at the end of the
// connection is dropped.
bool LoopPeer::read_line(int fd, std::string *buf, std::string *line)
{
    for (;;) {
        size_t nl = buf->find('\n');
        if (nl != std::string::npos) {
            *line = buf->substr(0, nl);
            buf->erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return true;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (p[1].revents != 0)
            return false;
        char piece[4096];
        ssize_t k = read(fd, piece, sizeof piece);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        buf->append(piece, (size_t)k);
    }
}

// With send_status {0, 8, LOOPPEER_SILENT} on a new peer, four SENDs get ACK S1, NACK 8, nothing
// and ACK S2: nsend counts every SEND of the session, smscids_ the ACKs alone. A line of another
// shape gets no answer but stays in the records.
void LoopPeer::answer(int fd, const std::string &line, int *nsend, const LoopPeerScript &script)
{
    std::vector<std::string> f = loopproto_fields(line);
    if (f[0] == "LOGIN" && f.size() == 3) {
        send_all(fd, script.login_error == 0 ? std::string("OK\n")
                                             : "ERR " + std::to_string(script.login_error) + "\n");
    } else if (f[0] == "SEND" && f.size() == 4) {
        size_t n = (size_t)(*nsend)++;
        int status = n < script.send_status.size() ? script.send_status[n] : 0;
        if (status == 0)
            send_all(fd, "ACK " + f[1] + " S" + std::to_string(++smscids_) + "\n");
        else if (status != LOOPPEER_SILENT)
            send_all(fd, "NACK " + f[1] + " " + std::to_string(status) + "\n");
    } else if (f[0] == "PING" && f.size() == 1) {
        send_all(fd, "PONG\n");
    }
}

std::vector<std::string> LoopPeer::lines(int session)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (session < 0 || (size_t)session >= lines_.size())
        return {};
    return lines_[(size_t)session];
}

int LoopPeer::sessions()
{
    std::lock_guard<std::mutex> hold(lock_);
    return (int)lines_.size();
}

int LoopPeer::ended()
{
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
}

bool LoopPeer::wait_lines(size_t count, int session, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] {
        // The session may not have begun yet, so its index is checked at each wake-up.
        return session >= 0 && (size_t)session < lines_.size() &&
               lines_[(size_t)session].size() >= count;
    });
}

bool LoopPeer::wait_ended(int count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return ended_ >= count; });
}
