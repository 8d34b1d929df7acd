// Received SMPP messages: PDUs built as bytes and decoded by the codec become entries on a
// real connector; delayed responses are read back from the other end of a socket pair.
#include "smsc/smppin.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/throttle.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// Turns each pair of hex digits into one byte: "050003AA0201" gives six. A single digit left at
// the end is ignored, and an empty string gives an empty result because the bound is written as i
// + 1 and not as size() - 1.
std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return out;
}

// Tag and length take two bytes each, high byte first, followed by the value: tlv(0x0424, "hi")
// gives 04 24 00 02 68 69. The length field limits a value to 65,535 bytes.
std::string tlv(int tag, const std::string &value)
{
    std::string t;
    t += (char)(tag >> 8);
    t += (char)tag;
    t += (char)(value.size() >> 8);
    t += (char)value.size();
    return t + value;
}

// The fields of a submit_sm / deliver_sm body that the cases vary, set by chained calls.
struct Pdu {
    // The defaults alone make a message that is accepted, so a case names only the fields it is
    // about. Each setter returns the object itself, and the tables keep a copy of the finished
    // chain.
    uint32_t command_ = SMPP_SUBMIT_SM;
    std::string source_ = "4711";
    std::string dest_ = "4912345";
    int esm_ = 0;
    std::string sched_;
    std::string vp_;
    int rd_ = 0;
    std::string sm_ = "hello";
    std::string tlvs_;
    int src_ton_ = 1, src_npi_ = 1, dst_ton_ = 1, dst_npi_ = 1;
    Pdu &command(uint32_t v) { command_ = v; return *this; }
    Pdu &source(const std::string &v, int ton = 1, int npi = 1)
    {
        source_ = v, src_ton_ = ton, src_npi_ = npi;
        return *this;
    }
    Pdu &dest(const std::string &v, int ton = 1, int npi = 1)
    {
        dest_ = v, dst_ton_ = ton, dst_npi_ = npi;
        return *this;
    }
    Pdu &esm(int v) { esm_ = v; return *this; }
    Pdu &sched(const std::string &v) { sched_ = v; return *this; }
    Pdu &vp(const std::string &v) { vp_ = v; return *this; }
    Pdu &rd(int v) { rd_ = v; return *this; }
    Pdu &sm(const std::string &v) { sm_ = v; return *this; }
    Pdu &tlvs(const std::string &v) { tlvs_ = v; return *this; }
};

// Each case runs decode() to turn a Pdu into op_, then submit() to hand op_ to the connector, and
// reads the entry from resp_.qe. The fixture owns op_ and that entry. Both are replaced by the
// next submit(), so a test must look at a result before it sends another message.
class SmppInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        // Makes the peer a client, whose addresses and receipts are held to stricter rules than an
        // SMSC's. Some tests switch the type to show the difference.
        tc_.conn->type = CONNECTOR_TYPE_IN;
        ct_ = connectorthread_create(tc_.cc, 0);
        // decode() clears op_ before it fills it, so op_ must be initialised before the first
        // call.
        smpp_op_init(&op_, nullptr, 0);
    }
    void TearDown() override
    {
        qe_free0(resp_.qe);
        smpp_op_clear(&op_);
        connectorthread_free(ct_);
    }
    void flags(int word, int bits)
    {
        mutex_lock(tc_.conn->flaglock);
        (word == 0 ? tc_.conn->flags : tc_.conn->flags2) |= bits;
        mutex_unlock(tc_.conn->flaglock);
    }
    // Decodes p into op_ as the session would.
    void decode(const Pdu &p)
    {
        // Builds the mandatory fields in the order of the protocol, since the codec finds them by
        // position alone. Text fields end with a zero byte, written as std::string("\0", 1)
        // because a plain "\0" literal would append nothing.
        std::string b;
        b += std::string("\0", 1); // service_type
        b += (char)p.src_ton_;
        b += (char)p.src_npi_;
        b += p.source_ + std::string("\0", 1);
        b += (char)p.dst_ton_;
        b += (char)p.dst_npi_;
        b += p.dest_ + std::string("\0", 1);
        b += (char)p.esm_;
        // A data_sm has no times, priority or short message of its own, so sched_ and vp_ are not
        // sent and the text goes into a TLV.
        if (p.command_ == SMPP_DATA_SM) {
            // registered_delivery, data_coding, then the text as message_payload.
            b += (char)p.rd_;
            b += (char)0;
            b += tlv(0x0424, p.sm_) + p.tlvs_;
        } else {
            b += (char)0; // protocol_id
            b += (char)0; // priority_flag
            b += p.sched_ + std::string("\0", 1);
            b += p.vp_ + std::string("\0", 1);
            b += (char)p.rd_;
            b += (char)0; // replace_if_present
            b += (char)0; // data_coding
            b += (char)0; // sm_default_msg_id
            // The length of the short message is a single byte. Texts over 255 bytes must
            // therefore be given as message_payload in tlvs_, with sm_ empty.
            b += (char)p.sm_.size();
            b += p.sm_ + p.tlvs_;
        }
        // Starts from an empty op_, so no field of the PDU before can appear in this one.
        smpp_op_clear(&op_);
        smpp_op_init(&op_, nullptr, 0);
        op_.header.command_id = p.command_;
        // The delayed answers are expected to carry this number.
        op_.header.trn = 77;
        op_.header.datalen = (int)b.size();
        vbuf_append2(&op_.data, b.data(), (int)b.size());
        ASSERT_EQ(smpp_parse_data(nullptr, &op_), 0);
    }
    // Returns the SMPP status, 0 when the message was taken. The entry of the call before is freed
    // first and resp_ is emptied, so a refusal leaves resp_.qe null and cannot show an old entry.
    int submit(const Pdu &p, connectorchild_t *pcc = nullptr)
    {
        decode(p);
        qe_free0(resp_.qe);
        resp_ = {};
        return smpp_handle_submit(ct_, &op_, &resp_, pcc);
    }
    std::string opt(int key)
    {
        int len = 0;
        const char *v = qe_option_get2(resp_.qe, key, &len);
        return v != nullptr ? std::string(v, (size_t)len) : "<none>";
    }

    TestConnector tc_{PROTOCOL_SMPP, "in"};
    connectorthread_t *ct_ = nullptr;
    smpp_op_t op_;
    connectorresp_t resp_ = {};
};

TEST_F(SmppInTest, MapsParametersByTheConnectorsRules)
{
    // A concatenation header: 05 bytes follow, element 00 of length 03, then reference AA, 2
    // parts, part 1.
    const std::string udh = unhex("050003AA0201");
    // esm_class 0x43 joins the mode bits 0x03 with the header bit 0x40, so a clear mask of 0x03
    // leaves 0x40 and the header is still split off. Tag 0x1401 appears as its decimal 5121 with
    // the value in hex. The literal "\x01" "AB" is in two pieces because the compiler would
    // otherwise read A and B as further digits of the escape. Integer options are compared as
    // decimal text, and -1 means the option is missing.
    struct Case {
        const char *what;
        Pdu pdu;
        int clearmask;
        int custom_in;
        int key;
        bool isint;
        const char *want;
    } cases[] = {
        {"submit esm 0x01 sets the mode", Pdu().esm(0x01), 0, 0, MGP_KEY_MESSAGEMODE, true, "1"},
        {"deliver esm 0x01 sets none", Pdu().command(SMPP_DELIVER_SM).esm(0x01), 0, 0,
         MGP_KEY_MESSAGEMODE, true, "-1"},
        {"clear mask takes the mode bits of 0x43", Pdu().esm(0x43).sm(udh + "hi"), 0x03, 0,
         MGP_KEY_MESSAGEMODE, true, "-1"},
        {"clear mask leaves the header bit of 0x43", Pdu().esm(0x43).sm(udh + "hi"), 0x03, 0,
         MGP_KEY_ORIGINAL_UDH, false, "\x05\x00\x03\xAA\x02\x01"},
        {"reply path", Pdu().esm(0x80), 0, 0, MGP_KEY_REPLYPATH, true, "1"},
        {"registered_delivery 0x11", Pdu().rd(0x11), 0, 0, MGP_KEY_DLR, true, "3"},
        {"registered_delivery 0x02", Pdu().rd(0x02), 0, 0, MGP_KEY_DLR, true, "8"},
        {"registered_delivery 0x03", Pdu().rd(0x03), 0, 0, MGP_KEY_DLR, true, "16"},
        {"billing id of one byte", Pdu().tlvs(tlv(0x060B, "\x01")), 0, 0, MGP_KEY_BILLINGID, false,
         "<none>"},
        {"billing id without its first byte", Pdu().tlvs(tlv(0x060B, "\x01" "AB")), 0, 0,
         MGP_KEY_BILLINGID, false, "AB"},
        {"vendor TLV allowed", Pdu().tlvs(tlv(0x1401, "\xAB\xCD")), 0, 1, MGP_KEY_SMPPOPTION, false,
         "5121:ABCD"},
        {"vendor TLV not allowed", Pdu().tlvs(tlv(0x1401, "\xAB\xCD")), 0, 0, MGP_KEY_SMPPOPTION,
         false, "<none>"},
        {"sar TLVs", Pdu().tlvs(tlv(0x020E, "\x03") + tlv(0x020F, "\x02")), 0, 0,
         MGP_KEY_CONCATSMSMAX, true, "3"},
        {"ussd service op as decimal", Pdu().tlvs(tlv(0x0501, "\x11")), 0, 0,
         MGP_KEY_SMPP_USSD_SERVICE_OP, false, "17"},
        {"subunit 2 is class 1", Pdu().tlvs(tlv(0x0005, "\x02")), 0, 0, MGP_KEY_MSGCLASS, true, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tc_.conn->esmclass_clearmask = c.clearmask;
        mutex_lock(tc_.conn->flaglock);
        // Taken away for each case and set again only where wanted, so the result does not depend
        // on the order of the rows.
        tc_.conn->flags2 &= ~CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN;
        if (c.custom_in)
            tc_.conn->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN;
        mutex_unlock(tc_.conn->flaglock);
        ASSERT_EQ(submit(c.pdu), 0);
        ASSERT_NE(resp_.qe, nullptr);
        // The header is compared with a fixed length of 6: its second byte is zero, where strlen
        // would stop.
        if (c.isint)
            EXPECT_EQ(std::to_string(qe_option_getint(resp_.qe, c.key, -1)), c.want);
        else
            EXPECT_EQ(opt(c.key), std::string(c.want, c.key == MGP_KEY_ORIGINAL_UDH ? 6 : strlen(c.want)));
    }
}

TEST_F(SmppInTest, HeaderIsParsedAndTheTextFollowsIt)
{
    // The short message is 8 bytes long; the first 6 go to the header and only "hi" is left as the
    // message text.
    ASSERT_EQ(submit(Pdu().esm(0x40).sm(unhex("050003AA0201") + "hi")), 0);
    ASSERT_NE(resp_.qe->udh, nullptr);
    EXPECT_EQ(opt(MGP_KEY_MESSAGE), "hi");
}

TEST_F(SmppInTest, MessageRefusals)
{
    // In the first row the length byte 0A announces ten bytes but only three follow. An indicator
    // with no bytes behind it fails in the same way. A header alone counts as an empty message,
    // which matters only under REJECT_EMPTY.
    struct Case {
        const char *what;
        int reject_empty;
        Pdu pdu;
        int want;
    } cases[] = {
        {"header length past the message", 0, Pdu().esm(0x40).sm(unhex("0A0003AA")), 0xC0},
        {"header indicator without bytes", 0, Pdu().esm(0x40).sm(""), 0xC0},
        {"REJECT_EMPTY with only a header", 1, Pdu().esm(0x40).sm(unhex("050003AA0201")), 0x01},
        {"REJECT_EMPTY with no text", 1, Pdu().sm(""), 0x01},
        {"empty text without REJECT_EMPTY", 0, Pdu().sm(""), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mutex_lock(tc_.conn->flaglock);
        tc_.conn->flags &= ~CONNECTOR_FLAG_REJECT_EMPTY;
        if (c.reject_empty)
            tc_.conn->flags |= CONNECTOR_FLAG_REJECT_EMPTY;
        mutex_unlock(tc_.conn->flaglock);
        EXPECT_EQ(submit(c.pdu), c.want);
        // Ties status and entry together: an entry exists exactly when the status is 0, so a
        // refused message leaves nothing behind.
        EXPECT_EQ(resp_.qe != nullptr, c.want == 0);
    }
}

// A client's addresses as SMPP allows them: at most 20 characters (64 in data_sm), TON and
// NPI among the defined values, an international or ISDN number of digits (a leading '+'
// as applications write it), an alphanumeric sender of at most 11 GSM septets. Each fault
// gets its own status and nothing is taken.
TEST_F(SmppInTest, AddressesSmppForbidsGetTheirOwnStatus)
{
    // The strings sit on both sides of the limits: 20 and 21 characters, and 64 and 65 for
    // data_sm.
    const std::string n20(20, '4'), n21(21, '4'), n64(64, '4');
    // Refusals use 0x0A and 0x0B for a bad source or destination address, 0x48 and 0x49 for the
    // source's TON and NPI, 0x50 and 0x51 for the destination's. TON is checked before NPI, so
    // 7/19 gives 0x50. An extension character such as '[' costs two septets: nine letters and '['
    // make 11 and pass, ten letters and '[' make 12 and do not. NPI 2 lies inside the range of
    // known values but is not one of them.
    struct Case {
        const char *what;
        Pdu pdu;
        int want;
    } cases[] = {
        {"20-character numbers", Pdu().source(n20).dest(n20), 0},
        {"international numbers with '+'", Pdu().source("+46700001").dest("+4670123"), 0},
        {"alphanumeric sender of 11", Pdu().source("Shop & Co.1", 5, 0), 0},
        {"alphanumeric sender in Latin-1 GSM letters", Pdu().source("Caf\xe9 \xc4ger", 5, 0), 0},
        {"alphanumeric sender of 10 and one extension character",
         Pdu().source("ABCDEFGHI[", 5, 0), 0},
        {"national short code", Pdu().source("1234", 3, 0).dest("0701234567", 2, 1), 0},
        {"abbreviated, WAP client id", Pdu().source("x", 6, 18).dest("4670", 4, 14), 0},
        {"unknown type and plan, letters", Pdu().source("service", 0, 0), 0},
        {"data_sm with a 64-character destination",
         Pdu().command(SMPP_DATA_SM).dest(n64, 0, 14), 0},

        {"21-character destination", Pdu().dest(n21), 0x0B},
        {"200-character destination", Pdu().dest(std::string(200, '4')), 0x0B},
        {"60-character source", Pdu().source(std::string(60, '4')), 0x0A},
        {"data_sm with a 65-character source",
         Pdu().command(SMPP_DATA_SM).source(n64 + "4", 0, 0), 0x0A},
        {"alphanumeric sender of 20", Pdu().source("ABCDEFGHIJKLMNOPQRST", 5, 0), 0x0A},
        {"alphanumeric sender of 12", Pdu().source("ABCDEFGHIJKL", 5, 0), 0x0A},
        {"alphanumeric sender of 11 septets and one more", Pdu().source("ABCDEFGHIJ[", 5, 0),
         0x0A},
        {"alphanumeric sender with 0xFF 0x01 ESC", Pdu().source("Ab\xff\x01\x1b", 5, 0), 0x0A},
        {"alphanumeric sender with a backtick", Pdu().source("Sh`p", 5, 0), 0x0A},
        {"international destination with letters", Pdu().dest("4670ABC<>"), 0x0B},
        {"ISDN source with a blank", Pdu().source("4670 123", 2, 1), 0x0A},
        {"'+' alone", Pdu().dest("+"), 0x0B},
        {"source TON/NPI 0xFF/0xFF", Pdu().source("4670", 0xFF, 0xFF), 0x48},
        {"source TON 7", Pdu().source("4670", 7, 1), 0x48},
        {"source NPI 19", Pdu().source("4670", 1, 19), 0x49},
        {"source NPI 2", Pdu().source("4670", 0, 2), 0x49},
        {"destination TON/NPI 7/19", Pdu().dest("4670", 7, 19), 0x50},
        {"destination NPI 0xFF", Pdu().dest("4670", 1, 0xFF), 0x51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(submit(c.pdu), c.want);
        EXPECT_EQ(resp_.qe != nullptr, c.want == 0);
    }
    // An SMSC's message on an outgoing bind is not measured by the client's rules.
    tc_.conn->type = CONNECTOR_TYPE_OUT;
    // Sixteen letters would be refused from a client with 0x0A.
    EXPECT_EQ(submit(Pdu().command(SMPP_DELIVER_SM).source("ABCDEFGHIJKLMNOP", 5, 0)), 0);
}

// A message longer than LONGMESSAGE parts of MESSAGELENGTH carry is refused before it is
// answered: the splitter would send its first parts and drop the rest.
TEST_F(SmppInTest, MessageThatCannotGoOutWholeIsRefused)
{
    // One part carries 160 characters, but each part of a split message carries 153, because the
    // concatenation header takes the room of seven. Four parts thus hold 612 characters, and 613
    // would need a fifth.
    tc_.conn->messagelength = 160;
    tc_.conn->longmessage = 4;
    // The last row passes although its text is longer than 612: it brings its own header, so it is
    // already a part and is not split or measured again.
    struct Case {
        const char *what;
        Pdu pdu;
        int want;
    } cases[] = {
        {"160 characters in one part", Pdu().sm(std::string(160, 'a')), 0},
        {"four parts of 153", Pdu().tlvs(tlv(0x0424, std::string(612, 'a'))).sm(""), 0},
        {"one character more", Pdu().tlvs(tlv(0x0424, std::string(613, 'a'))).sm(""), 0x01},
        {"65,000 bytes of message_payload",
         Pdu().tlvs(tlv(0x0424, std::string(65000, 'a'))).sm(""), 0x01},
        {"data_sm of 65,000 bytes", Pdu().command(SMPP_DATA_SM).sm(std::string(65000, 'a')),
         0x01},
        {"a part of a message split by the client",
         Pdu().esm(0x40).tlvs(tlv(0x0424, unhex("050003AA0201") + std::string(700, 'a'))).sm(""),
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(submit(c.pdu), c.want);
        EXPECT_EQ(resp_.qe != nullptr, c.want == 0);
    }
    tc_.conn->longmessage = 1;
    // With a single part allowed, the limit is 160 and not 153, as no header is needed; 161 is one
    // too many.
    EXPECT_EQ(submit(Pdu().sm(std::string(161, 'a'))), 0x01);
}

// In microseconds. A global, because the clock functions are lambdas without captures and can
// reach nothing local.
int64_t throttle_now_us; // the throttle's clock in the test below

// A user allowed one message a second pays a turn for every part its message goes out as:
// a long message_payload or data_sm of four parts holds the next message three seconds
// longer than a message of one part would.
TEST_F(SmppInTest, ThrottledUserPaysATurnPerPart)
{
    throttle_now_us = 1800000000LL * 1000000;
    // Replaces both reading the time and sleeping. A sleep just moves the clock forward, so the
    // test measures waits of seconds without spending them.
    throttle_clock = {[](struct timeval *tv) {
                          tv->tv_sec = (time_t)(throttle_now_us / 1000000);
                          tv->tv_usec = (suseconds_t)(throttle_now_us % 1000000);
                      },
                      [](int msecs) { throttle_now_us += (int64_t)msecs * 1000; }};
    tc_.conn->messagelength = 160;
    tc_.conn->longmessage = 8;
    accessuser_t au{};
    au.user = const_cast<char *>("thr");
    au.lock = mutex_create();
    // One message a second; the waits in the table follow from this rate.
    au.throttle = throttle_create(1, -1);
    // The connector keeps a pointer to a local variable, so it must be taken back before the
    // function ends.
    tc_.cc->au = &au;
    // The times add up over the rows. Four parts take the turns at 0, 1, 2 and 3 seconds, so the
    // first message is taken at 3000 ms. The next part goes at 4000, the two parts of 161
    // characters at 5000 and 6000, and the last at 7000.
    struct Case {
        const char *what;
        Pdu pdu;
        int64_t go_ms; // when it was taken, from the start
    } cases[] = {
        {"data_sm of four parts", Pdu().command(SMPP_DATA_SM).sm(std::string(612, 'a')), 3000},
        {"one part", Pdu().sm("hi"), 4000},
        {"message_payload of two parts", Pdu().tlvs(tlv(0x0424, std::string(161, 'b'))).sm(""),
         6000},
        {"one part again", Pdu().sm("hi"), 7000},
    };
    int64_t start = throttle_now_us;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(submit(c.pdu), 0);
        EXPECT_NE(resp_.qe, nullptr);
        EXPECT_EQ((throttle_now_us - start) / 1000, c.go_ms);
    }
    // The user is detached first and its throttle and lock are destroyed afterwards, so the
    // connector does not point at something already gone. The clock is global and has to be reset
    // for the tests that follow.
    tc_.cc->au = nullptr;
    throttle_destroy(au.throttle);
    mutex_destroy(au.lock);
    throttle_clock_reset();
}

// Global for the same reason as the throttle's clock: the hook below cannot capture.
std::vector<int> credit_asked; // the part counts the credit check was asked for

// A user with credit for three parts: a message_payload or data_sm of four is refused
// before it becomes a message, one of three is taken.
TEST_F(SmppInTest, CreditIsCheckedForEveryPart)
{
    tc_.conn->messagelength = 160;
    tc_.conn->longmessage = 8;
    credit_asked.clear();
    // Any result other than 0 refuses the message, so three parts pass and four do not. The hook
    // is shared by the whole program and is therefore removed at the end of the test.
    accessuser_dispatch.checkcredit_for_pdus = [](connectorchild_t *, int count, const char *) {
        credit_asked.push_back(count);
        return count > 3 ? 1 : 0;
    };
    struct Case {
        const char *what;
        Pdu pdu;
        int want;
    } cases[] = {
        {"message_payload of four parts",
         Pdu().tlvs(tlv(0x0424, std::string(4 * 153, 'a'))).sm(""), SMPP_ESME_RSYSERR},
        {"data_sm of four parts", Pdu().command(SMPP_DATA_SM).sm(std::string(4 * 153, 'a')),
         SMPP_ESME_RSYSERR},
        {"message_payload of three parts",
         Pdu().tlvs(tlv(0x0424, std::string(3 * 153, 'a'))).sm(""), 0},
        {"one part", Pdu().sm("hi"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(submit(c.pdu), c.want);
        EXPECT_EQ(resp_.qe != nullptr, c.want == 0);
    }
    accessuser_dispatch.checkcredit_for_pdus = nullptr;
    // One question for each message with its full count, in the order of the rows, and not one
    // question for each part.
    EXPECT_EQ(credit_asked, (std::vector<int>{4, 4, 3, 1}));
}

TEST_F(SmppInTest, ValidityAndScheduleTimes)
{
    // The 16 characters are year, month, day, hour, minute and second in two digits each, a tenth,
    // two digits of quarter hours and a sign. "000001000000000R" is thus one day, 86400 seconds. A
    // validity text of 15 characters is bad by itself but is passed over when qos_time_to_live is
    // there: 00 00 02 58 is 600 seconds. A full-length text that cannot be read is refused with
    // 0x62, a bad schedule with 0x61. A schedule in the past is accepted and sends the message
    // without delay.
    struct Case {
        const char *what;
        Pdu pdu;
        int want_status;
        int want_vp;      // INT_MIN: not checked
        bool want_deltime;
    } cases[] = {
        {"one day relative", Pdu().vp("000001000000000R"), 0, 86400, false},
        {"15 characters give way to qos_time_to_live",
         Pdu().vp("00000100000000R").tlvs(tlv(0x0017, std::string("\0\0\x02\x58", 4))), 0, 600,
         false},
        {"qos_time_to_live alone", Pdu().tlvs(tlv(0x0017, std::string("\0\0\x02\x58", 4))), 0, 600,
         false},
        {"16 characters that are no time", Pdu().vp("00000100000000XR"), 0x62, INT_MIN, false},
        {"a month 13", Pdu().vp("001301000000000+"), 0x62, INT_MIN, false},
        {"15 characters and nothing else", Pdu().vp("00000100000000R"), 0x62, INT_MIN, false},
        {"schedule in the past", Pdu().sched("000101000000000+"), 0, INT_MIN, false},
        {"schedule in an hour", Pdu().sched("000000010000000R"), 0, INT_MIN, true},
        {"schedule that is no time", Pdu().sched("tomorrow"), 0x61, INT_MIN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A relative schedule is counted from a clock reading inside submit(). Taking the time
        // before and after gives two bounds that hold even if a second passes in between.
        time_t before = time(nullptr);
        EXPECT_EQ(submit(c.pdu, tc_.cc), c.want_status);
        if (c.want_status != 0) {
            EXPECT_EQ(resp_.qe, nullptr);
            continue;
        }
        ASSERT_NE(resp_.qe, nullptr);
        if (c.want_vp != INT_MIN) {
            EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_VP, -1), c.want_vp);
        }
        time_t deltime = qe_option_gettime(resp_.qe, MGP_KEY_DELTIME, -1);
        if (c.want_deltime) {
            EXPECT_GE(deltime, before + 3600);
            EXPECT_LE(deltime, time(nullptr) + 3600);
        } else {
            // Covers both a missing option, which reads as -1, and a stored 0.
            EXPECT_LE(deltime, 0);
        }
    }
}

TEST(SmppTime, AbsoluteAndRelativeTexts)
{
    // 2026-01-01 12:00:00 UTC.
    const time_t noon = 1767268800;
    // The offset is in quarter hours, so 04+ is one hour ahead of UTC and 13:00 there is noon. In
    // relative texts a month counts 31 days and a year twelve such months: 372 days or 32140800
    // seconds. A text of the wrong length or with an unknown sign returns 1, an empty one -1.
    struct Case {
        const char *text;
        int want_rc;
        int want_secs;
    } cases[] = {
        {"260101120000000+", 0, 0},
        {"260101130000004+", 0, 0},       // 13:00 at UTC+1
        {"260101110000004-", 0, 0},       // 11:00 at UTC-1
        {"260101120500000+", 0, 300},
        {"251231120000000+", 0, -86400},  // in the past: negative
        {"010203040506000R", 0, 1 * 32140800 + 2 * 2678400 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6},
        {"2601011200000+", 1, 0},
        {"260101120000000Z", 1, 0},
        {"", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // An odd starting value shows that the function sets the result to 0 even when it fails.
        int secs = 12345;
        EXPECT_EQ(smpp_parsetime(nullptr, c.text, -1, noon, &secs), c.want_rc);
        EXPECT_EQ(secs, c.want_secs);
    }
    // No text at all gives -1, while a text that cannot be read gives 0, so the caller can tell
    // the two apart.
    EXPECT_EQ(smpp_parsevp(nullptr, nullptr, noon), -1);
    EXPECT_EQ(smpp_parsevp(nullptr, "garbage", noon), 0);
}

TEST_F(SmppInTest, HexIdsBecomeDecimalAtEveryLength)
{
    // The rows go past 64 bits on purpose: 1 followed by sixteen zeros in hex is
    // 18446744073709551616, one more than a 64-bit integer holds. The limit is 32 digits, and the
    // row with 33 stays as it was, like a text with a character that is not hexadecimal. Leading
    // zeros disappear, down to a single 0.
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"FF", "255"},
        {"1a2b", "6699"},
        {"0123456789ABCDEF", "81985529216486895"},
        {"10000000000000000", "18446744073709551616"}, // past 64 bits, not cut
        {"FFFFFFFFFFFFFFFFFFFF", "1208925819614629174706175"},
        {"00000000000000000000", "0"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
        {"12G4", "12G4"},                                    // not hexadecimal: unchanged
        {"123456789012345678901234567890123", "123456789012345678901234567890123"}, // too long
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The id is rewritten in place, so each case needs its own buffer.
        vbuf_t id;
        vbuf_init0(&id);
        vbuf_append(&id, c.in);
        smpp_hex_to_decimal(ct_, &id);
        EXPECT_EQ(std::string(vbuf_notnull(&id), (size_t)vbuf_length(&id)), c.want);
        vbuf_freeptr(&id);
    }
}

TEST_F(SmppInTest, MessageIdOfResponses)
{
    char buf[32];
    // Returns the number of digits written, without leading zeros. A positive 64-bit value needs
    // up to 16 digits and a terminating zero.
    EXPECT_EQ(smpp_print_hexid_int(buf, 0), 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(smpp_print_hexid_int(buf, 0x7FFFFFFFFFFFFFFFLL), 16);
    EXPECT_STREQ(buf, "7FFFFFFFFFFFFFFF");
    // The number 4719 and the text "4711" differ on purpose, so the result shows which argument
    // was used: the text normally, the number as hex 126F with HEXID. A deliver_sm response
    // carries no id in either case.
    struct Case {
        uint32_t command;
        int hexid;
        const char *want;
    } cases[] = {
        {SMPP_SUBMIT_SM_RESP, 0, "4711"},
        {SMPP_SUBMIT_SM_RESP, 1, "126F"},
        {SMPP_DATA_SM_RESP, 1, "126F"},
        {SMPP_DELIVER_SM_RESP, 0, ""},
        {SMPP_DELIVER_SM_RESP, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + (c.hexid ? " hex" : ""));
        mutex_lock(tc_.conn->flaglock);
        tc_.conn->flags = c.hexid ? CONNECTOR_FLAG_HEXID : 0;
        mutex_unlock(tc_.conn->flaglock);
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        resp.header.command_id = c.command;
        smpp_add_message_id(ct_, 4719, "4711", &resp);
        EXPECT_EQ(std::string(vbuf_notnull(&resp.messageid), (size_t)vbuf_length(&resp.messageid)),
                  c.want);
        smpp_op_clear(&resp);
    }
}

TEST_F(SmppInTest, InjectedReceiptsOnlyWhereAllowed)
{
    // 0x04 marks a receipt and 0x20 an intermediate notification. The value 0x43 appears in two
    // roles: as the status for a refused esm_class, and in the last row as an esm_class made of
    // mode and header bits, which contains neither receipt bit.
    struct Case {
        const char *what;
        int type;
        int allow;
        int esm;
        int want;
    } cases[] = {
        {"application receipt refused", CONNECTOR_TYPE_IN, 0, 0x04, 0x43},
        {"intermediate notification refused", CONNECTOR_TYPE_IN, 0, 0x20, 0x43},
        {"ALLOW_INJECT_DLR takes it", CONNECTOR_TYPE_IN, 1, 0x04, 0},
        {"an SMSC's receipt", CONNECTOR_TYPE_OUT, 0, 0x04, 0},
        {"no receipt bits", CONNECTOR_TYPE_IN, 0, 0x43, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tc_.conn->type = c.type;
        mutex_lock(tc_.conn->flaglock);
        tc_.conn->flags2 = c.allow ? CONNECTOR_FLAG2_ALLOW_INJECT_DLR : 0;
        mutex_unlock(tc_.conn->flaglock);
        // Only decoded and not submitted, because the check works on the decoded PDU before it
        // becomes a message.
        decode(Pdu().command(SMPP_DELIVER_SM).esm(c.esm));
        EXPECT_EQ(smpp_receipt_refused(ct_, &op_), c.want);
    }
}

// Delayed responses: the instance's connection is one end of a socket pair. They are queued
// for the session's writer, which writes them (flush) behind what was queued before.
class SmppDelayedTest : public SmppInTest {
protected:
    void SetUp() override
    {
        SmppInTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        // The connection works on sv_[0], while the test reads the client's end, sv_[1].
        fd_fb_create(tc_.cc->FD, sv_[0]);
        tc_.cc->interfaceversion = 0x34;
        // Answers are written only while the instance is bound, so the state is set before the
        // tests post one.
        cc_setstate(tc_.cc, KAXTHREADSTATE_BOUND);
        decode(Pdu());
        qe_ = qe_create();
        qe_option_add(qe_, MGP_KEY_ID, "4719");
        // The record keeps what the answer needs from op_, such as the request's number 77 and its
        // command, together with the instance and session it came from. smpp_post_response frees
        // it.
        qe_rare_get(qe_)->proxydata = smpp_pd_create(tc_.cc, &op_);
        qe_rare_get(qe_)->post_response = smpp_post_response;
    }
    void TearDown() override
    {
        qe_free0(qe_);
        ZOVSocket *fb = fd_fb_get_for_close(tc_.cc->FD);
        fd_abort(tc_.cc->FD);
        fd_fb_release(fb);
        fd_fb_release(fb);
        // Closed by hand, because only the other end was handed to the connection.
        close(sv_[1]);
        SmppInTest::TearDown();
    }
    // The PDU written to the peer's end, or an empty record when none came.
    bool read_response(smpp_op_t *out, int wait_ms)
    {
        // A wait of 0 is enough to show that nothing came, since flush() runs in this same thread
        // and has finished by then.
        pollfd p = {sv_[1], POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return false;
        unsigned char buf[512];
        ssize_t n = read(sv_[1], buf, sizeof buf);
        if (n < 16)
            return false;
        smpp_parse_header(buf, &out->header);
        // The length must match the bytes read exactly, so a cut response or a second one behind
        // it makes the read fail.
        if (out->header.datalen != n - 16)
            return false;
        if (n == 16)
            return true; // an error response may carry no body at all
        vbuf_append2(&out->data, buf + 16, (int)n - 16);
        return smpp_parse_data(nullptr, out) == 0;
    }

    // The session's writer takes its turn.
    void flush() { connector_send_replies(ct_); }

    // -1 marks ends that are not open yet.
    int sv_[2] = {-1, -1};
    QE *qe_ = nullptr;
};

TEST_F(SmppDelayedTest, WritesTheResponseWithTheRequestsNumber)
{
    mutex_lock(tc_.conn->flaglock);
    tc_.conn->flags |= CONNECTOR_FLAG_HEXID;
    mutex_unlock(tc_.conn->flaglock);
    // Only queues the answer. Without flush() nothing would reach the peer.
    smpp_post_response(tc_.cc, qe_, 0);
    flush();
    // Record and callback are both removed, so the same request cannot be answered twice.
    EXPECT_EQ(qe_rare(qe_)->proxydata, nullptr);
    EXPECT_EQ(qe_rare(qe_)->post_response, nullptr);
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    ASSERT_TRUE(read_response(&resp, 10000));
    EXPECT_EQ(resp.header.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(resp.header.trn, 77);
    EXPECT_EQ(resp.header.command_status, 0);
    // The entry's id "4719" in hex, because of the HEXID flag set above.
    EXPECT_EQ(std::string(vbuf_notnull(&resp.messageid)), "126F");
    smpp_op_clear(&resp);
}

TEST_F(SmppDelayedTest, ErrorWithoutAMapGivesTheDefault)
{
    smpp_post_response(tc_.cc, qe_, 0x45);
    flush();
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    ASSERT_TRUE(read_response(&resp, 10000));
    // The partner's own code 0x45 is not passed on. With no error map set, the client gets the
    // general 0xFF, and an error carries no message id.
    EXPECT_EQ(resp.header.command_status, 0xFF);
    EXPECT_EQ(vbuf_length(&resp.messageid), 0);
    smpp_op_clear(&resp);
}

TEST_F(SmppDelayedTest, NothingIsWrittenOutsideTheRequestsSession)
{
    // Each change breaks one condition for answering: the session's number, the bound state, the
    // match between record and slot, or knowing the instance at all.
    struct Case {
        const char *what;
        void (*change)(connectorchild_t *cc, smpp_pd_t *pd);
    } cases[] = {
        {"a new session began",
         [](connectorchild_t *cc, smpp_pd_t *) {
             mutex_lock(cc->trnlock);
             cc->session_generation++;
             mutex_unlock(cc->trnlock);
         }},
        {"the instance is idle",
         [](connectorchild_t *cc, smpp_pd_t *) { cc_setstate(cc, KAXTHREADSTATE_IDLE); }},
        {"the slot holds another record", [](connectorchild_t *, smpp_pd_t *pd) { pd->instance = 7; }},
        {"no instance in the record and no proxy partner",
         [](connectorchild_t *, smpp_pd_t *pd) { pd->cc = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cc_setstate(tc_.cc, KAXTHREADSTATE_BOUND);
        // The pass before used up the record. The new one is made for the present session, so the
        // earlier change of session_generation does not affect it, just as the state is set back
        // to bound above.
        if (qe_rare(qe_)->proxydata == nullptr)
            qe_rare_get(qe_)->proxydata = smpp_pd_create(tc_.cc, &op_);
        c.change(tc_.cc, (smpp_pd_t *)qe_rare(qe_)->proxydata);
        smpp_post_response(tc_.cc, qe_, 0);
        flush();
        EXPECT_EQ(qe_rare(qe_)->proxydata, nullptr); // freed all the same
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        EXPECT_FALSE(read_response(&resp, 0));
        smpp_op_clear(&resp);
    }
}

TEST_F(SmppDelayedTest, AReplyNeverReachesTheNextConnection)
{
    // The session ends and the instance takes a new connection on the same handle.
    ZOVSocket *fb = fd_fb_get_for_close(tc_.cc->FD);
    fd_abort(tc_.cc->FD);
    fd_fb_release(fb);
    fd_fb_release(fb);
    int nv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, nv), 0);
    // The handle in tc_.cc stays the same and only the socket behind it changes. The record in qe_
    // still belongs to the old session, which is what must keep its answer off the new connection.
    cc_new_connection(tc_.cc, nv[0]);
    smpp_post_response(tc_.cc, qe_, 0);
    flush();
    pollfd p = {nv[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // A request of the new session is answered there.
    qe_rare_get(qe_)->proxydata = smpp_pd_create(tc_.cc, &op_);
    // The counterpart to the silence above: a record made after the change is answered, so the new
    // connection does work.
    smpp_post_response(tc_.cc, qe_, 0);
    flush();
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    close(nv[1]);
}

TEST_F(SmppDelayedTest, WithoutRecordOnlyTheCallbackIsCleared)
{
    // Frees the record by hand, as it would otherwise be lost when the pointer is cleared.
    kax_free(qe_rare(qe_)->proxydata);
    qe_rare_get(qe_)->proxydata = nullptr;
    smpp_post_response(tc_.cc, qe_, 0);
    flush();
    EXPECT_EQ(qe_rare(qe_)->post_response, nullptr);
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    EXPECT_FALSE(read_response(&resp, 0));
    smpp_op_clear(&resp);
}

// A late answer goes behind the answers the session queued before it, by the one writer:
// written at once, it could overtake them or land inside one a full connection cut.
TEST_F(SmppDelayedTest, ALateAnswerQueuesBehindTheSessionsOtherAnswers)
{
    smpp_header_t h = {0, SMPP_ENQUIRE_LINK_RESP, 0, 76};
    // Puts an answer into the queue under the current session, ahead of the late one, as the
    // session itself would.
    ASSERT_EQ(smpp_push_reply_for_session(tc_.cc, cc_session(tc_.cc), &h, nullptr), 0);
    smpp_post_response(tc_.cc, qe_, 0);
    pollfd p = {sv_[1], POLLIN, 0};
    // Both answers must still be waiting, since the writer has not had its turn.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "written past the writer";
    flush();
    smpp_op_t first, second;
    smpp_op_init(&first, nullptr, 0);
    smpp_op_init(&second, nullptr, 0);
    unsigned char buf[512];
    ssize_t n = 0;
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    n = read(sv_[1], buf, sizeof buf);
    // Two headers of 16 bytes are the least that must have arrived. The first answer has no body,
    // so the second begins at byte 16.
    ASSERT_GE(n, 32);
    smpp_parse_header(buf, &first.header);
    smpp_parse_header(buf + 16, &second.header);
    EXPECT_EQ(first.header.command_id, SMPP_ENQUIRE_LINK_RESP);
    EXPECT_EQ(second.header.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(second.header.trn, 77);
    smpp_op_clear(&first);
    smpp_op_clear(&second);
}

} // namespace
