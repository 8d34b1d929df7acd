/*
 * Tests the UCP codec, its socket reader and its PDU log against records built by hand. Expected
 * bytes come from record() and checksum(), which share no code with the encoder, while Op carries
 * a record through parsing or encoding and owns the operation in between. The first tests work on
 * memory alone, UcpRead feeds the same kinds of record through a socket pair, and the log test
 * checks that passwords are masked in all log files. The last test writes encoded records into a
 * capture and compares what tshark decodes with the values put in. A change to field order,
 * padding or error codes in the codec has to be matched in the tables here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "smsc/ucpcodec.h"
#include "support/netutil.h"
#include "support/pcapfile.h"
#include "support/testutil.h"
#include "support/tshark.h"
#include "support/ucpwire.h"

namespace {

// Copies by length, not up to a NUL, so a buffer with a zero byte inside is compared whole.
std::string str(const vbuf_t &v)
{
    return std::string((const char *)v.ptr, v.len);
}

// The checksum as the protocol defines it, computed apart from the codec.
std::string checksum(const std::string &from_trn_to_last_slash)
{
    unsigned sum = 0;
    for (unsigned char c : from_trn_to_last_slash)
        sum += c;
    char out[3];
    // Only the low eight bits count: a byte sum of 1146 is 4 * 256 + 122 and gives "7A".
    snprintf(out, sizeof(out), "%02X", sum & 0xFF);
    return out;
}

// A framed record for a data part; len < 0 computes LEN.
std::string record(int trn, char o_r, int ot, const std::string &data, int len = -1)
{
    char head[32];
    snprintf(head, sizeof(head), "%02d/%05d/%c/%02d/", trn,
             len < 0 ? (int)data.size() + 16 : len, o_r, ot);
    std::string body = std::string(head) + data;
    return "\x02" + body + checksum(body) + "\x03";
}

// Ties one ucp_op_t to its working buffer and clears it at the end of the scope. Hand it on by
// reference: a copy would take over the raw pointers inside op, and its destructor would clear
// them a second time.
struct Op {
    Op() { ucp_op_init(&op, buf, sizeof(buf)); }
    ~Op() { ucp_op_clear(&op); }
    // Runs the two parsing steps in the order they depend on: the header fills op.header, and the
    // body is then read according to that operation and O/R. A refused header returns its own
    // code, -2 in these tests, and the body is not looked at; a refused body gives -1.
    int parse(const std::string &rec)
    {
        // rec is a framed record: STX, header, body.
        int rc = ucp_parse_header(nullptr, rec.data() + 1, &op);
        if (rc != 0)
            return rc;
        // The body handed over still ends with the checksum and ETX, since ucp_parse_data checks
        // both against LEN.
        std::string body = rec.substr(1 + UCP_HEADER_LEN);
        return ucp_parse_data(nullptr, &op, body.data(), (int)body.size());
    }
    // Returns the whole framed record. The result code of ucp_op_encode is dropped, so a refused
    // operation shows up as an empty string; tests that care about the code call the encoder
    // themselves.
    std::string encode(int is_response)
    {
        vbuf_t out;
        vbuf_init0(&out);
        ucp_op_encode(&op, &out, is_response);
        std::string s = str(out);
        vbuf_freeptr(&out);
        return s;
    }
    std::string holder(int key)
    {
        const char *v = mgp_oh_get(&op.oh, key);
        return v ? v : "<none>";
    }
    ucp_op_t op;
    unsigned char buf[4096];
};

// Resets the length first because vbuf_append adds to what is there; without it a second call
// would join both values. The value ends at its first NUL.
void set(vbuf_t *v, const char *s)
{
    v->len = 0;
    vbuf_append(v, s);
}

// ---- Codec both ways --------------------------------------------------------------------

TEST(UcpCodec, Operation01ParsesAndEncodesToTheSameRecord)
{
    std::string data = "0612345/1234//3/616263/";
    std::string rec = record(7, 'O', 1, data);
    // The 23 bytes of data and the 16 around them make 39, which checks the record() helper itself
    // before the codec is judged by it.
    EXPECT_EQ(rec.substr(1, 14), "07/00039/O/01/");
    Op in;
    ASSERT_EQ(in.parse(rec), 0);
    EXPECT_EQ(in.op.header.trn, 7);
    // After ucp_parse_data, datalen is the size of the data part alone, 39 - 16 = 23, and no
    // longer the LEN of the header.
    EXPECT_EQ(in.op.header.datalen, 23);
    EXPECT_EQ(str(in.op.field_adc), "0612345");
    EXPECT_EQ(str(in.op.field_oadc), "1234");
    EXPECT_EQ(in.op.field_ac.len, 0u);
    EXPECT_EQ(in.op.field_mt, 3);
    EXPECT_EQ(str(in.op.field_msg), "616263");
    EXPECT_EQ(in.encode(0), rec);
}

TEST(UcpCodec, ChecksumIsTheByteSumInUpperCaseHex)
{
    auto encode31 = [](const std::string &adc) {
        Op o;
        o.op.header.trn = 1;
        o.op.header.operation = 31;
        set(&o.op.field_adc, adc.c_str());
        set(&o.op.field_npid, "0539");
        return o.encode(0);
    };
    auto sum_of = [](const std::string &rec) {
        unsigned sum = 0;
        // Starts behind STX and stops before the last three bytes, the two checksum digits and
        // ETX.
        for (size_t i = 1; i + 3 < rec.size(); i++)
            sum += (unsigned char)rec[i];
        return sum;
    };
    // Pick a three-character ADC that brings the byte sum to 255 modulo 256 (as a sum of 511
    // does): the checksum is "FF", never lower-case.
    unsigned extra = (255 + 256 * 4 - sum_of(encode31("!!!"))) % 256;
    std::string adc = "!!!";
    for (char &c : adc) {
        // A character can grow by at most 89, from "!" to "z", which keeps it printable and away
        // from the slash when it starts at "!" and takes the full step. The missing 166 is spread
        // as 89, 77 and 0, giving the ADC "zn!". Three characters can take up 267, more than the
        // 255 that can ever be missing.
        unsigned add = std::min(extra, 89u);
        c = (char)(c + add);
        extra -= add;
    }
    std::string rec = encode31(adc);
    EXPECT_EQ(sum_of(rec) % 256, 255u) << rec;
    EXPECT_EQ(rec.substr(rec.size() - 3, 2), "FF");
    for (const char *a : {"0612345", "abc", "~~~~~~~~~~~~"}) {
        std::string r = encode31(a);
        EXPECT_EQ(r.substr(r.size() - 3, 2), checksum(r.substr(1, r.size() - 4))) << a;
    }
}

// A result's layout depends on both the operation and A or N. Operations 30 and 53 may end after
// the first field, while 60 may not. Fields read before a cut stay set although the code is -1:
// the nack that ends after its EC still reports 2.
TEST(UcpCodec, ResultsParseByOperationAndAnswer)
{
    struct Case {
        const char *what;
        int ot;
        std::string data;
        int rc;
        char a_or_n;
        const char *adc, *scts, *sm;
        int ec;
    } cases[] = {
        {"51 ack with AdC:SCTS", 51, "A//0612345:020110123456/", 0, 'A', "0612345",
         "020110123456", "", 0},
        {"51 ack without ':'", 51, "A//0612345/", 0, 'A', "", "", "", 0},
        {"01 ack with AdC:SCTS", 1, "A/0612345:020110123456/", 0, 'A', "0612345",
         "020110123456", "", 0},
        {"30 ack after its first field", 30, "A/", 0, 'A', "", "", "", 0},
        {"53 ack after its first field", 53, "A/", 0, 'A', "", "", "", 0},
        {"60 ack with SM", 60, "A/ok/", 0, 'A', "", "", "ok", 0},
        {"60 ack cut after its first field", 60, "A/", -1, 'A', "", "", "", 0},
        {"nack", 51, "N/02/Syntax error/", 0, 'N', "", "", "Syntax error", 2},
        {"nack cut after EC", 51, "N/02/", -1, 'N', "", "", "", 2},
        {"empty result body", 51, "", -1, 0, "", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Op o;
        EXPECT_EQ(o.parse(record(5, 'R', c.ot, c.data)), c.rc);
        EXPECT_EQ(o.op.a_or_n, c.a_or_n);
        EXPECT_EQ(str(o.op.field_adc), c.adc);
        EXPECT_EQ(str(o.op.field_scts), c.scts);
        EXPECT_EQ(str(o.op.field_sm), c.sm);
        EXPECT_EQ(o.op.field_ec, c.ec);
    }
}

// The operation decides how many fields precede the address and time: 01 writes "A/0612345:..."
// and 51 puts an empty field in between. An EC of 4 goes out as "04", but an EC of 0 leaves its
// field empty.
TEST(UcpCodec, ResultsEncodeByOperation)
{
    struct Case {
        int ot;
        char a_or_n;
        int ec;
        const char *adc, *scts, *sm;
        std::string data;
    } cases[] = {
        {1, 'A', 0, "0612345", "020110123456", "", "A/0612345:020110123456/"},
        {51, 'A', 0, "0612345", "020110123456", "", "A//0612345:020110123456/"},
        {31, 'A', 0, "", "", "", "A//"},
        {60, 'A', 0, "", "", "", "A//"},
        {53, 'A', 0, "", "", "", "A///"},
        {51, 'N', 4, "", "", "Operation not allowed", "N/04/Operation not allowed/"},
        {60, 'N', 0, "", "", "", "N///"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        Op o;
        o.op.header.trn = 42;
        o.op.header.operation = c.ot;
        o.op.a_or_n = c.a_or_n;
        o.op.field_ec = c.ec;
        set(&o.op.field_adc, c.adc);
        set(&o.op.field_scts, c.scts);
        set(&o.op.field_sm, c.sm);
        // record() computes LEN and checksum on its own, so this compares the framing as well as
        // the data part.
        EXPECT_EQ(o.encode(1), record(42, 'R', c.ot, c.data));
    }
}

TEST(UcpCodec, Operations5xTakeTheirThirtyThreeFields)
{
    // Indexes here count from 0, while the keys given to ucp_fields5x in later tests count from 1:
    // MT is f[18] here and {19, ...} there. Entries not set below are sent as empty fields.
    std::vector<std::string> f(33);
    f[0] = "0612345";     // ADC
    f[1] = "4321";        // OADC
    f[5] = "1";           // NT
    f[12] = "020110";     // VP... read as text
    f[15] = "0";          // DST
    f[18] = "3";          // MT
    f[19] = "0024";       // NB
    f[20] = "414243";     // MSG
    f[24] = "1";          // MCLS
    f[29] = "0612";       // HPLMN
    f[30] = "01030201FF"; // XSER
    // Puts a slash after each field, the last one included, so the number of slashes equals the
    // number of fields.
    auto join = [](const std::vector<std::string> &v) {
        std::string s;
        for (const auto &x : v)
            s += x + "/";
        return s;
    };
    {
        Op o;
        ASSERT_EQ(o.parse(record(3, 'O', 52, join(f))), 0);
        EXPECT_EQ(o.op.syntax_ec, 0);
        EXPECT_EQ(str(o.op.field_adc), "0612345");
        EXPECT_EQ(o.op.field_nt, 1);
        EXPECT_EQ(o.op.field_dst, 0);
        EXPECT_EQ(o.op.field_mt, 3);
        // NB is decimal and counts bits: "0024" is 24, which is exactly the three bytes of
        // "414243".
        EXPECT_EQ(o.op.field_nb, 24); // what the writer writes, the reader reads
        EXPECT_EQ(str(o.op.field_hplmn), "0612");
        EXPECT_EQ(str(o.op.field_msg), "414243");
        EXPECT_EQ(o.op.field_mcls, 1);
        EXPECT_EQ(str(o.op.field_xser), "01030201FF");
        // Empty numbers do not all read alike: an empty LRQ gives -1, meaning not set, while an
        // empty DD gives 0.
        EXPECT_EQ(o.op.field_lrq, -1);
        EXPECT_EQ(o.op.field_dd, 0);
    }
    {
        // One field short or one too many: a syntax error the client is answered with.
        std::vector<std::string> shorter(f.begin(), f.end() - 1), longer = f;
        longer.push_back("extra");
        for (const auto &fields : {shorter, longer}) {
            Op o;
            EXPECT_EQ(o.parse(record(3, 'O', 52, join(fields))), -1);
            EXPECT_EQ(o.op.syntax_ec, UCP_EC_SYNTAX);
        }
    }
    {
        // Encoded: NB written as four digits when set, HPLMN and the rest as parsed.
        Op o;
        o.op.header.trn = 3;
        o.op.header.operation = 51;
        set(&o.op.field_adc, "0612345");
        set(&o.op.field_oadc, "4321");
        o.op.field_nt = 1;
        set(&o.op.field_vp, "020110");
        // A number set to 0 is written as "0", while those left as ucp_op_init made them go out as
        // empty fields. The expected record has "0" for DST and nothing in the untouched
        // positions.
        o.op.field_dst = 0;
        o.op.field_mt = 3;
        o.op.field_nb = 24;
        set(&o.op.field_msg, "414243");
        o.op.field_mcls = 1;
        set(&o.op.field_hplmn, "0612");
        set(&o.op.field_xser, "01030201FF");
        EXPECT_EQ(o.encode(0), record(3, 'O', 51, join(f)));
    }
}

TEST(UcpCodec, Operation60LoginEncodesAndParses)
{
    Op o;
    o.op.header.trn = 1;
    o.op.header.operation = 60;
    set(&o.op.field_oadc, "user");
    set(&o.op.field_oton, "6");
    set(&o.op.field_onpi, "5");
    o.op.field_styp = 1;
    set(&o.op.field_pwd, "736563726574");
    set(&o.op.field_vers, "0100");
    // An OPID of 0 is a value and is written with two digits as "00"; the login in the PDU log
    // test leaves it unset and gets an empty field.
    o.op.field_opid = 0;
    std::string rec = o.encode(0);
    EXPECT_EQ(rec, record(1, 'O', 60, "user/6/5/1/736563726574//0100////00//"));
    Op in;
    ASSERT_EQ(in.parse(rec), 0);
    EXPECT_EQ(str(in.op.field_oadc), "user");
    EXPECT_EQ(in.op.field_styp, 1);
    EXPECT_EQ(str(in.op.field_pwd), "736563726574");
    // Fields that are written from members land in the holder when read.
    EXPECT_EQ(in.holder(UCP_FIELD_OTON), "6");
    EXPECT_EQ(in.holder(UCP_FIELD_VERS), "0100");
    EXPECT_EQ(in.holder(UCP_FIELD_OPID), "00");
    // The member stays empty after reading, so code that needs VERS from a received login has to
    // ask the holder.
    EXPECT_EQ(in.op.field_vers.len, 0u);
}

// Operations that are read whole but cannot be taken: each is answered with the error
// that says why (checksum 01, syntax 02, unknown operation 03), and nothing of it is used.
TEST(UcpCodec, OperationsThatCannotBeTakenCarryTheirError)
{
    const std::string login = "client/6/5/1/7077//0100//////";
    std::string bad_sum = record(1, 'O', 60, login);
    // Changes the last checksum digit to one that surely differs: "0" becomes "1" and anything
    // else becomes "0".
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    std::string not_hex = record(1, 'O', 31, "0612345/0539/");
    not_hex.replace(not_hex.size() - 3, 2, "G0");
    // Its checksum is 7A, written here as 7a.
    std::string lower = record(1, 'O', 31, "AD/0539/");
    // Lowers just the two checksum digits in front of ETX; the addresses were summed as they stand
    // and must not change.
    std::transform(lower.end() - 3, lower.end() - 1, lower.end() - 3, ::tolower);
    std::string many;
    // Makes 20000 bytes of data and a LEN of 20016, which still fits the header, so the refusal
    // has to come from the number of fields.
    for (int i = 0; i < 10000; i++)
        many += "1/";
    struct Case {
        const char *what;
        std::string rec;
        int ec;
    } cases[] = {
        {"login", record(1, 'O', 60, login), 0},
        {"login with a wrong checksum", bad_sum, UCP_EC_CHECKSUM},
        {"checksum that is not hexadecimal", not_hex, UCP_EC_CHECKSUM},
        {"checksum in lower case", lower, 0},
        {"ten thousand fields", record(1, 'O', 51, many), UCP_EC_SYNTAX},
        {"MT 9", record(1, 'O', 51, ucp_fields5x({{1, "0612345"}, {19, "9"}, {21, "41"}})),
         UCP_EC_SYNTAX},
        {"MT 4 in an operation 01", record(1, 'O', 1, "0612345/1234//4/41/"), UCP_EC_SYNTAX},
        {"NB of 99999999", record(1, 'O', 51, ucp_fields5x({{1, "0612345"}, {19, "4"}, {20, "99999999"},
                                                      {21, "41"}})),
         UCP_EC_SYNTAX},
        {"NB beyond its MSG", record(1, 'O', 51, ucp_fields5x({{19, "4"}, {20, "0009"}, {21, "41"}})),
         UCP_EC_SYNTAX},
        {"NB that MSG holds", record(1, 'O', 51, ucp_fields5x({{19, "4"}, {20, "0008"}, {21, "41"}})), 0},
        {"number with a letter", record(1, 'O', 51, ucp_fields5x({{4, "1x"}})), UCP_EC_SYNTAX},
        {"number beyond an int", record(1, 'O', 51, ucp_fields5x({{6, "99999999999"}})), UCP_EC_SYNTAX},
        {"ETX in an address", record(1, 'O', 51, ucp_fields5x({{1, "49\x03" "12"}})), UCP_EC_SYNTAX},
        {"STX in an address", record(1, 'O', 1, "49\x02" "12/1234//3/41/"), UCP_EC_SYNTAX},
        {"NUL in a field", record(1, 'O', 1, std::string("0612345/12") + '\0' + "34//3/41/"),
         UCP_EC_SYNTAX},
        {"operation 99", record(1, 'O', 99, "a/b/"), UCP_EC_UNSUPPORTED},
        {"operation 61", record(1, 'O', 61, "a/b/"), UCP_EC_UNSUPPORTED},
        {"operation 02", record(1, 'O', 2, "a/b/"), UCP_EC_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        Op o;
        // ucp_parse_data gives -1 for each of these errors; which one it was is found in syntax_ec
        // alone, and that must be 0 for an accepted operation.
        EXPECT_EQ(o.parse(c.rec), c.ec == 0 ? 0 : -1) << c.what;
        EXPECT_EQ(o.op.syntax_ec, c.ec) << c.what;
    }
    // Results are taken as far as they go, whatever their checksum: nobody answers them.
    std::string result = record(1, 'R', 31, "A//");
    result[result.size() - 2] = result[result.size() - 2] == '0' ? '1' : '0';
    Op r;
    EXPECT_EQ(r.parse(result), 0);
    EXPECT_EQ(r.op.a_or_n, 'A');
}

// A value with "/" would go out as further fields and STX or ETX would cut the record: an
// operation holding one is not encoded; a result writes such bytes as blanks, since its
// texts echo what others sent and the answer must still go out.
TEST(UcpCodec, SeparatorsNeverReachTheWire)
{
    struct Case {
        const char *what;
        // A pointer to member lets one loop put the bad value into a different field each time.
        vbuf_t ucp_op_t::*field;
        const char *value;
    } cases[] = {
        {"ADC with a slash", &ucp_op_t::field_adc, "4670/123"},
        {"OADC with a slash", &ucp_op_t::field_oadc, "12/34"},
        {"AC with ETX", &ucp_op_t::field_ac, "1\x03"},
        {"MSG with STX", &ucp_op_t::field_msg, "\x02"},
        {"XSER with LF", &ucp_op_t::field_xser, "01\n"},
    };
    for (const Case &c : cases) {
        Op o;
        o.op.header.operation = 51;
        set(&(o.op.*c.field), c.value);
        // The field check and the encoder have to agree: if badfield reports a field, the encoder
        // must return -1 and leave the output buffer untouched, so a caller never sends half a
        // record.
        EXPECT_NE(ucp_op_badfield(&o.op), 0) << c.what;
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(ucp_op_encode(&o.op, &out, 0), -1) << c.what;
        EXPECT_EQ(out.len, 0u) << c.what;
        vbuf_freeptr(&out);
    }
    Op held;
    mgp_option_add(&held.op.oh, UCP_FIELD_NPWD, "a/b");
    // Values in the option holder are checked too, and the answer names the key that holds the bad
    // value.
    EXPECT_EQ(ucp_op_badfield(&held.op), UCP_FIELD_NPWD);

    Op nak;
    // The header members are TRN, data length, O/R and operation. The length may be 0 here because
    // the encoder works it out when it frames the record.
    nak.op.header = {5, 0, 'R', 51};
    nak.op.a_or_n = 'N';
    nak.op.field_ec = 4;
    set(&nak.op.field_sm, "no/route\x03x");
    // The slash and the ETX each become one blank, so the text keeps its length and the result
    // still has its two fields after N.
    EXPECT_EQ(nak.encode(1), record(5, 'R', 51, "N/04/no route x/"));
    Op ack;
    ack.op.header = {6, 0, 'R', 51};
    ack.op.a_or_n = 'A';
    set(&ack.op.field_adc, "49\x03" "12");
    set(&ack.op.field_scts, "131226230000");
    EXPECT_EQ(ack.encode(1), record(6, 'R', 51, "A//49 12:131226230000/"));
}

// Every record the reader takes is written back by the encoder as a record the reader
// takes again, and the same one after a second turn: a proxy or a log that re-encodes what
// it read never produces what its own reader refuses. What cannot be written back (control
// bytes, an O/R that is neither, a length that is not the record's) is refused as read.
TEST(UcpCodec, RecordsTheReaderTakesSurviveARoundTrip)
{
    const std::string accepted[] = {
        record(7, 'O', 1, "0612345/1234//3/616263/"),
        record(2, 'O', 3, "0612345/1234//0/////////1/0101201200/3/41/"),
        record(4, 'O', 30, "0612345/1234//1//0100/1/0101201200/0101201300/41/"),
        record(9, 'O', 31, "0612345/0539/"),
        record(3, 'O', 51, ucp_fields5x({{1, "0612345"}, {2, "4321"}, {19, "3"}, {21, "414243"}})),
        record(3, 'O', 52, ucp_fields5x({{1, "0612345"}, {19, "4"}, {20, "0008"}, {21, "41"},
                                     {31, "01030201FF"}})),
        record(3, 'O', 53, ucp_fields5x({{1, "0612345"}, {15, "020110123456"}, {16, "0"},
                                     {17, "000"}, {19, "3"}, {21, "41"}})),
        record(3, 'O', 50, ucp_fields5x({{1, "0612345"}, {19, "3"}, {21, "41"}})),
        record(3, 'O', 59, ucp_fields5x({{1, "0612345"}})),
        record(1, 'O', 60, "client/6/5/1/7077//0100//////"),
        record(5, 'R', 1, "A/0612345:020110123456/"),
        record(5, 'R', 31, "A//"),
        record(5, 'R', 51, "A//0612345:020110123456/"),
        record(5, 'R', 53, "A//"),
        record(5, 'R', 60, "A/ok/"),
        record(5, 'R', 51, "N/02/Syntax error/"),
        record(5, 'R', 60, "N///"),
    };
    for (const std::string &rec : accepted) {
        SCOPED_TRACE(rec.substr(1, rec.size() - 2));
        Op in;
        ASSERT_EQ(in.parse(rec), 0);
        int response = in.op.header.o_r == 'R';
        std::string once = in.encode(response);
        // Op::encode hides a refusal as an empty string, so this catches a record that was read
        // but could not be written.
        ASSERT_FALSE(once.empty());
        Op again;
        ASSERT_EQ(again.parse(once), 0) << once;
        // The second encoding is compared with the first, not with the input, since the encoder
        // may write the same content in another form: the table feeds "A//" as answer to operation
        // 53, while an empty answer to 53 is written "A///".
        EXPECT_EQ(again.encode(response), once);
    }

    std::string no_etx = record(9, 'O', 31, "0612345/0539/");
    no_etx.back() = 'x';
    // The input the fuzzer found: O/R "@", LEN 600 for a record of 46 bytes, a NUL and a
    // 0x01 inside the last field.
    const std::string fuzzed("\x02" "06/00600/@/58///5/4//1//0/0/7//1////1///23\x01\0" "09\x03", 48);
    struct Case {
        const char *what;
        std::string rec;
    } refused[] = {
        {"the fuzzed record", fuzzed},
        {"O/R that is neither", record(6, '@', 31, "0612345/0539/")},
        {"LEN beyond the record", record(9, 'O', 31, "0612345/0539/", 40)},
        {"LEN short of the record", record(9, 'O', 31, "0612345/0539/", 20)},
        {"LEN beyond a result", record(5, 'R', 31, "A//", 25)},
        {"no ETX where LEN ends", no_etx},
        {"NUL in a result's text", record(5, 'R', 51, std::string("N/02/bad") + '\0' + "x/")},
        {"0x01 in a result's AdC", record(5, 'R', 51, "A//06\x01" "12:020110123456/")},
        {"ESC in a result's SM", record(5, 'R', 60, "A/o\x1bk/")},
        {"result neither A nor N", record(5, 'R', 51, "X/02/x/")},
        {"result with a longer first field", record(5, 'R', 51, "AN//0612345:020110123456/")},
        {"EC that is no number", record(5, 'R', 51, "N/0x/bad/")},
        {"operation with 0x01 in a field", record(7, 'O', 1, "0612345/12\x01" "34//3/41/")},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        Op o;
        // Some of these fail in the header with -2 and others in the body with -1; what matters
        // here is that none is accepted.
        EXPECT_NE(o.parse(c.rec), 0);
    }
}

// ---- Headers and malformed input -------------------------------------------------------

TEST(UcpCodec, HeaderChecks)
{
    struct Case {
        const char *header;
        int rc;
    } cases[] = {
        {"01/00016/O/31/", 0},
        {"99/65535/R/60/", 0},
        {"01/00015/O/31/", -2}, // no room for the checksum
        {"01/00000/O/31/", -2},
        {"01/65536/O/31/", -2}, // beyond the 16-bit length
        {"01/69999/O/31/", -2},
        {"01/70000/O/31/", -2},
        {"01/0001x/O/31/", -2},
        {"0a/00016/O/31/", -2},
        {"01/00016/O/3 /", -2},
        {"01-00016/O/31/", -2},
        {"01/00016-O/31/", -2},
        {"01/00016/O-31/", -2},
        {"01/00\x01" "16/O/31/", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Op o;
        EXPECT_EQ(ucp_parse_header(nullptr, c.header, &o.op), c.rc);
    }
    Op o;
    ASSERT_EQ(ucp_parse_header(nullptr, "99/65535/R/60/", &o.op), 0);
    // After the header step alone, datalen still holds LEN as it was sent; ucp_parse_data later
    // reduces it to the data part.
    EXPECT_EQ(o.op.header.datalen, 65535);
    EXPECT_EQ(o.op.header.o_r, 'R');
    EXPECT_EQ(o.op.header.operation, 60);
}

TEST(UcpCodec, TooLongADataPartIsNotFramed)
{
    Op o;
    o.op.header.operation = 1;
    // The message alone reaches the limit, so header, separators and checksum push the record over
    // it. The digits are valid message text, which leaves the length as the reason for the
    // refusal.
    std::string text(UCP_MAX_LEN, '4');
    set(&o.op.field_msg, text.c_str());
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ucp_op_encode(&o.op, &out, 0), -1);
    EXPECT_EQ(out.len, 0u);
    vbuf_freeptr(&out);
}

// Gives each test its own connection over a socket pair: the test writes with sp.send, and the
// reader takes the bytes from cc.FD. cc points into conn and sp, so all three live in the fixture.
class UcpRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        cc.connector = &conn;
        cc.FD = sp.FD;
    }
    int read(int tenths = 5)
    {
        // Each call starts a fresh deadline, so a read that timed out does not shorten the next
        // one.
        deadline_t dl;
        deadline_init(tenths, &dl);
        return ucp_read_operation(&cc, &o.op, &dl);
    }
    SocketPair sp;
    connector_t conn = {};
    connectorchild_t cc = {};
    Op o;
};

TEST_F(UcpRead, MalformedInput)
{
    const std::string good = record(9, 'O', 31, "0612345/0539/");
    std::string overlong_int = "0612345/1234//" + std::string(40, '3') + "/616263/";
    struct Case {
        const char *what;
        std::string bytes;
        // The codes differ from those of Op::parse. A faulty operation read whole gives 0 and
        // carries its error in syntax_ec, a faulty result gives -1, and a bad header or a lost
        // connection gives -2.
        int rc;
        bool then_good; // the stream goes on with a good record
    } cases[] = {
        {"garbage before STX is skipped", "garbage\x03zz" + good, 0, false},
        {"non-printable header", "\x02" "01/000\x7f" "6/O/31/", -2, true},
        {"missing slash", "\x02" "01/00016:O/31/", -2, true},
        {"LEN too small", "\x02" "01/00010/O/31/", -2, true},
        {"LEN too large", "\x02" "01/66000/O/31/", -2, true},
        {"LEN not digits", "\x02" "01/0a016/O/31/", -2, true},
        {"TRN not digits", "\x02" "x1/00016/O/31/", -2, true},
        {"OT not digits", "\x02" "01/00016/O/3x/", -2, true},
        // Read whole, so that the session can answer them with their error.
        {"body shorter than its field list", record(1, 'O', 31, "0612345/"), 0, true},
        {"overlong integer field", record(1, 'O', 1, overlong_int), 0, true},
        {"operation without a list", record(1, 'O', 2, "1/2/"), 0, true},
        {"result shorter than its field list", record(1, 'R', 60, "A/"), -1, true},
        {"result with a control byte", record(1, 'R', 51, std::string("N/02/a") + '\0' + "b/"),
         -1, true},
        {"O/R that is neither", record(1, '@', 31, "0612345/0539/"), -2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The Op is shared by the whole fixture, so it is emptied before each read; otherwise
        // fields of the previous case could pass for newly read ones.
        ucp_op_clear(&o.op);
        ucp_op_init(&o.op, o.buf, sizeof(o.buf));
        sp.send(c.bytes + (c.then_good ? good : ""));
        EXPECT_EQ(read(), c.rc);
        if (c.then_good) {
            ucp_op_clear(&o.op);
            ucp_op_init(&o.op, o.buf, sizeof(o.buf));
            ASSERT_EQ(read(), 0);
        }
        // Either way the good record comes through whole.
        EXPECT_EQ(o.op.header.trn, 9);
        EXPECT_EQ(str(o.op.field_adc), "0612345");
    }
    // A cut record: the peer goes away in the middle of its body.
    std::string cut = good.substr(0, good.size() - 5);
    sp.send(cut);
    sp.hangup();
    EXPECT_EQ(read(), -2);
}

// The first part stops inside the header and the second five bytes into the data, so both waits
// are covered. Running out of time gives -1, unlike the -2 for a peer that has gone.
TEST_F(UcpRead, ShortReadsTimeOut)
{
    sp.send("\x02" "01/000");
    EXPECT_EQ(read(1), -1);
    sp.send(record(1, 'O', 31, "0612345/0539/").substr(0, 20));
    EXPECT_EQ(read(1), -1);
}

// ---- PDU log and passwords -------------------------------------------------------------

std::vector<std::string> pdu_lines(const TempLogServer &logs, const char *file)
{
    std::vector<std::string> out;
    std::istringstream in(logs.log(file));
    std::string line;
    while (std::getline(in, line)) {
        // Cuts off the time stamp and level, nine characters from the "I" on. A line without the
        // marker is kept whole, so that an unexpected line makes the comparison fail instead of
        // vanishing.
        size_t info = line.find("INFO     ");
        out.push_back(info == std::string::npos ? line : line.substr(info + 9));
    }
    return out;
}

// Joins all files below the log directory, so a password leaking into a log other than the PDU log
// is found as well.
std::string all_logs(const TempLogServer &logs)
{
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(logs.dir()))
        if (e.is_regular_file())
            all += read_file(e.path());
    return all;
}

TEST(UcpPduLog, LinesListFieldsAndMaskThePassword)
{
    TempLogServer logs;
    logs.start(XLOG_DEBUG2);
    connector_t conn = {};
    conn.name = (char *)"u1";
    // Both the log server and the connector are set to DEBUG2, so that the body lines, which carry
    // the raw fields, are really written and their masking can be checked.
    conn.loglevel = XLOG_DEBUG2;
    connectorchild_t cc = {};
    cc.connector = &conn;
    cc.nameno = (char *)"u1:0";
    SocketPair sp;
    cc.FD = sp.FD;

    // A login read from the peer (password "secret" and a new one "Newpw1" in hex).
    sp.send(record(1, 'O', 60, "user/6/5/1/736563726574/4E65777077/0100////00//"));
    Op login;
    deadline_t dl;
    deadline_init(10, &dl);
    ASSERT_EQ(ucp_read_operation(&cc, &login.op, &dl), 0);
    // The last argument picks the word in the line: 1 gives "Read" and 0 gives "Write".
    ucp_pdudump(&cc, &login.op, 1);
    // A login written, through the DEBUG record line.
    Op out;
    out.op.header.trn = 2;
    out.op.header.operation = 60;
    set(&out.op.field_oadc, "user");
    out.op.field_styp = 1;
    set(&out.op.field_pwd, "736563726574");
    vbuf_t rec;
    vbuf_init0(&rec);
    ucp_op_encode(&out.op, &rec, 0);
    // ucp_op_encode is given no connection, so the record is built once more with cc from the
    // header and data part held in the operation.
    ucp_build_record(&cc, &rec, &out.op.header, &out.op.data);
    vbuf_freeptr(&rec);
    ucp_pdudump(&cc, &out.op, 0);
    // A negative result shows its SM in hex; an unnamed operation is UNKNOWN.
    Op nack;
    nack.op.header = {4, 0, 'R', 51};
    nack.op.a_or_n = 'N';
    nack.op.field_ec = 2;
    set(&nack.op.field_sm, "bad");
    ucp_pdudump(&cc, &nack.op, 0);
    Op odd;
    odd.op.header = {5, 3, 'O', 77};
    // A key without a name is listed as "?" with its number, and its value in hex: "?200:01".
    mgp_option_add(&odd.op.oh, 200, "\x01");
    ucp_pdudump(&cc, &odd.op, 1);
    Op sub;
    std::vector<std::string> f(33);
    f[0] = "0612345", f[1] = "4321", f[18] = "3", f[20] = "414243", f[30] = "01030201FF";
    std::string data;
    for (const auto &x : f)
        data += x + "/";
    // The 33 slashes and 28 characters of values make the datalen of 61 expected below.
    ASSERT_EQ(sub.parse(record(6, 'O', 51, data)), 0);
    ucp_pdudump(&cc, &sub.op, 1);

    std::vector<std::string> want = {
        "u1:0 Read op:60 (SESSION_MANAGEMENT) trn:1 datalen:47 STYP:1 OADC:user PWD:***"
        " OTON:6 ONPI:5 NPWD:*** VERS:0100 OPID:00",
        "u1:0 Write op:60 (SESSION_MANAGEMENT) trn:2 datalen:29 STYP:1 OADC:user PWD:***",
        "u1:0 Write op:51 (SUBMIT_SHORT_MESSAGE_RESP) trn:4 NACK:N datalen:0 EC:2 SM:626164",
        "u1:0 Read op:77 (UNKNOWN) trn:5 datalen:3 ?200:01",
        "u1:0 Read op:51 (SUBMIT_SHORT_MESSAGE) trn:6 datalen:61 MT:3 ADC:0612345 OADC:4321"
        " XSER:01030201FF MSG:414243",
    };
    EXPECT_EQ(pdu_lines(logs, "pdu.u1"), want);
    std::string all = all_logs(logs);
    // Proves first that the logins were logged at all; the searches for the two passwords below
    // would also succeed on empty logs.
    EXPECT_NE(all.find("PWD:***"), std::string::npos);
    EXPECT_EQ(all.find("736563726574"), std::string::npos) << all;
    EXPECT_EQ(all.find("4E65777077"), std::string::npos);
    EXPECT_NE(all.find("user/6/5/1/***/***/0100"), std::string::npos) << "DEBUG body line";
}

// ---- tshark ----------------------------------------------------------------------------

TEST(UcpTshark, RecordsTheGatewayWritesDecodeCleanly)
{
    if (!tshark_installed())
        GTEST_SKIP() << "tshark is not installed";
    const int port = 5020;
    PcapFile cap;
    int conv = cap.conversation(40000, port);
    // Keeps the frame number the capture gave a record, so that the decoded row can be matched to
    // it later.
    struct Frame {
        int number;
        std::string rec;
        std::vector<std::pair<std::string, std::string>> expect;
    };
    std::vector<Frame> frames;
    // Encodes an operation, checks its checksum, appends it to the capture as one segment and
    // notes which decoded fields to expect.
    auto add = [&](Op &o, int is_response,
                   std::vector<std::pair<std::string, std::string>> expect) {
        std::string rec = o.encode(is_response);
        // tshark does not check the checksum: check it here.
        EXPECT_EQ(rec.substr(rec.size() - 3, 2), checksum(rec.substr(1, rec.size() - 4)));
        int n = cap.segment(conv, true, rec);
        frames.push_back({n, rec, expect});
    };
    Op login;
    login.op.header = {1, 0, 'O', 60};
    set(&login.op.field_oadc, "user");
    set(&login.op.field_oton, "6");
    set(&login.op.field_onpi, "5");
    login.op.field_styp = 1;
    set(&login.op.field_pwd, "736563726574");
    set(&login.op.field_vers, "0100");
    add(login, 0, {{"ucp.hdr.OT", "60"}, {"ucp.parm.OAdC", "user"}, {"ucp.parm.VERS", "0100"}});
    Op alert;
    alert.op.header = {2, 0, 'O', 31};
    set(&alert.op.field_adc, "0612345");
    set(&alert.op.field_npid, "0539");
    // tshark shows this PID as a number, so "0539" comes back as "539"; MT, O/R and ACK come back
    // as quoted characters.
    add(alert, 0, {{"ucp.hdr.OT", "31"}, {"ucp.parm.AdC", "0612345"}, {"ucp.parm.PID", "539"}});
    Op submit;
    submit.op.header = {3, 0, 'O', 51};
    set(&submit.op.field_adc, "0612345");
    set(&submit.op.field_oadc, "4321");
    submit.op.field_nrq = 1;
    submit.op.field_nt = 3;
    submit.op.field_mt = 3;
    set(&submit.op.field_msg, "48656C6C6F");
    set(&submit.op.field_xser, "020101");
    add(submit, 0, {{"ucp.hdr.OT", "51"}, {"ucp.parm.AdC", "0612345"},
                    {"ucp.parm.OAdC", "4321"}, {"ucp.parm.MT", "'3'"}});
    Op ack;
    ack.op.header = {3, 0, 'R', 52};
    ack.op.a_or_n = 'A';
    set(&ack.op.field_adc, "0612345");
    set(&ack.op.field_scts, "020110123456");
    add(ack, 1, {{"ucp.hdr.O_R", "'R'"}, {"ucp.parm.ACK", "'A'"}});
    Op nack;
    nack.op.header = {4, 0, 'R', 51};
    nack.op.a_or_n = 'N';
    nack.op.field_ec = 2;
    set(&nack.op.field_sm, "Syntax error");
    add(nack, 1, {{"ucp.parm.EC", "2"}, {"ucp.parm.SM", "Syntax error"}});

    std::string path = (std::filesystem::current_path() / "ucp_written.pcap").string();
    ASSERT_TRUE(cap.save(path));
    // Tells tshark to treat this port as UCP instead of leaving the choice of protocol to its own
    // rules.
    std::string decode_as = "tcp.port==" + std::to_string(port) + ",ucp";
    TsharkRun bad = tshark_run(
        {"-r", path, "-d", decode_as, "-Y", "_ws.malformed or _ws.expert.severity>=error or ucp.stx_missing"});
    // The status is checked before the output, because a tshark that failed to run would also
    // print no bad frames.
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "");
    // Collects each wanted field once. The order of this list is the order of the output columns,
    // and tshark_field_rows needs the same list to put names to them.
    std::vector<std::string> names = {"frame.number", "ucp.hdr.TRN", "ucp.hdr.LEN"};
    for (const Frame &f : frames)
        for (const auto &e : f.expect)
            if (std::find(names.begin(), names.end(), e.first) == names.end())
                names.push_back(e.first);
    std::vector<std::string> args = {"-r", path, "-d", decode_as, "-Y", "ucp", "-T", "fields",
                                     "-E", "separator=/t", "-E", "occurrence=f"};
    for (const auto &n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    TsharkRun run = tshark_run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<int, std::map<std::string, std::string>> decoded = tshark_field_rows(run.out, names);
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.rec);
        ASSERT_TRUE(decoded.count(f.number)) << run.out;
        auto &row = decoded[f.number];
        // TRN stands at positions 1 and 2 of the record and LEN at 4 to 8, after STX and the
        // slash. Going through an integer drops leading zeros, as tshark does: "03" is compared as
        // "3".
        EXPECT_EQ(row["ucp.hdr.TRN"], std::to_string(std::stoi(f.rec.substr(1, 2))));
        EXPECT_EQ(row["ucp.hdr.LEN"], std::to_string(std::stoi(f.rec.substr(4, 5))));
        for (const auto &e : f.expect)
            EXPECT_EQ(row[e.first], e.second) << e.first;
    }
}

} // namespace
