/*
 * Plays the modem end of a serial or TCP line on its own thread, while the test thread scripts the
 * answers and reads back what arrived. run() hands one descriptor at a time to serve_fd(), which
 * cuts the input into command lines and PDUs; handle() answers each line and may give the
 * descriptor to relay() after a dial. Scripted settings, message store and logs are shared by the
 * two threads under mu_. A pipe wakes the modem thread out of poll() for an incoming call or for
 * shutdown.
 */
#include "support/atmodem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

AtModem::AtModem(Link link) : link_(link)
{
    // On failure both ends become -1, which poll() ignores and the destructor neither writes to
    // nor closes.
    if (pipe(wake_) != 0)
        wake_[0] = wake_[1] = -1;
    if (link == Link::Pty) {
        char name[256] = "";
        if (openpty(&master_, &slavefd_, name, nullptr, nullptr) == 0) {
            // Raw both ways until the gateway sets the line up itself; the slave stays
            // open here so that the master never reads a hang-up between two openings.
            struct termios tio;
            tcgetattr(slavefd_, &tio);
            cfmakeraw(&tio);
            tcsetattr(slavefd_, TCSANOW, &tio);
            slave_ = name;
        }
    } else {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // sin_port stays 0, so the kernel picks a free port and getsockname() reads it back. port_
        // remains 0 if a step fails.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, (sockaddr *)&a, sizeof a) == 0 && listen(listen_, 4) == 0 &&
            getsockname(listen_, (sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // Started last, because run() reads the descriptors set up above without a lock.
    thread_ = std::thread([this] { run(); });
}

AtModem::~AtModem()
{
    // stop_ is set before the byte goes out, so the thread sees it once poll() wakes. The
    // descriptors are closed after the join, since the thread uses them until then.
    stop_ = true;
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : {master_, slavefd_, listen_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void AtModem::set_echo(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    echo_ = on;
}

void AtModem::set_lf_only(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    lf_only_ = on;
}

void AtModem::set_dial_results(const std::vector<std::string> &results, int relay_port)
{
    // One lock covers both values, so a dial cannot pair new results with an old port.
    std::lock_guard<std::mutex> g(mu_);
    dial_results_ = results;
    relay_port_ = relay_port;
}

void AtModem::set_dial_prefix(const std::string &bytes)
{
    std::lock_guard<std::mutex> g(mu_);
    dial_prefix_ = bytes;
}

void AtModem::set_send_error(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    send_error_ = line;
}

void AtModem::set_delete_failures(const std::vector<std::string> &answers)
{
    std::lock_guard<std::mutex> g(mu_);
    delete_failures_ = answers;
}

int AtModem::delete_attempts() const
{
    std::lock_guard<std::mutex> g(mu_);
    return delete_attempts_;
}

void AtModem::set_listing_noise(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    listing_noise_ = line;
}

void AtModem::ring_and_connect()
{
    {
        // The flag is set before the byte is written, so serve_fd() finds it when it wakes. The
        // byte itself carries no meaning there.
        std::lock_guard<std::mutex> g(mu_);
        ring_ = true;
    }
    if (write(wake_[1], "r", 1) < 0) {
    }
}

int AtModem::store(const std::string &pdu, int stat)
{
    std::lock_guard<std::mutex> g(mu_);
    // Indices count up from 1 and are not reused after a delete, so a number keeps naming the same
    // message.
    int i = next_index_++;
    store_[i] = {pdu, stat};
    return i;
}

void AtModem::store_all(const std::vector<std::string> &pdus)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string &p : pdus)
        store_[next_index_++] = {p, 0};
}

size_t AtModem::stored() const
{
    std::lock_guard<std::mutex> g(mu_);
    return store_.size();
}

std::vector<std::pair<std::string, int>> AtModem::sent() const
{
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
}

std::vector<std::string> AtModem::commands() const
{
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

std::vector<int> AtModem::deleted() const
{
    std::lock_guard<std::mutex> g(mu_);
    return deleted_;
}

void AtModem::write_all(int fd, const std::string &bytes)
{
    // Carries on after short writes. An error other than EAGAIN or EINTR drops the rest without
    // telling the caller.
    size_t off = 0;
    while (off < bytes.size() && !stop_) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Waits at most 100 ms per round, so that stop_ is looked at again even if the other
            // side does not read.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

// A line of text as the modem ends it. REQUIRES: mu_ held.
void AtModem::reply(int fd, const std::string &text)
{
    // "OK" goes out as CR LF OK CR LF, or as OK LF in the LF-only form.
    write_all(fd, lf_only_ ? text + "\n" : "\r\n" + text + "\r\n");
}

// A result code in the current form. REQUIRES: mu_ held.
void AtModem::result(int fd, int code, const char *verbose)
{
    // The numeric form is the digits and a single CR, whatever lf_only_ says: code 0 is sent as
    // "0\r".
    if (verbose_)
        reply(fd, verbose);
    else
        write_all(fd, std::to_string(code) + "\r");
}

void AtModem::run()
{
    // The pty master lasts as long as the object, so it is served once. On TCP each accepted
    // connection is served to its end before the next is accepted.
    if (link_ == Link::Pty) {
        if (master_ >= 0)
            serve_fd(master_);
        return;
    }
    while (!stop_) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
            break;
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        serve_fd(c);
        close(c);
    }
}

// Copies bytes both ways between the modem line and a loopback port until one side ends or the
// wake pipe becomes readable. It runs without mu_, so the test thread can use the accessors
// meanwhile, and takes it just for the closing result code. A failed connect returns without a
// result code.
void AtModem::relay(int fd, int port)
{
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(peer, (sockaddr *)&a, sizeof a) != 0) {
        close(peer);
        return;
    }
    while (!stop_) {
        pollfd p[3] = {{fd, POLLIN, 0}, {peer, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The wake byte is left in the pipe, so serve_fd() reads it next and acts on stop_ or
        // ring_.
        if (poll(p, 3, -1) <= 0 || (p[2].revents & POLLIN))
            break;
        char buf[4096];
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            write_all(peer, std::string(buf, (size_t)n));
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            write_all(fd, std::string(buf, (size_t)n));
        }
    }
    close(peer);
    std::lock_guard<std::mutex> g(mu_);
    result(fd, 3, "NO CARRIER");
}

void AtModem::serve_fd(int fd)
{
    // Keeps unfinished input between reads, as a command or a PDU may arrive in pieces.
    std::string in;
    while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // revents start at 0, so an interrupted poll() falls through both checks below and waits
        // again.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN) {
            char x;
            if (read(wake_[0], &x, 1) < 0 || stop_)
                return;
            std::lock_guard<std::mutex> g(mu_);
            if (ring_) {
                ring_ = false;
                // In numeric form the same call reads "2\r2\r1\r".
                result(fd, 2, "RING");
                result(fd, 2, "RING");
                result(fd, 1, "CONNECT 9600");
            }
            continue;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (link_ == Link::Tcp)
                return;
            // A pty master reads EIO while the gateway has no slave open.
            pollfd w{wake_[0], POLLIN, 0};
            // The pause keeps the loop from spinning, and waiting on the wake pipe lets a ring or
            // shutdown cut it short.
            poll(&w, 1, 20);
            continue;
        }
        in.append(buf, (size_t)n);
        // One read may bring several commands, or a command with its PDU, so the buffer is worked
        // off until no complete piece is left. pending_pdu_len_ is looked at anew on each pass
        // because handle() may just have set it.
        for (;;) {
            if (pending_pdu_len_ >= 0) {
                // A PDU ends at Ctrl-Z (0x1A) and is dropped at Escape (0x1B). What follows stays
                // in the buffer as the next command.
                size_t z = in.find_first_of("\x1A\x1B");
                if (z == std::string::npos)
                    break;
                std::string pdu = in.substr(0, z);
                bool cancel = in[z] == 0x1B;
                in.erase(0, z + 1);
                std::lock_guard<std::mutex> g(mu_);
                int len = pending_pdu_len_;
                pending_pdu_len_ = -1;
                if (cancel) {
                    result(fd, 0, "OK");
                    continue;
                }
                // Logged before the answer is chosen, so sent() also holds PDUs answered with
                // send_error_. The size serves as the message reference: the first PDU gets
                // "+CMGS: 1".
                sent_.push_back({pdu, len});
                if (!send_error_.empty()) {
                    reply(fd, send_error_);
                } else {
                    reply(fd, "+CMGS: " + std::to_string(sent_.size()));
                    result(fd, 0, "OK");
                }
                continue;
            }
            size_t cr = in.find('\r');
            if (cr == std::string::npos)
                break;
            std::string line = in.substr(0, cr);
            in.erase(0, cr + 1);
            // A sender that ends lines with CR LF leaves the LF at the head of the next line:
            // "AT\r\nATE0\r" yields "AT" and then "\nATE0", trimmed to "ATE0".
            while (!line.empty() && line[0] == '\n')
                line.erase(0, 1);
            handle(fd, line);
            if (link_ == Link::Tcp && stop_)
                return;
        }
    }
}

void AtModem::handle(int fd, const std::string &line)
{
    // Carries the port out of the locked block. relay() locks mu_ itself at its end, so calling it
    // with the lock held would deadlock.
    int relay_to = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (line.empty())
            return;
        commands_.push_back(line);
        // Echoes before the command takes effect, so ATE0 itself is still echoed.
        if (echo_)
            write_all(fd, line + "\r");
        if (line.compare(0, 2, "AT") != 0 && line.compare(0, 2, "at") != 0) {
            result(fd, 4, "ERROR");
            return;
        }
        std::string cmd = line.substr(2);
        if (cmd == "E0" || cmd == "E1") {
            echo_ = cmd == "E1";
            result(fd, 0, "OK");
        } else if (cmd == "V0" || cmd == "V1") {
            verbose_ = cmd == "V1";
            result(fd, 0, "OK");
        } else if (cmd.compare(0, 2, "DT") == 0) {
            write_all(fd, dial_prefix_);
            for (const std::string &r : dial_results_) {
                // A result that starts with a digit is sent in numeric form with a bare CR; other
                // text gets the line ends of reply().
                if (!r.empty() && r[0] >= '0' && r[0] <= '9')
                    write_all(fd, r + "\r");
                else
                    reply(fd, r);
                // This just notes the port; the remaining results are still sent before the relay
                // starts.
                if ((r.compare(0, 7, "CONNECT") == 0 || r == "1") && relay_port_ > 0)
                    relay_to = relay_port_;
            }
        } else if (cmd == "+CMGF=0") {
            result(fd, 0, "OK");
        } else if (cmd.compare(0, 6, "+CPMS=") == 0) {
            reply(fd, "+CPMS: 1,30,1,30,1,30");
            result(fd, 0, "OK");
        } else if (cmd.compare(0, 6, "+CMGS=") == 0) {
            // Switches serve_fd() to collecting a PDU. The length is kept for sent() and not
            // compared with the PDU that follows.
            pending_pdu_len_ = atoi(cmd.c_str() + 6);
            write_all(fd, lf_only_ ? "> " : "\r\n> ");
        } else if (cmd == "+CMGL=4") {
            bool first = true;
            for (const auto &[index, m] : store_) {
                // The last field is half the count of hex digits, service-centre field included: a
                // 40-digit PDU is listed as 20.
                reply(fd, "+CMGL: " + std::to_string(index) + "," + std::to_string(m.second) +
                              ",," + std::to_string(m.first.size() / 2));
                write_all(fd, m.first + (lf_only_ ? "\n" : "\r\n"));
                // Comes after the first message, so it appears once per listing and not at all
                // when the store is empty.
                if (first && !listing_noise_.empty())
                    reply(fd, listing_noise_);
                first = false;
            }
            result(fd, 0, "OK");
        } else if (cmd.compare(0, 6, "+CMGD=") == 0) {
            int i = atoi(cmd.c_str() + 6);
            delete_attempts_++;
            // Each scripted answer is used up by one delete. The message stays stored and its
            // index is not added to deleted_, though the attempt is counted.
            if (!delete_failures_.empty()) {
                std::string answer = delete_failures_.front();
                delete_failures_.erase(delete_failures_.begin());
                if (!answer.empty())
                    reply(fd, answer);
                return;
            }
            // An index that is not stored erases nothing, but is still logged and answered OK.
            store_.erase(i);
            deleted_.push_back(i);
            result(fd, 0, "OK");
        } else {
            result(fd, 0, "OK");
        }
    }
    if (relay_to > 0)
        relay(fd, relay_to);
}
