// Address formatting: the common rewriting, received and sent addresses, masquerading.
#include "connector/ccaddress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connector/ccsettings.h"
#include "message/qe.h"
#include "runtime/masquerade.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// MGP keys.
const int SOURCEADDR = 2, DESTADDR = 8, MSGTYPE = 25, MSGSUBTYPE = 26, REQUIREPREFIX = 76,
          REMOVEPREFIX = 117, REQUIREPREFIX_SOURCEADDR = 130, REMOVEPREFIX_SOURCEADDR = 131,
          ORIGSOURCEADDR = 134, ORIGDESTADDR = 135, MMSDESTADDR = 145;
// addressinfo indexes.
const int DEFAULT = 0, FORCED = 1, SOURCE = 0, DEST = 1, IN = 0, OUT = 1;

using Entry = TestEntry;

// PCRE2_ANCHORED ties a match to the first character of the subject, so "49.*" accepts "4917" but
// not "14917". The error code and offset are dropped, and a pattern that does not compile comes
// back as null.
pcre2_code *compile_anchored(const char *pattern)
{
    int err = 0;
    PCRE2_SIZE off = 0;
    return pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &err, &off,
                         nullptr);
}

// Gets the expected text from masquerade() itself, so the tests below check how a connector splits
// off the prefix and joins the pieces again, not the digits of one particular result. outlen goes
// in as the size of the buffer and comes back as the length written, which is why the string is
// built from a length and not from a terminator. EXPECT is needed here because the ASSERT macros
// cannot be used in a function that returns a value.
std::string masqueraded(const char *key, const std::string &digits)
{
    char out[256];
    int outlen = sizeof(out);
    EXPECT_EQ(masquerade(key, digits.data(), (int)digits.size(), out, &outlen), 0);
    return std::string(out, (size_t)outlen);
}

// Runs connector_formataddr over a table in which each row sets just the steps it is about.
// Several rows give another result if two steps change places: with "0" removed and "+" required,
// "049" becomes "49" and then "+49", whereas requiring first would give "+049" and leave no
// leading "0" to remove.
TEST(ConnectorFormataddr, RewritesInTheFixedOrder)
{
    using Pairs = std::vector<std::pair<const char *, const char *>>;
    // A null pointer means that the setting is not configured for the row. An empty string in the
    // input is different: it is an address that was given without text, which is what lets the
    // default step in.
    struct Case {
        const char *what;
        int default_msgtype, msgtype;
        const char *forced, *defaddr, *remove, *require;
        Pairs replacements;
        const char *sub, *in, *want;
    };
    // In the row for the empty address, the required "+", the pair with an empty old prefix and
    // the substitution would each add text, so an empty result shows that none of them ran. In the
    // row for ordered pairs, "0049123" becomes "+49123" and then "49123"; in the opposite order
    // the "+" would remain.
    const Case cases[] = {
        {"forced address wins", 1, 1, "4711", "99", nullptr, nullptr, {}, nullptr, "123", "4711"},
        {"default fills an empty address", 1, 1, nullptr, "4711", nullptr, nullptr, {}, nullptr, "",
         "4711"},
        {"default leaves a given address", 1, 1, nullptr, "4711", nullptr, nullptr, {}, nullptr,
         "123", "123"},
        {"an empty address gets nothing else", 1, 1, nullptr, nullptr, "0", "+", {{"", "00"}},
         "s/^/x/", "", ""},
        {"replacement pairs run in order", 1, 1, nullptr, nullptr, nullptr, nullptr,
         {{"00", "+"}, {"+", ""}}, nullptr, "0049123", "49123"},
        {"an empty old prefix prepends", 1, 1, nullptr, nullptr, nullptr, nullptr, {{"", "00"}},
         nullptr, "49", "0049"},
        {"a prefix that is not there is not replaced", 1, 1, nullptr, nullptr, nullptr, nullptr,
         {{"00", "+"}}, nullptr, "4900", "4900"},
        {"required prefix already there", 1, 1, nullptr, nullptr, nullptr, "+", {}, nullptr, "+49",
         "+49"},
        {"required prefix put in front", 1, 1, nullptr, nullptr, nullptr, "+", {}, nullptr, "49",
         "+49"},
        {"prefix removed from the front only", 1, 1, nullptr, nullptr, "00", nullptr, {}, nullptr,
         "0049", "49"},
        {"prefix elsewhere stays", 1, 1, nullptr, nullptr, "00", nullptr, {}, nullptr, "4900",
         "4900"},
        {"removal before requirement", 1, 1, nullptr, nullptr, "0", "+", {}, nullptr, "049",
         "+49"},
        {"substitution after replacement", 1, 1, nullptr, nullptr, nullptr, nullptr,
         {{"0", "49"}}, "s/^49/+49/", "0171", "+49171"},
        {"e-mail to a text connector keeps the local part", 1, 6, nullptr, nullptr, nullptr,
         nullptr, {}, nullptr, "alice@example.com", "alice"},
        {"e-mail to a mail connector is left whole", 6, 6, nullptr, nullptr, nullptr, nullptr, {},
         nullptr, "alice@example.com", "alice@example.com"},
        {"a text message keeps its at sign", 1, 1, nullptr, nullptr, nullptr, nullptr, {}, nullptr,
         "a@b", "a@b"},
    };
    for (const Case &c : cases) {
        // A new connector for each row, because options, replacements and substitutions are added
        // to it and would otherwise carry over into the next row.
        TestConnector t;
        // Whether the part from the at sign on is cut depends on both types: message type 6 on a
        // connector of type 1 loses it, while 6 on 6 and 1 on 1 keep it.
        t.conn->default_msgtype = (mgp_msgtype_t)c.default_msgtype;
        if (c.remove != nullptr)
            connector_option_add(t.conn, REMOVEPREFIX, c.remove);
        if (c.require != nullptr)
            connector_option_add(t.conn, REQUIREPREFIX, c.require);
        // The pairs are added in table order, which is the order the row expects them to be
        // applied in.
        for (const auto &r : c.replacements)
            t.add_replacement(&t.conn->settings->replacements, r.first, r.second);
        if (c.sub != nullptr)
            t.add_sub(&t.conn->settings->regexp_destaddr, c.sub);
        TestBuf addr;
        vbuf_append(&addr.b, c.in);
        // The buffer is input and result at once. Prefixes are passed as option keys, but
        // replacements and substitutions as the settings themselves, so the caller chooses which
        // address's configuration applies.
        connector_formataddr(t.conn, c.msgtype, c.forced, c.defaddr, &addr.b, REMOVEPREFIX,
                             t.conn->settings->replacements, REQUIREPREFIX,
                             t.conn->settings->regexp_destaddr);
        EXPECT_EQ(addr.str(), c.want) << c.what;
    }
}

TEST(ConnectorSetaddresses, SourceForcedByUserOrConnectorIsReported)
{
    TestConnector t;
    Entry e;
    // Starts at a value that is neither 0 nor 1, so the first check also shows that the call
    // writes the flag when nothing is forced.
    int forced = -1;
    // Nothing configured: the peer's source stands, and both texts are kept as received.
    ASSERT_EQ(connector_setaddresses(t.cc, e.qe, "12345", "4917", &forced), 0);
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(e.get(SOURCEADDR), "12345");
    EXPECT_EQ(e.get(DESTADDR), "4917");

    // The default only fills a missing source and forces nothing.
    t.set_address(DEFAULT, SOURCE, IN, "INFO");
    ASSERT_EQ(connector_setaddresses(t.cc, e.qe, nullptr, "4917", &forced), 0);
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(e.get(SOURCEADDR), "INFO");

    // The default "INFO" is still set from the step before, so this also shows the forced address
    // winning over both the default and the peer's "777".
    t.set_address(FORCED, SOURCE, IN, "SHOP");
    ASSERT_EQ(connector_setaddresses(t.cc, e.qe, "777", "4917", &forced), 0);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(e.get(SOURCEADDR), "SHOP");
    // The original addresses hold what the peer sent, so the "777" that "SHOP" replaced can still
    // be found in the entry.
    EXPECT_EQ(e.get(ORIGSOURCEADDR), "777");
    EXPECT_EQ(e.get(ORIGDESTADDR), "4917");

    // A logged-in user's forced source comes before the connector's.
    accessuser_t au{};
    au.lock = mutex_create();
    au.forcesourceaddr = xstrdup("USER");
    t.cc->au = &au;
    // The connector still forces "SHOP" here, which makes "USER" proof of precedence and not just
    // of a forced source being used.
    ASSERT_EQ(connector_setaddresses(t.cc, e.qe, "777", "4917", &forced), 0);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(e.get(SOURCEADDR), "USER");
    // The user lives on this stack frame and is destroyed before the connector declared above it,
    // so the pointer has to be cleared before its fields are released.
    t.cc->au = nullptr;
    kax_free(au.forcesourceaddr);
    mutex_destroy(au.lock);
}

TEST(ConnectorSetaddresses, ReceivedAddressesTakeTheIncomingSettingsOnly)
{
    // Incoming and outgoing settings use overlapping prefixes on purpose, so picking the wrong set
    // changes the result: the outgoing substitution alone would turn the source into "Y".
    TestConnector t;
    // Outgoing settings that must not touch received addresses.
    connector_option_add(t.conn, REQUIREPREFIX, "+");
    connector_option_add(t.conn, REQUIREPREFIX_SOURCEADDR, "+");
    t.add_replacement(&t.conn->settings->replacements, "00", "X");
    t.add_sub(&t.conn->settings->regexp_sourceaddr, "s/.*/Y/");
    // Incoming ones.
    t.add_replacement(&t.conn->settings->replacements_in, "00", "");
    t.add_replacement(&t.conn->settings->replacements_source_in, "0", "49");
    t.add_sub(&t.conn->settings->regexp_destaddr_in, "s/^49/+49/");

    Entry e;
    // The source goes from "0171" to "49171" by its own pair. The destination goes from "0049170"
    // to "49170" by replacement and then to "+49170" by substitution, which finds its "49" in
    // front only after the replacement. The null last argument shows that the forced flag is
    // optional.
    ASSERT_EQ(connector_setaddresses(t.cc, e.qe, "0171", "0049170", nullptr), 0);
    EXPECT_EQ(e.get(SOURCEADDR), "49171");
    EXPECT_EQ(e.get(DESTADDR), "+49170");
}

TEST(ConnectorSetaddresses, DestinationChecks)
{
    struct Case {
        const char *what;
        int msgtype;
        const char *dest, *valid, *forced;
        int want;
        const char *stored;
    };
    // The last row fixes the order of forcing and checking: "4917" would match "49.*", but "100"
    // has replaced it by then and is refused.
    const Case cases[] = {
        {"normal message needs a destination", 1, "", nullptr, nullptr, 8, "<none>"},
        {"a query names its message by id", 13, "", nullptr, nullptr, 0, "<none>"},
        {"so does a delete", 14, "", nullptr, nullptr, 0, "<none>"},
        {"matching VALID_DESTADDR_IN", 1, "4917", "(46.*)|(49.*)", nullptr, 0, "4917"},
        {"not matching VALID_DESTADDR_IN", 1, "4517", "(46.*)|(49.*)", nullptr, 8, "<none>"},
        {"pattern is anchored at the start", 1, "14917", "49.*", nullptr, 8, "<none>"},
        {"forced destination replaces the peer's", 1, "4917", nullptr, "100", 0, "100"},
        {"forced destination is checked as well", 1, "4917", "49.*", "100", 8, "<none>"},
    };
    for (const Case &c : cases) {
        TestConnector t;
        if (c.valid != nullptr)
            t.conn->settings->valid_destaddr_in = compile_anchored(c.valid);
        if (c.forced != nullptr)
            t.set_address(FORCED, DEST, IN, c.forced);
        Entry e;
        // The type has to be in the entry before the call, since it decides whether an empty
        // destination is accepted.
        qe_option_replaceint(e.qe, MSGTYPE, c.msgtype);
        EXPECT_EQ(connector_setaddresses(t.cc, e.qe, "12345", c.dest, nullptr), c.want) << c.what;
        EXPECT_EQ(e.get(DESTADDR), c.stored) << c.what;
    }
}

TEST(ConnectorGetaddresses, EmptyDestinationOnlyForTypesWithoutOne)
{
    struct Case {
        int msgtype, subtype;
        int want;
    };
    // Subtype 131 lifts the need for a destination on type 1 but not on type 6, so neither number
    // can be judged alone.
    const Case cases[] = {{1, 0, 8},  {1, 131, 0}, {5, 0, 8},  {13, 0, 0},
                          {14, 0, 0}, {17, 0, 0},  {18, 0, 0}, {6, 131, 8}};
    for (const Case &c : cases) {
        TestConnector t;
        Entry e;
        qe_option_replaceint(e.qe, MSGTYPE, c.msgtype);
        // A subtype of 0 in the table stands for an entry without the option, not for one that
        // stores 0.
        if (c.subtype != 0)
            qe_option_addint(e.qe, MSGSUBTYPE, c.subtype);
        TestBuf dest;
        EXPECT_EQ(connector_getaddresses(t.cc, e.qe, nullptr, &dest.b), c.want)
            << "msgtype " << c.msgtype << " subtype " << c.subtype;
    }
}

TEST(ConnectorGetaddresses, EachAddressTakesItsOwnOutgoingSettings)
{
    // The values show the order of the steps. The destination "0046127" loses "00", gains "+",
    // becomes "+47127" by replacement and "+47128" by substitution; the pair for "+46" could not
    // match before the prefix was added. The source "0171" becomes "171", "49171" and then
    // "0049171".
    TestConnector t;
    connector_option_add(t.conn, REMOVEPREFIX, "00");
    connector_option_add(t.conn, REQUIREPREFIX, "+");
    connector_option_add(t.conn, REMOVEPREFIX_SOURCEADDR, "0");
    connector_option_add(t.conn, REQUIREPREFIX_SOURCEADDR, "49");
    t.add_replacement(&t.conn->settings->replacements, "+46", "+47");
    t.add_replacement(&t.conn->settings->replacements_source, "49", "0049");
    t.add_sub(&t.conn->settings->regexp_destaddr, "s/7$/8/");
    // Incoming settings that must not touch sent addresses.
    t.add_replacement(&t.conn->settings->replacements_in, "+", "X");
    t.add_replacement(&t.conn->settings->replacements_source_in, "0", "X");

    Entry e;
    qe_option_add(e.qe, SOURCEADDR, "0171");
    qe_option_add(e.qe, DESTADDR, "0046127");
    TestBuf source, dest;
    ASSERT_EQ(connector_getaddresses(t.cc, e.qe, &source.b, &dest.b), 0);
    EXPECT_EQ(dest.str(), "+47128");
    EXPECT_EQ(source.str(), "0049171");
    // The entry keeps its own addresses.
    EXPECT_EQ(e.get(SOURCEADDR), "0171");
    EXPECT_EQ(e.get(DESTADDR), "0046127");

    // Default and forced source.
    TestConnector u;
    u.set_address(DEFAULT, SOURCE, OUT, "INFO");
    Entry f;
    qe_option_add(f.qe, DESTADDR, "4917");
    ASSERT_EQ(connector_getaddresses(u.cc, f.qe, &source.b, &dest.b), 0);
    EXPECT_EQ(source.str(), "INFO");
    qe_option_add(f.qe, SOURCEADDR, "12345");
    // Both buffers still hold the previous result, so the exact comparison also shows that a call
    // replaces their contents and does not append.
    ASSERT_EQ(connector_getaddresses(u.cc, f.qe, &source.b, &dest.b), 0);
    EXPECT_EQ(source.str(), "12345");
    u.set_address(FORCED, SOURCE, OUT, "SHOP");
    u.set_address(FORCED, DEST, OUT, "100");
    ASSERT_EQ(connector_getaddresses(u.cc, f.qe, &source.b, &dest.b), 0);
    EXPECT_EQ(source.str(), "SHOP");
    EXPECT_EQ(dest.str(), "100");
}

TEST(ConnectorGetaddresses, WapPushGoesToTheMultimediaDestination)
{
    // The multimedia destination is used for PAP alone. MM7 runs through the same steps as the
    // counterexample, and the first call of each round shows that the ordinary destination is used
    // while the other is absent.
    for (protocol_t protocol : {PROTOCOL_PAP, PROTOCOL_MM7}) {
        TestConnector t(protocol);
        Entry e;
        qe_option_add(e.qe, DESTADDR, "4917");
        TestBuf dest;
        ASSERT_EQ(connector_getaddresses(t.cc, e.qe, nullptr, &dest.b), 0);
        EXPECT_EQ(dest.str(), "4917");
        qe_option_add(e.qe, MMSDESTADDR, "4918/TYPE=PLMN");
        ASSERT_EQ(connector_getaddresses(t.cc, e.qe, nullptr, &dest.b), 0);
        EXPECT_EQ(dest.str(), protocol == PROTOCOL_PAP ? "4918/TYPE=PLMN" : "4917");
    }
}

TEST(QeMasq, MasqueradesAfterThePrefixAndBack)
{
    const char key[] = "k3y99";
    TestConnector t;
    // The connector and masqueraded() must use the same key, or the expected text would not match.
    t.conn->masqkey = xstrdup(key);
    // The first four characters stay readable: "4917612345678" keeps "4917", and the nine digits
    // "612345678" are masqueraded.
    t.conn->prefixlength = 4;

    TestBuf addr;
    vbuf_append(&addr.b, "4917612345678");
    qe_masq(t.conn, &addr.b);
    EXPECT_EQ(addr.str(), "4917" + masqueraded(key, "612345678"));
    qe_unmasq(t.conn, &addr.b);
    EXPECT_EQ(addr.str(), "4917612345678");

    // Longer than one chunk of nine.
    vbuf_init(&addr.b);
    // Sixteen digits follow the prefix, so a chunk of nine is followed by a shorter one of seven,
    // and both have to be restored.
    vbuf_append(&addr.b, "49176123456789012345");
    qe_masq(t.conn, &addr.b);
    EXPECT_EQ(addr.str(), "4917" + masqueraded(key, "6123456789012345"));
    qe_unmasq(t.conn, &addr.b);
    EXPECT_EQ(addr.str(), "49176123456789012345");

    // Left as they are: nothing after the prefix, a text that is no number, a text that is
    // no masqueraded number.
    for (const char *same : {"", "4917", "4917abc", "4917x"}) {
        // The buffer is emptied first, since vbuf_append would add to the text of the round
        // before.
        vbuf_init(&addr.b);
        vbuf_append(&addr.b, same);
        qe_masq(t.conn, &addr.b);
        EXPECT_EQ(addr.str(), same);
        qe_unmasq(t.conn, &addr.b);
        EXPECT_EQ(addr.str(), same);
    }

    // Without a key nothing changes.
    TestConnector plain;
    vbuf_init(&addr.b);
    vbuf_append(&addr.b, "4917612345678");
    qe_masq(plain.conn, &addr.b);
    EXPECT_EQ(addr.str(), "4917612345678");
}

// A sent source is masqueraded; the reply that comes back to it is unmasqueraded on receipt.
TEST(QeMasq, RepliesFindTheirWayBack)
{
    // One connector serves both directions, because undoing the masquerade needs the key and
    // prefix length it was made with.
    TestConnector t;
    t.conn->masqkey = xstrdup("k3y99");
    t.conn->prefixlength = 2;
    Entry sent;
    qe_option_add(sent.qe, SOURCEADDR, "4917612345678");
    qe_option_add(sent.qe, DESTADDR, "100");
    TestBuf source, dest;
    ASSERT_EQ(connector_getaddresses(t.cc, sent.qe, &source.b, &dest.b), 0);
    // These two checks only show that the number changed behind its two-character prefix; the
    // reply below proves that it can be recovered.
    EXPECT_NE(source.str(), "4917612345678");
    EXPECT_EQ(source.str().substr(0, 2), "49");

    Entry reply;
    // The masqueraded source is now the destination, as when a recipient answers. DESTADDR
    // receives the real number, while ORIGDESTADDR keeps the masqueraded text that arrived.
    ASSERT_EQ(connector_setaddresses(t.cc, reply.qe, "100", source.str().c_str(), nullptr), 0);
    EXPECT_EQ(reply.get(DESTADDR), "4917612345678");
    EXPECT_EQ(reply.get(ORIGDESTADDR), source.str());
}

} // namespace
