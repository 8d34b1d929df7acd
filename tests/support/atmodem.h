// A scripted Hayes/GSM modem for tests, written from the AT command set: reached over a
// pseudo-terminal pair (the gateway opens the slave, named by slave()) or over TCP (one
// connection at a time on a loopback port). It echoes commands until ATE0, answers in
// verbose or numeric form (ATV0/ATV1) with CR LF or LF-only line ends, dials with scripted
// results and then relays the line to a TCP peer, rings on request, and keeps an SMS store
// in PDU mode (AT+CMGF, AT+CPMS, AT+CMGS with its "> " prompt, AT+CMGL, AT+CMGD).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AtModem {
public:
    enum class Link { Pty, Tcp };
    explicit AtModem(Link link);
    ~AtModem();
    AtModem(const AtModem &) = delete;
    AtModem &operator=(const AtModem &) = delete;

    // The pseudo-terminal slave ("/dev/pts/N") or the TCP port.
    const std::string &slave() const { return slave_; }
    int port() const { return port_; }

    // ---- Behaviour (set before the gateway talks to it) ------------------------------
    void set_echo(bool on);
    void set_lf_only(bool on);
    // Results answered to ATDT, in order; a result starting with CONNECT (or "1" in
    // numeric mode) relays the line to relay_port afterwards (0: keeps it as it is).
    void set_dial_results(const std::vector<std::string> &results, int relay_port = 0);
    // Raw bytes sent after the dial results, before they are (for endless lines).
    void set_dial_prefix(const std::string &bytes);
    // AT+CMGS of a PDU is answered with this line instead of +CMGS and OK ("" : normal).
    void set_send_error(const std::string &line);
    // The next AT+CMGD commands are answered with these lines in turn ("": no answer at
    // all) and delete nothing; once they are used up, deletes answer OK again.
    void set_delete_failures(const std::vector<std::string> &answers);
    // An unsolicited line written in the middle of each AT+CMGL listing ("" none).
    void set_listing_noise(const std::string &line);
    // Writes RING twice and CONNECT (an incoming call).
    void ring_and_connect();

    // ---- The store -------------------------------------------------------------------
    // Adds a stored message (hexadecimal PDU with its service-centre field) with status
    // stat; its index.
    int store(const std::string &pdu, int stat = 0);
    // Adds them all at once (status 0): no listing sees only some of them.
    void store_all(const std::vector<std::string> &pdus);
    size_t stored() const;
    // PDUs received with AT+CMGS (service-centre field and TPDU as written) and the
    // length each AT+CMGS named.
    std::vector<std::pair<std::string, int>> sent() const;
    // Every command line received, in order.
    std::vector<std::string> commands() const;
    // Indices deleted with AT+CMGD, in order.
    std::vector<int> deleted() const;
    // AT+CMGD commands received, the failed ones included.
    int delete_attempts() const;

private:
    void run();
    void serve_fd(int fd);
    void handle(int fd, const std::string &line);
    void reply(int fd, const std::string &text);
    void result(int fd, int code, const char *verbose);
    void write_all(int fd, const std::string &bytes);
    void relay(int fd, int port);

    Link link_;
    int master_ = -1, slavefd_ = -1, listen_ = -1;
    int port_ = 0;
    std::string slave_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    bool echo_ = true, verbose_ = true, lf_only_ = false;
    std::vector<std::string> dial_results_;
    std::string dial_prefix_;
    int relay_port_ = 0;
    std::string send_error_, listing_noise_;
    std::vector<std::string> delete_failures_;
    int delete_attempts_ = 0;
    bool ring_ = false;
    std::map<int, std::pair<std::string, int>> store_;
    int next_index_ = 1;
    std::vector<std::pair<std::string, int>> sent_;
    std::vector<std::string> commands_;
    std::vector<int> deleted_;
    int pending_pdu_len_ = -1; // after AT+CMGS: the PDU comes until Ctrl-Z
    std::thread thread_;
};
