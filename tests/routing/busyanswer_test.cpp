// The busy answers: what a client that came while every instance was taken hears, per
// protocol, from what it sent so far; and when its first request is whole. Bytes checked
// against the protocols' own framing.
#include "routing/busyanswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/vbuftype.h"
#include "support/cimd2wire.h"
#include "support/oiswire.h"
#include "support/ucpwire.h"

namespace {

std::string be32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back((char)((v >> shift) & 0xFF));
    return s;
}

std::string smpp_pdu(uint32_t id, uint32_t seq, const std::string &body)
{
    return be32((uint32_t)(16 + body.size())) + be32(id) + be32(0) + be32(seq) + body;
}

struct Answer {
    int rc;
    std::string bytes;
};

Answer compose(protocol_t protocol, const std::string &in, int final, int subprotocol = 0)
{
    vbuf_t out;
    vbuf_init0(&out);
    int rc = busyanswer_compose(protocol, subprotocol, in.data(), (int)in.size(), final, &out);
    Answer a = {rc, std::string(out.ptr != nullptr ? (const char *)out.ptr : "", out.len)};
    vbuf_freeptr(&out);
    return a;
}

TEST(BusyAnswer, SmppBindGetsBindFailedAndOtherPdusAGenericNack)
{
    std::string bind = smpp_pdu(0x00000002, 77, std::string("u\0p\0\0\x34\0\0\0", 9));
    struct Case {
        const char *what;
        std::string in;
        int final, rc;
        std::string out;
    } cases[] = {
        {"bind_transmitter", bind, 0, 1,
         be32(17) + be32(0x80000002) + be32(0x0D) + be32(77) + std::string(1, '\0')},
        {"header alone is enough", bind.substr(0, 16), 0, 1,
         be32(17) + be32(0x80000002) + be32(0x0D) + be32(77) + std::string(1, '\0')},
        {"enquire_link", smpp_pdu(0x15, 5, ""), 0, 1,
         be32(16) + be32(0x80000000) + be32(0x04) + be32(5)},
        {"half a header waits", bind.substr(0, 10), 0, 0, ""},
        {"half a header at the end", bind.substr(0, 10), 1, -1, ""},
        {"a response is not answered", smpp_pdu(0x80000009, 1, ""), 0, -1, ""},
        {"a length that cannot be", be32(8) + be32(9) + be32(0) + be32(1), 0, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = compose(PROTOCOL_SMPP, c.in, c.final);
        EXPECT_EQ(a.rc, c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(a.bytes, c.out);
        }
    }
}

TEST(BusyAnswer, UcpGetsANegativeResultForItsTransaction)
{
    std::string login = ucp_frame(42, 'O', 60, "u/6/5/1/7071//0100//////");
    // Noise before STX is skipped.
    Answer a = compose(PROTOCOL_UCP, "\r\n" + login, 0);
    ASSERT_EQ(a.rc, 1);
    UcpRecord r = ucp_parse_record(a.bytes);
    ASSERT_TRUE(r.ok) << a.bytes;
    EXPECT_TRUE(r.len_ok && r.checksum_ok) << a.bytes;
    EXPECT_EQ(r.trn, 42);
    EXPECT_EQ(r.ot, 60);
    EXPECT_EQ(r.o_r, 'R');
    EXPECT_EQ(r.field(0), "N");
    EXPECT_EQ(r.field(1), "04");

    EXPECT_EQ(compose(PROTOCOL_UCP, login.substr(0, 9), 0).rc, 0);
    EXPECT_EQ(compose(PROTOCOL_UCP, login.substr(0, 9), 1).rc, -1);
    EXPECT_EQ(compose(PROTOCOL_UCP, "no record here", 1).rc, -1);
    // A result is not answered, nor a broken header.
    EXPECT_EQ(compose(PROTOCOL_UCP, ucp_frame(1, 'R', 60, "A//"), 0).rc, -1);
    EXPECT_EQ(compose(PROTOCOL_UCP, "\x02" "01/0x045/O/60/", 0).rc, -1);
}

TEST(BusyAnswer, WebAndMailAnswerAtOnce)
{
    Answer http = compose(PROTOCOL_HTTP, "", 0);
    ASSERT_EQ(http.rc, 1);
    EXPECT_EQ(http.bytes.compare(0, 13, "HTTP/1.1 503 "), 0) << http.bytes;
    size_t head_end = http.bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(http.bytes.find("Connection: close\r\n"), std::string::npos);
    // Content-Length tells the body's true length.
    size_t cl = http.bytes.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    EXPECT_EQ(std::stoul(http.bytes.substr(cl + 16)), http.bytes.size() - head_end - 4);
    EXPECT_EQ(compose(PROTOCOL_MM7, "", 0).rc, 1);

    Answer smtp = compose(PROTOCOL_SMTP, "", 0);
    ASSERT_EQ(smtp.rc, 1);
    EXPECT_EQ(smtp.bytes.compare(0, 4, "421 "), 0);
    EXPECT_EQ(smtp.bytes.substr(smtp.bytes.size() - 2), "\r\n");

    // A protocol without a busy answer is closed.
    EXPECT_EQ(compose(PROTOCOL_EBE, "anything", 0).rc, -1);
}

// CIMD2 and SMSCI: the request's response (its code + 50) with error 900; read by the
// tests' own framing, which checks the checksum.
TEST(BusyAnswer, Cimd2AndSmsciAnswerWithAnErrorCode)
{
    for (bool smsci : {false, true}) {
        SCOPED_TRACE(smsci ? "SMSCI" : "CIMD2");
        int sub = smsci ? SUBPROTOCOL_SMSCI : 0;
        std::string login = cimd_frame(smsci, 1, 7, {{10, "u"}, {11, "p"}});
        Answer a = compose(PROTOCOL_CIMD2, login, 0, sub);
        ASSERT_EQ(a.rc, 1);
        CimdFrame f = cimd_parse(smsci, a.bytes);
        ASSERT_TRUE(f.ok) << a.bytes;
        EXPECT_TRUE(f.checksum_ok);
        EXPECT_EQ(f.op, 51);
        EXPECT_EQ(f.trn, 7);
        EXPECT_EQ(f[900], "103");
        // The header alone is enough; a submit gets "requested operation failed".
        std::string submit = cimd_frame(smsci, 3, 9, {{21, "123"}});
        a = compose(PROTOCOL_CIMD2, submit.substr(0, smsci ? 5 : 8), 0, sub);
        ASSERT_EQ(a.rc, 1);
        f = cimd_parse(smsci, a.bytes);
        EXPECT_EQ(f.op, 53);
        EXPECT_EQ(f[900], "9");
        // Half a header waits, and is closed at the end; a response is not answered.
        EXPECT_EQ(compose(PROTOCOL_CIMD2, login.substr(0, 3), 0, sub).rc, 0);
        EXPECT_EQ(compose(PROTOCOL_CIMD2, login.substr(0, 3), 1, sub).rc, -1);
        EXPECT_EQ(compose(PROTOCOL_CIMD2, cimd_frame(smsci, 51, 7), 0, sub).rc, -1);
    }
}

TEST(BusyAnswer, OisAndMgpRefuseTheRequest)
{
    // OIS: a LOGIN (13) gets LOGIN_RESP (response flag 1) with result 1.
    std::string login = ois_wire(0x01020304, 0, 13, std::string("\x01u123456", 8));
    Answer a = compose(PROTOCOL_OIS, login.substr(0, 10), 0);
    ASSERT_EQ(a.rc, 1);
    EXPECT_EQ(a.bytes, ois_wire(0x01020304, 1, 13, std::string(1, '\x01')));
    EXPECT_EQ(compose(PROTOCOL_OIS, login.substr(0, 9), 0).rc, 0);
    EXPECT_EQ(compose(PROTOCOL_OIS, login.substr(0, 9), 1).rc, -1);
    EXPECT_EQ(compose(PROTOCOL_OIS, ois_wire(1, 1, 13, ""), 0).rc, -1);

    // MGP: LOGON (operation 1) gets 101 with RETCODE 10.
    a = compose(PROTOCOL_MGP, "\x02" "001\n1:u\n", 0);
    ASSERT_EQ(a.rc, 1);
    EXPECT_EQ(a.bytes, "\x02" "101\n040:10\n\x03");
    EXPECT_EQ(compose(PROTOCOL_MGP, "\x02" "00", 0).rc, 0);
    EXPECT_EQ(compose(PROTOCOL_MGP, "\x02" "00", 1).rc, -1);
    EXPECT_EQ(compose(PROTOCOL_MGP, "\x02" "1x1\n", 0).rc, -1);
}

// When the waiting room hands a client on: once its first request is whole by the
// protocol's own framing, and at once for what it cannot judge (a length no PDU has).
TEST(BusyAnswer, FirstRequestIsWholeByTheProtocolsFraming)
{
    std::string bind = smpp_pdu(0x00000002, 1, std::string("good\0pw\0\0\x34\0\0\0", 12));
    std::string ucp = ucp_frame(1, 'O', 60, "good/6/5/1/7077//0100//////");
    std::string cimd = cimd_frame(false, 1, 1, {{10, "good"}, {11, "pw"}});
    std::string ois = ois_wire(5, 0, 13, std::string("\x04goodpw\0\0\0\0", 11));
    std::string mgp = "\x02" "001\n022:good\n023:pw\n\x03";
    struct Case {
        const char *name;
        protocol_t protocol;
        int subprotocol;
        std::string whole;
        std::vector<size_t> cuts; // lengths of the whole that are not whole yet
    } cases[] = {
        {"smpp", PROTOCOL_SMPP, 0, bind, {0, 4, 15, 16, bind.size() - 1}},
        {"ucp", PROTOCOL_UCP, 0, ucp, {0, 1, ucp.size() - 1}},
        {"cimd2", PROTOCOL_CIMD2, 0, cimd, {0, 1, cimd.size() - 1}},
        {"ois", PROTOCOL_OIS, 0, ois, {0, 9, 10, ois.size() - 1}},
        {"mgp", PROTOCOL_MGP, 0, mgp, {0, 5, mgp.size() - 1}},
        {"http", PROTOCOL_HTTP, 0, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {0, 16, 25}},
        {"http-lf", PROTOCOL_HTTP, 0, "GET / HTTP/1.1\nHost: x\n\n", {23}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(busyanswer_request_whole(c.protocol, c.subprotocol, c.whole.data(),
                                           (int)c.whole.size()),
                  1)
            << c.name;
        for (size_t cut : c.cuts)
            EXPECT_EQ(busyanswer_request_whole(c.protocol, c.subprotocol, c.whole.data(), (int)cut),
                      0)
                << c.name << " cut at " << cut;
    }
    // A length no PDU has, and the header of an SMSCI frame, are for the session to judge.
    std::string absurd = be32(0x7FFFFFFF) + be32(2) + be32(0) + be32(1);
    EXPECT_EQ(busyanswer_request_whole(PROTOCOL_SMPP, 0, absurd.data(), (int)absurd.size()), 1);
    std::string smsci = "<01:001\tdata\r";
    EXPECT_EQ(busyanswer_request_whole(PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, smsci.data(),
                                       (int)smsci.size()),
              1);
    EXPECT_EQ(busyanswer_request_whole(PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, smsci.data(),
                                       (int)smsci.size() - 1),
              0);
}

} // namespace
