// A name server on loopback TCP that answers from tables, for tests of mail-domain lookups,
// in process (dns_set_nameserver) or for zovd (ZOV_NAMESERVER=address()). It also plays the
// broken kinds: names whose questions it takes and never answers, and names whose answer
// it cuts short and hangs up. Answer records and whole messages are built by the helpers
// below, which the parser tests use for crafted answers.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The labels of a name in DNS wire form.
std::vector<unsigned char> dns_encode_name(const std::string &name);
void dns_put16(std::vector<unsigned char> &m, unsigned v);

struct DnsRr {
    unsigned type;
    uint32_t ttl;
    std::vector<unsigned char> rdata;
};

// A response to a question for qname with the records as answers; each answer's owner is
// a pointer to the question name.
std::vector<unsigned char> dns_message(const std::string &qname, unsigned qtype,
                                       const std::vector<DnsRr> &answers);
DnsRr dns_mx_rr(unsigned prio, const std::string &host, uint32_t ttl = 300);
DnsRr dns_raw_rr(unsigned type, std::vector<unsigned char> rdata);
DnsRr dns_cname_rr(const std::string &target);

// Fill the tables, then start(). A name with a CNAME answers every question with that
// CNAME alone, so the asker has to ask the canonical name itself; a name without any data
// is NXDOMAIN.
class FakeNameServer {
public:
    std::map<std::string, std::string> cname;
    std::map<std::string, std::vector<std::pair<unsigned, std::string>>> mx;
    std::map<std::string, std::vector<unsigned char>> a;
    // Names whose MX answer says it holds records that are not there.
    std::vector<std::string> garbled_mx;
    // Names whose questions are read and never answered (the connection stays open).
    std::set<std::string> silent;
    // Names whose answer is announced whole, half of it sent, and the connection closed.
    std::set<std::string> cut;
    std::atomic<int> questions{0};

    FakeNameServer();
    ~FakeNameServer();
    void start();
    bool ok() const { return addr_.sin_port != 0; }
    const sockaddr_in &addr() const { return addr_; }
    // "127.0.0.1:port".
    std::string address() const;
    // Questions asked about the name (of any type).
    int asked(const std::string &name);

private:
    void serve();
    bool answer(int c);

    int fd_ = -1;
    sockaddr_in addr_{};
    std::vector<int> conns_;
    std::vector<int> held_; // connections of silent questions, never polled again
    std::mutex m_;
    std::map<std::string, int> asked_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
