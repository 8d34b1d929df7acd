// Address parsing, alternatives and the pause breaker.
#include "runtime/url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/periodic.h"
#include "support/testutil.h"

namespace {

// The parts of a URL in one line; alternatives follow in braces.
std::string describe(const url_t *u)
{
    if (u == nullptr)
        return "NULL";
    std::string s = (u->ssl ? "ssl " : "") + buf_text(&u->host) + " port=" + buf_text(&u->port);
    if (u->username.len > 0 || u->password.len > 0)
        s += " user=" + buf_text(&u->username) + " pass=" + buf_text(&u->password);
    s += " path=" + buf_text(&u->path);
    for (int i = 0; i < pbuf_size(&u->alternatives); i++)
        s += " {" + describe(static_cast<url_t *>(pbuf_getat(&u->alternatives, i))) + "}";
    if (u->flags & URL_FLAG_ROUNDROBIN)
        s += " RR";
    return s;
}

std::string parse(const char *text)
{
    url_t *u = url_create(text);
    std::string s = describe(u);
    url_free(u);
    return s;
}

TEST(UrlCreateTest, AddressesGiveTheirParts)
{
    struct {
        const char *text;
        const char *parts;
    } cases[] = {
        {"https://user:secret@example.com:8443/api/v1?x=1",
         "ssl example.com port=8443 user=user pass=secret path=/api/v1?x=1"},
        {"http://example.com", "example.com port=80 path=/"},
        {"mysql://zov@dbhost/zovdb", "dbhost port=3306 user=zov pass= path=/zovdb"},
        {"smsc.example:2775", "smsc.example port=2775 path=/"},
        {"smsc.example", "smsc.example port= path=/"},
        // The password may hold ":", the user name "@"; an "@" in the path is no user.
        {"u:p:w@h:1", "h port=1 user=u pass=p:w path=/"},
        {"a@b@h", "h port= user=a@b pass= path=/"},
        {"h/mail@x", "h port= path=/mail@x"},
        // Ports are stored as plain decimals: a leading zero must not read as octal.
        {"h:0080", "h port=80 path=/"},
        {"h:65535", "h port=65535 path=/"},
        {"[::1]:2775", "::1 port=2775 path=/"},
        {"https://[fe80::1%eth0]:443/x", "ssl fe80::1%eth0 port=443 path=/x"},
        // A bracketed address that ends the text is the host, with the scheme's port.
        {"[::1]", "::1 port= path=/"},
        {"http://[::1]", "::1 port=80 path=/"},
        // A socket path, or nothing at all.
        {"/run/ebe.sock", " port= path=/run/ebe.sock"},
        {"", " port= path=/"},
        {":7000", " port=7000 path=/"},
        // Alternatives: the record takes host and port of the first; each has its own scheme.
        {"http://|a:1/x|https://b|RR",
         "a port=1 path=/ {a port=1 path=/x} {ssl b port=443 path=/} RR"},
        {"|a|b", "a port= path=/ {a port= path=/} {b port= path=/}"},
        {"|a|RR|b", "a port= path=/ {a port= path=/} {RR port= path=/} {b port= path=/}"},
        {"|[::1]:80", "::1 port=80 path=/ {::1 port=80 path=/}"},
        // RFC 3986: the authority ends at "?" or "#" as at "/"; the request names the
        // query but never the fragment; user and password are percent-decoded, and a "%"
        // without two hex digits stays as written.
        {"http://u:p%40ss@host?x=1", "host port=80 user=u pass=p@ss path=/?x=1"},
        {"http://host#top", "host port=80 path=/"},
        {"http://h:81/a?b=c#d", "h port=81 path=/a?b=c"},
        {"https://h?q=a@b", "ssl h port=443 path=/?q=a@b"},
        {"us%65r:%zz%4@h", "h port= user=user pass=%zz%4 path=/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), c.parts) << c.text;
}

TEST(UrlCreateTest, MalformedAddressesAreRefused)
{
    const char *refused[] = {
        // A closing bracket must be followed by ":" and a port (or end the text).
        "[::1]x", "[::1]/path", "http://[::1]/", "[::1]:",
        // Unclosed or empty brackets; a bracket closed only inside the path.
        "[::1", "[::1/]:80", "[]:80",
        // Numeric ports outside 1..65535.
        "h:0", "h:65536", "h:99999999999999999999999", "[::1]:0",
        // Alternatives: every item must parse, and the list must name one.
        "|RR", "|a|b:99999", "|a|[::1]x",
        // A line break would end the request line that carries the URL and start a
        // request or header of the sender's choosing; other control bytes cut it.
        "http://h/cb?id=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /admin", "http://h/a\nb",
        "http://h\r:80/", "http://h/\x7f", "|a|b/\x01",
        // The same bytes spelled as escapes in a user name or password.
        "http://u:a%0d%0aX-Injected:%201@h/", "http://u%00x@h/",
        // A bracket followed directly by a query or fragment needs a port too.
        "[::1]?x=1", "http://[::1]#f",
    };
    for (const char *text : refused)
        EXPECT_EQ(parse(text), "NULL") << text;
    EXPECT_EQ(url_create(nullptr), nullptr);
}

// A URL from a message: one web address, nothing else the parser would take.
TEST(UrlCreateTest, MessageUrlsAreOneWebAddress)
{
    const struct {
        const char *text, *parts;
    } cases[] = {
        {"http://127.0.0.1:8080/report?a=1", "127.0.0.1 port=8080 path=/report?a=1"},
        {"https://app.example/dlr", "ssl app.example port=443 path=/dlr"},
        {"http://me:pw@app.example/", "app.example port=80 user=me pass=pw path=/"},
        {"127.0.0.1:8080/report", "NULL"},
        {"mysql://root@db/zov", "NULL"},
        {"ftp://app.example/", "NULL"},
        {"HTTP://app.example/", "NULL"},
        {"http://|a:1|b:2", "NULL"},
        {"http://", "NULL"},
        {"http:///path", "NULL"},
        {"http://h/a\r\nX: 1", "NULL"},
        {"http://[2001:db8::1]:8080/r", "2001:db8::1 port=8080 path=/r"},
        // Neither a port that is no number nor a host that is no host name is a web address.
        {"http://h:A%0x/", "NULL"},
        {"http://h:smtp/", "NULL"},
        {"http://a b/", "NULL"},
        {"http://a%20b/", "NULL"},
        {"http://a\"b/", "NULL"},
    };
    for (const auto &c : cases) {
        url_t *u = url_create_web(c.text);
        EXPECT_EQ(describe(u), c.parts) << c.text;
        if (u != nullptr) {
            EXPECT_NE(u->flags & URL_FLAG_MESSAGE, 0) << c.text;
        }
        url_free(u);
    }
    EXPECT_EQ(url_create_web(nullptr), nullptr);
}

// Port texts that are not numbers (service names, options a caller reads itself) are kept.
TEST(UrlCreateTest, PortTextThatIsNotANumberIsKept)
{
    const struct {
        const char *text, *host, *port;
    } cases[] = {
        {"h:smtp", "h", "smtp"},
        {"node1:7000,rsa=keys", "node1", "7000,rsa=keys"},
        {"[::1]:x", "::1", "x"},
        {"h:", "h", ""},
        {"h:007", "h", "7"},
    };
    for (const auto &c : cases) {
        url_t *u = url_create(c.text);
        ASSERT_NE(u, nullptr) << c.text;
        EXPECT_EQ(buf_text(&u->host), c.host) << c.text;
        EXPECT_EQ(buf_text(&u->port), c.port) << c.text;
        url_free(u);
    }
}

TEST(UrlCreateTest, TextWithoutSchemeIsKept)
{
    url_t *u = url_create("https://user:pw@host:8443/p");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(buf_text(&u->url), "user:pw@host:8443/p");
    EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(u->blocked_for, 10);
    url_free_ptr(&u);
    EXPECT_EQ(u, nullptr);
    url_free(nullptr);
    url_free_ptr(nullptr);
}

time_t fake_now;
time_t fake_clock(void) { return fake_now; }

// The injected clock, a log server writing DEBUG lines and a fresh repeated-message log.
class UrlPerformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        fake_now = 1000;
        url_clock = fake_clock;
        periodic_clock = fake_clock;
        periodic_init();
    }
    void TearDown() override
    {
        periodic_clear();
        periodic_clock = nullptr;
        url_clock = nullptr;
    }

    // The operation: succeeds for the hosts in `working`, records every host it is called for.
    struct Peer {
        std::map<std::string, bool> working;
        std::vector<std::string> calls;
    };
    static int op(url_t *url, void *arg)
    {
        auto *peer = static_cast<Peer *>(arg);
        std::string host = buf_text(&url->host);
        peer->calls.push_back(host);
        return peer->working[host] ? 0 : 7;
    }
    static std::string host_of(const url_t *u) { return u != nullptr ? buf_text(&u->host) : "NULL"; }

    TempLogServer logs_;
};

TEST_F(UrlPerformTest, PauseDoublesUpToFiveMinutesAndShrinksOnSuccess)
{
    url_t *u = url_create("svc:80");
    ASSERT_NE(u, nullptr);
    Peer peer;
    std::vector<int> pauses;
    for (int i = 0; i < 6; i++) {
        size_t before = peer.calls.size();
        EXPECT_EQ(url_perform(u, op, &peer), nullptr);
        ASSERT_EQ(peer.calls.size(), before + 1);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_OPEN);
        pauses.push_back(static_cast<int>(u->blocked_until - fake_now));
        // During the pause, up to and including its last second, the operation is not run.
        fake_now = u->blocked_until;
        EXPECT_EQ(url_perform(u, op, &peer), nullptr);
        EXPECT_EQ(peer.calls.size(), before + 1);
        fake_now++;
    }
    EXPECT_EQ(pauses, (std::vector<int>{20, 40, 80, 160, 300, 300}));

    peer.working["svc"] = true;
    EXPECT_EQ(url_perform(u, op, &peer), u);
    EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(u->blocked_for, 150);
    EXPECT_EQ(url_perform(u, op, &peer), u);
    EXPECT_EQ(u->blocked_for, 75);
    url_free(u);

    std::string debug = logs_.log("debug");
    EXPECT_TRUE(contains(debug, "URL `svc:80' is not working correctly, paused for 20 seconds\n"))
        << debug;
    EXPECT_TRUE(contains(debug, "url_perform: url `svc:80' is worth trying again\n")) << debug;
}

TEST_F(UrlPerformTest, FailoverPrefersTheFirstWorkingAlternative)
{
    url_t *u = url_create("|a:1|b:2");
    ASSERT_NE(u, nullptr);
    Peer peer;
    peer.working["b"] = true;
    EXPECT_EQ(host_of(url_perform(u, op, &peer)), "b");
    EXPECT_EQ(host_of(url_perform(u, op, &peer)), "b");
    // The paused first alternative is skipped, not called.
    EXPECT_EQ(peer.calls, (std::vector<std::string>{"a", "b", "b"}));

    peer.working["a"] = true;
    fake_now += 21;
    peer.calls.clear();
    EXPECT_EQ(host_of(url_perform(u, op, &peer)), "a");
    EXPECT_EQ(host_of(url_perform(u, op, &peer)), "a");
    EXPECT_EQ(peer.calls, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(u->next_alternative, 0);

    // Every alternative failing or paused gives NULL.
    peer.working.clear();
    EXPECT_EQ(url_perform(u, op, &peer), nullptr);
    peer.calls.clear();
    EXPECT_EQ(url_perform(u, op, &peer), nullptr);
    EXPECT_TRUE(peer.calls.empty());
    url_free(u);
}

// A caller with retry rules of its own tries paused URLs too: after the working ones, and
// the breaker still learns each result.
TEST_F(UrlPerformTest, PausedUrlsAreTriedLastWhenTheCallerAsks)
{
    url_t *u = url_create("|a:1|b:2");
    ASSERT_NE(u, nullptr);
    Peer peer;
    EXPECT_EQ(url_perform(u, op, &peer), nullptr); // both paused now
    peer.calls.clear();
    EXPECT_EQ(url_perform2(u, op, &peer, URL_PERFORM_PAUSED), nullptr);
    EXPECT_EQ(peer.calls, (std::vector<std::string>{"a", "b"}));
    peer.working["b"] = true;
    peer.calls.clear();
    EXPECT_EQ(host_of(url_perform2(u, op, &peer, URL_PERFORM_PAUSED)), "b");
    EXPECT_EQ(peer.calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(static_cast<url_t *>(pbuf_getat(&u->alternatives, 1))->circuit_state,
              URL_CIRCUIT_CLOSED);
    // Without the flag a paused URL stays untried.
    peer.working["a"] = true;
    peer.calls.clear();
    EXPECT_EQ(host_of(url_perform(u, op, &peer)), "b");
    EXPECT_EQ(peer.calls, (std::vector<std::string>{"b"}));

    url_t *single = url_create("svc:80");
    EXPECT_EQ(url_perform(single, op, &peer), nullptr);
    peer.working["svc"] = true;
    EXPECT_EQ(url_perform(single, op, &peer), nullptr);
    EXPECT_EQ(url_perform2(single, op, &peer, URL_PERFORM_PAUSED), single);
    url_free(single);
    url_free(u);
}

TEST_F(UrlPerformTest, RoundRobinAlternatesAndSkipsPausedAlternatives)
{
    url_t *u = url_create("|a:1|b:2|c:3|RR");
    ASSERT_NE(u, nullptr);
    Peer peer;
    peer.working = {{"a", true}, {"b", true}, {"c", true}};
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++)
        got.push_back(host_of(url_perform(u, op, &peer)));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "a"}));

    peer.working["c"] = false;
    got.clear();
    for (int i = 0; i < 4; i++)
        got.push_back(host_of(url_perform(u, op, &peer)));
    EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "b", "a"}));
    url_free(u);
}

// Addresses come from the configuration; the log shows them without their passwords, at
// every level, while parsing and while the breaker reports on them. The password holds
// ":" and "@", which the parser keeps in it.
TEST_F(UrlPerformTest, PasswordsNeverReachTheLog)
{
    const char *addresses[] = {
        "https://alice:pa:ss@w0rd@smsc:8443/x",
        "|http://bob:pa:ss@w0rd@a:1|c:2|RR",
        "mysql://carol:pa:ss@w0rd@[::1]:3306",
        "dave:pa:ss@w0rd@[::1]x", // refused
        // An operator's API that takes its login in the query.
        "http://api.example/send?user=gw&password=w0rd&to=1",
    };
    Peer peer;
    for (const char *address : addresses) {
        url_t *u = url_create(address);
        if (u == nullptr)
            continue;
        EXPECT_EQ(url_perform(u, op, &peer), nullptr);
        fake_now += 301;
        EXPECT_EQ(url_perform(u, op, &peer), nullptr);
        url_free(u);
    }
    ASSERT_FALSE(peer.calls.empty());
    std::string all;
    for (const auto &f : std::filesystem::directory_iterator(logs_.dir()))
        all += read_file(f.path());
    EXPECT_FALSE(contains(all, "w0rd")) << all;
    EXPECT_FALSE(contains(all, "pa:ss")) << all;
    for (const char *shown : {
             "url_create: Parsing `https://alice:***@smsc:8443/x'\n",
             "url_create: got host `smsc', port 8443, username `alice', password `***', path `/x'\n",
             "url_create: Parsing `|http://bob:***@a:1|c:2|RR'\n",
             "url_create: got host `c', port 2, username `', password `', path `/'\n",
             "url_create: Parsing `dave:***@[::1]x'\n",
             "URL `alice:***@smsc:8443/x' is not working correctly",
             "URL `bob:***@a:1' is not working correctly",
             "URL `carol:***@[::1]:3306' is not working correctly",
             "url_perform: url `carol:***@[::1]:3306' is worth trying again\n",
             "url_create: Parsing `http://api.example/send?user=gw&password=***&to=1'\n",
             "path `/send?user=gw&password=***&to=1'\n",
         })
        EXPECT_TRUE(contains(all, shown)) << shown << "\n" << all;
}

TEST_F(UrlPerformTest, MissingUrlOrOperationRunsNothing)
{
    Peer peer;
    url_t *u = url_create("h");
    EXPECT_EQ(url_perform(nullptr, op, &peer), nullptr);
    EXPECT_EQ(url_perform(u, nullptr, &peer), nullptr);
    EXPECT_TRUE(peer.calls.empty());
    url_free(u);
}

} // namespace
TEST(UrlForm, Unescape)
{
    struct {
        const char *in;
        int len;  // -1: the whole text
        const char *out;
        int rc;
    } cases[] = {
        {"a+b%21", -1, "a b!", 4},
        {"%4a%4A%7e", -1, "JJ~", 3},
        {"plain", -1, "plain", 5},
        // An escape that is cut by the end or has no hex digits is kept as written, never
        // turned into a byte of its own.
        {"ab%2", -1, "ab%2", 4},
        {"ab%", -1, "ab%", 3},
        {"%zz%4", -1, "%zz%4", 5},
        {"x%G1%1g%41", -1, "x%G1%1gA", 8},
        {"a%21xyz", 2, "a%", 2},    // len ends inside the escape: the rest is not read
        {"a+b%21", 4, "a b%", 4},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        int len = c.len < 0 ? (int)s.size() : c.len;
        int rc = unescape_url(s.data(), len);
        EXPECT_EQ(rc, c.rc) << c.in;
        EXPECT_EQ(std::string(s.data(), (size_t)rc), c.out) << c.in;
        if (rc < len) {
            EXPECT_EQ(strlen(s.c_str()), (size_t)rc) << c.in;
        }
    }
}

TEST(UrlForm, UnescapeStaysInsideTheData)
{
    // Exactly len bytes and no terminator: the sanitizer catches any access beyond.
    for (const char *text : {"abc", "x%4", "a+", "%41%"}) {
        size_t len = strlen(text);
        std::unique_ptr<char[]> buf(new char[len]);
        memcpy(buf.get(), text, len);
        int rc = unescape_url(buf.get(), (int)len);
        EXPECT_LE(rc, (int)len) << text;
    }
}

