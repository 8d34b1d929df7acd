/*
 * Checks the SMPP PDU codec by parsing bytes written as hex, encoding filled operations, and
 * reading PDUs from a socket pair. The pdu helper turns a hex body into wire bytes; Parsed runs
 * the parser over a body alone, Built runs the encoder over fields set by hand, and SmppRead
 * drives smpp_read_operation, which does framing and parsing together. The round-trip table joins
 * the two halves: what the parser stores must encode back to the same bytes. Parsed, Built and
 * SmppRead each own an operation that smpp_op_init must set up before use and smpp_op_clear must
 * release. Versions are passed to the codec as decimal 33 or 34, while the bind bodies carry them
 * as the bytes 0x33 and 0x34.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "smsc/smpppdu.h"
#include "support/netutil.h"
#include "support/testutil.h"

namespace {

// Skips whatever is not a hex digit, so the tables can space out fields freely. Digits are paired
// only after the spaces are gone, and an odd digit at the end is dropped without notice: "01 020"
// gives the two bytes 01 02.
std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : s)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string tohex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Puts the 16-byte header, four big-endian 32-bit words, before the body. The length word counts
// the header too: a 5-byte body gives 21, sent as 00 00 00 15. Tests that need a wrong length or a
// cut PDU alter the returned bytes.
std::vector<unsigned char> pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body)
{
    std::vector<unsigned char> b = unhex(body);
    std::vector<unsigned char> out(16 + b.size());
    uint32_t w[4] = {(uint32_t)(16 + b.size()), id, status, seq};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = (unsigned char)(w[i] >> (24 - 8 * j));
    for (size_t i = 0; i < b.size(); i++)
        out[16 + i] = b[i];
    return out;
}

// Uses the stored length and not a terminator, so a NUL kept inside a value shows up in the
// comparison. The data_sm_resp row relies on this when it expects four bytes for "err" and its
// NUL.
std::string str(const vbuf_t &v)
{
    return std::string((const char *)v.ptr, v.len);
}

// Parses a body placed in a heap block of exactly its size, so that any read past the end
// is caught by ASan.
struct Parsed {
    smpp_op_t op;
    unsigned char *block = nullptr;
    int rc = 0;
    // Fills in only the command id and body length of the header; a caller that needs the status
    // or sequence number sets them afterwards. The result of the parse is kept in rc and not
    // asserted here, because the malformed tables expect -1.
    Parsed(uint32_t id, const std::vector<unsigned char> &body, int version = 34)
    {
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = id;
        op.header.datalen = (int)body.size();
        // An empty body still gets one byte, as malloc(0) may return null. The length handed to
        // the parser stays 0.
        block = (unsigned char *)malloc(body.empty() ? 1 : body.size());
        if (!body.empty())
            memcpy(block, body.data(), body.size());
        // The operation's own buffer is set aside while the parser works on the exact block. The
        // external flag marks that block as memory the vbuf does not own, since the destructor
        // frees it.
        vbuf_t saved = op.data;
        op.data.ptr = block;
        op.data.len = op.data.size = (uint32_t)body.size();
        op.data.flags = VBUF_FLAG_EXTERNAL;
        connector_t conn = {};
        connectorchild_t cc = {};
        cc.connector = &conn;
        cc.interfaceversion = version;
        rc = smpp_parse_data(&cc, &op);
        // With its own buffer back, the operation gets a copy of the body, as the log and
        // duplicate tests use op.data.len. The copy is made after parsing, so the parser has seen
        // only the exactly sized block.
        op.data = saved;
        vbuf_append2(&op.data, body.data(), (int)body.size());
    }
    // The operation is cleared before the block is freed, so nothing it may still refer to in the
    // block goes away first.
    ~Parsed()
    {
        smpp_op_clear(&op);
        free(block);
    }
};

// ---- Round trips --------------------------------------------------------------------------

struct RoundTrip {
    // One PDU of the round-trip table. The body is hex without the header, and check may be null
    // where comparing the bytes says enough.
    const char *what;
    uint32_t id;
    uint32_t status;
    const char *body;
    std::function<void(const smpp_op_t &)> check;
};

// The 30 bytes of a submit_sm body up to, but not including, sm_length: source 4912345,
// destination 4967890, registered_delivery 1. Each user must append sm_length itself, then the
// short message and any TLVs. " 05 68656C6C6F" adds "hello", and " 00" leaves the message empty so
// that TLVs can follow.
const char *SUBMIT_MANDATORY =
    "00 01 01 3439313233343500 01 01 3439363738393000 00 00 00 00 00 01 00 00 00";

// The encoder's output is compared byte for byte with the input, so the TLVs of a row must stand
// in the order in which the encoder writes them. A new row with the same TLVs in another order
// would fail even if it parsed correctly.
TEST(SmppPdu, ParsesAndRebuildsTheSameBytes)
{
    std::string submit_plain = std::string(SUBMIT_MANDATORY) + " 05 68656C6C6F";
    std::string submit_tlv = std::string(SUBMIT_MANDATORY) +
                             " 00 0424000568656C6C6F 020400020007 020C00021234 020E000102"
                             " 020F000101 140200020102";
    const RoundTrip table[] = {
        {"bind_transmitter", 0x02, 0, "7A6F7600 707700 00 34 01 01 00",
         [](const smpp_op_t &op) {
             EXPECT_EQ(str(op.system_id), "zov");
             EXPECT_EQ(str(op.password), "pw");
             EXPECT_EQ(op.interface_version, 0x34);
             EXPECT_EQ(op.addr_ton, 1);
             EXPECT_EQ(op.addr_npi, 1);
         }},
        {"bind_transmitter with an address range", 0x02, 0, "7A6F7600 707700 00 34 01 01 5E343900",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.address_range), "^49"); }},
        {"bind_receiver", 0x01, 0, "7A6F7600 707700 4300 33 00 00 00",
         [](const smpp_op_t &op) {
             EXPECT_EQ(str(op.system_type), "C");
             EXPECT_EQ(op.interface_version, 0x33);
         }},
        {"bind_transceiver", 0x09, 0, "7A6F7600 707700 00 50 00 00 00",
         [](const smpp_op_t &op) { EXPECT_EQ(op.interface_version, 0x50); }},
        {"bind_transmitter_resp", 0x80000002, 0, "534D534300 0210000134",
         [](const smpp_op_t &op) {
             EXPECT_EQ(str(op.system_id), "SMSC");
             EXPECT_EQ(op.sc_interface_version, 0x34);
         }},
        {"bind_receiver_resp rejected", 0x80000001, 0x0E, "", nullptr},
        {"bind_transceiver_resp", 0x80000009, 0, "534D534300",
         [](const smpp_op_t &op) { EXPECT_EQ(op.sc_interface_version, 0); }},
        {"submit_sm", 0x04, 0, submit_plain.c_str(),
         [](const smpp_op_t &op) {
             EXPECT_EQ(str(op.sourceaddr), "4912345");
             EXPECT_EQ(str(op.destaddr), "4967890");
             EXPECT_EQ(op.registered_delivery, 1);
             EXPECT_EQ(op.sm_length, 5);
             EXPECT_EQ(str(op.shortmessage), "hello");
             EXPECT_EQ(op.user_message_reference, -1);
         }},
        {"submit_sm with TLVs", 0x04, 0, submit_tlv.c_str(),
         [](const smpp_op_t &op) {
             EXPECT_EQ(op.sm_length, 0);
             EXPECT_EQ(str(op.message_payload), "hello");
             EXPECT_EQ(op.user_message_reference, 7);
             EXPECT_EQ(op.sar_msg_ref_num, 0x1234);
             EXPECT_EQ(op.sar_total_segments, 2);
             EXPECT_EQ(op.sar_segment_seqnum, 1);
             int len = 0;
             const char *v = mgp_oh_get2(&op.oh, 0x1402, &len);
             ASSERT_NE(v, nullptr);
             EXPECT_EQ(tohex((const unsigned char *)v, (size_t)len), "0102");
             const unsigned char *m = smpp_op_message(&op, &len);
             EXPECT_EQ(std::string((const char *)m, (size_t)len), "hello");
         }},
        {"deliver_sm", 0x05, 0,
         "00 01 01 3100 01 01 3200 04 00 00 00 00 00 00 00 00 03 616263 0427000102"
         " 001E000461623100",
         [](const smpp_op_t &op) {
             EXPECT_EQ(op.esm_class, 4);
             EXPECT_EQ(str(op.shortmessage), "abc");
             EXPECT_EQ(op.message_state2, 2);
             EXPECT_EQ(str(op.receipted_message_id), "ab1");
         }},
        {"data_sm", 0x103, 0,
         "00 01 01 3100 01 01 3200 00 01 08 0424000461006200 000E000101 001700040000003C",
         [](const smpp_op_t &op) {
             EXPECT_EQ(op.data_coding, 8);
             EXPECT_EQ(op.message_payload.len, 4u);
             EXPECT_EQ(op.qos_time_to_live, 60);
             EXPECT_NE(mgp_option_get0(&op.oh, 0x000E), nullptr);
         }},
        {"submit_sm_resp", 0x80000004, 0, "6D73673100",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.messageid), "msg1"); }},
        {"deliver_sm_resp", 0x80000005, 0, "00", nullptr},
        {"data_sm_resp", 0x80000103, 0, "69643900",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.messageid), "id9"); }},
        {"data_sm_resp with an error text", 0x80000103, 8, "00 001D000465727200",
         [](const smpp_op_t &op) {
             EXPECT_EQ(op.messageid.len, 0u);
             EXPECT_EQ(str(op.additional_status_info_text), std::string("err\0", 4));
         }},
        {"query_sm", 0x03, 0, "69643100 01 01 31323300",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.sourceaddr), "123"); }},
        {"query_sm_resp", 0x80000003, 0, "69643100 00 02 00",
         [](const smpp_op_t &op) { EXPECT_EQ(op.message_state, 2); }},
        {"cancel_sm", 0x08, 0, "00 69643100 01 01 31323300 01 01 34353600",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.destaddr), "456"); }},
        {"replace_sm", 0x07, 0, "69643100 01 01 31323300 00 00 01 00 02 6869",
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.shortmessage), "hi"); }},
        {"enquire_link", 0x15, 0, "", nullptr},
        {"enquire_link_resp", 0x80000015, 0, "", nullptr},
        {"unbind", 0x06, 0, "", nullptr},
        {"unbind_resp", 0x80000006, 0, "", nullptr},
        {"generic_nack", 0x80000000, 3, "", nullptr},
    };
    for (const RoundTrip &row : table) {
        SCOPED_TRACE(row.what);
        std::vector<unsigned char> wire = pdu(row.id, row.status, 77, row.body);
        smpp_header_t h;
        smpp_parse_header(wire.data(), &h);
        EXPECT_EQ(h.command_id, row.id);
        EXPECT_EQ(h.command_status, (int)row.status);
        EXPECT_EQ(h.trn, 77);
        std::vector<unsigned char> body(wire.begin() + 16, wire.end());
        EXPECT_EQ(h.datalen, (int)body.size());
        Parsed p(h.command_id, body);
        // Success is demanded only of rows that have a body. An empty one may be refused by the
        // parser, as the malformed table shows for submit_sm, yet enquire_link, unbind and a
        // rejected bind response must still encode to a bare header.
        if (!body.empty()) {
            ASSERT_EQ(p.rc, 0);
        }
        // Parsed left status and sequence number unset. Both go into the encoded header, and the
        // status also decides the body: a bind response with an error is written without one.
        p.op.header = h;
        if (row.check)
            row.check(p.op);
        vbuf_t out;
        vbuf_init0(&out);
        ASSERT_EQ(smpp_op_encode(&p.op, &out, 34), 0);
        EXPECT_EQ(tohex(out.ptr, out.len), tohex(wire.data(), wire.size()));
        vbuf_freeptr(&out);
    }
}

// ---- Malformed bodies -----------------------------------------------------------------

TEST(SmppPdu, MalformedMandatoryPartsFail)
{
    struct Row {
        const char *what;
        uint32_t id;
        std::string body;
    } rows[] = {
        {"empty body", 0x04, ""},
        {"string without NUL", 0x02, "7A6F76"},
        {"bind cut after a string", 0x02, "7A6F7600 707700"},
        {"submit_sm cut before sm_length", 0x04, "00 01 01 3100 01 01 3200 00 00 00 00 00 01 00 00 00"},
        {"short message past the end", 0x04, std::string(SUBMIT_MANDATORY) + " 0A 616263"},
        {"submit_sm_resp without NUL", 0x80000004, "616263"},
        {"query_sm_resp missing error_code", 0x80000003, "69643100 00 02"},
        {"replace_sm short message past the end", 0x07, "69643100 01 01 31323300 00 00 01 00 05 6869"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Parsed p(r.id, unhex(r.body));
        EXPECT_EQ(p.rc, -1);
    }
}

// Each row's TLVs follow a complete submit_sm with sm_length 0, so a failure can come only from
// the TLV part. For example, 0424 00FF 6162 announces 255 bytes and has two. Version 33 stops
// before this part, which is why the same kind of damage gives 0 there.
TEST(SmppPdu, TlvPartIsReadToItsEndOrTheBodyIsMalformed)
{
    struct Row {
        const char *what;
        std::string tlvs;
        int version;
        int rc;
        std::function<void(const smpp_op_t &)> check;
    } rows[] = {
        // A cut TLV part must not pass as a PDU with fewer parameters.
        {"cut message_payload", "020400020007 042400FF6162", 34, -1, nullptr},
        {"three stray bytes", "020E000102 010203", 34, -1, nullptr},
        {"one stray byte", "020E000102 01", 34, -1, nullptr},
        {"2-byte TLV of length 1", "0204000107 020E000102", 34, -1, nullptr},
        {"4-byte TLV of length 3", "00170003 00003C", 34, -1, nullptr},
        {"version 33 reads no TLVs, not even broken ones", "020400020007 0204", 33, 0,
         [](const smpp_op_t &op) { EXPECT_EQ(op.user_message_reference, -1); }},
        {"unknown tag goes to the list", "77770002ABCD 7777000101", 34, 0,
         [](const smpp_op_t &op) {
             int len = 0;
             const char *v = mgp_oh_get2(&op.oh, 0x7777, &len);
             ASSERT_NE(v, nullptr);
             EXPECT_EQ(tohex((const unsigned char *)v, (size_t)len), "ABCD");
             // Both TLVs with tag 0x7777 are kept, in arrival order, and the lookup above returns
             // the first of them. A repeated unknown tag does not replace the earlier value.
             EXPECT_EQ(mgp_oh_noptions(&op.oh), 2);
         }},
        {"tag 199 keeps the peer's bytes", "00C700026162 00C70003613D62", 34, 0,
         [](const smpp_op_t &op) {
             std::vector<std::string> got;
             // A lookup by key yields one value, so the list is walked to see both entries of the
             // repeated tag. The second value holds an equals sign, which must come through as
             // plain data.
             for (int i = 0; i < pbuf_size(&op.oh.options); i++) {
                 auto *o = (const mgp_option_t *)pbuf_getat(&op.oh.options, i);
                 if (o->key == 0x00C7)
                     got.push_back(str(o->vbuf));
             }
             EXPECT_EQ(got, (std::vector<std::string>{"ab", "a=b"}));
         }},
        {"empty TLV value", "0424 0000", 34, 0,
         [](const smpp_op_t &op) { EXPECT_EQ(op.message_payload.len, 0u); }},
        {"receipted id without its NUL", "001E0003616231", 34, 0,
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.receipted_message_id), "ab1"); }},
        {"receipted id with its NULs", "001E00056162310000", 34, 0,
         [](const smpp_op_t &op) { EXPECT_EQ(str(op.receipted_message_id), "ab1"); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Parsed p(SMPP_SUBMIT_SM, unhex(std::string(SUBMIT_MANDATORY) + " 00 " + r.tlvs), r.version);
        EXPECT_EQ(p.rc, r.rc);
        if (r.check)
            r.check(p.op);
    }
}

// The body carries "X" and "Y" as the two times and 7 as the default message id. The parser has to
// step over these fields to reach sm_length, but must leave the operation's members empty or 0.
TEST(SmppPdu, DeliverSmIgnoresScheduleAndValidity)
{
    Parsed p(SMPP_DELIVER_SM,
             unhex("00 01 01 3100 01 01 3200 00 00 00 5800 5900 00 00 00 07 00"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.op.schedule_delivery_time.len, 0u);
    EXPECT_EQ(p.op.validity_period.len, 0u);
    EXPECT_EQ(p.op.sm_default_msg_id, 0);
}

// ---- Writers ----------------------------------------------------------------------------

struct Built {
    // An operation to be filled by hand and encoded. Its fields may be changed between calls of
    // encode, since encoding does not use them up; several cases below compare two results from
    // one object.
    smpp_op_t op;
    unsigned char buf[1024];
    Built(uint32_t id, int status = 0)
    {
        smpp_op_init(&op, buf, sizeof(buf));
        op.header.command_id = id;
        op.header.command_status = status;
        op.header.trn = 1;
    }
    ~Built() { smpp_op_clear(&op); }
    std::string encode(int version)
    {
        vbuf_t out;
        vbuf_init0(&out);
        int rc = smpp_op_encode(&op, &out, version);
        // The first 32 hex digits are the 16-byte header, which the writer tests do not compare. A
        // refused encode gives "FAIL", which cannot be mistaken for an empty body, "".
        std::string s = rc == 0 ? tohex(out.ptr, out.len).substr(32) : "FAIL";
        vbuf_freeptr(&out);
        return s;
    }
};

TEST(SmppPdu, WritersFollowVersionAndStatus)
{
    {
        SCOPED_TRACE("submit_sm on 3.3 has no TLV part");
        Built b(SMPP_SUBMIT_SM);
        vbuf_append(&b.op.message_payload, "x");
        b.op.sourceport = 1;
        std::string v33 = b.encode(33);
        std::string v34 = b.encode(34);
        // The 3.3 form must be an exact prefix of the 3.4 form, so whatever remains after it is
        // the TLV part: the payload "x" and then the port as two bytes.
        EXPECT_EQ(v34.substr(0, v33.size()), v33);
        EXPECT_EQ(v34.substr(v33.size()), "0424000178" "020A00020001");
        // Absent byte fields go out as 0xFF; deliver_sm-only constants are not applied.
        EXPECT_EQ(v33.substr(0, 2 + 4), "00FFFF");
    }
    {
        SCOPED_TRACE("bind_resp with an error has no body");
        Built b(SMPP_BIND_TRANSMITTER_RESP, 0x0E);
        vbuf_append(&b.op.system_id, "SMSC");
        b.op.sc_interface_version = 0x34;
        EXPECT_EQ(b.encode(34), "");
    }
    {
        SCOPED_TRACE("data_sm_resp error: message_id, then the status text once NUL-terminated");
        Built b(SMPP_DATA_SM_RESP, 8);
        // The value ends in two NULs, but one is sent: the length is 4, for "err" and its
        // terminator. Adding a message id later changes only the field in front of the TLV.
        vbuf_append2(&b.op.additional_status_info_text, "err\0\0", 5);
        EXPECT_EQ(b.encode(34), "00" "001D000465727200");
        vbuf_append(&b.op.messageid, "id");
        EXPECT_EQ(b.encode(34), "696400" "001D000465727200");
    }
    {
        SCOPED_TRACE("receipted_message_id goes out as a C-Octet String");
        Built b(SMPP_DATA_SM);
        vbuf_append(&b.op.receipted_message_id, "ab1");
        std::string plain = b.encode(34);
        vbuf_appendbyte(&b.op.receipted_message_id, 0);
        EXPECT_EQ(b.encode(34), plain);
        EXPECT_EQ(plain.substr(plain.size() - 16), "001E000461623100");
    }
    {
        SCOPED_TRACE("a short message longer than sm_length can say is refused");
        Built b(SMPP_SUBMIT_SM);
        // sm_length is one byte, so 255 is the most it can say. Cut to that byte, 256 would become
        // 0 and the message bytes would be read as TLVs.
        std::string big(256, 'a');
        vbuf_append(&b.op.shortmessage, big.c_str());
        EXPECT_EQ(b.encode(34), "FAIL");
    }
    {
        SCOPED_TRACE("list entries: 0x0501 as a byte, texts as TLVs, no mandatory keys");
        Built b(SMPP_DATA_SM);
        mgp_option_addint(&b.op.oh, 0x0501, 3);
        mgp_option_addint(&b.op.oh, 0x0019, 1);
        mgp_option_add(&b.op.oh, 0x1402, "AB");
        mgp_option_add(&b.op.oh, SMPP_FINALDATE, "x");
        b.op.source_network_type = 1;
        std::string s = b.encode(34);
        // The three TLVs are matched as one unbroken run. This also shows that the 0x0019 entry,
        // added between 0x0501 and 0x1402, writes nothing between them, and that the list entries
        // come directly before the TLV made from source_network_type.
        EXPECT_NE(s.find("0501000103" "140200024142" "000E000101"), std::string::npos) << s;
        EXPECT_EQ(s.find("0033"), std::string::npos) << s;
    }
    {
        SCOPED_TRACE("a body larger than the caller's buffer spills to the heap");
        Built b(SMPP_DATA_SM);
        std::string big(3000, 'z');
        vbuf_append(&b.op.message_payload, big.c_str());
        // Two hex digits for each byte: 1 for the empty service type, 6 for two empty addresses
        // with their type bytes, 3 for the single-byte fields, 4 for the TLV header and 3000 of
        // payload. That is 3014 bytes, well over the 1024 of buf.
        EXPECT_EQ(b.encode(34).size(), (size_t)(2 * (1 + 6 + 3 + 4 + 3000)));
    }
}

TEST(SmppPdu, FieldWriters)
{
    vbuf_t v;
    vbuf_init0(&v);
    // A null string and a length of 0 both give an empty field, a lone NUL. A length of -1 means
    // that the string ends at its NUL; with an explicit 5 the field still stops there. The byte
    // writer keeps the low eight bits, so 0x1FF goes out as FF.
    smpp_add_field_string(&v, nullptr, 5);
    smpp_add_field_string(&v, "abc", 0);
    smpp_add_field_string(&v, "ab\0cd", -1);
    smpp_add_field_string(&v, "ab\0cd", 5);
    smpp_add_field_byte(&v, 0x1FF);
    // A NUL inside a value ends the field: the rest must not be read as the next fields.
    EXPECT_EQ(tohex(v.ptr, v.len), "0000" "616200" "616200" "FF");
    vbuf_init(&v);
    // A zero length writes no TLV at all and is not an error. A null value with length 2 does
    // write one, filled with zero bytes. Integers are cut to the width of their field: 0x10203 as
    // a short becomes 0203.
    EXPECT_EQ(smpp_encode_optional_field(&v, 0x1234, "x", 0, 1), 0);
    EXPECT_EQ(v.len, 0u);
    smpp_encode_optional_field(&v, 0x0001, nullptr, 2, 1);
    smpp_encode_optional_int(&v, 0x0017, -2);
    smpp_encode_optional_short(&v, 0x020A, 0x10203);
    EXPECT_EQ(tohex(v.ptr, v.len), "000100020000" "00170004FFFFFFFE" "020A00020203");
    vbuf_freeptr(&v);
}

// The text form is a tag number, a colon and hex digits. The number may be decimal, hex with 0x,
// or octal with a leading 0: 012002 is 4096 + 1024 + 2 = 5122, or 0x1402. Accepted tags run from
// 5120 to 65535, and the rows test both sides of each limit. A value may be empty, but the colon
// is required and the digits must come in pairs.
TEST(SmppPdu, VendorTlvsFromAndToOptions)
{
    struct Row {
        std::string value;
        int tag; // -1: skipped
        const char *hex;
    } rows[] = {
        {"5122:0102", 0x1402, "0102"},   {"0x1402:ab", 0x1402, "AB"},
        {"012002:FF", 0x1402, "FF"},     {"5120:", 0x1400, ""},
        {"65535:00", 0xFFFF, "00"},      {"5119:00", -1, ""},
        {"65536:00", -1, ""},            {"5122:012", -1, ""},
        {"5122:0G", -1, ""},             {"5122x:01", -1, ""},
        {"5122", -1, ""},                {":01", -1, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        // An exactly-sized block: the value is not NUL-terminated.
        std::vector<char> block(r.value.begin(), r.value.end());
        int rc = smpp_op_add_smppoption(&op, block.data(), (int)block.size());
        if (r.tag < 0) {
            EXPECT_EQ(rc, -1);
            // A refused value must leave the list untouched, without a half-built entry.
            EXPECT_EQ(mgp_oh_noptions(&op.oh), 0);
        } else {
            ASSERT_EQ(rc, 0);
            int len = 0;
            const char *v = mgp_oh_get2(&op.oh, r.tag, &len);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(tohex((const unsigned char *)v, (size_t)len), r.hex);
        }
        smpp_op_clear(&op);
    }

    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    // Here the first byte gives the length of the tag's text, and the raw value follows: 1 + 6 + 2
    // makes 9 bytes. The literals are split because a hex escape takes in every hex digit after
    // it, so "\x06" joined to "0x1401" would not be the byte 6.
    EXPECT_EQ(smpp_op_add_custom_option(&op, "\x06" "0x1401" "\x01\x02", 9), 0);
    EXPECT_EQ(smpp_op_add_custom_option(&op, "\x09" "5122", 5), -1); // name past the end
    EXPECT_EQ(smpp_op_add_custom_option(&op, "\x03" "abcxy", 6), -1);
    EXPECT_EQ(smpp_op_add_custom_option(&op, "\x02" "20", 3), -1); // below the vendor range
    EXPECT_EQ(mgp_oh_noptions(&op.oh), 1);
    int len = 0;
    const char *v = mgp_oh_get2(&op.oh, 0x1401, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tohex((const unsigned char *)v, (size_t)len), "0102");
    smpp_op_clear(&op);

    vbuf_t t;
    vbuf_init0(&t);
    const unsigned char ab[] = {0xAB, 0xCD};
    // The reverse direction writes the tag in decimal, 0x1401 as 5121, and the value as uppercase
    // hex. A tag below the vendor range is refused.
    EXPECT_EQ(smpp_custom_tlv_text(&t, 0x1401, ab, 2), 0);
    EXPECT_EQ(str(t), "5121:ABCD");
    EXPECT_EQ(smpp_custom_tlv_text(&t, 0x0424, ab, 2), -1);
    vbuf_freeptr(&t);
}

TEST(SmppPdu, NamesAndDuplicates)
{
    EXPECT_STREQ(smpp_opname(0x80000103), "DATA_SM_RESP");
    EXPECT_STREQ(smpp_opname(0x42), "UNKNOWN");
    EXPECT_STREQ(smpp_fieldname(SMPP_SOURCEADDR_READABLE), "SOURCEADDR_READABLE");
    EXPECT_STREQ(smpp_fieldname(0x0424), "MESSAGEPAYLOAD");
    EXPECT_EQ(smpp_fieldname(0x7777), nullptr);

    Parsed p(SMPP_SUBMIT_SM, unhex(std::string(SUBMIT_MANDATORY) + " 02 6869 020400020007"));
    ASSERT_EQ(p.rc, 0);
    // The duplicate carries the strings and the raw body but not the parsed integers: the source
    // has user_message_reference 7, the copy has -1. Code that needs a number from a duplicate has
    // to copy it itself.
    smpp_op_t *d = smpp_op_dup(&p.op);
    EXPECT_EQ(str(d->shortmessage), "hi");
    EXPECT_EQ(str(d->destaddr), "4967890");
    EXPECT_EQ(d->data.len, p.op.data.len);
    EXPECT_EQ(d->user_message_reference, -1); // integers keep their initial values
    EXPECT_EQ(d->qos_time_to_live, INT_MIN);
    smpp_op_free(d);
    smpp_op_free(nullptr);
}

// The text of each PDU log line in the connector's PDU file, after the level.
std::vector<std::string> pdu_lines(const TempLogServer &logs, const char *file)
{
    std::vector<std::string> out;
    std::string text = logs.log(file);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // The marker is nine characters long, four letters and five spaces, hence the 9 below. A
        // line without it is kept whole, so unexpected output makes the comparison fail and does
        // not vanish.
        size_t info = line.find("INFO     ");
        out.push_back(info == std::string::npos ? line : line.substr(info + 9));
        // A last line without a newline is still returned: substr stops at the end of the text,
        // and moving to its size ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(SmppPdu, PduLogWritesEveryKindOfField)
{
    TempLogServer logs;
    logs.start();
    connector_t conn = {};
    conn.name = (char *)"c1";
    // PDU lines are written at debug level. Lowering the level to info before the last dump must
    // suppress it, so four lines are expected from five calls.
    conn.loglevel = XLOG_DEBUG;
    connectorchild_t cc = {};
        cc.connector = &conn;
    cc.nameno = (char *)"c1:0";
    cc.interfaceversion = 34;
    // Integer members above and at their floors, text and hex members, named, binary and
    // unnamed list entries, and the message in both places.
    Parsed p(SMPP_SUBMIT_SM,
             unhex("00 01 01 3439313233343500 00 01 3439363738393000 00 00 00 00 00 01 00 08 00"
                   " 02 6869 0424000100 77770001FF 0202000100 001D00026F6B 001E0004616231"
                   "00 020400020007 0426000100 0019000101 0381000131 0302000141"));
    ASSERT_EQ(p.rc, 0);
    p.op.header.trn = 12;
    p.op.header.datalen = (int)p.op.data.len;
    smpp_pdudump(&cc, &p.op.header, &p.op, 1);
    // The last argument leaves the message out: the expected second line equals the first without
    // MESSAGEPAYLOAD and SHORTMESSAGE, and says Write where the first says Read.
    smpp_pdudump2(&cc, &p.op.header, &p.op, 0, 1);
    Parsed bind(SMPP_BIND_TRANSMITTER, unhex("7A6F7600 707700 00 34 01 01 5E343900"));
    ASSERT_EQ(bind.rc, 0);
    bind.op.header.trn = 1;
    bind.op.header.datalen = (int)bind.op.data.len;
    smpp_pdudump(&cc, &bind.op.header, &bind.op, 1);
    // The members are body length, command id, status and sequence number. The dump takes a null
    // operation here and prints the header values alone.
    smpp_header_t nack = {0, SMPP_GENERIC_NACK, 3, 13};
    smpp_pdudump(&cc, &nack, nullptr, 0);
    conn.loglevel = XLOG_INFO; // PDU logging off
    smpp_pdudump(&cc, &nack, nullptr, 0);

    // Tag 0x7777 has no name, so it appears as a question mark and its decimal value, 30583. The
    // status text is printed as hex, while the receipted id is text without its NUL. The length is
    // 30 mandatory bytes, 3 for the short message and 55 of TLVs.
    std::string fields = "datalen:88 DATACODING:8 DESTADDRNPI:1 DESTADDRTON:0 ESMCLASS:0"
                         " REGISTEREDDELIVERY:1 SOURCEADDRNPI:1 SOURCEADDRTON:1"
                         " USERMESSAGEREFERENCE:7 ADDITIONALSTATUSINFOTEXT:6F6B"
                         " DESTADDR:4967890 RECEIPTEDMESSAGEID:ab1 SOURCESUBADDRESS:00"
                         " SOURCEADDR:4912345 ?30583:FF PAYLOADTYPE:1 CALLBACKNUM:31"
                         " CALLBACKNUMPRESIND:A";
    std::vector<std::string> want = {
        "c1:0 Read op:0x00000004 (SUBMIT_SM) status:0 trn:12 " + fields +
            " MESSAGEPAYLOAD:00 SHORTMESSAGE:6869",
        "c1:0 Write op:0x00000004 (SUBMIT_SM) status:0 trn:12 " + fields,
        "c1:0 Read op:0x00000002 (BIND_TRANSMITTER) status:0 trn:1 datalen:15 ADDRTON:1"
        " ADDRNPI:1 INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:zov ADDRESSRANGE:^49",
        "c1:0 Write op:0x80000000 (GENERIC_NACK) status:3 trn:13 datalen:0",
    };
    EXPECT_EQ(pdu_lines(logs, "pdu.c1"), want);
}

// ---- Reading from a connection ------------------------------------------------------------

class SmppRead : public ::testing::Test {
protected:
    // Connects the session to one end of the socket pair. The operation borrows buf, which lives
    // as long as the fixture, so TearDown can clear it while the buffer still exists. One
    // operation serves all reads of a test, and each read must replace what the previous one left.
    void SetUp() override
    {
        cc.connector = &conn;
        cc.FD = sp.FD;
        cc.interfaceversion = 34;
        smpp_op_init(&op, buf, sizeof(buf));
    }
    void TearDown() override
    {
        smpp_op_clear(&op);
    }
    void send(const std::vector<unsigned char> &b)
    {
        sp.send(std::string(b.begin(), b.end()));
    }
    // Returns 0 for a whole PDU, 2 for a length out of range, -1 for a malformed body or when
    // nothing arrives in time, and -2 when the connection ends inside a PDU.
    int read(int tenths = 5)
    {
        deadline_t dl;
        deadline_init(tenths, &dl);
        return smpp_read_operation(&cc, &op, &dl);
    }
    SocketPair sp;
    connector_t conn = {};
    connectorchild_t cc = {};
    smpp_op_t op;
    unsigned char buf[4096];
};

TEST_F(SmppRead, ReadsWholePdusAndRejectsLengthsOutOfRange)
{
    std::vector<unsigned char> submit =
        pdu(SMPP_SUBMIT_SM, 0, 9, std::string(SUBMIT_MANDATORY) + " 02 6869");
    std::vector<unsigned char> short_len = pdu(SMPP_ENQUIRE_LINK, 0, 1, "");
    // A length of 15 is less than the header itself. The other bad PDU gets the bytes 00 01 86 B1,
    // which is 65536 + 34481 = 100017.
    short_len[3] = 15;
    std::vector<unsigned char> long_len = pdu(SMPP_ENQUIRE_LINK, 0, 2, "");
    long_len[1] = 0x01, long_len[2] = 0x86, long_len[3] = 0xB1; // 100017
    send(short_len);
    send(long_len);
    send(pdu(SMPP_ENQUIRE_LINK, 0, 3, ""));
    send(submit);

    // Four PDUs wait in the socket, so each read has to stop exactly where its own ends. After a
    // bad length only the header has been taken, and the next read starts at the following PDU.
    // The sequence number is still reported, while the command id is 0.
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(op.header.command_id, 0u);
    EXPECT_EQ(op.header.trn, 1);
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(op.header.trn, 2);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(op.header.command_id, SMPP_ENQUIRE_LINK);
    EXPECT_EQ(op.header.datalen, 0);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(op.header.trn, 9);
    EXPECT_EQ(str(op.shortmessage), "hi");
    EXPECT_EQ(read(1), -1); // nothing more
}

TEST_F(SmppRead, BrokenPdusFailWithoutAResponse)
{
    send(pdu(SMPP_SUBMIT_SM_RESP, 0, 4, "616263")); // message id without NUL
    EXPECT_EQ(read(), -1);
    std::vector<unsigned char> cut = pdu(SMPP_SUBMIT_SM, 0, 5, SUBMIT_MANDATORY);
    // The header still announces 46 bytes, but 43 are sent before the peer hangs up. The reader
    // must report the lost connection as -2, apart from the -1 given above for a complete PDU with
    // a bad body.
    cut.erase(cut.end() - 3, cut.end());
    send(cut);
    sp.hangup();
    EXPECT_EQ(read(), -2);
}

TEST_F(SmppRead, CutTlvPartIsAMalformedPduAndTheStreamGoesOn)
{
    TempLogServer logs;
    logs.start();
    conn.loglevel = XLOG_INFO;
    // Capturing has to start before the first read, because the failure is logged during it.
    log_capture();
    // message_payload declares 10 bytes, 2 follow: no empty message may come of it.
    send(pdu(SMPP_SUBMIT_SM, 0, 5, std::string(SUBMIT_MANDATORY) + " 00 0424000A6869"));
    send(pdu(SMPP_ENQUIRE_LINK, 0, 6, ""));
    EXPECT_EQ(read(), -1);
    // The bad body was read to its declared end, so the stream is still in step and the
    // enquire_link is found where it begins. Exactly one line is logged, for the submit_sm.
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(op.header.trn, 6);
    std::vector<std::string> lines = captured_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "smpp: - parse data failed for op 4 (SUBMIT_SM) trn 5 ret -1\n");
}

TEST_F(SmppRead, PartialHeaderIsConnectionFailure)
{
    std::vector<unsigned char> h = pdu(SMPP_ENQUIRE_LINK, 0, 1, "");
    // Keeps seven of the sixteen header bytes: the whole length word but only part of the command
    // id. Hanging up at this point must give -2, as it does in the middle of a body.
    h.erase(h.begin() + 7, h.end());
    send(h);
    sp.hangup();
    EXPECT_EQ(read(), -2);
}

} // namespace
