// The cluster link: its wire format read back field by field, the encryption's buffer
// sizes, the counter merge, hostile messages, and links talking over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/rand.h>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "plugin/corvane-int.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "support/netutil.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

struct Field {
    int number;
    std::string value;
};

// The fields of bytes; end is 0 at a clean end, -1 when malformed.
std::vector<Field> read_fields(const std::string &bytes, int *end = nullptr)
{
    std::vector<Field> out;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t pos = 0;
    cv_fieldref_t f;
    int r;
    while ((r = cv_field_next(b, bytes.size(), &pos, &f)) > 0)
        out.push_back(Field{f.number, std::string(reinterpret_cast<const char *>(f.value), f.len)});
    if (end != nullptr)
        *end = r;
    return out;
}

// The fields of a message after its op byte.
std::vector<Field> msg_fields(const std::string &msg)
{
    return msg.empty() ? std::vector<Field>{} : read_fields(msg.substr(1));
}

std::string u32(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string raw_field(uint32_t number, uint32_t len, const std::string &value)
{
    return u32(number) + u32(len) + value;
}

std::string me_field(const std::string &url, nodeid_t nodeid, int field = CV_FIELD_ME)
{
    cv_peer_info_t info;
    info.url = url;
    info.nodeid = nodeid;
    std::string out;
    cv_peer_add_peer_info(&out, field, &info, false, false);
    return out;
}

std::string credit_field(const std::string &name, const std::vector<cv_credit_record_t> &recs)
{
    std::string value = name;
    value.push_back('\0');
    for (const cv_credit_record_t &r : recs)
        cv_credit_append_record(&value, r);
    std::string out;
    cv_peer_add_field(&out, CV_FIELD_CREDIT, value.data(), (long)value.size());
    return out;
}

std::string op(int code)
{
    return std::string(1, (char)code);
}

bool has_field(const std::vector<Field> &fs, int number)
{
    for (const Field &f : fs)
        if (f.number == number)
            return true;
    return false;
}

std::optional<std::pair<double, double>> share(corvane_t *gn, const std::string &name,
                                               nodeid_t nodeid)
{
    std::optional<std::pair<double, double>> out;
    pthread_mutex_lock(&gn->pn_lock);
    auto it = gn->pns.find(name);
    if (it != gn->pns.end())
        for (const cv_pn_entry_t &e : it->second.entries)
            if (e.nodeid == nodeid)
                out = std::make_pair(e.p, e.n);
    pthread_mutex_unlock(&gn->pn_lock);
    return out;
}

cv_peer_t *peer_of(corvane_t *gn, const std::string &url)
{
    for (cv_peer_t *p : gn->peers)
        if (p->url_info.url == url)
            return p;
    return nullptr;
}

int peer_state(corvane_t *gn, const std::string &url)
{
    pthread_mutex_lock(&gn->state_lock);
    cv_peer_t *p = peer_of(gn, url);
    int s = p != nullptr ? (int)p->state : -1;
    pthread_mutex_unlock(&gn->state_lock);
    return s;
}

// The link's cipher, as a forger who holds a key would use it.
int seal(const uint8_t key[16], const uint8_t iv[16], const std::string &plain, std::string *out)
{
    return cv_aes_gcm(key, iv, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), 1, out);
}

int unseal(const uint8_t key[16], const uint8_t iv[16], const std::string &cipher, std::string *out)
{
    return cv_aes_gcm(key, iv, reinterpret_cast<const uint8_t *>(cipher.data()), cipher.size(), 0, out);
}

size_t peer_count(corvane_t *gn)
{
    pthread_mutex_lock(&gn->state_lock);
    size_t n = gn->peers.size();
    pthread_mutex_unlock(&gn->state_lock);
    return n;
}

// A link that stops at the end of the scope.
struct Link {
    corvane_t *gn = nullptr;
    Link(const std::string &me, nodeid_t id) { gn = cv_init(me.c_str(), id, nullptr); }
    ~Link() { cv_shutdown(&gn); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    const std::string &url() const { return gn->url_info.url; }
    std::string address() const { return url().substr(6); }
};

// The test posing as a node: a pull socket the link sends to, a push socket to the link.
// ip: the loopback address it listens on and dials from.
struct FakePeer {
    nng_socket pull = NNG_SOCKET_INITIALIZER;
    nng_socket push = NNG_SOCKET_INITIALIZER;
    bool pushing = false;
    std::string ip;
    std::string url;
    explicit FakePeer(const std::string &ip_ = "127.0.0.1") : ip(ip_)
    {
        EXPECT_EQ(nng_pull0_open(&pull), 0);
        nng_listener l;
        EXPECT_EQ(nng_listen(pull, ("tcp://" + ip + ":0").c_str(), &l, 0), 0);
        nng_sockaddr sa;
        nng_listener_get_addr(l, NNG_OPT_LOCADDR, &sa);
        url = "tcp://" + ip + ":" + std::to_string(ntohs(sa.s_in.sa_port));
        nng_socket_set_ms(pull, NNG_OPT_RECVTIMEO, 100);
    }
    ~FakePeer()
    {
        nng_close(pull);
        if (pushing)
            nng_close(push);
    }
    std::string address() const { return url.substr(6); }
    void dial(const std::string &to)
    {
        ASSERT_EQ(nng_push0_open(&push), 0);
        pushing = true;
        nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, 5000);
        nng_dialer d;
        ASSERT_EQ(nng_dialer_create(&d, push, to.c_str()), 0);
        nng_sockaddr src{};
        src.s_in.sa_family = NNG_AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &src.s_in.sa_addr), 1);
        ASSERT_EQ(nng_dialer_set_addr(d, NNG_OPT_LOCADDR, &src), 0);
        ASSERT_EQ(nng_dialer_start(d, NNG_FLAG_NONBLOCK), 0);
    }
    void send(const std::string &msg) { ASSERT_EQ(nng_send(push, (void *)msg.data(), msg.size(), 0), 0); }
    // The next message within limit.
    std::optional<std::string> recv(std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            char *buf = nullptr;
            size_t len = 0;
            if (nng_recv(pull, &buf, &len, NNG_FLAG_ALLOC) == 0) {
                std::string m(buf, len);
                nng_free(buf, len);
                return m;
            }
        }
        return std::nullopt;
    }
    // The next message that satisfies pred within limit.
    template <class F> std::optional<std::string> recv_until(F pred, std::chrono::milliseconds limit = 15s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto m = recv(100ms);
            if (m && pred(*m))
                return m;
        }
        return std::nullopt;
    }
};

// ---- wire format --------------------------------------------------------------------------

TEST(CorvaneWire, FieldsReadBackAndMalformedDataStops)
{
    std::string ok;
    cv_peer_add_field(&ok, CV_FIELD_EMPTY, nullptr, 0);
    EXPECT_EQ(ok, raw_field(10, 0, "")) << "an EMPTY field is its 8-byte header";
    cv_peer_add_field(&ok, CV_FIELD_PEER, "abc", -1);
    cv_peer_add_field(&ok, 99, "xy", 2);

    struct Case {
        const char *name;
        std::string bytes;
        std::vector<int> numbers;
        int end;
    } cases[] = {
        {"nothing", "", {}, 0},
        {"three fields", ok, {CV_FIELD_EMPTY, CV_FIELD_PEER, 99}, 0},
        {"header cut short", ok + std::string(7, '\0'), {10, 1, 99}, -1},
        {"100 bytes announced, 10 there", raw_field(10, 0, "") + raw_field(1, 100, std::string(10, 'x')),
         {10}, -1},
        {"length of 2^31", raw_field(1, 0x80000000u, std::string(16, 'x')), {}, -1},
        {"length of 2^32-1", raw_field(1, 0xffffffffu, ""), {}, -1},
    };
    for (const Case &c : cases) {
        int end = 9;
        std::vector<Field> fs = read_fields(c.bytes, &end);
        std::vector<int> numbers;
        for (const Field &f : fs)
            numbers.push_back(f.number);
        EXPECT_EQ(numbers, c.numbers) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
    std::vector<Field> fs = read_fields(ok);
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_EQ(fs[1].value, "abc");
    EXPECT_EQ(fs[2].value, "xy");
}

TEST(CorvaneWire, NodeRecordsReadBack)
{
    cv_peer_info_t own;
    own.url = "tcp://node1:7000";
    own.nodeid = 7;
    own.flags = CV_FLAG_TRUSTED;
    own.rsa_key_public_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    cv_peer_info_t keyless;
    keyless.url = "tcp://node2:7001";
    keyless.nodeid = 8;
    cv_peer_info_t untrusted = own;
    untrusted.flags = 0;

    struct Case {
        const char *name;
        const cv_peer_info_t *info;
        bool with_key, own;
        bool has_rsa, no_rsa;
    } cases[] = {
        {"own with key", &own, true, true, true, false},
        {"own without key information", &own, false, true, false, false},
        {"own with no key", &keyless, true, true, false, true},
        {"peer with no key says nothing", &keyless, true, false, false, false},
        {"an untrusted key is not passed on", &untrusted, true, false, false, false},
    };
    for (const Case &c : cases) {
        std::string msg;
        cv_peer_add_peer_info(&msg, CV_FIELD_ME, c.info, c.with_key, c.own);
        std::vector<Field> fs = read_fields(msg);
        ASSERT_EQ(fs.size(), 1u) << c.name;
        cv_node_record_t rec;
        cv_node_record_parse(reinterpret_cast<const uint8_t *>(fs[0].value.data()),
                             fs[0].value.size(), &rec);
        EXPECT_EQ(rec.url, c.info->url) << c.name;
        EXPECT_EQ(rec.nodeid, c.info->nodeid) << c.name;
        EXPECT_EQ(rec.has_rsa_key, c.has_rsa) << c.name;
        if (c.has_rsa) {
            EXPECT_EQ(rec.rsa_key_pem, c.info->rsa_key_public_pem) << c.name;
        }
        EXPECT_EQ(rec.no_rsa_key, c.no_rsa) << c.name;
    }

    // Without the zero byte after the URL: no node id, no nested fields.
    std::string noterm = "tcp://x:1";
    cv_node_record_t rec;
    cv_node_record_parse(reinterpret_cast<const uint8_t *>(noterm.data()), noterm.size(), &rec);
    EXPECT_EQ(rec.url, "tcp://x:1");
    EXPECT_FALSE(rec.terminated);
    EXPECT_EQ(rec.nodeid, 0u);
    EXPECT_FALSE(rec.no_rsa_key);
}

TEST(CorvaneWire, CreditValuesReadBackAndShortTailIsIgnored)
{
    std::vector<cv_credit_record_t> recs = {{1, 0, 10.5, 2.25}, {3, 1, 0, 7}};
    std::string field = credit_field("alice/charge_balance", recs);
    std::vector<Field> fs = read_fields(field);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].number, CV_FIELD_CREDIT);
    EXPECT_EQ(fs[0].value.size(), strlen("alice/charge_balance") + 1 + 2 * 24);

    struct Case {
        const char *name;
        std::string value;
        bool ok;
        size_t records;
    } cases[] = {
        {"two records", fs[0].value, true, 2},
        {"a 23-byte tail", fs[0].value.substr(0, fs[0].value.size() - 1), true, 1},
        {"name only", std::string("bob") + '\0', true, 0},
        {"no zero byte after the name", "bob", false, 0},
    };
    for (const Case &c : cases) {
        std::string name;
        std::vector<cv_credit_record_t> got;
        EXPECT_EQ(cv_credit_parse(reinterpret_cast<const uint8_t *>(c.value.data()), c.value.size(),
                                  &name, &got),
                  c.ok)
            << c.name;
        EXPECT_EQ(got.size(), c.records) << c.name;
    }
    std::string name;
    std::vector<cv_credit_record_t> got;
    cv_credit_parse(reinterpret_cast<const uint8_t *>(fs[0].value.data()), fs[0].value.size(), &name,
                    &got);
    EXPECT_EQ(name, "alice/charge_balance");
    EXPECT_EQ(got[0].nodeid, 1u);
    EXPECT_EQ(got[0].flags, 0u);
    EXPECT_EQ(got[0].p, 10.5);
    EXPECT_EQ(got[0].n, 2.25);
    EXPECT_EQ(got[1].nodeid, 3u);
    EXPECT_EQ(got[1].flags, 1u);
    EXPECT_EQ(got[1].n, 7);
}

TEST(CorvaneWire, ConfigurationTexts)
{
    struct Case {
        const char *text;
        const char *address;
        const char *rsa;
        nodeid_t nodeid = 0;
    } cases[] = {
        {"node1:7000, rsa=keys/me.pem", "node1:7000", "keys/me.pem"},
        {"  node1:7000  ", "node1:7000", ""},
        {"[::1]:7001", "[::1]:7001", ""},
        {"node1", "", ""},
        {"node1:", "", ""},
        {"node1:70!0", "", ""},
        {"peer:4000,rsa=/etc/zov/peer.pub, colour=blue", "peer:4000", "/etc/zov/peer.pub"},
        {"peer:4000, nodeid=12, rsa=k.pub", "peer:4000", "k.pub", 12},
        {"peer:4000, nodeid=9000", "peer:4000", "", 0},
        {"peer:4000, nodeid=2x", "peer:4000", "", 0},
        {"peer:http", "", ""},
        {"pe/er:4000", "", ""},
    };
    for (const Case &c : cases) {
        std::string address, rsa;
        nodeid_t id = 99;
        cv_parse_config(c.text, &address, &rsa, &id);
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(rsa, c.rsa) << c.text;
        EXPECT_EQ(id, c.nodeid) << c.text;
    }
    struct UrlCase {
        std::string url;
        bool valid;
    } urls[] = {
        {"tcp://node1:7000", true},
        {"tcp://10.0.0.7:1", true},
        {"tcp://[::1]:65535", true},
        {"tcp://a-b.example.org:7000", true},
        {"ttcp://10.0.7001\xff@", false},
        {"tcp://10.0.7001\xff@", false},
        {"ipc:///tmp/x", false},
        {"tcp://host:0", false},
        {"tcp://host:65536", false},
        {"tcp://host:70a", false},
        {"tcp://:7000", false},
        {"tcp://user@host:7000", false},
        {"tcp://host:7000/x", false},
        {"tcp://[::1]7000", false},
        {"tcp://[not-v6]:7000", false},
        {"tcp://-host:7000", false},
        {std::string("tcp://host\0x:7000", 17), false},
    };
    for (const UrlCase &u : urls)
        EXPECT_EQ(cv_url_valid(u.url), u.valid) << u.url;
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    EXPECT_EQ(cv_contact(link.gn, "nohost"), -1) << "a peer without a port has no address";
    EXPECT_EQ(cv_init("127.0.0.1", 1, nullptr), nullptr);
    EXPECT_EQ(cv_init("127.0.0.1:0", 0, nullptr), nullptr) << "node id 0";
}

// ---- encryption ---------------------------------------------------------------------------

TEST(CorvaneCrypto, BufferSizesAndRoundTrip)
{
    uint8_t key[16], iv[16];
    for (int i = 0; i < 16; i++) {
        key[i] = (uint8_t)(i * 7 + 1);
        iv[i] = (uint8_t)(255 - i);
    }
    struct Case {
        size_t content;
        size_t buffer;
        size_t cipher;
    } cases[] = {{12, 32, 48}, {13, 32, 48}, {28, 48, 64}, {0, 16, 32}, {1000, 1008, 1024}};
    for (const Case &c : cases) {
        std::string content(c.content, 'q');
        std::string plain = cv_plain_buffer(content);
        EXPECT_EQ(plain.size(), c.buffer) << c.content;
        std::string cipher, back, inner;
        ASSERT_EQ(seal(key, iv, plain, &cipher), 0);
        EXPECT_EQ(cipher.size(), c.cipher) << c.content;
        ASSERT_EQ(unseal(key, iv, cipher, &back), 0);
        ASSERT_TRUE(cv_plain_content(back, cipher.size(), &inner));
        EXPECT_EQ(inner, content);
    }
    // A length prefix larger than what was decrypted is refused.
    std::string lying = u32(40) + std::string(12, 'a');
    std::string inner;
    EXPECT_FALSE(cv_plain_content(lying, 48, &inner));
    EXPECT_FALSE(cv_plain_content("abc", 16, &inner));
}

TEST(CorvaneCrypto, AChangedByteIsRefusedNotDecrypted)
{
    uint8_t key[16], iv[16];
    for (int i = 0; i < 16; i++) {
        key[i] = (uint8_t)(i * 13 + 5);
        iv[i] = (uint8_t)(i + 100);
    }
    std::string content = credit_field("victim/charge_balance", {{2, 0, 0, 5}});
    std::string cipher, back;
    ASSERT_EQ(seal(key, iv, cv_plain_buffer(content), &cipher), 0);
    ASSERT_EQ(unseal(key, iv, cipher, &back), 0);
    for (size_t at : {(size_t)0, (size_t)3, (size_t)17, cipher.size() / 2, cipher.size() - 1}) {
        std::string bad = cipher;
        bad[at] ^= 0x01;
        EXPECT_NE(unseal(key, iv, bad, &back), 0) << "byte " << at;
        EXPECT_TRUE(back.empty()) << "byte " << at;
    }
    uint8_t other_iv[16];
    memcpy(other_iv, iv, 16);
    other_iv[0] ^= 0x80;
    EXPECT_NE(unseal(key, other_iv, cipher, &back), 0) << "another vector";
    EXPECT_NE(unseal(key, iv, cipher.substr(0, cipher.size() - 16), &back), 0) << "cut short";
}

// ---- counters -----------------------------------------------------------------------------

TEST(CorvanePn, MergeCases)
{
    struct Case {
        const char *name;
        double p, n;       // current
        double in_p, in_n; // incoming
        int result;
        double new_p, new_n;
    } cases[] = {
        {"equal", 5, 1, 5, 1, 0, 5, 1},
        {"within the tolerance", 5, 0, 5.00004, 0, 0, 5, 0},
        {"just behind within the tolerance", 5, 0, 4.99996, 0, 0, 5, 0},
        {"p ahead", 5, 1, 6, 1, 1, 6, 1},
        {"n ahead", 5, 1, 5, 3, 1, 5, 3},
        {"both behind", 5, 1, 4, 0, 2, 5, 1},
        {"p ahead, n behind", 5, 3, 9, 2, 3, 9, 3},
        {"new share", 0, 0, 10, 2, 1, 10, 2},
    };
    for (const Case &c : cases) {
        cv_pn_entry_t e{1, {}, c.p, c.n};
        EXPECT_EQ(cv_pn_entry_merge_values(&e, c.in_p, c.in_n), c.result) << c.name;
        EXPECT_EQ(e.p, c.new_p) << c.name;
        EXPECT_EQ(e.n, c.new_n) << c.name;
    }
    struct Total {
        double v;
        bool ok;
    } totals[] = {{0, true},
                  {12.5, true},
                  {1e12, true},
                  {1e12 * 1.5, false},
                  {-0.0001, false},
                  {std::numeric_limits<double>::quiet_NaN(), false},
                  {std::numeric_limits<double>::infinity(), false}};
    for (const Total &t : totals)
        EXPECT_EQ(cv_counter_total_ok(t.v), t.ok) << t.v;
}

// ---- received messages ------------------------------------------------------------------

// A link with one configured (trusted) peer that is not listening; messages are handed to
// the receive path directly.
class CorvaneReceive : public testing::Test {
protected:
    Link link{"127.0.0.1:0", 1};
    std::string trusted = "tcp://127.0.0.1:" + std::to_string(free_port());

    void SetUp() override
    {
        ASSERT_NE(link.gn, nullptr);
        ASSERT_EQ(cv_contact(link.gn, (trusted.substr(6) + ", nodeid=2").c_str()), 0);
    }
    // from: where the connection comes from; the trusted peer's own address by default.
    void handle(const std::string &msg, const char *from = "127.0.0.1")
    {
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), from);
    }
};

TEST_F(CorvaneReceive, TrustedCreditIsMergedAndHostileTrafficChangesNothing)
{
    const std::string name = "alice/charge_balance";
    handle(op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, 10, 4}}));
    ASSERT_EQ(share(link.gn, name, 2), std::make_pair(10.0, 4.0));
    EXPECT_EQ(peer_state(link.gn, trusted), CV_PEER_STATE_GREET_BACK);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::string stranger = "tcp://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        const char *name;
        std::string msg;
        const char *from = "127.0.0.1";
    } cases[] = {
        {"the trusted peer's ME from another address",
         op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, 50, 4}}), "127.0.0.5"},
        {"the trusted peer's ME from an unknown address",
         op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, 50, 4}}), nullptr},
        {"op 7", op(7) + me_field(trusted, 2) + credit_field(name, {{2, 0, 50, 4}})},
        {"NaN", op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, nan, 4}})},
        {"infinity", op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, 10, inf}})},
        {"negative", op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, -5, 4}})},
        {"past the bound", op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, 2e12, 4}})},
        {"unconfigured sender", op(0) + me_field(stranger, 9) + credit_field(name, {{2, 0, 50, 4}})},
        {"no sender", op(0) + credit_field(name, {{2, 0, 50, 4}})},
        {"field past the end", op(0) + me_field(trusted, 2) + raw_field(CV_FIELD_CREDIT, 500, "x")},
        {"length of 2^31", op(0) + me_field(trusted, 2) + raw_field(CV_FIELD_CREDIT, 0x80000000u, "")},
        {"credit after a cut field", op(0) + me_field(trusted, 2) + raw_field(77, 1000, "") +
                                         credit_field(name, {{2, 0, 50, 4}})},
        {"a share for a third node from a stranger",
         op(0) + me_field(stranger, 9) + credit_field(name, {{1, 0, 50, 50}})},
        // The configured peer, from its own address, under any id but its own.
        {"node 3's share from node 2", op(0) + me_field(trusted, 2) + credit_field(name, {{3, 0, 50, 4}})},
        {"this node's own share from node 2", op(0) + me_field(trusted, 2) + credit_field(name, {{1, 0, 50, 4}})},
        {"an unconfigured node's share from node 2",
         op(0) + me_field(trusted, 2) + credit_field(name, {{9, 0, 50, 4}})},
        {"node 2 calling itself node 3", op(0) + me_field(trusted, 3) + credit_field(name, {{3, 0, 50, 4}})},
    };
    for (const Case &c : cases) {
        handle(c.msg, c.from);
        EXPECT_EQ(share(link.gn, name, 2), std::make_pair(10.0, 4.0)) << c.name;
        EXPECT_FALSE(share(link.gn, name, 1)) << c.name;
        EXPECT_FALSE(share(link.gn, name, 3)) << c.name;
        EXPECT_FALSE(share(link.gn, name, 9)) << c.name;
    }
    EXPECT_EQ(peer_of(link.gn, stranger), nullptr) << "a stranger is not recorded";
    // One good record next to a bad one is still taken.
    handle(op(0) + me_field(trusted, 2) + credit_field(name, {{2, 0, nan, 0}, {2, 0, 12, 5}}));
    EXPECT_EQ(share(link.gn, name, 2), std::make_pair(12.0, 5.0));
}

TEST_F(CorvaneReceive, PeerListsNameNoNewPeersAndStrangersAreNotRecorded)
{
    std::string stranger = "tcp://127.0.0.1:" + std::to_string(free_port());
    std::string listed = "tcp://127.0.0.1:" + std::to_string(free_port());
    handle(op(0) + me_field(stranger, 9) + me_field(listed, 5, CV_FIELD_PEER));
    // Not even the configured peer has the link trust or dial a node it lists.
    handle(op(0) + me_field(trusted, 2) + me_field(listed, 5, CV_FIELD_PEER) +
           me_field(stranger, 9, CV_FIELD_PEER));
    for (int i = 0; i < 200; i++)
        handle(op(0) + me_field("tcp://127.0.0.1:" + std::to_string(1000 + i), 100));
    handle(op(0) + me_field(link.url(), 1));
    EXPECT_EQ(peer_count(link.gn), 1u);
    EXPECT_EQ(peer_state(link.gn, trusted), CV_PEER_STATE_GREET_BACK);
}

// The first cluster input the fuzzer found: a stranger's ME whose URL has a stray 't', a
// port run into the host, a 0xff byte and an '@'. Given to nng it overran a heap buffer.
TEST_F(CorvaneReceive, AFuzzedUrlIsNeitherRecordedNorDialled)
{
    static const unsigned char fuzzed[] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x74, 0x74, 0x63, 0x70, 0x3a,
        0x2f, 0x2f, 0x31, 0x30, 0x2e, 0x30, 0x2e, 0x37, 0x30, 0x30, 0x31, 0xff, 0x40, 0x00,
        0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00};
    handle(std::string(reinterpret_cast<const char *>(fuzzed), sizeof fuzzed));
    EXPECT_EQ(peer_count(link.gn), 1u);
    // The same URL, and others nng should not see, as configured peers.
    for (const char *text : {"10.0.7001\xff@:1", "host/path:1", "user@host:1", "host:0", "host:65536"})
        EXPECT_EQ(cv_contact(link.gn, text), -1) << text;
    EXPECT_EQ(peer_count(link.gn), 1u);
}

TEST_F(CorvaneReceive, APeerNamedByAHostNameIsHeardFromItsResolvedAddress)
{
    const std::string name = "ivy/charge_balance";
    std::string named = "tcp://localhost:" + std::to_string(free_port());
    ASSERT_EQ(cv_contact(link.gn, (named.substr(6) + ", nodeid=4").c_str()), 0);
    handle(op(0) + me_field(named, 4) + credit_field(name, {{4, 0, 1, 0}}), "127.0.0.5");
    EXPECT_FALSE(share(link.gn, name, 4));
    handle(op(0) + me_field(named, 4) + credit_field(name, {{4, 0, 1, 0}}), "127.0.0.1");
    EXPECT_EQ(share(link.gn, name, 4), std::make_pair(1.0, 0.0));
}

TEST_F(CorvaneReceive, InvalidKeyNamingAPeerDoesNotEndItForGood)
{
    handle(op(0) + me_field(trusted, 2));
    handle(op(CV_OP_INVALID_KEY) + me_field(trusted, 2));
    EXPECT_EQ(peer_state(link.gn, trusted), CV_PEER_STATE_TERMINATED);
    handle(op(0) + me_field(trusted, 2));
    EXPECT_EQ(peer_state(link.gn, trusted), CV_PEER_STATE_GREET_BACK);
    // op 2 without fields changes nothing.
    handle(op(2));
    EXPECT_EQ(peer_state(link.gn, trusted), CV_PEER_STATE_GREET_BACK);
}

// The counter callback runs without the link's locks: it may take a lock that another
// thread holds while it calls into the link (the credits code's user_info_lock), and call
// into the link itself. Run under the link's locks it would deadlock on its own counter
// lock, and TSan would report the order user_lock/link against link/user_lock.
TEST_F(CorvaneReceive, CallbackRunsWithoutTheLinksLocks)
{
    static pthread_mutex_t user_lock = PTHREAD_MUTEX_INITIALIZER;
    static std::atomic<int> calls{0};
    static corvane_t *gn;
    gn = link.gn;
    calls = 0;
    cv_set_counter_cb(link.gn, [](corvane_t *g, const cv_counter_value_t *v) {
        pthread_mutex_lock(&user_lock);
        cv_counter_value_t mine{v->name, 1, 0, 1, 0};
        cv_set_counter(g, &mine);
        pthread_mutex_unlock(&user_lock);
        calls++;
    });
    std::atomic<bool> stop{false};
    std::thread summing([&] {
        for (int i = 0; !stop; i++) {
            pthread_mutex_lock(&user_lock);
            cv_counter_value_t v{"bob/charge_balance", 1, 0, (double)i, 0};
            cv_set_counter(gn, &v);
            pthread_mutex_unlock(&user_lock);
        }
    });
    std::thread receiving([&] {
        for (int i = 1; i <= 300; i++)
            handle(op(0) + me_field(trusted, 2) + credit_field("bob/charge_balance", {{2, 0, (double)i, 0}}));
    });
    receiving.join();
    stop = true;
    summing.join();
    EXPECT_EQ(calls, 300);
}

// ---- links over loopback ------------------------------------------------------------------

// On two addresses: each node is heard only from the address the other knows it by, so
// its connections must leave from there.
TEST(CorvaneLink, TwoNodesBecomeActiveAndShareCounters)
{
    Link a("127.0.0.1:0", 1), b("127.0.0.2:0", 2);
    ASSERT_NE(a.gn, nullptr);
    ASSERT_NE(b.gn, nullptr);
    static std::mutex mu;
    static std::vector<std::pair<std::string, double>> got;
    got.clear();
    cv_set_counter_cb(b.gn, [](corvane_t *, const cv_counter_value_t *v) {
        std::lock_guard<std::mutex> g(mu);
        got.emplace_back(v->name, v->p);
    });
    ASSERT_EQ(cv_contact(a.gn, (b.address() + ", nodeid=2").c_str()), 0);
    ASSERT_EQ(cv_contact(b.gn, (a.address() + ", nodeid=1").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return cv_cluster_size(a.gn) == 2 && cv_cluster_size(b.gn) == 2; }, 20s));

    cv_counter_value_t v{"carol/charge_balance", 1, 0, 10, 2};
    cv_set_counter(a.gn, &v);
    ASSERT_TRUE(wait_until([&] { return share(b.gn, "carol/charge_balance", 1) == std::make_pair(10.0, 2.0); }, 20s));
    // The callback runs once the link's locks are released, just after the merge.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(mu);
        return !got.empty();
    }));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(got[0].first, "carol/charge_balance");
        EXPECT_EQ(got[0].second, 10);
    }
    // B answers with totals that are not behind: A holds the share as confirmed for B.
    ASSERT_TRUE(wait_until([&] {
        pthread_mutex_lock(&a.gn->pn_lock);
        bool confirmed = false;
        for (const cv_pn_flag_t &f : a.gn->pns["carol/charge_balance"].entries[0].flags)
            confirmed = f.nodeid == 2 && (f.flags & CV_PN_CONFIRMED) != 0;
        pthread_mutex_unlock(&a.gn->pn_lock);
        return confirmed;
    }, 20s));

    mgp_oh_t oh;
    mgp_oh_init(&oh, 10);
    mgp_gencorvaneinfo_t info{0, &oh};
    cv_generate_mgp(a.gn, &info);
    std::vector<std::pair<int, std::string>> opts;
    for (int i = 0; i < pbuf_size(&oh.options); i++) {
        mgp_option_t *o = static_cast<mgp_option_t *>(pbuf_getat(&oh.options, i));
        opts.emplace_back(o->key, mgp_option_get(o));
    }
    mgp_oh_destroy(&oh);
    EXPECT_EQ(info.rc, 0);
    ASSERT_EQ(opts.size(), 8u);
    EXPECT_EQ(opts[0], std::make_pair(MGP_KEY_ADDRESS, a.url()));
    EXPECT_EQ(opts[1], std::make_pair(MGP_KEY_ID, std::string("1")));
    EXPECT_EQ(opts[2], std::make_pair(MGP_KEY_INSTANCES, std::string("1")));
    EXPECT_EQ(opts[3], std::make_pair(MGP_KEY_ID, std::string("2")));
    EXPECT_EQ(opts[4], std::make_pair(MGP_KEY_ADDRESS, b.url()));
    EXPECT_EQ(opts[5], std::make_pair(MGP_KEY_STATE, std::string("ACTIVE")));
    EXPECT_EQ(opts[6].first, 225);
    EXPECT_EQ(opts[7], std::make_pair(MGP_KEY_MODE, std::string("-")));
}

// Each node takes a share only from the node it belongs to, so every node is configured
// with every other; a share still reaches them all.
TEST(CorvaneLink, ThreeConfiguredNodesShareWithEachOther)
{
    Link a("127.0.0.1:0", 1), b("127.0.0.2:0", 2), c("127.0.0.3:0", 3);
    Link *nodes[] = {&a, &b, &c};
    for (Link *x : nodes) {
        for (Link *y : nodes) {
            if (x == y)
                continue;
            std::string text = y->address() + ", nodeid=" + std::to_string(y->gn->url_info.nodeid);
            ASSERT_EQ(cv_contact(x->gn, text.c_str()), 0);
        }
    }
    ASSERT_TRUE(wait_until([&] {
        return cv_cluster_size(a.gn) == 3 && cv_cluster_size(b.gn) == 3 && cv_cluster_size(c.gn) == 3;
    }, 30s));
    cv_counter_value_t v{"dave/charge_balance", 2, 0, 3, 1};
    cv_set_counter(b.gn, &v);
    EXPECT_TRUE(wait_until([&] {
        return share(a.gn, "dave/charge_balance", 2) == std::make_pair(3.0, 1.0) &&
               share(c.gn, "dave/charge_balance", 2) == std::make_pair(3.0, 1.0);
    }, 20s));
}

// The link's clock, moved forward by the test.
std::atomic<long> clock_offset{0};
void shifted_clock(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
    tv->tv_sec += clock_offset;
}

struct ClockGuard {
    ClockGuard()
    {
        clock_offset = 0;
        cv_clock = shifted_clock;
    }
    ~ClockGuard()
    {
        // The links of the test have stopped before this runs (declared after it).
        cv_clock = [](struct timeval *tv) { gettimeofday(tv, nullptr); };
    }
};

TEST(CorvaneLink, SilentPeerIsPausedAndGreetedUntilTheLinkHeals)
{
    ClockGuard clock;
    FakePeer peer;
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    ASSERT_EQ(cv_contact(link.gn, (peer.address() + ", nodeid=2").c_str()), 0);
    peer.dial(link.url());

    auto greeting = peer.recv();
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)[0], 0);
    std::vector<Field> fs = msg_fields(*greeting);
    ASSERT_FALSE(fs.empty());
    EXPECT_EQ(fs[0].number, CV_FIELD_ME);
    peer.send(op(0) + me_field(peer.url, 2));
    ASSERT_TRUE(wait_until([&] { return peer_state(link.gn, peer.url) == CV_PEER_STATE_ACTIVE; }, 10s));

    // Ten seconds without a word: paused, then greeted every few seconds.
    clock_offset = 10;
    ASSERT_TRUE(wait_until([&] { return peer_state(link.gn, peer.url) == CV_PEER_STATE_VELQUIN; }, 10s));
    auto regreet = peer.recv_until([](const std::string &m) { return has_field(msg_fields(m), CV_FIELD_ME); });
    ASSERT_TRUE(regreet);
    EXPECT_EQ(peer_state(link.gn, peer.url), CV_PEER_STATE_VELQUIN);
    peer.send(op(0) + me_field(peer.url, 2));
    ASSERT_TRUE(wait_until([&] { return peer_state(link.gn, peer.url) == CV_PEER_STATE_ACTIVE; }, 10s));
}

// What a peer sends wrong is warned about once per address and minute, not per field: a
// thousand messages, each with a hundred fields naming the peer from another address and
// one that runs past the end, write one warning; a minute later the next message writes
// one more, which counts what was held back.
TEST(CorvaneLink, WhatAPeerSendsWrongIsWarnedAboutOnceAMinute)
{
    ClockGuard clock;
    TempLogServer logs;
    logs.start(XLOG_INFO);
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    std::string trusted = "tcp://127.0.0.1:" + std::to_string(free_port());
    ASSERT_EQ(cv_contact(link.gn, (trusted.substr(6) + ", nodeid=2").c_str()), 0);
    std::string bad = op(0);
    for (int i = 0; i < 100; i++)
        bad += me_field(trusted, 2);
    bad += raw_field(CV_FIELD_CREDIT, 500, "x");
    auto warnings = [] {
        int n = 0;
        for (const std::string &line : captured_lines())
            n += contains(line, "from 127.0.0.5:");
        return n;
    };
    log_capture();
    for (int i = 0; i < 1000; i++)
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), "127.0.0.5");
    EXPECT_EQ(warnings(), 1);
    log_capture();
    clock_offset = CV_COMPLAINT_SECONDS;
    cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), "127.0.0.5");
    std::vector<std::string> lines;
    for (const std::string &line : captured_lines())
        if (contains(line, "from 127.0.0.5:"))
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "101 problems in this message, 100899 more since")) << lines[0];
}

TEST(CorvaneLink, SharesAreResentUntilConfirmedAndAQuietLinkSendsNone)
{
    FakePeer peer;
    Link link("127.0.0.1:0", 1);
    ASSERT_EQ(cv_contact(link.gn, (peer.address() + ", nodeid=2").c_str()), 0);
    peer.dial(link.url());
    ASSERT_TRUE(peer.recv());
    peer.send(op(0) + me_field(peer.url, 2));
    ASSERT_TRUE(wait_until([&] { return peer_state(link.gn, peer.url) == CV_PEER_STATE_ACTIVE; }, 10s));

    cv_counter_value_t v{"erin/charge_balance", 1, 0, 10, 2};
    cv_set_counter(link.gn, &v);
    auto is_credit = [](const std::string &m) { return has_field(msg_fields(m), CV_FIELD_CREDIT); };
    // Sent, and sent again while unconfirmed.
    for (int round = 0; round < 2; round++) {
        auto m = peer.recv_until(is_credit);
        ASSERT_TRUE(m) << round;
        for (const Field &f : msg_fields(*m)) {
            if (f.number != CV_FIELD_CREDIT)
                continue;
            std::string name;
            std::vector<cv_credit_record_t> recs;
            ASSERT_TRUE(cv_credit_parse(reinterpret_cast<const uint8_t *>(f.value.data()), f.value.size(), &name, &recs));
            EXPECT_EQ(name, "erin/charge_balance");
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].nodeid, 1u);
            EXPECT_EQ(recs[0].p, 10);
            EXPECT_EQ(recs[0].n, 2);
        }
    }
    // The peer answers with the same totals: confirmed, and the link falls quiet.
    peer.send(op(0) + me_field(peer.url, 2) + credit_field("erin/charge_balance", {{1, 0, 10, 2}}));
    ASSERT_TRUE(wait_until([&] {
        pthread_mutex_lock(&link.gn->pn_lock);
        bool confirmed = false;
        for (const cv_pn_flag_t &f : link.gn->pns["erin/charge_balance"].entries[0].flags)
            confirmed = f.nodeid == 2 && (f.flags & CV_PN_CONFIRMED) != 0;
        pthread_mutex_unlock(&link.gn->pn_lock);
        return confirmed;
    }));
    // Drain what was in flight, then three quiet passes carry no CREDIT.
    while (peer.recv(200ms)) {
        peer.send(op(0) + me_field(peer.url, 2));
    }
    for (int i = 0; i < 3; i++) {
        peer.send(op(0) + me_field(peer.url, 2));
        auto m = peer.recv(3s);
        ASSERT_TRUE(m);
        EXPECT_FALSE(is_credit(*m));
    }
    // A local change that repeats the totals offers the share again.
    cv_set_counter(link.gn, &v);
    EXPECT_TRUE(peer.recv_until(is_credit));
}

// A configured peer is known by the address its connection comes from, not by an ME field
// that anyone can write: shares, peer lists and node ids naming it from elsewhere move
// nothing.
TEST(CorvaneLink, SharesAreTakenOnlyFromTheConfiguredPeersAddress)
{
    FakePeer real("127.0.0.2");
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    ASSERT_EQ(cv_contact(link.gn, (real.address() + ", nodeid=2").c_str()), 0);
    real.dial(link.url());
    real.send(op(0) + me_field(real.url, 2));
    ASSERT_TRUE(wait_until([&] { return peer_state(link.gn, real.url) == CV_PEER_STATE_GREET_BACK ||
                                        peer_state(link.gn, real.url) == CV_PEER_STATE_ACTIVE; }, 10s));

    const std::string victim = "victim/charge_balance";
    const std::string forged[] = {
        op(0) + me_field(real.url, 2) + credit_field(victim, {{2, 0, 0, 999999}}),
        op(0) + me_field(real.url, 77) + credit_field(victim, {{1, 0, 0, 999999}}),
        op(CV_OP_ENCRYPTED) + me_field(real.url, 2) + credit_field(victim, {{2, 0, 0, 999999}}),
    };
    // The forger's connection comes from 127.0.0.1, as the receive path reads it from nng.
    for (const std::string &m : forged)
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.1");
    EXPECT_FALSE(share(link.gn, victim, 2));
    EXPECT_FALSE(share(link.gn, victim, 1));

    // The same over the peer's own connection is taken.
    real.send(op(0) + me_field(real.url, 2) + credit_field(victim, {{2, 0, 0, 5}}));
    EXPECT_TRUE(wait_until([&] { return share(link.gn, victim, 2) == std::make_pair(0.0, 5.0); }, 10s));
}

// Descriptors the process has open.
size_t open_fds()
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n += e.path().filename() != ".";
    return n;
}

// Reads n bytes within ms.
bool read_within(int fd, char *p, size_t n, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t got = 0; got < n;) {
        pollfd pf = {fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= until || poll(&pf, 1, 100) < 0)
            return false;
        if (pf.revents == 0)
            continue;
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

// A TCP connection to the link from source, as an nng push socket begins one: the SP header
// is sent and the link's read. -1 when it cannot be made.
int sp_dial(const std::string &source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    static const char push0[8] = {0, 'S', 'P', 0, 0, 0x50, 0, 0};
    char back[8];
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        write(fd, push0, sizeof push0) != (ssize_t)sizeof push0 ||
        !read_within(fd, back, sizeof back, 5000)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The header of a message of len bytes (64-bit, big-endian), as nng frames it.
std::string sp_length(uint64_t len)
{
    std::string out(8, '\0');
    for (int i = 0; i < 8; i++)
        out[i] = (char)(len >> (56 - 8 * i));
    return out;
}

// Whether the far end closes every one of fds within ms.
bool all_closed_within(const std::vector<int> &fds, std::chrono::milliseconds ms)
{
    std::vector<bool> closed(fds.size(), false);
    size_t left = fds.size();
    auto until = std::chrono::steady_clock::now() + ms;
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        std::vector<size_t> at;
        for (size_t i = 0; i < fds.size(); i++)
            if (!closed[i]) {
                p.push_back({fds[i], POLLIN, 0});
                at.push_back(i);
            }
        if (poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < p.size(); k++) {
            if (p[k].revents == 0)
                continue;
            char buf[256];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n <= 0) {
                closed[at[k]] = true;
                left--;
            }
        }
    }
    return left == 0;
}

int port_of(const std::string &url)
{
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// Connections to the link from addresses that are no peer's are closed as soon as nng has
// made them, before a message is read: two hundred from fifty addresses, each announcing a
// message of a megabyte, are closed at once and leave no descriptor behind in the process,
// while the configured peer is served as before.
TEST(CorvaneLink, AStrangersConnectionsAreClosedAtOnce)
{
    FakePeer real("127.0.0.2");
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    ASSERT_EQ(cv_contact(link.gn, (real.address() + ", nodeid=2").c_str()), 0);
    real.dial(link.url());
    size_t before = open_fds();
    std::vector<int> strangers;
    for (int i = 0; i < 200; i++) {
        int fd = sp_dial("127.0.0." + std::to_string(3 + i % 50), port_of(link.url()));
        ASSERT_GE(fd, 0) << i;
        std::string start = sp_length(1024 * 1024) + std::string(1000, 'x');
        // The link may have closed it already.
        (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        strangers.push_back(fd);
    }
    EXPECT_TRUE(all_closed_within(strangers, std::chrono::seconds(20)));
    // The test's own ends are still open; the link holds none for them.
    size_t mine = strangers.size();
    EXPECT_TRUE(wait_until([&] { return open_fds() <= before + mine + 10; }))
        << open_fds() << " open, " << before << " before and " << mine << " of the test's";
    for (int fd : strangers)
        close(fd);

    cv_counter_value_t v{"judy/charge_balance", 1, 0, 40, 2};
    cv_set_counter(link.gn, &v);
    auto is_credit = [](const std::string &m) { return has_field(msg_fields(m), CV_FIELD_CREDIT); };
    real.send(op(0) + me_field(real.url, 2));
    EXPECT_TRUE(real.recv_until(is_credit));
}

TEST(CorvaneLink, MessagesAreTakenWholeUpToTheLimitAndLargerOnesRefused)
{
    FakePeer peer;
    Link link("127.0.0.1:0", 1);
    ASSERT_EQ(cv_contact(link.gn, (peer.address() + ", nodeid=2").c_str()), 0);
    peer.dial(link.url());
    const std::string name = "hank/charge_balance";
    auto with_padding = [&](size_t padding, double p) {
        std::string pad(padding, 'x');
        std::string msg = op(0) + me_field(peer.url, 2);
        cv_peer_add_field(&msg, 99, pad.data(), (long)pad.size());
        return msg + credit_field(name, {{2, 0, p, 0}});
    };
    // Far more than a small fixed buffer, and the CREDIT field at its end still counts.
    peer.send(with_padding(64 * 1024, 1));
    ASSERT_TRUE(wait_until([&] { return share(link.gn, name, 2) == std::make_pair(1.0, 0.0); }, 10s));
    // From the peer's own address, a header announcing a megabyte, far more than the link
    // ever sends: the connection is dropped on the header alone, its body never waited for
    // (nor its memory taken).
    int fd = sp_dial("127.0.0.1", port_of(link.url()));
    ASSERT_GE(fd, 0);
    std::string header = sp_length(1024 * 1024);
    ASSERT_EQ(write(fd, header.data(), header.size()), 8);
    EXPECT_TRUE(all_closed_within({fd}, 10s));
    close(fd);
    // Past the limit, from nngcat: refused whole, nothing of it applied (nng drops the
    // connection that carried it); the next message is taken.
    if (access("/usr/bin/nngcat", X_OK) != 0)
        GTEST_SKIP() << "nngcat is not installed";
    TempDir dir("corvanebig");
    write_file(dir / "big", with_padding(CV_MAX_MESSAGE_SIZE, 99));
    system(("timeout 20 /usr/bin/nngcat --push0 --dial " + link.url() + " --file " + (dir / "big").string() +
            " >/dev/null 2>&1").c_str());
    peer.send(with_padding(16, 2));
    ASSERT_TRUE(wait_until([&] { return share(link.gn, name, 2) != std::make_pair(1.0, 0.0); }, 20s));
    EXPECT_EQ(share(link.gn, name, 2), std::make_pair(2.0, 0.0));
}

// ---- keys and encryption -----------------------------------------------------------------

bool have_program(const char *path)
{
    return access(path, X_OK) == 0;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string hex_lower(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Key pairs made with openssl genpkey in a directory of their own.
class CorvaneKeys : public testing::Test {
protected:
    TempDir dir{"corvanekeys"};
    void SetUp() override
    {
        if (!have_program("/usr/bin/openssl"))
            GTEST_SKIP() << "openssl is not installed";
    }
    // name.pem (private) and name.pub (public).
    void make_key(const std::string &name)
    {
        std::string pem = (dir / (name + ".pem")).string();
        std::string pub = (dir / (name + ".pub")).string();
        ASSERT_EQ(system(("/usr/bin/openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          pem + " 2>/dev/null && /usr/bin/openssl pkey -in " + pem + " -pubout -out " + pub)
                             .c_str()),
                  0);
    }
    std::string path(const std::string &file) { return (dir / file).string(); }
    // Keys for the link and for its peer; the link's private key file.
    std::string keyed_link_path(void)
    {
        make_key("link");
        make_key("peer");
        return path("link.pem");
    }
    // Makes node 2 at 127.0.0.2 the link's peer with the peer's public key: its URL, or ""
    // when the link refused it.
    std::string contact_peer(Link &link)
    {
        std::string real = "tcp://127.0.0.2:" + std::to_string(free_port());
        std::string peer = real.substr(6) + ", nodeid=2, rsa=" + path("peer.pub");
        return cv_contact(link.gn, peer.c_str()) == 0 ? real : "";
    }
};

std::string mode_of(corvane_t *gn, const std::string &url)
{
    mgp_oh_t oh;
    mgp_oh_init(&oh, 10);
    mgp_gencorvaneinfo_t info{0, &oh};
    cv_generate_mgp(gn, &info);
    std::string mode, at;
    for (int i = 0; i < pbuf_size(&oh.options); i++) {
        mgp_option_t *o = static_cast<mgp_option_t *>(pbuf_getat(&oh.options, i));
        if (o->key == MGP_KEY_ADDRESS)
            at = mgp_option_get(o);
        if (o->key == MGP_KEY_MODE && at == url)
            mode = mgp_option_get(o);
    }
    mgp_oh_destroy(&oh);
    return mode;
}

// Scans every file under dir for text.
bool logs_contain(const std::filesystem::path &dir, const std::string &text)
{
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && contains(read_file(e.path()), text))
            return true;
    return false;
}

TEST_F(CorvaneKeys, TwoNodesNegotiateKeysAndShareCountersEncryptedWithoutLoggingKeys)
{
    make_key("a");
    make_key("b");
    TempLogServer logs;
    logs.start(XLOG_DEBUG2);
    std::string key_hex, digest_seen;
    // In a function of its own, so that a failed step still leaves the logs to read below.
    [&] {
        Link a("127.0.0.1:0, rsa=" + path("a.pem"), 1), b("127.0.0.2:0, rsa=" + path("b.pem"), 2);
        ASSERT_NE(a.gn, nullptr);
        ASSERT_NE(b.gn, nullptr);
        ASSERT_EQ(cv_contact(a.gn, (b.address() + ", nodeid=2, rsa=" + path("b.pub")).c_str()), 0);
        ASSERT_EQ(cv_contact(b.gn, (a.address() + ", nodeid=1, rsa=" + path("a.pub")).c_str()), 0);
        ASSERT_TRUE(wait_until([&] {
            return mode_of(a.gn, b.url()) == "RSA/AES" && mode_of(b.gn, a.url()) == "RSA/AES" &&
                   cv_cluster_size(a.gn) == 2 && cv_cluster_size(b.gn) == 2;
        }, 30s));
        cv_counter_value_t v{"frank/charge_balance", 1, 0, 7.5, 0.25};
        cv_set_counter(a.gn, &v);
        EXPECT_TRUE(wait_until([&] { return share(b.gn, "frank/charge_balance", 1) == std::make_pair(7.5, 0.25); }, 20s));
        pthread_mutex_lock(&a.gn->state_lock);
        cv_peer_t *pb = peer_of(a.gn, b.url());
        key_hex = hex_lower(std::string(reinterpret_cast<const char *>(pb->url_info.aes_key_bytes_out), 16));
        pthread_mutex_unlock(&a.gn->state_lock);
    }();
    logserver_flush();
    // A failure under load is read from what the links said.
    if (HasFailure())
        for (const char *file : {"corvane", "general"})
            ADD_FAILURE() << file << " log:\n" << logs.log(file);
    // The link logged at DEBUG2, but never A's key bytes.
    EXPECT_TRUE(logs_contain(logs.dir(), "aes digest matched peer"));
    EXPECT_FALSE(logs_contain(logs.dir(), key_hex));
    EXPECT_FALSE(logs_contain(logs.dir(), hex_upper(unhex(key_hex))));
}

// The link's public key is no secret: anyone can offer it a key of their own under the
// name of a configured peer, then send data under that key. Neither the offer nor the data
// is taken, even from the peer's own address.
TEST_F(CorvaneKeys, AReKeyedMessageFromAStrangerMovesNothing)
{
    Link link("127.0.0.1:0, rsa=" + keyed_link_path(), 1);
    ASSERT_NE(link.gn, nullptr);
    std::string real = contact_peer(link);
    ASSERT_FALSE(real.empty());
    auto handle = [&](const std::string &m) {
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.2");
    };

    // The forger has no private key: its offer is well formed, fresh and unsigned.
    cv_peer_info_t forger, to_link;
    forger.url = real;
    forger.nodeid = 2;
    std::string pub = read_file(path("link.pub"));
    ASSERT_EQ(cv_set_rsa_key(&to_link, pub.data(), pub.size(), 0), 1);
    to_link.url = link.url();
    to_link.nodeid = 1;
    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    const std::string victim = "victim/charge_balance";
    uint8_t iv[16] = {1, 2, 3, 4};
    std::string cipher;
    ASSERT_EQ(seal(to_link.aes_key_bytes_out, iv, cv_plain_buffer(credit_field(victim, {{2, 0, 0, 999999}})), &cipher), 0);
    // With a key configured, plain shares are not taken even from the peer's address.
    handle(op(0) + me_field(real, 2) + credit_field(victim, {{2, 0, 0, 999999}}));
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::string offer = op(CV_OP_KEY_OFFER);
    ASSERT_TRUE(cv_add_key_offer(&offer, CV_OP_KEY_OFFER, &forger, &to_link,
                                 (uint64_t)now.tv_sec * 1000000 + now.tv_usec, 0));
    handle(offer);
    std::string data = op(CV_OP_ENCRYPTED) + me_field(real, 2);
    cv_peer_add_field(&data, CV_FIELD_SENDER_AES_DIGEST, to_link.aes_digest_out, 32);
    cv_peer_add_field(&data, CV_FIELD_AES_INIT_VECTOR, iv, 16);
    cv_peer_add_field(&data, CV_FIELD_ENCRYPTED_DATA, cipher.data(), (long)cipher.size());
    handle(data);
    cv_peer_info_free(&to_link);
    EXPECT_FALSE(share(link.gn, victim, 2));
    pthread_mutex_lock(&link.gn->state_lock);
    EXPECT_FALSE(peer_of(link.gn, real)->url_info.have_key_in) << "the peer's key was replaced";
    pthread_mutex_unlock(&link.gn->state_lock);
}

// A key offer names its recipient and the time it was made, under the offering node's
// signature: one taken is never taken again, and one for another node or from another
// time is refused.
TEST_F(CorvaneKeys, KeyOffersAreTakenOnceForThisNodeAndInTime)
{
    make_key("other");
    Link link("127.0.0.1:0, rsa=" + keyed_link_path(), 1);
    ASSERT_NE(link.gn, nullptr);
    std::string real = contact_peer(link);
    ASSERT_FALSE(real.empty());
    auto handle = [&](const std::string &m) {
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.2");
    };
    auto key_in = [&] {
        pthread_mutex_lock(&link.gn->state_lock);
        const cv_peer_info_t &i = peer_of(link.gn, real)->url_info;
        std::string d = i.have_key_in ? std::string(reinterpret_cast<const char *>(i.aes_digest_in), 32) : "";
        pthread_mutex_unlock(&link.gn->state_lock);
        return d;
    };
    // The peer as the test plays it, with its private key; another node's key signs too.
    cv_peer_info_t peer, other, to_link;
    std::string pem = read_file(path("peer.pem")), other_pem = read_file(path("other.pem"));
    ASSERT_EQ(cv_set_rsa_key(&peer, pem.data(), pem.size(), 1), 1);
    ASSERT_EQ(cv_set_rsa_key(&other, other_pem.data(), other_pem.size(), 1), 1);
    peer.url = other.url = real;
    peer.nodeid = other.nodeid = 2;
    std::string pub = read_file(path("link.pub"));
    ASSERT_EQ(cv_set_rsa_key(&to_link, pub.data(), pub.size(), 0), 1);
    to_link.url = link.url();
    to_link.nodeid = 1;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t now = (uint64_t)tv.tv_sec * 1000000 + tv.tv_usec;
    auto offer = [&](int code, cv_peer_info_t *from, uint64_t made, const std::string &to_url = "") {
        std::string url = to_link.url;
        if (!to_url.empty())
            to_link.url = to_url;
        std::string m = op(code);
        EXPECT_TRUE(cv_add_key_offer(&m, code, from, &to_link, made, 0));
        to_link.url = url;
        return m;
    };
    auto digest = [&] { return std::string(reinterpret_cast<const char *>(to_link.aes_digest_out), 32); };

    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    std::string first = offer(CV_OP_KEY_OFFER, &peer, now);
    handle(first);
    ASSERT_EQ(key_in(), digest()) << "a fresh signed offer is taken";
    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    std::string second_key = digest();
    handle(offer(CV_OP_KEY_OFFER, &peer, now + 1000));
    ASSERT_EQ(key_in(), second_key);

    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    std::string op4 = offer(CV_OP_KEY_OFFER, &peer, now + 2000);
    op4[0] = CV_OP_INVALID_KEY;
    struct Case {
        const char *name;
        std::string msg;
    } cases[] = {
        {"the first offer again", first},
        {"an offer made before the one taken", offer(CV_OP_KEY_OFFER, &peer, now + 500)},
        {"an offer for another node", offer(CV_OP_KEY_OFFER, &peer, now + 3000, "tcp://127.0.0.1:1")},
        {"an offer made ten minutes ahead", offer(CV_OP_KEY_OFFER, &peer, now + 600000000ull)},
        {"an offer signed with another key", offer(CV_OP_KEY_OFFER, &other, now + 4000)},
        {"a signed offer sent under another op", op4},
    };
    for (const Case &c : cases) {
        handle(c.msg);
        EXPECT_EQ(key_in(), second_key) << c.name;
        EXPECT_NE(peer_state(link.gn, real), CV_PEER_STATE_TERMINATED) << c.name;
    }
    // An offer made long ago is refused however new to the link.
    {
        Link fresh("127.0.0.1:0, rsa=" + path("link.pem"), 1);
        ASSERT_EQ(cv_contact(fresh.gn, (real.substr(6) + ", nodeid=2, rsa=" + path("peer.pub")).c_str()), 0);
        to_link.url = fresh.url();
        std::string old = offer(CV_OP_KEY_OFFER, &peer, now - 600000000ull);
        cv_handle_message(fresh.gn, reinterpret_cast<const uint8_t *>(old.data()), old.size(), "127.0.0.2");
        pthread_mutex_lock(&fresh.gn->state_lock);
        EXPECT_FALSE(peer_of(fresh.gn, real)->url_info.have_key_in);
        pthread_mutex_unlock(&fresh.gn->state_lock);
    }
    cv_peer_info_free(&peer);
    cv_peer_info_free(&other);
    cv_peer_info_free(&to_link);
}

// Encrypted messages are numbered inside what the key authenticates: each is taken once,
// so that frames of a node that has stopped, sent again by someone who saw them, neither
// keep it looking alive nor move anything. The same key offered again keeps the count; a
// new key (the node restarted) starts it afresh.
TEST_F(CorvaneKeys, EncryptedMessagesAreTakenOnceAndANewKeyStartsAfresh)
{
    ClockGuard clock;
    Link link("127.0.0.1:0, rsa=" + keyed_link_path(), 1);
    ASSERT_NE(link.gn, nullptr);
    std::string real = contact_peer(link);
    ASSERT_FALSE(real.empty());
    cv_peer_info_t peer, to_link;
    std::string pem = read_file(path("peer.pem")), pub = read_file(path("link.pub"));
    ASSERT_EQ(cv_set_rsa_key(&peer, pem.data(), pem.size(), 1), 1);
    ASSERT_EQ(cv_set_rsa_key(&to_link, pub.data(), pub.size(), 0), 1);
    peer.url = real;
    peer.nodeid = 2;
    to_link.url = link.url();
    to_link.nodeid = 1;
    auto handle = [&](const std::string &m) {
        cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.2");
    };
    auto now_us = [] {
        struct timeval tv;
        cv_clock(&tv);
        return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
    };
    auto offer = [&] {
        std::string m = op(CV_OP_KEY_OFFER);
        EXPECT_TRUE(cv_add_key_offer(&m, CV_OP_KEY_OFFER, &peer, &to_link, now_us(), 0));
        handle(m);
    };
    // A message under the key the peer offered: seq first (none when 0), then a share.
    auto data = [&](uint64_t seq, double p) {
        std::string content;
        if (seq != 0)
            cv_peer_add_field(&content, CV_FIELD_SEQUENCE, &seq, 8);
        content += credit_field("lee/charge_balance", {{2, 0, p, 0}});
        uint8_t iv[16];
        EXPECT_EQ(RAND_bytes(iv, sizeof iv), 1);
        std::string cipher;
        EXPECT_EQ(seal(to_link.aes_key_bytes_out, iv, cv_plain_buffer(content), &cipher), 0);
        std::string m = op(CV_OP_ENCRYPTED) + me_field(real, 2);
        cv_peer_add_field(&m, CV_FIELD_SENDER_AES_DIGEST, to_link.aes_digest_out, 32);
        cv_peer_add_field(&m, CV_FIELD_AES_INIT_VECTOR, iv, 16);
        cv_peer_add_field(&m, CV_FIELD_ENCRYPTED_DATA, cipher.data(), (long)cipher.size());
        return m;
    };
    auto heard = [&] {
        pthread_mutex_lock(&link.gn->state_lock);
        struct timeval t = peer_of(link.gn, real)->last_received;
        pthread_mutex_unlock(&link.gn->state_lock);
        return t.tv_sec;
    };
    auto lee = [&] { return share(link.gn, "lee/charge_balance", 2); };

    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    offer();
    uint64_t t0 = now_us();
    std::string first = data(t0, 1), second = data(t0 + 1, 2), unnumbered = data(0, 3);
    handle(first);
    handle(second);
    ASSERT_EQ(lee(), std::make_pair(2.0, 0.0));
    clock_offset = 3;
    time_t before = heard();
    struct Case {
        const char *name;
        std::string msg;
    } cases[] = {
        {"the first again", first},
        {"the last again", second},
        {"a message without a number", unnumbered},
        {"a message stamped ten minutes ahead", data(now_us() + 600000000ull, 4)},
    };
    for (const Case &c : cases) {
        handle(c.msg);
        EXPECT_EQ(heard(), before) << c.name;
        EXPECT_EQ(lee(), std::make_pair(2.0, 0.0)) << c.name;
    }
    // The same key offered again (the peer asked for this node's key): still refused.
    offer();
    handle(second);
    EXPECT_EQ(lee(), std::make_pair(2.0, 0.0));
    handle(data(now_us(), 5));
    EXPECT_EQ(lee(), std::make_pair(5.0, 0.0)) << "a new message is taken";
    EXPECT_GT(heard(), before);

    // The peer restarted with a new key: its numbers start afresh, here below the last.
    ASSERT_EQ(cv_new_aes_key(&to_link), 0);
    offer();
    handle(data(t0 + 2, 6));
    EXPECT_EQ(lee(), std::make_pair(6.0, 0.0));
    cv_peer_info_free(&peer);
    cv_peer_info_free(&to_link);
}

// The ME of a node with a key of its own, as it greets: its record says whether it has one.
std::string own_me_field(const std::string &url, nodeid_t nodeid)
{
    cv_peer_info_t info;
    info.url = url;
    info.nodeid = nodeid;
    std::string out;
    cv_peer_add_peer_info(&out, CV_FIELD_ME, &info, true, true);
    return out;
}

// Two nodes with keys, their link negotiated. Messages naming one of them, sent to the
// other even from its own address, neither reset nor end the link, nor have it write in
// clear: only what is signed by the node or sent under its key counts.
TEST_F(CorvaneKeys, AStrangerCannotResetOrEndAKeyedLink)
{
    make_key("a");
    make_key("b");
    Link a("127.0.0.1:0, rsa=" + path("a.pem"), 1), b("127.0.0.2:0, rsa=" + path("b.pem"), 2);
    ASSERT_NE(a.gn, nullptr);
    ASSERT_NE(b.gn, nullptr);
    ASSERT_EQ(cv_contact(a.gn, (b.address() + ", nodeid=2, rsa=" + path("b.pub")).c_str()), 0);
    ASSERT_EQ(cv_contact(b.gn, (a.address() + ", nodeid=1, rsa=" + path("a.pub")).c_str()), 0);
    ASSERT_TRUE(wait_until([&] {
        return mode_of(a.gn, b.url()) == "RSA/AES" && mode_of(b.gn, a.url()) == "RSA/AES" &&
               cv_cluster_size(a.gn) == 2 && cv_cluster_size(b.gn) == 2;
    }, 30s));
    std::string bad(32, 'd');
    auto with = [&](int code, const std::string &fields) { return op(code) + me_field(b.url(), 2) + fields; };
    auto field = [](int number, const std::string &value) {
        std::string out;
        cv_peer_add_field(&out, number, value.data(), (long)value.size());
        return out;
    };
    const std::string hostile[] = {
        op(CV_OP_INVALID_KEY) + me_field(b.url(), 2),
        with(0, field(CV_FIELD_REQUEST_NEW_AES_KEY, "")),
        with(CV_OP_KEY_OFFER, field(CV_FIELD_REQUEST_NEW_AES_KEY, "")),
        with(CV_OP_ENCRYPTED, field(CV_FIELD_SENDER_AES_DIGEST, bad) + field(CV_FIELD_AES_INIT_VECTOR, std::string(16, 'i')) +
                                  field(CV_FIELD_ENCRYPTED_DATA, std::string(64, 'e'))),
        with(CV_OP_KEY_CONFIRM, field(CV_FIELD_RECIPIENT_AES_DIGEST, bad)),
        op(0) + own_me_field(b.url(), 2),
        op(0) + me_field(b.url(), 2),
    };
    for (int round = 0; round < 3; round++)
        for (const std::string &m : hostile)
            cv_handle_message(a.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.2");
    pthread_mutex_lock(&a.gn->state_lock);
    cv_peer_t *pb = peer_of(a.gn, b.url());
    EXPECT_NE(pb->state, CV_PEER_STATE_TERMINATED);
    EXPECT_NE(pb->url_info.flags & CV_FLAG_KEY_CONFIRMED, 0) << "a's key to b was reset";
    EXPECT_EQ(pb->url_info.flags & (CV_FLAG_REQUEST_KEY | CV_FLAG_PEER_HAS_NO_KEY), 0);
    pthread_mutex_unlock(&a.gn->state_lock);
    // The link goes on, encrypted.
    cv_counter_value_t v{"kate/charge_balance", 2, 0, 6, 1};
    cv_set_counter(b.gn, &v);
    EXPECT_TRUE(wait_until([&] { return share(a.gn, "kate/charge_balance", 2) == std::make_pair(6.0, 1.0); }, 20s));
    EXPECT_EQ(mode_of(a.gn, b.url()), "RSA/AES");
}

// Keys come from the configuration alone: neither a peer's own record nor another
// configured peer's list gives a key to a peer that has none, or makes a node trusted.
TEST_F(CorvaneKeys, KeysComeOnlyFromTheConfiguration)
{
    make_key("stranger");
    Link link("127.0.0.1:0", 1);
    ASSERT_NE(link.gn, nullptr);
    std::string x = "tcp://127.0.0.2:" + std::to_string(free_port());
    std::string y = "tcp://127.0.0.3:" + std::to_string(free_port());
    std::string z = "tcp://127.0.0.4:" + std::to_string(free_port());
    ASSERT_EQ(cv_contact(link.gn, (x.substr(6) + ", nodeid=2").c_str()), 0);
    ASSERT_EQ(cv_contact(link.gn, (y.substr(6) + ", nodeid=3").c_str()), 0);
    cv_peer_info_t keyed;
    std::string pem = read_file(path("stranger.pem"));
    ASSERT_EQ(cv_set_rsa_key(&keyed, pem.data(), pem.size(), 1), 1);
    auto record = [&](const std::string &url, nodeid_t id, int field) {
        keyed.url = url;
        keyed.nodeid = id;
        std::string out;
        cv_peer_add_peer_info(&out, field, &keyed, true, field == CV_FIELD_ME);
        return out;
    };
    std::string m = op(0) + record(x, 2, CV_FIELD_ME) + record(y, 3, CV_FIELD_PEER) + record(z, 4, CV_FIELD_PEER);
    cv_handle_message(link.gn, reinterpret_cast<const uint8_t *>(m.data()), m.size(), "127.0.0.2");
    cv_peer_info_free(&keyed);
    EXPECT_EQ(peer_state(link.gn, x), CV_PEER_STATE_GREET_BACK) << "x was heard";
    EXPECT_EQ(peer_of(link.gn, z), nullptr);
    pthread_mutex_lock(&link.gn->state_lock);
    EXPECT_EQ(peer_of(link.gn, x)->url_info.rsa_ctx_out, nullptr);
    EXPECT_EQ(peer_of(link.gn, y)->url_info.rsa_ctx_out, nullptr);
    pthread_mutex_unlock(&link.gn->state_lock);
    EXPECT_EQ(mode_of(link.gn, x), "-");
    EXPECT_EQ(mode_of(link.gn, y), "-");
}

// The key offer and the encrypted traffic read by python3-cryptography, an implementation
// that shares nothing with the link's.
TEST_F(CorvaneKeys, IndependentImplementationDecryptsKeyOfferAndTraffic)
{
    if (!have_program("/usr/bin/python3") || system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    const char *src = getenv("ZOV_TEST_SRCDIR");
    ASSERT_NE(src, nullptr);
    std::string script = std::string("/usr/bin/python3 ") + src + "/tests/peers/corvane_decrypt.py";
    make_key("peer");
    FakePeer peer;
    Link link("127.0.0.1:0", 1);
    ASSERT_EQ(cv_contact(link.gn, (peer.address() + ", nodeid=2, rsa=" + path("peer.pub")).c_str()), 0);
    peer.dial(link.url());

    auto offer = peer.recv_until([](const std::string &m) { return !m.empty() && m[0] == CV_OP_KEY_OFFER; });
    ASSERT_TRUE(offer);
    std::string aes_key;
    for (const Field &f : msg_fields(*offer))
        if (f.number == CV_FIELD_AES_KEY)
            aes_key = f.value;
    ASSERT_EQ(aes_key.size(), 256u) << "as long as the 2048-bit modulus";
    std::string key = unhex(run(script + " key " + path("peer.pem") + " " + hex_lower(aes_key)));
    ASSERT_EQ(key.size(), 16u);

    // Confirm the key by its digest; the link then sends its traffic encrypted.
    uint8_t digest[32];
    cv_sha256(reinterpret_cast<const uint8_t *>(key.data()), 16, digest);
    std::string confirm = op(CV_OP_KEY_CONFIRM) + me_field(peer.url, 2);
    cv_peer_add_field(&confirm, CV_FIELD_RECIPIENT_AES_DIGEST, digest, 32);
    peer.send(confirm);
    ASSERT_TRUE(wait_until([&] { return mode_of(link.gn, peer.url) == "RSA/AES"; }, 10s));
    cv_counter_value_t v{"gina/charge_balance", 1, 0, 3, 1};
    cv_set_counter(link.gn, &v);

    std::string credit_name;
    for (int tries = 0; tries < 10 && credit_name.empty(); tries++) {
        auto m = peer.recv_until([](const std::string &x) { return !x.empty() && x[0] == CV_OP_ENCRYPTED; });
        ASSERT_TRUE(m);
        std::string iv, data, sender_digest;
        for (const Field &f : msg_fields(*m)) {
            if (f.number == CV_FIELD_AES_INIT_VECTOR)
                iv = f.value;
            if (f.number == CV_FIELD_ENCRYPTED_DATA)
                data = f.value;
            if (f.number == CV_FIELD_SENDER_AES_DIGEST)
                sender_digest = f.value;
        }
        EXPECT_EQ(sender_digest, std::string(reinterpret_cast<const char *>(digest), 32));
        ASSERT_EQ(iv.size(), 16u);
        std::string plain = unhex(run(script + " data " + hex_lower(key) + " " + hex_lower(iv) + " " + hex_lower(data)));
        std::vector<Field> inner = read_fields(plain);
        ASSERT_FALSE(inner.empty());
        for (const Field &f : inner)
            if (f.number == CV_FIELD_CREDIT)
                credit_name = f.value.substr(0, f.value.find('\0'));
        peer.send(op(0) + me_field(peer.url, 2));
    }
    EXPECT_EQ(credit_name, "gina/charge_balance");
}

} // namespace
