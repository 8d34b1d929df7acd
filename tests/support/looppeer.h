// LoopPeer: the far end of a loop-protocol connection (loopproto.h), answering by a script
// in its own thread and recording every line it read. It serves either one end of a socket
// pair or a loopback TCP listener on a port the kernel picks, where it serves one connection
// (a session) after the other. The thread waits on its sockets and a stop pipe only, so the
// peer does exactly what its script says and the destructor always joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A send_status entry: the SEND gets no answer at all.
#define LOOPPEER_SILENT (-1)

// What the peer does in one session. Lines are counted from 1 as they are read.
struct LoopPeerScript {
    int login_error = 0; // LOGIN is answered OK when 0, else ERR <login_error>
    // Answer to the n-th SEND of the session: 0 ACK (smscids S1, S2, ... over the peer's
    // life), above 0 NACK with that status, LOOPPEER_SILENT none. SENDs past the end are
    // acknowledged.
    std::vector<int> send_status;
    // Lines written unasked, each once the peer has read and answered that many lines (0:
    // at the start of the session); loopproto_deliver_line builds a DELIVER.
    std::vector<std::pair<int, std::string>> writes;
    // The peer closes the connection on reading this line, without answering it; 0 closes
    // at once, -1 never.
    int close_at = -1;
};

class LoopPeer {
public:
    // Serves the single connection on fd, which it takes over; session n of a listener
    // follows scripts[n], the last script serving every later session.
    LoopPeer(int fd, std::vector<LoopPeerScript> scripts);
    // Listens on a loopback port the kernel picks (port()), or on port: a peer that comes
    // back where an earlier one was.
    explicit LoopPeer(std::vector<LoopPeerScript> scripts, int port = 0);
    // Stops the thread, closing whatever is open, and joins it.
    ~LoopPeer();
    LoopPeer(const LoopPeer &) = delete;
    LoopPeer &operator=(const LoopPeer &) = delete;

    int port() const { return port_; }
    // false: the lines read are counted but not kept (lines() gives empty strings), so
    // that a long run does not grow (a benchmark).
    void keep_lines(bool yes) { keep_lines_ = yes; }

    // The lines read in session n (from 0), without LF.
    std::vector<std::string> lines(int session = 0);
    // Sessions begun and sessions ended (closed by either side).
    int sessions();
    int ended();
    // Wait until session n has read count lines, or until count sessions have ended; false
    // when the limit passed first.
    bool wait_lines(size_t count, int session = 0,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    bool wait_ended(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

private:
    void run();
    void serve(int fd, const LoopPeerScript &script);
    // false when the peer stops or the connection ends before a whole line.
    bool read_line(int fd, std::string *buf, std::string *line);
    void answer(int fd, const std::string &line, int *nsend, const LoopPeerScript &script);

    std::vector<LoopPeerScript> scripts_;
    int conn_ = -1; // the socket pair end, until the thread takes it
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1}; // a byte on stop_[1] ends the thread
    int smscids_ = 0; // ACKs written, over all sessions (peer thread only)

    std::mutex lock_; // guards the records below
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> lines_;
    int ended_ = 0;
    std::atomic<bool> keep_lines_{true};

    std::thread thread_;
};
