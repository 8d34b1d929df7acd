// Mail domains: answer parsing on crafted messages, per-domain limits from DOMAIN sections,
// and MX/address lookups against a dnsmasq name server on loopback.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dns.h"
#include "runtime/xtime.h"
#include "support/nameserver.h"
#include "support/netutil.h"
#include "support/testutil.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Crafted answers.

// The bytes in a heap block of exactly their size, so a read past the end is caught.
std::unique_ptr<unsigned char[]> exact(const std::vector<unsigned char> &m, size_t len)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[len]);
    memcpy(p.get(), m.data(), len);
    return p;
}

std::string addr_text(const struct sockaddr_storage *ss)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss->ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ss)->sin_addr, buf, sizeof buf);
    else if (ss->ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ss)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

std::vector<std::string> host_addresses(const mx_record_t *mx)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&mx->a_records); i++)
        out.push_back(addr_text(&static_cast<ip_record_t *>(pbuf_getat(&mx->a_records, i))->addr));
    return out;
}

mx_record_t *host(domaininfo_t *d, int i)
{
    return static_cast<mx_record_t *>(pbuf_getat(&d->records, i));
}

// A domain entry of its own, for the parsers.
struct ScratchDomain {
    domaininfo_t *d = nullptr;
    ScratchDomain()
    {
        d = dns_getlockeddomain("scratch.test", "");
        dns_domainunlock(d);
    }
};

class DnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        logs_.start(XLOG_DEBUG2);
        dynconf3_init();
        started_ = true;
    }
    void TearDown() override
    {
        if (!started_)
            return;
        reset();
        dynconf3_destroy();
    }
    void reset()
    {
        dns_destroy();
        dynconf3_discard(conf_);
        conf_ = nullptr;
    }
    void init(const std::string &cfg)
    {
        write_file(logs_.base() + "/server.cfg", cfg);
        conf_ = dynconf3_new();
        ASSERT_NE(conf_, nullptr);
        dns_init(conf_);
    }

    TempLogServer logs_;
    dynconf3_t *conf_ = nullptr;
    bool started_ = false;
};

TEST_F(DnsTest, MxAnswerKeepsHostsByPreference)
{
    init("");
    ScratchDomain s;
    std::vector<unsigned char> m = dns_message(
        "scratch.test", ns_t_mx,
        {dns_cname_rr("other.test"), dns_mx_rr(10, "ten.test"), dns_mx_rr(5, "five.test", 0),
         dns_mx_rr(10, "ten-b.test")});
    time_t now = 1000000;
    EXPECT_EQ(dns_parse_mx_answer(s.d, m.data(), static_cast<int>(m.size()), now), 3);
    ASSERT_EQ(pbuf_size(&s.d->records), 3);
    EXPECT_STREQ(host(s.d, 0)->name, "five.test");
    EXPECT_EQ(host(s.d, 0)->prio, 5);
    EXPECT_EQ(host(s.d, 0)->valid_until, -1);  // TTL 0
    EXPECT_EQ(host(s.d, 1)->prio, 10);
    EXPECT_EQ(host(s.d, 1)->valid_until, now + 300);
    EXPECT_LE(host(s.d, 1)->rnd, host(s.d, 2)->rnd);
}

TEST_F(DnsTest, AddressAnswerTakesRecordsOfTheirSizeOnly)
{
    init("");
    mx_record_t mx{};
    mx.name = const_cast<char *>("h.test");
    pbuf_init(&mx.a_records, 2, 0, nullptr);
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    std::vector<unsigned char> m = dns_message(
        "h.test", ns_t_a,
        {dns_cname_rr("real.test"), dns_raw_rr(ns_t_a, {192, 0, 2, 1}), dns_raw_rr(ns_t_a, {192, 0, 2}),
         dns_raw_rr(ns_t_aaaa, std::vector<unsigned char>(v6, v6 + 16)),
         dns_raw_rr(ns_t_aaaa, {1, 2, 3, 4}), dns_raw_rr(ns_t_txt, {3, 'a', 'b', 'c'}),
         // A CNAME whose name runs past its record.
         dns_raw_rr(ns_t_cname, {5, 'a', 'b'})});
    EXPECT_EQ(dns_parse_addr_answer(&mx, m.data(), static_cast<int>(m.size())), 3);
    EXPECT_STREQ(mx.cname_value, "real.test");
    EXPECT_EQ(host_addresses(&mx), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    pbuf_destroy(&mx.a_records);
    kax_free(mx.cname_value);
}

// Every cut of a valid answer is read inside its bytes: nothing is taken from past the end,
// and what is taken comes whole.
TEST_F(DnsTest, CutAnswersAreReadInsideTheirBytes)
{
    init("");
    std::vector<unsigned char> mxm =
        dns_message("scratch.test", ns_t_mx, {dns_mx_rr(10, "ten.test"), dns_mx_rr(20, "twenty.test")});
    std::vector<unsigned char> am = dns_message(
        "h.test", ns_t_a, {dns_raw_rr(ns_t_a, {192, 0, 2, 1}), dns_cname_rr("long.name.test")});
    for (size_t len = 0; len <= mxm.size(); len++) {
        ScratchDomain s;
        pbuf_clear(&s.d->records);
        auto buf = exact(mxm, len);
        int n = dns_parse_mx_answer(s.d, buf.get(), static_cast<int>(len), 1000);
        EXPECT_EQ(n, len == mxm.size() ? 2 : -1) << len;
        EXPECT_EQ(pbuf_size(&s.d->records), std::max(n, 0)) << len;
    }
    for (size_t len = 0; len <= am.size(); len++) {
        mx_record_t mx{};
        pbuf_init(&mx.a_records, 2, 0, nullptr);
        auto buf = exact(am, len);
        int n = dns_parse_addr_answer(&mx, buf.get(), static_cast<int>(len));
        EXPECT_EQ(n, len == am.size() ? 2 : -1) << len;
        EXPECT_EQ(mx.cname_value != nullptr, len == am.size()) << len;
        pbuf_destroy(&mx.a_records);
        kax_free(mx.cname_value);
    }
}

struct Limits {
    int sessions, mps, mpm, retry;
    std::string port;
};

Limits limits(domaininfo_t *d)
{
    return {d->maxsessions, d->mailspersession, d->mailsperminute, d->retrytime,
            buf_text(&d->port)};
}

bool operator==(const Limits &a, const Limits &b)
{
    return a.sessions == b.sessions && a.mps == b.mps && a.mpm == b.mpm && a.retry == b.retry &&
           a.port == b.port;
}

std::ostream &operator<<(std::ostream &os, const Limits &l)
{
    return os << l.sessions << "/" << l.mps << "/" << l.mpm << "/" << l.retry << "/" << l.port;
}

TEST_F(DnsTest, SectionsAndDefaultsGiveTheLimits)
{
    struct Case {
        std::string cfg;
        const char *domain, *port;
        Limits want;
        int flags;
    } cases[] = {
        {"", "any.test", "", {1, 0, 0, 300, "25"}, 0},
        {"DOMAIN * <\nPORT=2525\nSESSIONS=4\n>\nDOMAIN conf.test <\nMAILSPERMINUTE=7\n>\n",
         "any.test", "", {4, 0, 0, 300, "2525"}, 0},
        {"DOMAIN * <\nPORT=2525\nSESSIONS=4\n>\nDOMAIN conf.test <\nMAILSPERMINUTE=7\n>\n",
         "conf.test", "", {4, 0, 7, 300, "2525"}, DOMAININFO_FLAG_CONFIGURED},
        {"DOMAIN conf.test <\nPORT=587\nMAILSPERSESSION=2\nRETRYTIME=60\n>\n", "conf.test", "",
         {1, 2, 0, 60, "587"}, DOMAININFO_FLAG_CONFIGURED},
        // A port of its own makes a separate entry with the defaults.
        {"DOMAIN conf.test <\nPORT=587\nMAILSPERSESSION=2\n>\n", "conf.test", "26",
         {1, 0, 0, 300, "26"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg + c.domain + "/" + c.port);
        init(c.cfg);
        domaininfo_t *d = dns_getlockeddomain(c.domain, c.port);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(limits(d), c.want);
        EXPECT_EQ(d->flags, c.flags);
        EXPECT_EQ(d->minute_filter != nullptr, c.want.mpm > 0);
        dns_domainunlock(d);
        // The same entry comes back, also when asked without a port (when it is the only
        // one of its name).
        EXPECT_EQ(dns_getlockeddomain(c.domain, c.port), d);
        dns_domainunlock(d);
        domaininfo_t *any = dns_getlockeddomain(c.domain, nullptr);
        EXPECT_EQ(any == d, c.port[0] == 0);
        dns_domainunlock(any);
        reset();
    }
}

TEST_F(DnsTest, ThrottleFollowsSessionMinuteAndPauseLimits)
{
    init("DOMAIN s.test <\nMAILSPERSESSION=2\n>\nDOMAIN m.test <\nMAILSPERMINUTE=3\n>\n"
         "DOMAIN p.test <\nRETRYTIME=300\n>\n");
    time_t now = get_timing_secs(nullptr);

    domaininfo_t *s = dns_getlockeddomain("s.test", "");
    s->sessions = 2;
    dns_domainunlock(s);
    dns_mailsent(s, now);
    EXPECT_EQ(dns_throttleok(s, 1), 1);
    dns_mailsent(s, now);
    EXPECT_EQ(dns_throttleok(s, 1), 0);
    dns_domainrelease(s);
    EXPECT_EQ(dns_throttleok(s, 1), 0);  // one session still runs
    dns_domainrelease(s);
    EXPECT_EQ(dns_throttleok(s, 1), 1);

    domaininfo_t *m = dns_getlockeddomain("m.test", "");
    dns_domainunlock(m);
    dns_mailsent(m, now - 60);  // out of the window
    dns_mailsent(m, now - 1);
    dns_mailsent(m, now);
    EXPECT_EQ(dns_throttleok(m, 1), 1);
    dns_mailsent(m, now);
    EXPECT_EQ(dns_throttleok(m, 1), 0);
    EXPECT_TRUE(contains(logs_.log("general"),
                         "dns_throttleok: Domain m.test has already sent at least 3 emails the "
                         "last minute, pausing.\n"));

    domaininfo_t *p = dns_getlockeddomain("p.test", "");
    dns_domainunlock(p);
    EXPECT_EQ(dns_throttleok(p, 1), 1);
    dns_pause(p);
    EXPECT_EQ(dns_throttleok(p, 1), 0);
    EXPECT_GE(p->holduntil, now + 300);
}

// A domain that keeps failing is paused for RETRYTIME, then twice as long each time, up to
// an hour (or RETRYTIME when longer); a delivered mail starts again from RETRYTIME. A
// failure reported while the pause runs does not lengthen it.
TEST_F(DnsTest, PausesGrowUntilAMailGoesThrough)
{
    init("DOMAIN short <\nRETRYTIME=1000\n>\nDOMAIN long <\nRETRYTIME=5000\n>\n");
    struct Row {
        const char *domain;
        std::vector<long> holds;
    };
    const Row rows[] = {
        {"short", {1000, 2000, 3600, 3600}},
        {"long", {5000, 5000}},
    };
    for (const Row &r : rows) {
        domaininfo_t *d = dns_getlockeddomain(r.domain, "");
        dns_domainunlock(d);
        for (int round = 0; round < 2; round++) {
            for (long hold : r.holds) {
                d->holduntil = 0; // the last pause is over
                dns_pause(d);
                dns_pause(d);
                long left = (long)(d->holduntil - get_timing_secs(nullptr));
                EXPECT_GE(left, hold - 1) << r.domain;
                EXPECT_LE(left, hold) << r.domain;
            }
            dns_mailsent(d, xgetsecs2("test"));
        }
    }
}

// Addresses taken in turn until none is left; "host address/prio" each.
std::vector<std::string> all_results(domaininfo_t *d)
{
    std::vector<std::string> out;
    zov_ipaddr_t r{};
    vbuf_init0(&r.name);
    for (bool ok = domain_get_first(d, &r); ok; ok = domain_get_next(d, &r)) {
        EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&r.addr)->sin_port, 0);
        out.push_back(buf_text(&r.name) + " " + addr_text(&r.addr) + "/" +
                      std::to_string(r.prio));
        if (out.size() > 40)
            break;
    }
    vbuf_freeptr(&r.name);
    return out;
}

domaininfo_t *domain(const char *name)
{
    domaininfo_t *d = dns_getlockeddomain(name, "");
    dns_domainunlock(d);
    return d;
}

TEST_F(DnsTest, NumericDomainNeedsNoQuery)
{
    init("");
    // A server that cannot answer: any query would fail.
    sockaddr_in none{};
    none.sin_family = AF_INET;
    none.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    none.sin_port = htons(9);
    dns_set_nameserver(&none);
    EXPECT_EQ(all_results(domain("192.0.2.9")),
              (std::vector<std::string>{"192.0.2.9 192.0.2.9/0"}));
    EXPECT_EQ(all_results(domain("2001:db8::9")),
              (std::vector<std::string>{"2001:db8::9 2001:db8::9/0"}));
    dns_set_nameserver(nullptr);
}

// A host known only by an alias gets the addresses of the name the CNAMEs lead to; a chain
// that loops, or runs deeper than the lookup follows, ends without an address.
TEST_F(DnsTest, HostAliasesAreFollowedAndLoopsEnd)
{
    init("");
    FakeNameServer ns;
    ASSERT_TRUE(ns.ok());
    ns.mx["chain.test"] = {{10, "c1.test"}};
    ns.cname["c1.test"] = "c2.test";
    ns.cname["c2.test"] = "real.test";
    ns.a["real.test"] = {192, 0, 2, 44};
    ns.mx["loop.test"] = {{10, "l1.test"}};
    ns.cname["l1.test"] = "l2.test";
    ns.cname["l2.test"] = "L1.test";
    ns.mx["deep.test"] = {{10, "d0.test"}};
    for (int i = 0; i < 30; i++)
        ns.cname["d" + std::to_string(i) + ".test"] = "d" + std::to_string(i + 1) + ".test";
    ns.a["d30.test"] = {192, 0, 2, 45};
    ns.start();
    dns_set_nameserver(&ns.addr());

    EXPECT_EQ(all_results(domain("chain.test")),
              (std::vector<std::string>{"c1.test 192.0.2.44/10"}));
    for (const char *name : {"loop.test", "deep.test"}) {
        SCOPED_TRACE(name);
        int before = ns.questions;
        EXPECT_TRUE(all_results(domain(name)).empty());
        // The MX question and three questions for each name on the chain, a few at most.
        EXPECT_GT(ns.questions - before, 3);
        EXPECT_LE(ns.questions - before, 1 + 3 * 8);
    }
    dns_set_nameserver(nullptr);
}

// Lookups that cannot succeed end within their budget: a server that never answers (one
// question's time), an answer cut short, hosts without addresses by the hundred. No
// lookup holds the domain's lock, so a sender's fetch of the domain does not wait for it.
TEST_F(DnsTest, BrokenLookupsEndWithinTheirBudget)
{
    init("");
    FakeNameServer ns;
    ASSERT_TRUE(ns.ok());
    ns.silent.insert("silent.test");
    ns.mx["cut.test"] = {{10, "mx.cut.test"}};
    ns.cut.insert("cut.test");
    for (int i = 0; i < 300; i++)
        ns.mx["bare.test"].push_back({10, "h" + std::to_string(i) + ".bare.test"});
    ns.start();
    dns_set_nameserver(&ns.addr());
    for (const char *name : {"silent.test", "cut.test", "bare.test"}) {
        SCOPED_TRACE(name);
        domaininfo_t *d = domain(name);
        int before = ns.questions;
        std::atomic<bool> done{false};
        std::thread lookup([&] {
            zov_ipaddr_t r{};
            vbuf_init0(&r.name);
            EXPECT_FALSE(domain_get_first(d, &r));
            vbuf_freeptr(&r.name);
            dns_cleanup_thread();
            done = true;
        });
        ASSERT_TRUE(wait_until([&] { return ns.questions > before; }, 5s));
        if (strcmp(name, "silent.test") == 0) {
            // The question is out and unanswered: the entry can be had meanwhile.
            domaininfo_t *again = dns_getlockeddomain(name, "");
            EXPECT_FALSE(done);
            dns_domainunlock(again);
        }
        EXPECT_TRUE(wait_until([&] { return done.load(); }, 60s));
        lookup.join();
        EXPECT_LE(ns.questions - before, 100);
    }
    dns_set_nameserver(nullptr);
}

// ---------------------------------------------------------------------------------------
// An MX answer that does not parse is a temporary failure: the domain's own address is
// not taken in its place, and the next look asks again.
TEST_F(DnsTest, AnswerThatDoesNotParseIsNoReasonToUseTheDomainItself)
{
    init("");
    FakeNameServer ns;
    ASSERT_TRUE(ns.ok());
    ns.garbled_mx.push_back("garbled.test");
    ns.a["garbled.test"] = {192, 0, 2, 66};
    ns.a["nomx.test"] = {192, 0, 2, 67};
    ns.start();
    dns_set_nameserver(&ns.addr());
    domaininfo_t *d = domain("garbled.test");
    EXPECT_TRUE(all_results(d).empty());
    int before = ns.questions;
    EXPECT_TRUE(all_results(d).empty());
    EXPECT_GT(ns.questions, before);  // nothing was kept from the failed look
    // A domain that has no MX records at all is its own host.
    EXPECT_EQ(all_results(domain("nomx.test")),
              (std::vector<std::string>{"nomx.test 192.0.2.67/0"}));
    dns_set_nameserver(nullptr);
}

// Against dnsmasq.

bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// The dnsmasq program: the first one on PATH, or in the system directories that a plain
// user's PATH leaves out; "" when it is not installed.
std::string find_dnsmasq()
{
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            std::string program = dir + "/dnsmasq";
            if (access(program.c_str(), X_OK) == 0)
                return program;
        }
        if (colon == std::string::npos)
            return "";
        start = colon + 1;
    }
}

// A dnsmasq that is installed but does not start or answer fails every test here with
// the reason (and what it wrote on standard error); only a missing program skips them.
class DnsPeerTest : public DnsTest {
protected:
    static void SetUpTestSuite()
    {
        program_ = find_dnsmasq();
        if (program_.empty())
            return;
        port_ = free_port();
        std::vector<std::string> args = {
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
            "--no-hosts", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
            "--bind-interfaces", "--local=/test/", "--local-ttl=300",
            "--mx-host=example.test,mx10.example.test,10",
            "--mx-host=example.test,mx5.example.test,5",
            "--host-record=mx10.example.test,127.0.0.10",
            "--host-record=mx5.example.test,127.0.0.5,::5",
            "--mx-host=broken.test,gone.test,1", "--mx-host=broken.test,mx10.example.test,20",
            "--cname=alias.test,mx10.example.test", "--host-record=plain.test,127.0.0.7"};
        // A domain whose MX answer (over 2 KB) does not fit in the 512 bytes of UDP.
        for (int i = 1; i <= 30; i++) {
            std::string host = "mail-exchanger-number-" + std::to_string(i) + ".many.test";
            args.push_back("--mx-host=many.test," + host + "," + std::to_string(i));
            args.push_back("--host-record=" + host + ",127.0.1." + std::to_string(i));
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char errpath[] = "/tmp/zovdnsmasqXXXXXX";
        int errfd = mkstemp(errpath);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (errfd >= 0)
            posix_spawn_file_actions_adddup2(&fa, errfd, 2);
        int rc = posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (errfd >= 0)
            close(errfd);
        if (rc != 0) {
            pid_ = 0;
            failure_ = program_ + " could not be started: " + strerror(rc);
        } else {
            int status = 0;
            bool exited = false;
            bool answers = wait_until([&] {
                if (waitpid(pid_, &status, WNOHANG) == pid_)
                    exited = true;
                return exited || can_connect(port_);
            }) && !exited;
            if (exited) {
                pid_ = 0;
                std::string how = WIFEXITED(status)
                                      ? "with code " + std::to_string(WEXITSTATUS(status))
                                      : "on signal " + std::to_string(WTERMSIG(status));
                failure_ = program_ + " ended " + how + " before it answered on port " +
                           std::to_string(port_);
            } else if (!answers) {
                stop();
                failure_ = program_ + " did not answer on port " + std::to_string(port_) +
                           " within 5 seconds";
            }
        }
        if (!failure_.empty())
            failure_ += "; its standard error: " + read_file(errpath);
        unlink(errpath);
    }
    static void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    static void TearDownTestSuite()
    {
        stop();
        failure_.clear();
    }
    void SetUp() override
    {
        if (program_.empty())
            GTEST_SKIP() << "dnsmasq is not installed";
        ASSERT_TRUE(failure_.empty()) << failure_;
        DnsTest::SetUp();
        init("");
        sockaddr_in ns{};
        ns.sin_family = AF_INET;
        ns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ns.sin_port = htons(static_cast<uint16_t>(port_));
        dns_set_nameserver(&ns);
    }
    void TearDown() override
    {
        if (pid_ > 0)
            dns_set_nameserver(nullptr);
        DnsTest::TearDown();
    }

    static std::string program_;
    static std::string failure_;
    static pid_t pid_;
    static int port_;
};

std::string DnsPeerTest::program_;
std::string DnsPeerTest::failure_;
pid_t DnsPeerTest::pid_;
int DnsPeerTest::port_;

TEST_F(DnsPeerTest, HostsComeByPreferenceWithTheirAddresses)
{
    EXPECT_EQ(all_results(domain("example.test")),
              (std::vector<std::string>{"mx5.example.test ::5/5",
                                        "mx5.example.test 127.0.0.5/5",
                                        "mx10.example.test 127.0.0.10/10"}));
    // A host without addresses is passed over.
    EXPECT_EQ(all_results(domain("broken.test")),
              (std::vector<std::string>{"mx10.example.test 127.0.0.10/20"}));
}

TEST_F(DnsPeerTest, LongAnswerGivesEveryHost)
{
    std::vector<std::string> want;
    for (int i = 1; i <= 30; i++)
        want.push_back("mail-exchanger-number-" + std::to_string(i) + ".many.test 127.0.1." +
                       std::to_string(i) + "/" + std::to_string(i));
    EXPECT_EQ(all_results(domain("many.test")), want);
}

TEST_F(DnsPeerTest, DomainWithoutMxIsItsOwnHost)
{
    EXPECT_EQ(all_results(domain("plain.test")),
              (std::vector<std::string>{"plain.test 127.0.0.7/0"}));
    domaininfo_t *alias = domain("alias.test");
    EXPECT_EQ(all_results(alias), (std::vector<std::string>{"alias.test 127.0.0.10/0"}));
    EXPECT_TRUE(all_results(domain("nowhere.test")).empty());
}

TEST_F(DnsPeerTest, RemovedResultLeavesTheOthers)
{
    domaininfo_t *d = domain("example.test");
    zov_ipaddr_t r{};
    vbuf_init0(&r.name);
    ASSERT_TRUE(domain_get_first(d, &r));
    domain_remove_result(d, &r);  // ::5 failed
    ASSERT_TRUE(domain_get_first(d, &r));
    EXPECT_EQ(addr_text(&r.addr), "127.0.0.5");
    // The cached hosts serve the next look without a query.
    dns_set_nameserver(nullptr);
    ASSERT_TRUE(domain_get_first(d, &r));
    EXPECT_EQ(addr_text(&r.addr), "127.0.0.5");
    vbuf_freeptr(&r.name);
}

}  // namespace
