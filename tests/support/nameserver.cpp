/*
 * Builds DNS messages byte by byte and serves them over TCP from one background thread. serve()
 * polls the sockets and hands each one with an event to answer(), which parses a question, looks
 * the name up in the public tables and replies; its return value and held_ tell serve() whether to
 * keep, drop or close the socket. The thread reads the tables without a lock, so they must be
 * filled before start().
 */
#include "support/nameserver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

// Each label goes out behind a length byte and a zero byte ends the name, so "mx.test" becomes 2 m
// x 4 t e s t 0. A trailing dot adds nothing, and an empty name gives the zero byte alone.
std::vector<unsigned char> dns_encode_name(const std::string &name)
{
    std::vector<unsigned char> out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

void dns_put16(std::vector<unsigned char> &m, unsigned v)
{
    m.push_back(static_cast<unsigned char>(v >> 8));
    m.push_back(static_cast<unsigned char>(v));
}

std::vector<unsigned char> dns_message(const std::string &qname, unsigned qtype,
                                       const std::vector<DnsRr> &answers)
{
    std::vector<unsigned char> m;
    dns_put16(m, 0x1234);
    dns_put16(m, 0x8180);
    dns_put16(m, 1);
    dns_put16(m, static_cast<unsigned>(answers.size()));
    dns_put16(m, 0);
    dns_put16(m, 0);
    std::vector<unsigned char> q = dns_encode_name(qname);
    m.insert(m.end(), q.begin(), q.end());
    dns_put16(m, qtype);
    dns_put16(m, ns_c_in);
    for (const DnsRr &rr : answers) {
        // A compression pointer: the two high bits set, then offset 12, where the question name
        // starts right after the 12-byte header.
        dns_put16(m, 0xc00c);
        dns_put16(m, rr.type);
        dns_put16(m, ns_c_in);
        dns_put16(m, rr.ttl >> 16);
        dns_put16(m, rr.ttl & 0xffff);
        dns_put16(m, static_cast<unsigned>(rr.rdata.size()));
        m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
    }
    return m;
}

DnsRr dns_mx_rr(unsigned prio, const std::string &host, uint32_t ttl)
{
    DnsRr rr{ns_t_mx, ttl, {}};
    dns_put16(rr.rdata, prio);
    std::vector<unsigned char> n = dns_encode_name(host);
    rr.rdata.insert(rr.rdata.end(), n.begin(), n.end());
    return rr;
}

DnsRr dns_raw_rr(unsigned type, std::vector<unsigned char> rdata)
{
    return DnsRr{type, 60, std::move(rdata)};
}

DnsRr dns_cname_rr(const std::string &target)
{
    return dns_raw_rr(ns_t_cname, dns_encode_name(target));
}

FakeNameServer::FakeNameServer()
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname() writes the choice
    // back. A failure leaves port 0, which ok() reports.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len) != 0)
        addr_.sin_port = 0;
}

FakeNameServer::~FakeNameServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    // Only after the join, because the thread changes both lists without a lock.
    for (int c : conns_)
        close(c);
    for (int c : held_)
        close(c);
    close(fd_);
}

void FakeNameServer::start()
{
    thread_ = std::thread([this] { serve(); });
}

std::string FakeNameServer::address() const
{
    return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port));
}

int FakeNameServer::asked(const std::string &name)
{
    std::lock_guard<std::mutex> g(m_);
    return asked_.count(name) ? asked_[name] : 0;
}

void FakeNameServer::serve()
{
    while (!stop_) {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        for (int c : conns_)
            fds.push_back({c, POLLIN, 0});
        // The timeout lets an idle loop look at stop_ again every 50 ms, so that the destructor's
        // join returns.
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            conns_.push_back(accept(fd_, nullptr, nullptr));
        for (size_t i = 1; i < fds.size(); i++) {
            int c = fds[i].fd;
            // Hangups and errors go on to answer() too: its read fails and the socket is closed.
            if (fds[i].revents == 0)
                continue;
            bool keep = answer(c);
            // A held socket leaves the poll set but stays open, so a later accept() cannot reuse
            // its number and be taken for it here.
            if (std::find(held_.begin(), held_.end(), c) != held_.end() || !keep) {
                conns_.erase(std::find(conns_.begin(), conns_.end(), c));
                if (!keep)
                    close(c);
            }
        }
    }
}

bool FakeNameServer::answer(int c)
{
    unsigned char lenbytes[2];
    if (recv(c, lenbytes, 2, MSG_WAITALL) != 2)
        return false;
    std::vector<unsigned char> q((lenbytes[0] << 8) | lenbytes[1]);
    // The shortest question is 17 bytes: 12 of header, 1 for the root name, 2 each for type and
    // class.
    if (q.size() < 17 || recv(c, q.data(), q.size(), MSG_WAITALL) != (ssize_t)q.size())
        return false;
    std::string name;
    size_t i = 12;
    while (i < q.size() && q[i] != 0 && i + 1 + q[i] < q.size()) {
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<char *>(&q[i + 1]), q[i]);
        i += 1 + q[i];
    }
    if (i + 5 > q.size())
        return false;
    {
        std::lock_guard<std::mutex> g(m_);
        asked_[name]++;
    }
    questions++;
    if (silent.count(name)) {
        held_.push_back(c);
        return true;
    }
    unsigned qtype = (q[i + 1] << 8) | q[i + 2];
    std::vector<DnsRr> answers;
    // A name in any table exists whatever type is asked, so an MX question for a name with only an
    // address gets an empty answer, not NXDOMAIN.
    bool known = cname.count(name) || mx.count(name) || a.count(name);
    if (cname.count(name))
        answers.push_back(dns_cname_rr(cname[name]));
    else if (qtype == ns_t_mx && mx.count(name))
        for (const auto &m : mx[name])
            answers.push_back(dns_mx_rr(m.first, m.second));
    else if (qtype == ns_t_a && a.count(name))
        answers.push_back(dns_raw_rr(ns_t_a, a[name]));
    std::vector<unsigned char> m = dns_message(name, qtype, answers);
    m[0] = q[0];
    m[1] = q[1];
    if (!known)
        m[3] = 0x83; // NXDOMAIN
    if (qtype == ns_t_mx &&
        std::find(garbled_mx.begin(), garbled_mx.end(), name) != garbled_mx.end())
        m[7] = 3; // three answers announced, none sent
    // The length prefix counts the full message, so a cut reply of 40 bytes announces 40 and
    // delivers 19: half of 42, less the prefix.
    std::vector<unsigned char> out{static_cast<unsigned char>(m.size() >> 8),
                                   static_cast<unsigned char>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    if (cut.count(name)) {
        send(c, out.data(), out.size() / 2, MSG_NOSIGNAL);
        return false;
    }
    return send(c, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size();
}
