// The cookie jar: header values parsed into a jar and the Cookie and Set-Cookie lines it
// gives for a later exchange, expiry on an injected monotonic clock, lookup and removal,
// and values that must never reach a header line.
#include "store/cookie.h"
#include "web/httprequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// Seconds the injected clock shows. Tests move it by assignment, so a cookie's end can be worked
// out exactly: Max-Age=30 parsed at 1000 ends at 1030.
time_t fake_now = 0;
time_t fake_clock(void)
{
    return fake_now;
}

// A jar freed at the end, with its request and reply lines as strings.
struct Jar {
    // Owned by this struct and released in the destructor, so an ASSERT that leaves a test early
    // still frees the jar.
    cookiejar_t *jar = cookiejar_create();
    // Has to be spelled out: the deleted copy constructor below keeps the compiler from supplying
    // a default one.
    Jar() = default;
    ~Jar() { cookiejar_free(jar); }
    // Copying is off because two copies would free the same jar.
    Jar(const Jar &) = delete;
    Jar &operator=(const Jar &) = delete;

    int size() const { return pbuf_size(&jar->cookies); }
    // Gives the jar's own entry, not a copy. Index 0 is the oldest cookie; replacing a value keeps
    // the cookie at its index.
    cookie_t *at(int i) const
    {
        return static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
    }
    // The lines for a request with that Host text and target.
    std::string request(const char *host, const char *url) { return lines(host, url, true); }
    // The same exchange seen from the other side. Unlike the request lines, these carry the
    // seconds left and match a host given with a port.
    std::string reply(const char *host, const char *url) { return lines(host, url, false); }
    // Builds a throwaway request that holds just the host and target, since the formatters take
    // those from a request. A null argument leaves that field as http_request_create made it.
    std::string lines(const char *host, const char *url, bool outgoing)
    {
        http_request_t *req = http_request_create();
        if (host != nullptr)
            vbuf_append(&req->host, host);
        if (url != nullptr)
            vbuf_append(&req->url, url);
        TestBuf b;
        if (outgoing)
            cookie_appendformatted(jar, req, &b.b);
        else
            cookie_appendformattedreply(jar, req, &b.b);
        // The lines were written into b, so the request can go before they are read.
        http_request_free(req);
        return b.str();
    }
};

class CookieJarTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Set anew for each test, as some move the clock. Starting above zero also keeps a
        // computed end distinct from vp 0, which a cookie without Max-Age has.
        fake_now = 1000;
        cookie_clock = fake_clock;
    }
    // The hook is global: left in place, it would have the CookieJarLog tests, which do not use
    // this fixture, read fake_now as well.
    void TearDown() override { cookie_clock = nullptr; }
};

// Three labels, so that Domain=.example.com covers this host with exactly one label in front.
const char *const kHost = "www.example.com";
// A cookie without a Path gets /app/ from this, which covers the table's default target /app/send
// but not /other.
const char *const kPath = "/app/login";

// Values received, in order, from kHost for kPath; then the lines for a request and a
// reply to host for url.
struct ParseCase {
    const char *what;
    // One element per header value, each parsed by its own call. A comma inside a value separates
    // cookies, so one element may add several.
    std::vector<const char *> values;
    int rc;  // of the last value
    // An empty string means no header line at all, either because nothing was kept or because no
    // kept cookie fits host and url.
    const char *cookie_lines;
    const char *setcookie_lines;
    // At -1 neither the flags nor the number of cookies is checked. 0 is a real expectation:
    // exactly one cookie, with no flag set.
    int flags = -1;  // of the one cookie, when checked
    // Used for the lines alone; parsing takes kHost in every row.
    const char *host = kHost;
    const char *url = "/app/send";
};

const ParseCase kParseCases[] = {
    {"Max-Age is the seconds left", {"id=42; Max-Age=60"}, 0, "Cookie: id=\"42\"\r\n",
     "Set-Cookie: id=42;Version=1;Max-Age=60\r\n", COOKIE_FLAG_MAXAGE},
    {"same name, host and path replaces the value", {"id=1", "id=2; Max-Age=5"}, 0,
     "Cookie: id=\"2\"\r\n", "Set-Cookie: id=2;Version=1;Max-Age=5\r\n", COOKIE_FLAG_MAXAGE},
    {"quoted value keeps what stands between the quotes", {"q=\"a b;c,d\""}, 0,
     "Cookie: q=\"a b;c,d\"\r\n", "Set-Cookie: q=a b;c,d;Version=1\r\n"},
    {"empty quoted value is a value", {"e=\"\""}, 0, "Cookie: e=\"\"\r\n",
     "Set-Cookie: e=;Version=1\r\n"},
    {"Domain attribute is written back", {"a=1; domain=.example.com"}, 0,
     "Cookie: a=\"1\";$Domain=\".example.com\"\r\n",
     "Set-Cookie: a=1;Domain=\".example.com\";Version=1\r\n", COOKIE_FLAG_DOMAIN},
    {"Domain covers a sibling host", {"a=1; Domain=.example.com"}, 0,
     "Cookie: a=\"1\";$Domain=\".example.com\"\r\n",
     "Set-Cookie: a=1;Domain=\".example.com\";Version=1\r\n", COOKIE_FLAG_DOMAIN,
     "mail.example.com"},
    {"Domain does not cover two labels more", {"a=1; Domain=.example.com"}, 0, "", "", -1,
     "a.b.example.com"},
    {"default domain is the host alone", {"a=1"}, 0, "", "", -1, "mail.example.com"},
    {"Domain without leading dot", {"a=1; Domain=example.com"}, -1, "", ""},
    {"Domain of another host", {"a=1; Domain=.other.com"}, -1, "", ""},
    {"Domain of one label", {"a=1; Domain=.com"}, -1, "", ""},
    {"Secure then a blank keeps the cookie", {"a=1; Secure "}, 0, "Cookie: a=\"1\"\r\n",
     "Set-Cookie: a=1;Version=1\r\n", COOKIE_FLAG_SECURE},
    {"Secure as the last word drops the cookie", {"a=1; Secure"}, 0, "", ""},
    {"Discard then a blank", {"a=1; Discard "}, 0, "Cookie: a=\"1\"\r\n",
     "Set-Cookie: a=1;Version=1\r\n", COOKIE_FLAG_DISCARD},
    {"unknown attribute renames the cookie", {"a=1; lang=en"}, 0, "Cookie: lang=\"en\"\r\n",
     "Set-Cookie: lang=en;Version=1\r\n"},
    {"Cookie value with $Version and $Path", {"$Version=\"1\"; sid=abc; $Path=\"/app\""}, 0,
     "Cookie: $Version=\"1\";sid=\"abc\"\r\n", "Set-Cookie: sid=abc;Version=1\r\n"},
    {"second pair after $Version renames the first", {"$Version=\"1\"; a=1; b=2"}, 0,
     "Cookie: $Version=\"1\";b=\"2\"\r\n", "Set-Cookie: b=2;Version=1\r\n"},
    {"versioned and version-0 cookies on lines of their own",
     {"v=1; Version=1, p=2", "w=3;Version=1"}, 0,
     "Cookie: $Version=\"1\";v=\"1\";w=\"3\"\r\nCookie: p=\"2\"\r\n",
     "Set-Cookie: v=1;Version=1;w=3;Version=1\r\nSet-Cookie: p=2;Version=1\r\n"},
    {"name without value is dropped", {"a , b=1"}, 0, "Cookie: b=\"1\"\r\n",
     "Set-Cookie: b=1;Version=1\r\n"},
    {"cookies before a bad line stay", {"a=1, b=;"}, -1, "Cookie: a=\"1\"\r\n",
     "Set-Cookie: a=1;Version=1\r\n"},
    {"default path is the directory of the request", {"a=1"}, 0, "", "", -1, kHost, "/other"},
    {"Path / covers every target", {"a=1; Path=/"}, 0, "Cookie: a=\"1\"\r\n",
     "Set-Cookie: a=1;Version=1\r\n", 0, kHost, "/other"},
    {"reply host loses its port", {"a=1"}, 0, "", "Set-Cookie: a=1;Version=1\r\n", -1,
     "www.example.com:8080"},
    {"blank after name", {"a b"}, -1, "", ""},
    {"semicolon after =", {"a=;"}, -1, "", ""},
    {"comma after =", {"a=,"}, -1, "", ""},
    {"text after closing quote", {"a=\"b\"c"}, -1, "", ""},
    {"text after a value and a blank", {"a=b c"}, -1, "", ""},
    // No text of a cookie may break the header line it is written into.
    {"CR LF in a quoted value", {"a=\"x\r\nSet-Cookie: evil=1\""}, -1, "", ""},
    {"control byte in a name", {"a\x01=1"}, -1, "", ""},
    {"control byte in a renaming attribute", {"a=1; n\x7f=2"}, -1, "", ""},
    {"control byte in a plain value", {"a=x\x1by"}, -1, "", ""},
    {"control byte in a path", {"a=1; Path=\"/\x1b\""}, -1, "", ""},
    {"Max-Age not a number", {"a=1; Max-Age=abc"}, -1, "", ""},
    {"Max-Age negative", {"a=1; Max-Age=-5"}, -1, "", ""},
    {"Max-Age with a unit", {"a=1; Max-Age=10s"}, -1, "", ""},
    {"Max-Age empty", {"a=1; Max-Age=\"\""}, -1, "", ""},
    {"Max-Age beyond range", {"a=1; Max-Age=99999999999999999999"}, -1, "", ""},
};

TEST_F(CookieJarTest, HeaderValuesToJarToHeaderLines)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.what);
        // A fresh jar per row, so no row sees another's cookies.
        Jar jar;
        int rc = 0;
        for (const char *value : c.values)
            rc = cookieparse(jar.jar, value, kHost, kPath);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(jar.request(c.host, c.url), c.cookie_lines);
        EXPECT_EQ(jar.reply(c.host, c.url), c.setcookie_lines);
        if (c.flags >= 0) {
            // ASSERT rather than EXPECT, because at(0) needs a cookie to be there. A failure here
            // ends the whole test, including the rows still to come.
            ASSERT_EQ(jar.size(), 1);
            EXPECT_EQ(jar.at(0)->flags, c.flags);
        }
    }
}

TEST_F(CookieJarTest, ParsedCookieHoldsItsParts)
{
    Jar jar;
    ASSERT_EQ(cookieparse(jar.jar, "$Version=\"1\"; sid=abc; $Path=\"/app\"", kHost, kPath), 0);
    // The default path is cut after the last slash, so /a/b/c becomes /a/b/.
    ASSERT_EQ(cookieparse(jar.jar, "t=1; Max-Age=30; Domain=.example.com", kHost, "/a/b/c"), 0);
    ASSERT_EQ(jar.size(), 2);
    const cookie_t *sid = jar.at(0);
    EXPECT_STREQ(sid->name, "sid");
    EXPECT_STREQ(sid->value, "abc");
    EXPECT_EQ(sid->version, 1);
    EXPECT_STREQ(sid->path, "/app");
    EXPECT_STREQ(sid->domain, kHost);
    // No Max-Age was given: 0 stands for a cookie that does not expire.
    EXPECT_EQ(sid->vp, 0);
    const cookie_t *t = jar.at(1);
    EXPECT_STREQ(t->path, "/a/b/");
    EXPECT_STREQ(t->domain, ".example.com");
    // The end is an absolute time, the clock at parsing plus Max-Age: 1000 + 30.
    EXPECT_EQ(t->vp, 1030);
    EXPECT_EQ(t->flags, COOKIE_FLAG_MAXAGE | COOKIE_FLAG_DOMAIN);

    // A request path without "/" is the path as it stands.
    ASSERT_EQ(cookieparse(jar.jar, "r=1", kHost, "page"), 0);
    EXPECT_STREQ(jar.at(2)->path, "page");
}

TEST_F(CookieJarTest, ExpiryFollowsTheMonotonicClock)
{
    Jar jar;
    // Ends at 1060. The second k below ends at 1100 and takes the place of the first, so the order
    // stays s, k, forever.
    ASSERT_EQ(cookieparse(jar.jar, "s=1; Max-Age=60", kHost, "/"), 0);
    ASSERT_EQ(cookieparse(jar.jar, "k=2", kHost, "/"), 0);
    // A later Max-Age on the same cookie moves its end.
    ASSERT_EQ(cookieparse(jar.jar, "k=3; Max-Age=100", kHost, "/"), 0);
    ASSERT_EQ(cookieparse(jar.jar, "forever=1", kHost, "/"), 0);

    fake_now = 1020;
    // Seconds left at 1020: 1060 - 1020 = 40 for s and 1100 - 1020 = 80 for k. A cookie without an
    // end gets no Max-Age.
    EXPECT_EQ(jar.reply(kHost, "/"), "Set-Cookie: s=1;Version=1;Max-Age=40;k=3;Version=1;"
                                     "Max-Age=80;forever=1;Version=1\r\n");
    // One second before the end of s, nothing may go yet.
    fake_now = 1059;
    cookiejar_expire(jar.jar);
    EXPECT_EQ(jar.size(), 3);
    // The end itself already counts as expired, so s goes at 1060 and k moves up to index 0.
    fake_now = 1060;
    cookiejar_expire(jar.jar);
    ASSERT_EQ(jar.size(), 2);
    EXPECT_STREQ(jar.at(0)->name, "k");
    // Past its end and not yet expired from the jar, a cookie says 0 seconds are left.
    fake_now = 1200;
    // 1100 - 1200 would be -100, which is written as 0. Formatting does not remove the cookie;
    // that takes the cookiejar_expire call below.
    EXPECT_EQ(jar.reply(kHost, "/"),
              "Set-Cookie: k=3;Version=1;Max-Age=0;forever=1;Version=1\r\n");
    // Now k goes. The other cookie stays although its vp of 0 is below the clock, since 0 is no
    // end.
    cookiejar_expire(jar.jar);
    ASSERT_EQ(jar.size(), 1);
    EXPECT_STREQ(jar.at(0)->name, "forever");
}

// Lookup compares text for equality, unlike the header lines, where a domain or path may cover
// others.
TEST_F(CookieJarTest, FindTakesExactDomainPathAndName)
{
    Jar jar;
    // a gets the default path /app/, while the Path attribute belongs to b alone.
    ASSERT_EQ(cookieparse(jar.jar, "a=1, b=2; Path=/x", kHost, "/app/login"), 0);
    cookie_t *a = cookiejar_find(jar.jar, kHost, "/app/", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->value, "1");
    EXPECT_EQ(cookiejar_find(jar.jar, kHost, "/app", "a"), nullptr);
    EXPECT_EQ(cookiejar_find(jar.jar, "mail.example.com", "/app/", "a"), nullptr);
    // The path is that of b and the name that of a: all three parts must belong to the same
    // cookie.
    EXPECT_EQ(cookiejar_find(jar.jar, kHost, "/x", "a"), nullptr);

    // Holds a cookie with the same domain, path and name as the first jar's a, to show that
    // removal goes by the entry itself and not by its text.
    Jar other;
    ASSERT_EQ(cookieparse(other.jar, "a=1", kHost, "/app/login"), 0);
    cookiejar_remove(jar.jar, other.at(0));  // not this jar's: left alone
    EXPECT_EQ(jar.size(), 2);
    EXPECT_EQ(other.size(), 1);
    cookiejar_remove(jar.jar, a);
    ASSERT_EQ(jar.size(), 1);
    EXPECT_STREQ(jar.at(0)->name, "b");
}

// A service that sets cookie after cookie: each domain keeps its newest 50, the jar its
// newest 300, a cookie above 4 KB is not kept, and the Cookie lines of a request stay within
// what one domain may hold.
TEST_F(CookieJarTest, FloodedJarKeepsTheNewestWithinItsBounds)
{
    Jar jar;
    const std::string value(4000, 'v');
    auto name = [](int i) { return "n" + std::to_string(i); };
    // Makes n0 to n759. With 50 kept, the oldest left is n710 (760 - 50) and the newest n759.
    for (int i = 0; i < 4 * 190; i++)
        ASSERT_EQ(cookieparse(jar.jar, (name(i) + "=" + value).c_str(), kHost, "/"), 0);
    ASSERT_EQ(jar.size(), COOKIEJAR_MAX_PER_DOMAIN);
    EXPECT_EQ(jar.at(0)->name, name(4 * 190 - COOKIEJAR_MAX_PER_DOMAIN));
    EXPECT_EQ(jar.at(jar.size() - 1)->name, name(4 * 190 - 1));
    std::string lines = jar.request(kHost, "/sms");
    // Upper bound: each cookie at its largest plus 8 bytes for separators and quotes, and 32 for
    // the start and end of the line.
    EXPECT_LE(lines.size(), (size_t)COOKIEJAR_MAX_PER_DOMAIN * (COOKIE_MAX_BYTES + 8) + 32);
    // Lower bound: 50 values of 4000 bytes are 200000, so every kept cookie must really be in the
    // lines.
    EXPECT_GT(lines.size(), (size_t)COOKIEJAR_MAX_PER_DOMAIN * value.size());

    // Too large to keep; an update of a cookie the domain holds pushes nothing out.
    ASSERT_EQ(cookieparse(jar.jar, ("big=" + std::string(8192, 'b')).c_str(), kHost, "/"), 0);
    // Parsing returned 0 although the cookie was not kept, so only a lookup can tell.
    EXPECT_EQ(cookiejar_find(jar.jar, kHost, "/", "big"), nullptr);
    ASSERT_EQ(cookieparse(jar.jar, (name(4 * 190 - COOKIEJAR_MAX_PER_DOMAIN) + "=new").c_str(),
                          kHost, "/"),
              0);
    ASSERT_EQ(jar.size(), COOKIEJAR_MAX_PER_DOMAIN);
    // The update leaves n710 at index 0: a new value does not make a cookie newer in the order of
    // removal.
    EXPECT_STREQ(jar.at(0)->value, "new");

    // Many domains: the jar's oldest go first, whatever their domain.
    Jar many;
    // 300 / 50 + 2 = 8 hosts, which offer 400 cookies. The 100 oldest have to go, exactly those of
    // h0 and h1.
    const int hosts = COOKIEJAR_MAX_COOKIES / COOKIEJAR_MAX_PER_DOMAIN + 2;
    for (int h = 0; h < hosts; h++) {
        std::string host = "h" + std::to_string(h) + ".example.com";
        // Every host uses the names n0 to n49 again; they stay separate cookies because their
        // domains differ.
        for (int i = 0; i < COOKIEJAR_MAX_PER_DOMAIN; i++)
            ASSERT_EQ(cookieparse(many.jar, (name(i) + "=1").c_str(), host.c_str(), "/"), 0);
    }
    ASSERT_EQ(many.size(), COOKIEJAR_MAX_COOKIES);
    EXPECT_STREQ(many.at(0)->domain, "h2.example.com");
    EXPECT_EQ(many.request("h0.example.com", "/"), "");
}

// A domain with a leading dot matches a host that has exactly one label in front of it; without
// the dot only the identical host matches. An empty or null domain matches nothing.
TEST(CookieDomainMatch, Table)
{
    struct Case {
        const char *domain;
        const char *host;
        int match;
    } cases[] = {
        {".example.com", "www.example.com", 1},
        {".example.com", "a.www.example.com", 0},
        {".example.com", "example.com", 0},
        {".example.com", "wwwexample.com", 0},
        {"www.example.com", "www.example.com", 1},
        {"example.com", "www.example.com", 0},
        {"", "www.example.com", 0},
        {nullptr, "www.example.com", 0},
    };
    // The null domain is replaced in the message because streaming a null char pointer is
    // undefined.
    for (const Case &c : cases)
        EXPECT_EQ(cookie_domain_match(c.domain, c.host), c.match)
            << (c.domain != nullptr ? c.domain : "NULL") << " " << c.host;
}

TEST(CookieJarLog, ErrorsNameTheWholeText)
{
    TempLogServer logs;
    logs.start(XLOG_DEBUG);
    cookiejar_t *jar = cookiejar_create();
    EXPECT_EQ(cookieparse(jar, "a b", kHost, "/"), -1);
    // Leaves two messages: the reason, with domain, name and host, and the whole text with the
    // value masked as ***.
    EXPECT_EQ(cookieparse(jar, "a=1; Domain=example.com", kHost, "/"), -1);
    cookiejar_free(jar);
    std::string log = logs.log("debug");
    // The leading colon and the closing newline pin the message at both ends, so cut or added text
    // would fail.
    EXPECT_TRUE(contains(log, ": Bad cookie line: `a b'\n")) << log;
    EXPECT_TRUE(contains(log, ": Bad cookie string `a=***; Domain=example.com'\n")) << log;
    EXPECT_TRUE(contains(log, "Invalid domain example.com for cookie a from host www.example.com"))
        << log;
}

// Cookie values are secrets: a session cookie opens the session as a password would. No log
// line shows one, at any level, whatever path the cookie takes through the jar.
TEST(CookieJarLog, ValuesNeverReachTheLog)
{
    TempLogServer logs;
    logs.start(XLOG_DEBUG2);
    cookiejar_t *jar = cookiejar_create();
    // One text for each way through the parser: kept, quoted, refused after a blank, dropped
    // without an error, left with an open quote, and renamed by a later attribute.
    const char *texts[] = {
        "sid=Sess-Secret-1; Max-Age=60; Version=1",
        "$Version=\"1\"; q=\"Quoted-Secret-2\"; $Path=\"/\"",
        "bad=Bad-Secret-3 junk",
        "cut=Cut-Secret-4; Secure",
        "e=\"Unclosed-Secret-5",
        "r=1; lang=Renamed-Secret-6",
    };
    // Results are ignored on purpose, since some texts parse and others fail; what counts is what
    // they log.
    for (const char *text : texts)
        cookieparse(jar, text, kHost, "/");
    // Called just for what a lookup may log.
    cookiejar_find(jar, kHost, "/", "sid");
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, kHost);
    vbuf_append(&req->url, "/");
    TestBuf out;
    cookie_appendformatted(jar, req, &out.b);
    cookie_appendformattedreply(jar, req, &out.b);
    http_request_free(req);
    EXPECT_TRUE(contains(out.str(), "Sess-Secret-1"));  // the header lines keep them
    // Freed before the log is read, so that anything logged while freeing is checked too.
    cookiejar_free(jar);
    std::string log = logs.log("debug");
    // Proves the log holds cookie messages; with an empty log the checks below would pass without
    // testing anything.
    EXPECT_TRUE(contains(log, "sid")) << log;
    // The secrets are searched without their closing digit, so a value cut short by a character or
    // two is still found.
    for (const char *secret : {"Sess-Secret", "Quoted-Secret", "Bad-Secret", "Cut-Secret",
                               "Unclosed-Secret", "Renamed-Secret"})
        EXPECT_FALSE(contains(log, secret)) << secret << "\n" << log;
}

}  // namespace
