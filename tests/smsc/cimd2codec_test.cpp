/*
 * Checks that the CIMD2 codec writes, parses, reads from a socket and logs operations in both
 * framings: STX to ETX with a checksum, and SMSCI's "<" to CR LF without one. Expected frames come
 * from small builders here that share no code with the codec, so an error in the encoder cannot
 * hide behind the same error in the parser. Most tests are tables of cases run through an Op,
 * which owns one operation, encodes it and parses whole frames back into it. The socket tests feed
 * raw bytes through a socket pair, and the last test has tshark decode what the encoder wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "smsc/cimd2codec.h"
#include "support/netutil.h"
#include "support/pcapfile.h"
#include "support/testutil.h"
#include "support/tshark.h"

namespace {

// Plain ints, so that case tables and loops can hold either framing. The socket tests cast them
// back to subprotocol_t when they set the connector.
const int CIMD2 = SUBPROTOCOL_DEFAULT;
const int SMSCI = SUBPROTOCOL_SMSCI;

// Copies by length and not up to a NUL, so a value holding a zero byte compares in full.
std::string str(const vbuf_t &v)
{
    return std::string((const char *)v.ptr, v.len);
}

// Frames as the protocol defines them, built apart from the codec.
std::string checksum(const std::string &from_stx_to_last_tab)
{
    // Only the low eight bits of the sum count. For the login frame in the first encoding test the
    // bytes from STX to the last TAB add up to 965, and 965 & 0xFF is 197, written as C5.
    unsigned sum = 0;
    for (unsigned char c : from_stx_to_last_tab)
        sum += c;
    // Two hexadecimal digits and the terminating NUL.
    char out[3];
    snprintf(out, sizeof(out), "%02X", sum & 0xFF);
    return out;
}

// Builds the STX/ETX frame. Each parameter in params must already end in its TAB, since the
// checksum runs from STX through the last TAB and is taken before its own digits and ETX are
// added.
std::string cimd2_frame(int op, int trn, const std::string &params)
{
    // Eight characters and a NUL for an operation of two digits and a transaction of three. Larger
    // numbers would widen the header, which is fixed in this framing.
    char head[16];
    snprintf(head, sizeof(head), "\x02%02d:%03d\t", op, trn);
    std::string s = head + params;
    return s + checksum(s) + "\x03";
}

// Builds the SMSCI frame: the numbers are not padded with zeros, there is no checksum, and CR LF
// ends it. Operation 3 with transaction 17 starts with "<3:17", where the other framing has
// "03:017".
std::string smsci_frame(int op, int trn, const std::string &params)
{
    return "<" + std::to_string(op) + ":" + std::to_string(trn) + "\t" + params + "\r\n";
}

// Replaces the value: without setting the length to 0 first, a second call would append to the old
// value. The length comes from the string, so NUL bytes are carried over too.
void set(vbuf_t *v, const std::string &s)
{
    v->len = 0;
    vbuf_append2(v, s.data(), (int)s.size());
}

// Owns one operation for the length of a scope: initialised with buf on construction and cleared
// on destruction, so a test that leaves early through an ASSERT still releases it.
struct Op {
    Op() { cimd2_op_init(&op, buf, sizeof(buf)); }
    ~Op() { cimd2_op_clear(&op); }
    // Clears before initialising again, so that what the previous use left in the operation is
    // released and not just overwritten.
    void reset()
    {
        cimd2_op_clear(&op);
        cimd2_op_init(&op, buf, sizeof(buf));
    }
    // Encodes into a fresh buffer, copies the bytes out and frees the buffer. A refused operation
    // gives an empty string, because the encoder leaves its output as it was; pass rc to tell that
    // from a written frame.
    std::string encode(int variant, int *rc = nullptr)
    {
        vbuf_t out;
        vbuf_init0(&out);
        int r = cimd2_encode_pdu(&op, &out, variant);
        if (rc != nullptr)
            *rc = r;
        std::string s = str(out);
        vbuf_freeptr(&out);
        return s;
    }
    // A whole frame as written: STX or "<", header, body, end byte (and LF).
    int parse(int variant, const std::string &frame)
    {
        if (variant == SMSCI) {
            // The SMSCI header varies in length, so it is found by its first TAB, which is left
            // out of the header. The body runs from there up to the last CR and keeps the TAB of
            // its last parameter. The frame must contain both characters.
            size_t tab = frame.find('\t');
            size_t cr = frame.rfind('\r');
            int rc = cimd2_parse_header(nullptr, variant, frame.data() + 1, (int)tab - 1, &op);
            if (rc != 0)
                return rc;
            return cimd2_parse_body(nullptr, variant, &op, frame.data() + tab + 1,
                                    (int)(cr - tab - 1));
        }
        // Here the header has a fixed length and includes its TAB. The 2 subtracted for the body
        // stands for STX and ETX, so the two checksum digits are passed on as the tail of the
        // body.
        int rc = cimd2_parse_header(nullptr, variant, frame.data() + 1, CIMD2_HEADER_LEN, &op);
        if (rc != 0)
            return rc;
        return cimd2_parse_body(nullptr, variant, &op, frame.data() + 1 + CIMD2_HEADER_LEN,
                                (int)frame.size() - 2 - CIMD2_HEADER_LEN);
    }
    std::string holder(int key)
    {
        const char *v = mgp_oh_get(&op.oh, key);
        return v ? v : "<none>";
    }
    cimd2_op_t op;
    unsigned char buf[4096];
};

// ---- Encoding ---------------------------------------------------------------------------

TEST(Cimd2Codec, LoginEncodesByteExactInBothFramings)
{
    // The header is listed as transaction first, then operation.
    Op o;
    o.op.header = {1, CIMD2_OP_LOGIN};
    set(&o.op.field_useridentity, "u");
    set(&o.op.field_password, "p");
    // The literal is split after \x02 because a hexadecimal escape takes in every hexadecimal
    // digit that follows; joined up, the "01" would become part of it.
    EXPECT_EQ(o.encode(CIMD2), std::string("\x02" "01:001\t010:u\t011:p\tC5\x03"));
    EXPECT_EQ(o.encode(SMSCI), std::string("<1:1\t010:u\t011:p\t\r\n"));
}

// The expected strings below contain these digits literally, so a change here has to be made there
// as well.
const char *TS = "260113101530";

// Each frame kind with the parameters its encoder writes, in both framings, and read back.
TEST(Cimd2Codec, OperationsWriteTheirParametersInOrder)
{
    // fill sets the members and params is the text expected between the header and the checksum or
    // CR LF. The order of parameters is part of the expectation and differs by operation: a cancel
    // puts 060 before 021, while an enquiry has 021 first. Response numbers are the request's plus
    // 50, so the answer to an unknown operation 30 is 80.
    struct Case {
        const char *what;
        int opno;
        std::function<void(cimd2_op_t *)> fill;
        std::string params;
    } cases[] = {
        {"submit: DCS written when 0, nothing else absent", CIMD2_OP_SUBMIT_MESSAGE,
         [](cimd2_op_t *o) { set(&o->field_destaddr, "123"); }, "021:123\t030:0\t"},
        {"submit: every parameter, 0 written where -1 is absent", CIMD2_OP_SUBMIT_MESSAGE,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4917012345");
             set(&o->field_origaddr, "4930123");
             set(&o->field_origaddr_alphanum, "Shop");
             o->field_dcs = 8;
             set(&o->field_udh, "050003AA0201");
             set(&o->field_userdata, "Hi there");
             set(&o->field_userdata_binary, "00480069");
             o->field_vprel = 167;
             set(&o->field_vpabs, TS);
             o->field_protocolid = 0;
             // Zero is a real value for this member and must be written. A relative delivery time,
             // protocol identifier, tariff class or service description is left out only when it
             // is still unset, as the first case shows.
             o->field_deltimerel = 0;
             set(&o->field_deltimeabs, TS);
             o->field_replypath = 1;
             o->field_status_report_req = 62;
             o->field_tariff_class = 0;
             o->field_service_description = 0;
             // Priority differs from the members above: it starts at 0, and a submission with that
             // value carries no 067.
             o->field_priority = 1;
             // Not written by a submission:
             set(&o->field_scts, TS);
             o->field_errorcode = 3;
         },
         "021:4917012345\t023:4930123\t027:Shop\t030:8\t032:050003AA0201\t033:Hi there\t"
         "034:00480069\t050:167\t051:260113101530\t052:0\t053:0\t054:260113101530\t055:1\t"
         "056:62\t064:0\t065:0\t067:1\t"},
        {"enquire", CIMD2_OP_ENQUIRE_MESSAGE_STATUS,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "123");
             set(&o->field_scts, TS);
             // Set although an enquiry does not write it: the encoder must pick parameters by
             // operation and not write whatever happens to be filled.
             o->field_statuscode = 1;
         },
         "021:123\t060:260113101530\t"},
        {"delivery request", CIMD2_OP_DELIVERY_REQUEST,
         [](cimd2_op_t *o) { o->field_dlrmode = 1; }, "068:1\t"},
        {"cancel with mode", CIMD2_OP_CANCEL_MESSAGE,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "123");
             set(&o->field_scts, TS);
             o->field_cancelmode = 2;
         },
         "060:260113101530\t021:123\t059:2\t"},
        {"cancel without mode", CIMD2_OP_CANCEL_MESSAGE,
         [](cimd2_op_t *o) { set(&o->field_destaddr, "123"); }, "021:123\t"},
        {"deliver: DCS last", CIMD2_OP_DELIVER_MESSAGE,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4930123");
             set(&o->field_origaddr, "4917012345");
             set(&o->field_scts, TS);
             set(&o->field_userdata, "ok");
             o->field_protocolid = 0;
             o->field_priority = 1; // not written by a delivery
         },
         "021:4930123\t023:4917012345\t060:260113101530\t033:ok\t052:0\t030:0\t"},
        {"status report", CIMD2_OP_DELIVER_STATUS_REPORT,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4917012345");
             set(&o->field_scts, TS);
             o->field_statuscode = 4;
             o->field_statuserrorcode = 0;
             set(&o->field_dischargetime, TS);
             set(&o->field_origaddr, "4930123");
         },
         "021:4917012345\t060:260113101530\t061:4\t062:0\t063:260113101530\t023:4930123\t"},
        {"login refused", CIMD2_OP_LOGIN_RESP,
         [](cimd2_op_t *o) {
             o->field_errorcode = 100;
             set(&o->field_errortext, "Invalid login");
         },
         "900:100\t901:Invalid login\t"},
        {"login accepted", CIMD2_OP_LOGIN_RESP, [](cimd2_op_t *) {}, ""},
        {"submit response", CIMD2_OP_SUBMIT_MESSAGE_RESP,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "123");
             set(&o->field_scts, TS);
         },
         "021:123\t060:260113101530\t"},
        {"enquire response", CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "123");
             set(&o->field_scts, TS);
             o->field_statuscode = 4;
             set(&o->field_dischargetime, TS);
         },
         "021:123\t060:260113101530\t061:4\t063:260113101530\t"},
        {"delivery request response: count written when 0", CIMD2_OP_DELIVERY_REQUEST_RESP,
         [](cimd2_op_t *) {}, "066:0\t"},
        {"delivery request response with an error", CIMD2_OP_DELIVERY_REQUEST_RESP,
         [](cimd2_op_t *o) {
             o->field_messagecount = 3;
             o->field_errorcode = 501;
             set(&o->field_errortext, "Invalid mode");
         },
         "066:3\t900:501\t901:Invalid mode\t"},
        {"cancel response", CIMD2_OP_CANCEL_MESSAGE_RESP,
         [](cimd2_op_t *o) { o->field_errorcode = 602; }, "900:602\t"},
        {"deliver response", CIMD2_OP_DELIVER_MESSAGE_RESP, [](cimd2_op_t *) {}, ""},
        {"SET response: an error is not sent", CIMD2_OP_SET_RESP,
         [](cimd2_op_t *o) {
             // The expected body is empty, so an error set for a SET or GET response is dropped
             // without failing the call.
             o->field_errorcode = 9;
             set(&o->field_errortext, "x");
         },
         ""},
        {"GET response: an error is not sent", CIMD2_OP_GET_RESP,
         [](cimd2_op_t *o) { o->field_errorcode = 9; }, ""},
        {"ALIVE response", CIMD2_OP_ALIVE_RESPONSE,
         [](cimd2_op_t *o) { o->field_errorcode = 9; }, ""},
        {"status report response", CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE, [](cimd2_op_t *) {},
         ""},
        {"answer to an unknown operation 30", 80, [](cimd2_op_t *) {}, ""},
        {"logout", CIMD2_OP_LOGOUT, [](cimd2_op_t *) {}, ""},
        {"alive", CIMD2_OP_ALIVE, [](cimd2_op_t *o) { set(&o->field_destaddr, "1"); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int variant : {CIMD2, SMSCI}) {
            Op o;
            o.op.header = {41, (cimd2_op_no_t)c.opno};
            c.fill(&o.op);
            // A value that is neither success nor the refusal code, so a result that was never
            // stored cannot pass for one.
            int rc = -9;
            std::string frame = o.encode(variant, &rc);
            // A failed ASSERT ends the whole test and not just this case, so the later rows are
            // not run.
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(frame, variant == CIMD2 ? cimd2_frame(c.opno, 41, c.params)
                                              : smsci_frame(c.opno, 41, c.params));
            // Read back and written again, the frame is the same (MESSAGECOUNT is read into
            // the option list, so a 55 comes back without it).
            Op back;
            // Parsing goes into a second, fresh operation. A parameter that the parser lost would
            // be missing from the frame encoded again below, instead of being supplied by the
            // original.
            ASSERT_EQ(back.parse(variant, frame), 0);
            EXPECT_EQ(back.op.header.trn, 41);
            EXPECT_EQ(back.op.header.operation, c.opno);
            if (c.opno == CIMD2_OP_DELIVERY_REQUEST_RESP) {
                // Takes the single character after "066:", so the counts in the table must have
                // one digit: "066:3" gives "3".
                EXPECT_EQ(back.holder(CIMD2_FIELD_MESSAGECOUNT), c.params.substr(4, 1));
                EXPECT_EQ(back.op.field_messagecount, 0);
            } else {
                EXPECT_EQ(back.encode(variant), frame);
            }
        }
    }
}

TEST(Cimd2Codec, ChecksumIsTheByteSumInUpperCaseHex)
{
    // "1" is 0x31, an odd number: destinations of 1 to 256 of them bring the byte sum to
    // every residue modulo 256, upper-case hexadecimal letters and "FF" among them.
    std::vector<bool> seen(256);
    // No time stamp is set, so the rest of the frame is the same in every round and only moves all
    // the sums by a constant. Since 49 and 256 share no factor, 256 steps of 49 meet each residue
    // exactly once.
    for (size_t k = 1; k <= 256; k++) {
        Op o;
        o.op.header = {1, CIMD2_OP_ENQUIRE_MESSAGE_STATUS};
        set(&o.op.field_destaddr, std::string(k, '1'));
        std::string f = o.encode(CIMD2);
        // The last three bytes are the two checksum digits and ETX; everything before them is
        // summed.
        std::string sum = checksum(f.substr(0, f.size() - 3));
        ASSERT_EQ(f.substr(f.size() - 3), sum + "\x03") << k;
        seen[std::stoi(sum, nullptr, 16)] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(Cimd2Codec, FramesThatCannotBeWrittenAreRefusedWhole)
{
    // The refused bytes are those that would change how the frame is split: TAB ends a parameter,
    // and ETX or CR ends a frame. CR is harmless in the STX/ETX framing and LF is accepted in
    // SMSCI user data, so both travel there. Addresses are held to a stricter rule than user data:
    // LF is refused in one. Only values the operation really writes are checked.
    struct Case {
        const char *what;
        int variant;
        int opno, trn;
        // Points to the member that receives the value. With nullptr only the destination is set,
        // and the case is about the numbers in the header.
        vbuf_t cimd2_op_t::*member;
        std::string value;
        int rc;
    } cases[] = {
        {"ETX in user data (the GSM code of the yen sign)", CIMD2, 3, 1,
         &cimd2_op_t::field_userdata, "price 5\x03", -1},
        {"TAB in user data", CIMD2, 3, 1, &cimd2_op_t::field_userdata, "a\tb", -1},
        {"TAB in an address", SMSCI, 3, 1, &cimd2_op_t::field_destaddr, "12\t3", -1},
        {"ETX in an error text", CIMD2, 53, 1, &cimd2_op_t::field_errortext, "bad\x03", -1},
        {"ETX in a password", CIMD2, 1, 1, &cimd2_op_t::field_password, "p\x03w", -1},
        {"CR in SMSCI user data", SMSCI, 3, 1, &cimd2_op_t::field_userdata, "line\rnext", -1},
        {"CR in CIMD2 user data travels", CIMD2, 3, 1, &cimd2_op_t::field_userdata,
         "line\rnext", 0},
        {"ETX in SMSCI user data", SMSCI, 3, 1, &cimd2_op_t::field_userdata, "a\x03", -1},
        {"STX in user data", CIMD2, 3, 1, &cimd2_op_t::field_userdata, "$\x02", -1},
        {"NUL in user data", CIMD2, 3, 1, &cimd2_op_t::field_userdata, std::string("a\0b", 3), -1},
        {"STX in an address", CIMD2, 53, 1, &cimd2_op_t::field_destaddr, "46\x02" "70", -1},
        {"LF in an address", SMSCI, 3, 1, &cimd2_op_t::field_origaddr, "46\n", -1},
        {"LF in user data travels", SMSCI, 3, 1, &cimd2_op_t::field_userdata, "$\n", 0},
        {"a value the operation does not write is not looked at", CIMD2, 40, 1,
         &cimd2_op_t::field_userdata, "\x03", 0},
        {"operation beyond two digits", CIMD2, 100, 1, nullptr, "", -1},
        {"negative operation", SMSCI, -1, 1, nullptr, "", -1},
        {"transaction beyond three digits", CIMD2, 3, 1000, nullptr, "", -1},
        {"negative transaction", CIMD2, 3, -1, nullptr, "", -1},
        {"SMSCI transaction numbers do not wrap", SMSCI, 3, 100000, nullptr, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Op o;
        o.op.header = {c.trn, (cimd2_op_no_t)c.opno};
        set(&o.op.field_destaddr, "123");
        if (c.member != nullptr)
            set(&(o.op.*c.member), c.value);
        vbuf_t out;
        vbuf_init0(&out);
        // Bytes already in the buffer show that encoding appends, and that a refusal takes back
        // exactly what it had added.
        vbuf_append(&out, "kept");
        EXPECT_EQ(cimd2_encode_pdu(&o.op, &out, c.variant), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(str(out), "kept");
            // After a refusal the buffer must also still end in a NUL at its old length; restoring
            // the length alone would leave part of the abandoned frame there.
            EXPECT_EQ(out.ptr[out.len], 0);
        } else {
            Op back;
            // Skips the four bytes of "kept" that precede the frame.
            ASSERT_EQ(back.parse(c.variant, str(out).substr(4)), 0);
            // Only the accepted submissions carry their value. Operation 40 succeeded because it
            // left the value out, so there is nothing to compare for it.
            if (c.member != nullptr && c.opno == 3) {
                EXPECT_EQ(str(back.op.*c.member), c.value);
            }
        }
        vbuf_freeptr(&out);
    }
    // The appenders refuse numbers that do not fit three digits.
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(cimd2_add_field2(&out, 1000, "x", 1), -1);
    EXPECT_EQ(cimd2_add_fieldint(&out, -1, 5), -1);
    EXPECT_EQ(cimd2_add_hexfield(&out, 1000, "x", 1), -1);
    // The three refused calls wrote nothing, not even the number or the colon.
    EXPECT_EQ(out.len, 0u);
    // An empty value counts as success but adds nothing, which is why the text expected below has
    // no 021.
    EXPECT_EQ(cimd2_add_field2(&out, 21, "", 0), 0);
    // Each byte becomes two upper-case digits, so 0x01 and 0xAB give "01AB" and the value doubles
    // in length.
    EXPECT_EQ(cimd2_add_hexfield(&out, 34, "\x01\xAB", 2), 0);
    EXPECT_EQ(cimd2_add_fieldint(&out, 61, -3), 0);
    EXPECT_EQ(str(out), "034:01AB\t061:-3\t");
    vbuf_freeptr(&out);
}

// ---- Reading ----------------------------------------------------------------------------

TEST(Cimd2Codec, BodiesParse)
{
    const std::string body = std::string("021:123\t060:") + TS + "\t";
    // dest and scts are what the operation holds afterwards, for refused bodies too. Parameters
    // stored before the faulty one stay: in "021:1" followed by a number with a blank, the
    // destination is "1" although the result is -1. A caller must therefore go by the result and
    // not by filled members.
    struct Case {
        const char *what;
        int variant;
        std::string body;
        int rc;
        const char *dest, *scts;
    } cases[] = {
        {"checksum 3F ignored", CIMD2, body + "3F", 0, "123", TS},
        {"checksum 12 reads as an unfinished number", CIMD2, body + "12", 0, "123", TS},
        {"lower-case checksum", CIMD2, body + "a0", 0, "123", TS},
        {"last parameter without TAB", CIMD2, "021:123\t060:" + std::string(TS), 0, "123", TS},
        {"SMSCI last parameter without TAB", SMSCI, "060:" + std::string(TS), 0, "", TS},
        {"empty last value without TAB", CIMD2, "021:123\t060:", -1, "123", ""},
        {"only the checksum", CIMD2, "3F", 0, "", ""},
        {"empty CIMD2 body", CIMD2, "", 0, "", ""},
        {"empty SMSCI body", SMSCI, "", 0, "", ""},
        {"SMSCI body", SMSCI, body, 0, "123", TS},
        {"no value byte in a CIMD2 body", CIMD2, "021:\t12", -1, "", ""},
        {"no value byte in an SMSCI body", SMSCI, "021:\t", 0, "", ""},
        {"colon inside a value", CIMD2, "021:12:34\t3F", 0, "12:34", ""},
        {"repeated parameter keeps the last", CIMD2, "021:1\t021:2\t3F", 0, "2", ""},
        {"non-digit in a parameter number", CIMD2, "02x:1\t3F", -1, "", ""},
        {"blank in a parameter number", CIMD2, "021:1\t 60:2\t3F", -1, "1", ""},
        {"parameter number of four digits", CIMD2, "0021:1\t3F", -1, "", ""},
        {"endless parameter number", CIMD2, std::string(50, '9') + ":1\t3F", -1, "", ""},
        {"parameter without a number", CIMD2, ":1\t3F", -1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Op o;
        // The checksum is not verified. What follows the last TAB is passed over whether it has
        // letters, as in "3F", or looks like the start of a parameter number, as in "12".
        EXPECT_EQ(cimd2_parse_body(nullptr, c.variant, &o.op, c.body.data(), (int)c.body.size()),
                  c.rc);
        EXPECT_EQ(str(o.op.field_destaddr), c.dest);
        EXPECT_EQ(str(o.op.field_scts), c.scts);
    }
}

TEST(Cimd2Codec, ParametersLandInTheirMembersOrTheOptionList)
{
    // One body covers the three ways a parameter can end up: in a string member, in an integer
    // member, or in the option list when it has no member, an unknown number, or is the message
    // count.
    std::string body = "066:7\t028:4477\t777:x\t030:8x\t061:99999999999\t900:-5\t052:\t"
                       "062:-99999999999\t059:abc\t011:pw\t3F";
    Op o;
    ASSERT_EQ(cimd2_parse_body(nullptr, CIMD2, &o.op, body.data(), (int)body.size()), 0);
    EXPECT_EQ(o.holder(CIMD2_FIELD_MESSAGECOUNT), "7");
    // The member keeps its initial 0 although the body said 7. Code that wants a received count
    // has to ask the option list.
    EXPECT_EQ(o.op.field_messagecount, 0);
    EXPECT_EQ(o.holder(CIMD2_FIELD_ORIGVISITEDMSCADDR), "4477");
    EXPECT_EQ(o.holder(777), "x");
    EXPECT_EQ(o.op.field_dcs, 8);              // the leading number
    EXPECT_EQ(o.op.field_statuscode, INT_MAX); // held, not wrapped
    EXPECT_EQ(o.op.field_statuserrorcode, INT_MIN);
    EXPECT_EQ(o.op.field_errorcode, -5);
    // An empty 052 therefore does not read like a missing one: the member goes from unset to 0,
    // and 0 is a value a submission writes.
    EXPECT_EQ(o.op.field_protocolid, 0); // empty: no number
    EXPECT_EQ(o.op.field_cancelmode, 0);
    EXPECT_EQ(str(o.op.field_password), "pw");
    // Neither 050 nor 067 was in the body, so these two still have their initial values, -1 and 0.
    EXPECT_EQ(o.op.field_vprel, -1);
    EXPECT_EQ(o.op.field_priority, 0);
}

TEST(Cimd2Codec, HeaderChecks)
{
    struct Case {
        int variant;
        std::string header;
        // The defaults let refused headers list only the result, since the numbers are not checked
        // for them.
        int rc, opno = 0, trn = 0;
    } cases[] = {
        {CIMD2, "03:255\t", 0, 3, 255},
        {CIMD2, "99:000\t", 0, 99, 0},
        {CIMD2, "0a:001\t", -1},
        {CIMD2, "03:0x1\t", -1},
        {CIMD2, " 3:001\t", -1},
        {CIMD2, "03:-01\t", -1},
        {CIMD2, "03-001\t", -1},
        {CIMD2, "03:001 ", -1},
        {CIMD2, "03:001", -1},
        {CIMD2, "0", -1},
        {SMSCI, "3:17", 0, 3, 17},
        {SMSCI, "40", 0, 40, 0},
        {SMSCI, "1:123456789", 0, 1, 123456789},
        {SMSCI, "1:1234567890", -1},
        {SMSCI, "123:1", -1},
        {SMSCI, "1:", -1},
        {SMSCI, ":1", -1},
        {SMSCI, "1:1:", -1},
        {SMSCI, "1:1x", -1},
        {SMSCI, "a:1", -1},
        {SMSCI, "1", -1},
    };
    // The STX/ETX header must be exactly two digits, colon, three digits and TAB. The SMSCI header
    // has up to two digits for the operation and one to nine for the transaction. Nine digits
    // reach at most 999999999, which fits a 32-bit int, while ten could exceed 2147483647. "40" is
    // accepted without a transaction and reads as 0, but "1" is not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Op o;
        EXPECT_EQ(cimd2_parse_header(nullptr, c.variant, c.header.data(), (int)c.header.size(),
                                     &o.op),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(o.op.header.operation, c.opno);
            EXPECT_EQ(o.op.header.trn, c.trn);
        }
    }
}

// Connects a connector child to one end of a socket pair, so that tests can play the peer with
// sp.send. A test picks the framing through conn.subprotocol before it reads.
class Cimd2Read : public ::testing::Test {
protected:
    void SetUp() override
    {
        cc.connector = &conn;
        cc.FD = sp.FD;
    }
    int read(int tenths = 5)
    {
        // Empties the operation first, so that expectations after a read see only what that read
        // stored and nothing from an earlier frame.
        o.reset();
        deadline_t dl;
        deadline_init(tenths, &dl);
        return cimd2_read_operation(&cc, &o.op, &dl);
    }
    SocketPair sp;
    connector_t conn = {};
    connectorchild_t cc = {};
    Op o;
};

TEST_F(Cimd2Read, FramesOfBothFramingsAreRead)
{
    conn.subprotocol = SUBPROTOCOL_DEFAULT;
    // Both frames arrive in one piece. The first read must stop at its own end byte and leave the
    // second frame for the next call.
    sp.send(cimd2_frame(3, 5, "021:123\t033:hello\t") + cimd2_frame(40, 7, ""));
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(o.op.header.operation, CIMD2_OP_SUBMIT_MESSAGE);
    EXPECT_EQ(o.op.header.trn, 5);
    EXPECT_EQ(str(o.op.field_userdata), "hello");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(o.op.header.operation, CIMD2_OP_ALIVE);

    // SMSCI after its prompt, which the reader passes over.
    conn.subprotocol = SUBPROTOCOL_SMSCI;
    sp.send(">\r\n" + smsci_frame(1, 1, "010:u\t011:p\t") + smsci_frame(2, 3, ""));
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(o.op.header.operation, CIMD2_OP_LOGIN);
    EXPECT_EQ(str(o.op.field_useridentity), "u");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(o.op.header.operation, CIMD2_OP_LOGOUT);
    EXPECT_EQ(o.op.header.trn, 3);
}

TEST_F(Cimd2Read, MalformedFramesAreDroppedOrCloseTheSession)
{
    const std::string good = cimd2_frame(3, 9, "021:555\t");
    const std::string good_smsci = smsci_frame(3, 9, "021:555\t");
    struct Case {
        const char *what;
        int variant;
        std::string bytes;
        int rc;
        bool then_good; // the stream goes on with a good frame, which is read whole
    } cases[] = {
        {"garbage before STX is skipped", CIMD2, "garbage\x03zz" + good, 0, false},
        {"no STX at all", CIMD2, "no frame here\x03", -1, true},
        {"short header", CIMD2, "\x02" "03:0", -1, true},
        {"non-digit header", CIMD2, "\x02" "0a:001\t021:1\t3F\x03", -1, true},
        {"header without its colon", CIMD2, "\x02" "03;001\t021:1\t3F\x03", -1, true},
        {"non-digit parameter number", CIMD2, "\x02" "03:001\t02x:1\t3F\x03", -1, true},
        {"SMSCI header without a TAB", SMSCI, "<3:1234567890123456\r\n", -1, true},
        {"SMSCI non-digit header", SMSCI, "<3:x\t021:1\t\r\n", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one connection, and the framing changes between them. Each must leave
        // the stream empty, or its leftover bytes would disturb the next case.
        conn.subprotocol = (subprotocol_t)c.variant;
        const std::string &next = c.variant == SMSCI ? good_smsci : good;
        sp.send(c.bytes);
        EXPECT_EQ(read(2), c.rc);
        // Shows that a refused frame costs only itself: the next frame on the same connection is
        // read from its start. The first case needs no second frame, since its read has already
        // found the good one behind the garbage.
        if (c.then_good) {
            sp.send(next);
            ASSERT_EQ(read(), 0);
        }
        EXPECT_EQ(o.op.header.trn, 9);
        EXPECT_EQ(str(o.op.field_destaddr), "555");
    }
}

TEST_F(Cimd2Read, EndlessBodyClosesTheSession)
{
    for (int variant : {CIMD2, SMSCI}) {
        // Each framing gets its own connection because the previous round ended with a session
        // given up.
        SocketPair pair;
        cc.FD = pair.FD;
        conn.subprotocol = (subprotocol_t)variant;
        std::string head = variant == CIMD2 ? "\x02" "03:001\t" : "<3:1\t";
        // A body at the limit is still a frame; one byte more is not.
        std::string at_limit(CIMD2_MAX_BODY - 4, 'a');
        pair.send(head + "021:" + at_limit + (variant == CIMD2 ? "\x03" : "\r\n"));
        ASSERT_EQ(read(), 0);
        EXPECT_EQ(o.op.field_destaddr.len, (uint32_t)CIMD2_MAX_BODY - 4);
        pair.send(head + "021:" + std::string(3 * CIMD2_MAX_BODY, 'a'));
        // No end byte is ever sent here. The result is ZOV_READ_GONE and not a timeout, so it is
        // the size limit that stops the read and not the deadline.
        EXPECT_EQ(read(50), ZOV_READ_GONE);
    }
}

TEST_F(Cimd2Read, PeerGoneOrSlowWithinAFrame)
{
    std::string frame = cimd2_frame(3, 1, "021:123\t");
    // Leaves out the last TAB, the checksum and ETX, so the read gets a valid header and then
    // waits for the rest until its deadline.
    sp.send(frame.substr(0, frame.size() - 4));
    EXPECT_EQ(read(1), ZOV_READ_TIMEOUT);
    sp.send(frame.substr(0, 10));
    sp.hangup();
    // A peer that hangs up within a frame is reported differently from one that is only slow.
    EXPECT_EQ(read(), ZOV_READ_GONE);
}

// ---- PDU log and passwords -------------------------------------------------------------

std::vector<std::string> pdu_lines(const TempLogServer &logs, const char *file)
{
    std::vector<std::string> out;
    std::istringstream in(logs.log(file));
    std::string line;
    while (std::getline(in, line)) {
        size_t info = line.find("INFO     ");
        // The marker is nine characters long: "INFO" and five blanks.
        out.push_back(info == std::string::npos ? line : line.substr(info + 9));
    }
    return out;
}

// Joins every regular file below the log directory, so the search for the password covers all logs
// and not just the PDU log.
std::string all_logs(const TempLogServer &logs)
{
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(logs.dir()))
        if (e.is_regular_file())
            all += read_file(e.path());
    return all;
}

TEST(Cimd2PduLog, LinesListParametersAndMaskThePassword)
{
    TempLogServer logs;
    // The most detailed level is set for the server and the connector, so that the debug line that
    // shows a broken body is written too.
    logs.start(XLOG_DEBUG2);
    connector_t conn = {};
    conn.name = (char *)"c1";
    conn.loglevel = XLOG_DEBUG2;
    connectorchild_t cc = {};
    cc.connector = &conn;
    cc.nameno = (char *)"c1:0";
    SocketPair sp;
    cc.FD = sp.FD;
    deadline_t dl;

    // A login read, and a login with a broken body whose DEBUG line shows the body.
    sp.send(cimd2_frame(1, 1, "010:user\t011:Secret9\t") +
            cimd2_frame(1, 3, "010:user\t011:Secret9\tx"));
    Op login;
    deadline_init(10, &dl);
    ASSERT_EQ(cimd2_read_operation(&cc, &login.op, &dl), 0);
    // Reading does not write to the PDU log by itself; the caller does so with this call. The last
    // argument chooses "Read" for 1 and "Write" for 0. The broken login is not dumped, so
    // transaction 3 is missing from the expected lines.
    cimd2_pdudump(&cc, &login.op, 1);
    Op broken;
    deadline_init(10, &dl);
    ASSERT_EQ(cimd2_read_operation(&cc, &broken.op, &dl), -1);
    // A login written.
    Op out;
    out.op.header = {5, CIMD2_OP_LOGIN};
    set(&out.op.field_useridentity, "user");
    set(&out.op.field_password, "Secret9");
    cimd2_pdudump(&cc, &out.op, 0);
    // A submission: integers in their order, user data in hexadecimal, option list last.
    Op sub;
    std::string body = "021:123\t030:0\t033:Hi\t052:0\t056:62\t028:4477\t777:\x01z\t3F";
    sub.op.header = {7, CIMD2_OP_SUBMIT_MESSAGE};
    ASSERT_EQ(cimd2_parse_body(nullptr, CIMD2, &sub.op, body.data(), (int)body.size()), 0);
    cimd2_pdudump(&cc, &sub.op, 1);
    // A response with an error code, one with no parameters, an unknown operation, and a
    // delivery request response whose count is only in its option list.
    Op err;
    err.op.header = {7, CIMD2_OP_SUBMIT_MESSAGE_RESP};
    err.op.field_errorcode = 9;
    set(&err.op.field_errortext, "Message rejected.");
    cimd2_pdudump(&cc, &err.op, 0);
    Op alive;
    alive.op.header = {9, CIMD2_OP_ALIVE_RESPONSE};
    cimd2_pdudump(&cc, &alive.op, 0);
    Op odd;
    odd.op.header = {11, (cimd2_op_no_t)80};
    cimd2_pdudump(&cc, &odd.op, 0);
    Op count;
    count.op.header = {13, CIMD2_OP_DELIVERY_REQUEST_RESP};
    // The count is set in the member and in the option list, but the expected line shows it once,
    // as the list's entry.
    count.op.field_messagecount = 4;
    mgp_option_add(&count.op.oh, CIMD2_FIELD_MESSAGECOUNT, "4");
    cimd2_pdudump(&cc, &count.op, 1);

    // Parameters are in the log's order, not the frame's: integers, then strings, then the option
    // list. "Hi" becomes 4869. A number without a name is shown as "?777", and its value, which
    // has an unprintable byte, in hexadecimal as 017A. The DCS of 0 in the submission is not
    // listed.
    std::vector<std::string> want = {
        "c1:0 Read op:1 (LOGIN) trn:1 PASSWORD:*** USERIDENTITY:user",
        "c1:0 Write op:1 (LOGIN) trn:5 PASSWORD:*** USERIDENTITY:user",
        "c1:0 Read op:3 (SUBMIT_MESSAGE) trn:7 PROTOCOLID:0 STATUSREPORTREQ:62 DESTADDR:123"
        " USERDATA:4869 ORIGVISITEDMSCADDR:4477 ?777:017A",
        "c1:0 Write op:53 (SUBMIT_MESSAGE_RESP) trn:7 ERRORCODE:9 ERRORTEXT:Message rejected.",
        "c1:0 Write op:90 (ALIVE_RESPONSE) trn:9",
        "c1:0 Write op:80 (UNKNOWN) trn:11",
        "c1:0 Read op:55 (DELIVERY_REQUEST_RESP) trn:13 MESSAGECOUNT:4",
    };
    EXPECT_EQ(pdu_lines(logs, "pdu.c1"), want);
    std::string all = all_logs(logs);
    // The password must be in no file at all. The check after it makes this one meaningful: it
    // proves that the broken body was logged with the mask, and not that the line was simply never
    // written.
    EXPECT_EQ(all.find("Secret9"), std::string::npos) << all;
    EXPECT_NE(all.find("011:***"), std::string::npos) << "the DEBUG line of the broken body";
}

// ---- Status maps ------------------------------------------------------------------------

TEST(Cimd2Codec, StatusMapsBothWays)
{
    // The two maps are not inverses. A canceled message goes out as 9, but 9 comes back as
    // deleted, and canceled comes back only from 7. Relayed goes out as 1 and returns as in
    // process. Values without a counterpart, -1 among them, become 0 or MGP_STATUS_UNKNOWN.
    struct {
        int mgp, cimd2;
    } from_mgp[] = {
        {MGP_STATUS_DELIVERED, 4}, {MGP_STATUS_INPROCESS, 1}, {MGP_STATUS_RELAYED, 1},
        {MGP_STATUS_FAILED, 3},    {MGP_STATUS_DELETED, 8},   {MGP_STATUS_EXPIRED, 2},
        {MGP_STATUS_CANCELED, 9},  {MGP_STATUS_QUEUED, 0},    {MGP_STATUS_UNKNOWN, 0},
        {MGP_STATUS_REJECTED, 0},  {-1, 0},
    };
    for (auto c : from_mgp)
        EXPECT_EQ(cimd2_statusfrommgp(c.mgp), c.cimd2) << c.mgp;
    struct {
        int cimd2, mgp;
    } to_mgp[] = {
        {1, MGP_STATUS_INPROCESS}, {2, MGP_STATUS_EXPIRED}, {3, MGP_STATUS_FAILED},
        {4, MGP_STATUS_DELIVERED}, {5, MGP_STATUS_UNKNOWN}, {6, MGP_STATUS_UNKNOWN},
        {7, MGP_STATUS_CANCELED},  {8, MGP_STATUS_DELETED}, {9, MGP_STATUS_DELETED},
        {0, MGP_STATUS_UNKNOWN},   {-1, MGP_STATUS_UNKNOWN},
    };
    for (auto c : to_mgp)
        EXPECT_EQ(cimd2_statustomgp(c.cimd2), c.mgp) << c.cimd2;
}

// ---- tshark ----------------------------------------------------------------------------

TEST(Cimd2Tshark, FramesTheGatewayWritesDecodeCleanly)
{
    if (!tshark_installed())
        GTEST_SKIP() << "tshark is not installed";
    const int port = 9971;
    PcapFile cap;
    int conv = cap.conversation(40001, port);
    // number is the packet's position in the capture, by which the decoded row is found again.
    // expect maps tshark field names to the text tshark prints for them.
    struct Frame {
        int number;
        std::string bytes;
        std::map<std::string, std::string> expect;
    };
    std::vector<Frame> frames;
    // Encodes one operation, puts it into the capture in the given direction and remembers what
    // tshark should show. expect is taken by value because the operation and transaction numbers
    // are added to it for every frame.
    auto add = [&](int opno, int trn, const std::function<void(cimd2_op_t *)> &fill,
                   bool from_client, std::map<std::string, std::string> expect) {
        Op o;
        o.op.header = {trn, (cimd2_op_no_t)opno};
        fill(&o.op);
        int rc = -9;
        std::string bytes = o.encode(CIMD2, &rc);
        // Within a lambda, ASSERT leaves only the lambda: the test is marked as failed and goes on
        // without this frame.
        ASSERT_EQ(rc, 0);
        expect["cimd.opcode"] = std::to_string(opno);
        expect["cimd.pnumber"] = std::to_string(trn);
        frames.push_back({cap.segment(conv, from_client, bytes), bytes, expect});
    };
    auto none = [](cimd2_op_t *) {};
    // As client of an SMSC.
    add(CIMD2_OP_LOGIN, 1, [](cimd2_op_t *o) {
        set(&o->field_useridentity, "gw");
        set(&o->field_password, "pw1");
    }, true, {{"cimd.ui", "gw"}, {"cimd.passwd", "pw1"}});
    add(CIMD2_OP_SUBMIT_MESSAGE, 3, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_origaddr_alphanum, "Shop");
        set(&o->field_userdata, "Hello world");
        o->field_vprel = 167;
        o->field_status_report_req = 62;
        o->field_priority = 1;
    }, true, {{"cimd.da", "4917012345"}, {"cimd.aoi", "Shop"}, {"cimd.ud", "Hello world"},
              {"cimd.dcs", "0x00"}, {"cimd.vpr", "167"}, {"cimd.srr", "62"}});
    add(CIMD2_OP_SUBMIT_MESSAGE, 5, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_origaddr, "4930123");
        o->field_dcs = 8;
        set(&o->field_udh, "050003AA0201");
        set(&o->field_userdata_binary, "00480069");
        set(&o->field_vpabs, TS);
        o->field_protocolid = 0;
        set(&o->field_deltimeabs, TS);
        o->field_tariff_class = 1;
        o->field_service_description = 2;
        o->field_replypath = 1;
    }, true, {{"cimd.oa", "4930123"}, {"cimd.dcs", "0x08"}, {"cimd.udh", "050003AA0201"},
              {"cimd.udb", "00480069"}, {"cimd.vpa", TS}, {"cimd.fdta", TS}});
    add(CIMD2_OP_ENQUIRE_MESSAGE_STATUS, 7, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_scts, TS);
    }, true, {{"cimd.da", "4917012345"}, {"cimd.scts", TS}});
    add(CIMD2_OP_DELIVERY_REQUEST, 9, [](cimd2_op_t *o) { o->field_dlrmode = 1; }, true,
        {{"cimd.drmode", "1"}});
    add(CIMD2_OP_CANCEL_MESSAGE, 11, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_scts, TS);
        o->field_cancelmode = 2;
    }, true, {{"cimd.cm", "2"}, {"cimd.scts", TS}});
    add(CIMD2_OP_ALIVE, 13, none, true, {});
    add(CIMD2_OP_LOGOUT, 15, none, true, {});
    // Answers to what an SMSC sends.
    add(CIMD2_OP_DELIVER_MESSAGE_RESP, 2, none, true, {});
    add(CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE, 4, none, true, {});
    add(CIMD2_OP_ALIVE_RESPONSE, 6, none, true, {});
    // As SMSC towards an application.
    add(CIMD2_OP_LOGIN_RESP, 1, none, false, {});
    add(CIMD2_OP_LOGIN_RESP, 3, [](cimd2_op_t *o) {
        o->field_errorcode = 100;
        set(&o->field_errortext, "Invalid login");
    }, false, {{"cimd.errcode", "100"}, {"cimd.errtext", "Invalid login"}});
    add(CIMD2_OP_SUBMIT_MESSAGE_RESP, 5, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_scts, TS);
    }, false, {{"cimd.da", "4917012345"}, {"cimd.scts", TS}});
    add(CIMD2_OP_SUBMIT_MESSAGE_RESP, 7, [](cimd2_op_t *o) {
        o->field_errorcode = 9;
        set(&o->field_errortext, "Message rejected.");
    }, false, {{"cimd.errcode", "9"}});
    add(CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP, 9, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4917012345");
        set(&o->field_scts, TS);
        o->field_statuscode = 4;
        set(&o->field_dischargetime, TS);
    }, false, {{"cimd.stcode", "4"}, {"cimd.dt", TS}});
    add(CIMD2_OP_DELIVERY_REQUEST_RESP, 11, [](cimd2_op_t *o) { o->field_messagecount = 2; },
        false, {{"cimd.mcount", "2"}});
    add(CIMD2_OP_CANCEL_MESSAGE_RESP, 13, none, false, {});
    add(CIMD2_OP_LOGOUT_RESP, 15, none, false, {});
    add(CIMD2_OP_SET_RESP, 17, none, false, {});
    add(CIMD2_OP_GET_RESP, 19, none, false, {});
    add(CIMD2_OP_ALIVE_RESPONSE, 21, none, false, {});
    add(80, 23, none, false, {});
    add(CIMD2_OP_DELIVER_MESSAGE, 2, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4930123");
        set(&o->field_origaddr, "4917012345");
        set(&o->field_scts, TS);
        set(&o->field_userdata, "Reply");
        o->field_protocolid = 0;
    }, false, {{"cimd.oa", "4917012345"}, {"cimd.ud", "Reply"}, {"cimd.dcs", "0x00"}});
    add(CIMD2_OP_DELIVER_STATUS_REPORT, 4, [](cimd2_op_t *o) {
        set(&o->field_destaddr, "4930123");
        set(&o->field_scts, TS);
        o->field_statuscode = 4;
        o->field_statuserrorcode = 0;
        set(&o->field_dischargetime, TS);
        set(&o->field_origaddr, "4917012345");
    }, false, {{"cimd.stcode", "4"}, {"cimd.sterrcode", "0"}, {"cimd.dt", TS}});

    std::string path = (std::filesystem::current_path() / "cimd2_written.pcap").string();
    ASSERT_TRUE(cap.save(path));
    // Tells tshark to decode this port as CIMD rather than go by the port number alone.
    std::string decode_as = "tcp.port==" + std::to_string(port) + ",cimd";
    // The filter lets through only malformed packets and those with a note of error severity or
    // worse, so empty output means that there were none. The status is checked first, since a run
    // that failed could also print nothing.
    TsharkRun bad = tshark_run({"-r", path, "-d", decode_as, "-Y",
                                "_ws.malformed or _ws.expert.severity>=error"});
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "");
    // The dissector checks the checksum and says so in the summary line.
    std::vector<std::string> names = {"frame.number", "_ws.col.Info"};
    for (const Frame &f : frames)
        for (const auto &e : f.expect)
            if (std::find(names.begin(), names.end(), e.first) == names.end())
                names.push_back(e.first);
    // Fields are separated by TABs, and only the first occurrence of a field is printed, so each
    // column holds one value. The -e arguments must follow the order of names, which is used below
    // to label the columns.
    std::vector<std::string> args = {"-r", path, "-d", decode_as, "-Y", "cimd", "-T", "fields",
                                     "-E", "separator=/t", "-E", "occurrence=f"};
    for (const auto &n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    TsharkRun run = tshark_run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<int, std::map<std::string, std::string>> decoded = tshark_field_rows(run.out, names);
    // One decoded row for each written frame: none was passed over by the dissector.
    EXPECT_EQ(decoded.size(), frames.size()) << run.out;
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.bytes);
        // Checked before the lookup, because operator[] on a map would insert an empty row for a
        // missing frame and hide the real cause behind a list of differing fields.
        ASSERT_TRUE(decoded.count(f.number)) << run.out;
        auto &row = decoded[f.number];
        EXPECT_EQ(row["_ws.col.Info"].find("invalid"), std::string::npos) << row["_ws.col.Info"];
        for (const auto &e : f.expect)
            EXPECT_EQ(row[e.first], e.second) << e.first;
    }
}

} // namespace
