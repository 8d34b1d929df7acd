/*
 * Header blocks are sent over a test connection and read back as lists of fields, which are then
 * compared as text. Most tests go through read_block, which returns either a list the caller must
 * free or null with a reason in rc. What follows a block must stay readable on the connection, so
 * the tests also fetch the next line. The remaining tests build a list by hand and format dates
 * with a fixed time zone.
 */
#include "web/rfc822.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"
#include "support/httpconn.h"
#include "support/testutil.h"

namespace {

// The fields of a list as "name=value" texts, in order.
std::vector<std::string> fields(const pbuf_t *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        out.push_back(buf_text(&f->key) + "=" + buf_text(&f->value));
    }
    return out;
}

// Reads one header block from the connection within tenths.
pbuf_t *read_block(HttpConn &c, int tenths, int *rc, int maxlen = 0, int maxfields = 0)
{
    // The connection's buffered stream is only borrowed and is released after reading. Bytes it
    // has already taken in beyond the block are not lost, as the tests that read on show.
    ZOVSocket *fb = fd_fb_get(c.FD());
    deadline_t d;
    // The time allowed is in tenths of a second: 20 gives two seconds, and 2 keeps the failing
    // cases short.
    deadline_init(tenths, &d);
    pbuf_t *list = rfc822_readheaders2(fb, &d, maxlen, maxfields, rc);
    fd_fb_release(fb);
    return list;
}

} // namespace

// A continuation line is joined to its field, so a and b become one value. Blanks before a value
// are dropped but those after it are kept, which is why the first Received ends in a space.
TEST(Rfc822, ReadsFieldsInOrderJoinsContinuationsAndDropsWhatHasNoValue)
{
    HttpConn c;
    c.send("Subject: a\r\n b\r\n"
           "Host: a:b\r\n"
           "Empty:\r\n"
           "Blank:   \r\n"
           "no colon here\r\n"
           "Received: one \r\n"
           "Received:two\r\n"
           "\r\n"
           "after the block\r\n");
    // The code starts as something other than 0, so that the 0 expected below must have been
    // written by the reader.
    int rc = 1;
    pbuf_t *list = read_block(c, 20, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fields(list), (std::vector<std::string>{"Subject=a b", "Host=a:b",
                                                      "Received=one ", "Received=two"}));
    // Names are found without regard to case, and the first of several equal ones is returned.
    rfc822_headerfield_t *first = rfc822_findheader(list, "received");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(buf_text(&first->value), "one ");
    EXPECT_EQ(rfc822_findheader(list, "Missing"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    // With an empty or null name this variant returns the first field, where rfc822_findheader
    // finds nothing for null. It also accepts a null list.
    EXPECT_EQ(rfc822_findheaderornull(list, ""), pbuf_getat(list, 0));
    EXPECT_EQ(rfc822_findheaderornull(list, nullptr), pbuf_getat(list, 0));
    EXPECT_EQ(rfc822_findheaderornull(nullptr, nullptr), nullptr);
    pbuf_free(list);
    // The empty line ending the block is consumed, nothing after it.
    EXPECT_EQ(c.next_line(), "after the block");
}

// The line x is used up as the end of the block and appears in no field; B: 2 remains for the next
// reader.
TEST(Rfc822, AOneCharacterLineEndsTheBlockAndLeavesTheRest)
{
    HttpConn c;
    c.send("A: 1\nx\nB: 2\n");
    int rc = 1;
    pbuf_t *list = read_block(c, 20, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fields(list), (std::vector<std::string>{"A=1"}));
    pbuf_free(list);
    EXPECT_EQ(c.next_line(), "B: 2");
}

TEST(Rfc822, ABlockThatIsCutOffOrTooLargeGivesNoList)
{
    struct Case {
        const char *name;
        std::string bytes;
        bool hangup;
        // Zero sets no limit of the test's own. In the last row both lines are shorter than 32,
        // and only the joined field is longer, so the limit must hold for the whole field.
        int maxlen, maxfields;
        int rc;
    } cases[] = {
        {"time-out inside the block", "A: 1\r\nB: 2\r\n", false, 0, 0, ZOV_READ_TIMEOUT},
        {"peer gone inside the block", "A: 1\r\nB: 2", true, 0, 0, ZOV_READ_GONE},
        {"too many fields", "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, 0, 2, RFC822_TOOLARGE},
        {"line too long", "A: " + std::string(40, 'x') + "\r\n\r\n", false, 32, 0,
         RFC822_TOOLARGE},
        {"field too long through continuations",
         "A: " + std::string(20, 'x') + "\r\n " + std::string(20, 'y') + "\r\n\r\n", false,
         32, 0, RFC822_TOOLARGE},
    };
    for (const Case &k : cases) {
        HttpConn c;
        c.send(k.bytes);
        // Hanging up separates the second row from the first: both blocks lack their end, but one
        // peer is silent and the other is gone.
        if (k.hangup)
            c.hangup();
        int rc = 0;
        EXPECT_EQ(read_block(c, 2, &rc, k.maxlen, k.maxfields), nullptr) << k.name;
        EXPECT_EQ(rc, k.rc) << k.name;
    }
}

// The first call finds a null pointer and creates the list; the second adds another field of the
// same name and does not replace the first.
TEST(Rfc822, AddFieldCreatesTheListAndKeepsDuplicates)
{
    pbuf_t *list = nullptr;
    rfc822_addfield(&list, "To", "a@b");
    rfc822_addfield(&list, "To", "c@d");
    EXPECT_EQ(fields(list), (std::vector<std::string>{"To=a@b", "To=c@d"}));
    pbuf_free(list);
}

TEST(Rfc822, DatesInGmtAndInLocalTimeWithTheirOffset)
{
    // The zone is one hour ahead of GMT in winter and two in summer, so the March and July rows
    // expect different offsets.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        long long secs;
        int local;
        const char *text;
    } cases[] = {
        {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709647629, 0, "Tue, 05 Mar 2024 14:07:09 GMT"},
        {1709647629, 1, "Tue, 05 Mar 2024 15:07:09 +0100"},
        {1719835200, 1, "Mon, 01 Jul 2024 14:00:00 +0200"},
    };
    for (const Case &k : cases) {
        TestBuf b;
        // Text already in the buffer must survive, which shows that the date is appended.
        vbuf_append(&b.b, "Date: ");
        rfc822_append_date(&b.b, k.secs, k.local);
        EXPECT_EQ(b.str(), std::string("Date: ") + k.text);
    }
    // The current time of the gateway's clock, in GMT.
    time_t before = xgetsecs2("test");
    TestBuf now;
    smtp_append_date(&now.b, 0);
    time_t after = xgetsecs2("test");
    TestBuf b1, b2;
    rfc822_append_date(&b1.b, before, 0);
    rfc822_append_date(&b2.b, after, 0);
    EXPECT_TRUE(now.str() == b1.str() || now.str() == b2.str()) << now.str();
}
