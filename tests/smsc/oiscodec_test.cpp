/*
 * Checks the OIS codec in both directions: records are encoded and compared with frames laid out
 * by hand, and frames are parsed back into records or refused. Most tests go through two helpers,
 * encode for writing and parse for reading, with an Op holding the record in between. Parsing
 * takes two steps in a fixed order, since the header names the operation whose body is read next.
 * DELIVERSM text has a further layer, escaping and then packing into septets, which is tested
 * within a round trip and by itself. The last test covers the texts made for the PDU log. No state
 * is shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smsc/oiscodec.h"
#include "support/oiswire.h"

namespace {

// Goes by the stored length and not by a terminator, so zero bytes inside a field survive the
// comparison.
std::string str(const vbuf_t &v)
{
    return std::string((const char *)v.ptr, v.len);
}

// Initialises the buffer before filling it, so it is meant for a field that has not been set yet.
// Zero bytes in s are copied too.
void set(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// Ties ois_op_init and ois_op_clear to a scope, so a failed ASSERT still clears the record.
// ois_op_init is handed the address of buf, so an Op has to stay where it was built and must not
// be copied.
struct Op {
    ois_op_t op;
    char buf[256];
    Op() { ois_op_init(&op, buf, sizeof buf); }
    ~Op() { ois_op_clear(&op); }
    ois_op_t *operator->() { return &op; }
};

// op encoded, or "" when the writer refused it.
std::string encode(ois_op_t *op)
{
    vbuf_t out;
    vbuf_init0(&out);
    int rc = ois_encode_pdu(op, &out);
    std::string s = rc == 0 ? str(out) : std::string();
    // A refusal must leave nothing behind in out, not even a header. Since an accepted frame has
    // at least its ten header bytes, "" can only mean refused.
    EXPECT_TRUE(rc == 0 || out.len == 0);
    vbuf_freeptr(&out);
    return s;
}

// A whole frame parsed into op: 0 or -1.
int parse(const std::string &frame, ois_op_t *op)
{
    // ois_parse_header is given no length, so a frame shorter than the header has to be stopped
    // here.
    if (frame.size() < OIS_HEADER_LEN)
        return -1;
    if (ois_parse_header((const unsigned char *)frame.data(), op) != 0)
        return -1;
    // The body in a block of its own size: a read past it is caught.
    std::vector<unsigned char> body(frame.begin() + OIS_HEADER_LEN, frame.end());
    // The size passed is that of the bytes really present, not the datalen the header claims. For
    // a frame of a header alone it is 0, and data() may then be null.
    return ois_parse_body(nullptr, op, body.data(), (int)body.size());
}

// Frames written from the layout by hand, and the record that encodes to each.
TEST(OisCodec, GoldenFrames)
{
    {
        SCOPED_TRACE("LOGIN abc with a six-byte password");
        Op op;
        op->header.operation = OIS_OP_LOGIN;
        op->header.trn = 1;
        set(&op->username, "abc");
        set(&op->password, "Se3ret");
        // The transaction number takes four bytes, lowest first; 0x0d is operation 13, and 0x0a
        // 0x00 is the body length of 10. The explicit 20 is needed because of the zero bytes, and
        // the literal is split after \x03 because the "abc" behind it would be read as more hex
        // digits.
        EXPECT_EQ(encode(&op.op),
                  std::string("\x01\0\0\0\0\x0d\0\0\x0a\0\x03" "abcSe3ret", 20));
        // The encoder also stores the body length in the record: 1 length byte + 3 of name + 6 of
        // password = 10.
        EXPECT_EQ(op->header.datalen, 10);
    }
    {
        SCOPED_TRACE("a user name of 20 characters goes as its first 16");
        Op op;
        op->header.operation = OIS_OP_LOGIN;
        set(&op->username, "abcdefghijklmnopqrst");
        set(&op->password, "pw    ");
        // The length byte is 0x10, 16, so it counts the characters sent and not the 20 given. The
        // password fills its six bytes with spaces.
        EXPECT_EQ(encode(&op.op), ois_wire(0, 0, 13, "\x10" "abcdefghijklmnoppw    "));
    }
    {
        SCOPED_TRACE("SUBMITSM");
        Op op;
        op->header.operation = OIS_OP_SUBMITSM;
        // Four different bytes make the order visible: the frame starts 04 03 02 01.
        op->header.trn = 0x01020304;
        set(&op->msisdn, "4670");
        op->dest_addr_ton = 1;
        op->dest_addr_npi = 1;
        op->dup_msg_behavior = 2;
        op->sme_ref_no = 7;
        op->priority = 1;
        op->vp_type = 2;
        op->vp_relative = 167;
        op->dcs = 0;
        op->status_report_request = 255;
        op->protocol_id = 0;
        op->submission_options = 0x0A;
        set(&op->sm_text, "hi");
        op->sm_text_size_c = 2;
        op->sub_logical_sme_number = 0;
        // An address length covers the two type bytes as well: "4670" gives 4 + 2 = 6. The first
        // of them is 0x80 plus the type of number times 16, so type 1 gives 0x90. After the
        // addresses, 0x02 0xa7 is validity type 2 with the value 167, and the pair 0x02 0x02
        // before "hi" is the character count and the byte length.
        std::string body = std::string("\x06\x90\x01" "4670" "\x02" "\x07\0\0\0" "\x01"
                                       "\x02\0\0" "\x02\xa7" "\0" "\xff" "\0" "\x0a" "\x02"
                                       "\x02" "hi" "\0\0",
                                       28);
        EXPECT_EQ(encode(&op.op), std::string("\x04\x03\x02\x01\0\0\0\0\x1c\0", 10) + body);
        // The source address of length 0: its length byte is 2.
        EXPECT_EQ(body.substr(13, 3), std::string("\x02\0\0", 3));
    }
    {
        SCOPED_TRACE("SUBMITSM_RESP naming a reference of 2^31 and more");
        Op op;
        // header.result marks the frame as a response, while op->result below is the RESULT value
        // inside the body.
        op->header.result = 1;
        op->header.operation = OIS_OP_SUBMITSM;
        op->header.trn = 9;
        op->result = 0;
        op->smsc_ref_no = 0x80000005u;
        // The reference is written unsigned, lowest byte first, as 05 00 00 80. The accept time
        // was not set and goes out as 14 zero digits.
        EXPECT_EQ(encode(&op.op),
                  ois_wire(9, 1, 0, std::string("\0\x05\0\0\x80", 5) + "00000000000000"));
    }
    {
        SCOPED_TRACE("LOGIN_RESP without a result has no body");
        Op op;
        op->header.result = 1;
        op->header.operation = OIS_OP_LOGIN;
        EXPECT_EQ(encode(&op.op), ois_wire(0, 1, 13, ""));
    }
}

// What does not fit its field is refused whole, never cut.
TEST(OisCodec, ValuesThatDoNotFitAreRefused)
{
    // The limits come from the one-byte fields and the address size: 255 bytes of text pass and
    // 256 do not, and an address of 18 characters, with length byte 20, is the longest taken. Rows
    // with -1 give no count of their own.
    struct Case {
        const char *what;
        int op;
        std::string text, dest;
        int count;
        bool fits;
    } cases[] = {
        {"255 bytes of text", OIS_OP_SUBMITSM, std::string(255, 'x'), "4670", -1, true},
        {"256 bytes of text", OIS_OP_SUBMITSM, std::string(256, 'x'), "4670", -1, false},
        {"300 bytes of text", OIS_OP_EXTSUBMITSM, std::string(300, 'x'), "4670", -1, false},
        {"a count of 256", OIS_OP_DELIVERSM, "x", "4670", 256, false},
        {"an address of 18", OIS_OP_SUBMITSM, "x", std::string(18, '1'), -1, true},
        {"an address of 19", OIS_OP_DELIVERSM, "x", std::string(19, '1'), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Op op;
        op->header.operation = (uint8_t)c.op;
        set(&op->sm_text, c.text);
        set(&op->msisdn, c.dest);
        op->sm_text_size_c = c.count;
        std::string f = encode(&op.op);
        EXPECT_EQ(!f.empty(), c.fits);
        // Reading an accepted frame back shows that the value at the limit went out whole and was
        // not shortened.
        if (c.fits) {
            Op back;
            ASSERT_EQ(parse(f, &back.op), 0);
            EXPECT_EQ(str(back->sm_text), c.text);
            EXPECT_EQ(str(back->msisdn), c.dest);
        }
    }
}

// Each operation written and read back gives its values; a DELIVERSM text travels escaped
// and packed, every byte value included.
TEST(OisCodec, RoundTrips)
{
    Op sub;
    sub->header.operation = OIS_OP_SUBMITSM;
    set(&sub->msisdn, "46701234567");
    sub->dest_addr_ton = 1;
    sub->dest_addr_npi = 1;
    set(&sub->orig_addr, "Zov");
    sub->orig_addr_ton = 5;
    sub->orig_addr_npi = 0;
    // All bits set, so that a signed conversion on the way would show up as -1 instead of
    // 4294967295.
    sub->sme_ref_no = 0xFFFFFFFFu;
    sub->priority = 0;
    sub->vp_type = 2;
    sub->vp_relative = 11;
    sub->dcs = 8;
    sub->status_report_request = 255;
    sub->protocol_id = 0x41;
    sub->submission_options = 0x12;
    // Binary on purpose: six header bytes, one of them zero, then four letters. The explicit
    // length of 10 keeps the text from ending at the zero.
    std::string text("\x05\0\x03\x01\x02\x01" "body", 10);
    set(&sub->sm_text, text);
    std::string f = encode(&sub.op);
    Op back;
    ASSERT_EQ(parse(f, &back.op), 0);
    EXPECT_EQ(str(back->msisdn), "46701234567");
    EXPECT_EQ(back->dest_addr_ton, 1);
    EXPECT_EQ(back->dest_addr_npi, 1);
    EXPECT_EQ(str(back->orig_addr), "Zov");
    EXPECT_EQ(back->orig_addr_ton, 5);
    EXPECT_EQ(back->priority, 0);
    EXPECT_EQ(back->vp_type, 2);
    EXPECT_EQ(back->vp_relative, 11);
    EXPECT_EQ(back->dcs, 8);
    EXPECT_EQ(back->status_report_request, 255);
    EXPECT_EQ(back->protocol_id, 0x41);
    EXPECT_EQ(back->submission_options, 0x12);
    // sub was given no count, so the 10 read back was derived from the length of the text.
    EXPECT_EQ(back->sm_text_size_c, 10);
    EXPECT_EQ(str(back->sm_text), text);
    // SMEREFNO has no member on reading: all 32 bits in the option list.
    EXPECT_STREQ(mgp_oh_get(&back->oh, OIS_FIELD_SMEREFNO), "4294967295");
    // The scripted peers read what the codec writes.
    OisSubmit peer = ois_read_submit(f.substr(10));
    EXPECT_TRUE(peer.ok);
    // 0x80 + 1 * 16 = 0x90 for the destination of type 1, and 0x80 + 5 * 16 = 0xD0 for the sender
    // of type 5.
    EXPECT_EQ(peer.dest_ton, 0x90);
    EXPECT_EQ(peer.src_ton, 0xD0);
    EXPECT_EQ(peer.smeref, 0xFFFFFFFFu);

    std::string all;
    // 37 is odd, so it shares no factor with 256 and the 100 values all differ: 0, 37, 74 and so
    // on, wrapping to 3 at i = 7. The bytes appended below are range borders and the escape
    // characters themselves.
    for (int i = 0; i < 100; i++)
        all += (char)(i * 37 % 256);
    all += "\xff\x7f\x80\x9f\xa0\xfe\\^`~";
    vbuf_t escaped;
    vbuf_init0(&escaped);
    int n = ois_encode_message(&escaped, all.data(), (int)all.size());
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(escaped.ptr[i] >= 32 && escaped.ptr[i] <= 126) << i;
    Op del;
    del->header.operation = OIS_OP_DELIVERSM;
    set(&del->msisdn, "4611");
    set(&del->orig_addr, "46702");
    del->smsc_ref_no = 0x80000000u;
    del->additional_info = 1;
    // The count is that of the characters before packing. The octets alone can't give it: 7 and 8
    // septets both take 7 octets.
    del->sm_text_size_c = n;
    ois_pack_text((const char *)escaped.ptr, n, &del->sm_text);
    vbuf_freeptr(&escaped);
    f = encode(&del.op);
    ASSERT_FALSE(f.empty());
    Op got;
    ASSERT_EQ(parse(f, &got.op), 0);
    EXPECT_EQ(got->smsc_ref_no, 0x80000000u);
    EXPECT_EQ(got->additional_info, 1);
    EXPECT_STREQ(mgp_oh_get(&got->oh, OIS_FIELD_ACCEPTTIME), "00000000000000");
    vbuf_t plain;
    vbuf_init0(&plain);
    // Unpacking also undoes the escaping: plain is compared with the raw bytes without a call to
    // ois_decode_message.
    ois_unpack_text(got->sm_text.ptr, (int)got->sm_text.len, got->sm_text_size_c, &plain);
    EXPECT_EQ(str(plain), all);
    vbuf_freeptr(&plain);
}

TEST(OisCodec, Escaping)
{
    // The escape character selects the shift: "^" stands for the byte plus 0x40 (0x05 becomes
    // "E"), "~" for minus 0x40 (0x80 becomes "@") and "`" for minus 0x80 (0xa0 becomes a space).
    // 0x7f and 0xff would not give a printable character that way, so they have the fixed forms
    // "^~" and "~~". A backslash keeps an escape character literal.
    struct Case {
        std::string plain, escaped;
    } cases[] = {
        {"\x05", "^E"}, {"\\", "\\\\"}, {"\xa0", "` "}, {"^", "\\^"}, {"`", "\\`"},
        {"~", "\\~"}, {"\x7f", "^~"}, {"\x80", "~@"}, {"\xff", "~~"}, {"\xfe", "`~"},
        {"ab", "ab"}, {std::string(1, '\0'), "^@"},
    };
    for (const Case &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        ois_encode_message(&out, c.plain.data(), (int)c.plain.size());
        EXPECT_EQ(str(out), c.escaped);
        // Decoding works in place and returns the new, possibly shorter length, so the result is
        // taken with n and not with out.len.
        int n = ois_decode_message(out.ptr, (int)out.len);
        EXPECT_EQ(std::string((const char *)out.ptr, (size_t)n), c.plain);
        vbuf_freeptr(&out);
    }
    // An escape byte at the end has nothing after it: kept, nothing past it read.
    for (std::string tail : {"a\\", "a^", "a`", "a~"}) {
        // The vector holds just these two bytes, which lets a memory checker notice a read of the
        // missing third.
        std::vector<unsigned char> b(tail.begin(), tail.end());
        EXPECT_EQ(ois_decode_message(b.data(), (int)b.size()), 2);
        EXPECT_EQ(std::string(b.begin(), b.end()), tail);
    }
}

// Bodies that lie about their lengths or end early are refused; nothing is read past them.
TEST(OisCodec, LyingLengthsAndShortFields)
{
    const std::string login_ok = std::string("\x03" "abc") + "secret";
    // The first address takes 7 bytes (length, two type bytes, four digits), so substr(7) below
    // puts another address in its place. Dropping the last 2 bytes removes SUBLOGICALSMENUMBER.
    const std::string submit_ok = ois_submit_body("4670", "4611", "hi");
    const std::string deliver_ok = ois_deliver_body("4611", "4670", "hi");
    // resp is the header's response flag and want the return value of parse. How much a response
    // must hold depends on its RESULT: 0 in a SUBMITSM_RESP requires the reference and the accept
    // time, while 3 may stand alone.
    struct Case {
        const char *what;
        int resp, op;
        std::string body;
        int want;
    } cases[] = {
        {"LOGIN", 0, 13, login_ok, 0},
        {"LOGIN name longer than the body", 0, 13, "\x09" "abc", -1},
        {"LOGIN password short", 0, 13, login_ok.substr(0, 8), -1},
        {"SUBMITSM", 0, 0, submit_ok, 0},
        {"SUBMITSM with bytes after the last field", 0, 0, submit_ok + "zz", 0},
        {"SUBMITSM without SUBLOGICALSMENUMBER", 0, 0, submit_ok.substr(0, submit_ok.size() - 2),
         -1},
        {"SUBMITSM address length 0", 0, 0, std::string(1, '\0') + submit_ok.substr(7), -1},
        {"SUBMITSM address length 1", 0, 0, "\x01" "4" + submit_ok.substr(7), -1},
        {"SUBMITSM address longer than the body", 0, 0, "\x40\x90\x01" "4670", -1},
        {"SUBMITSM text longer than the body", 0, 0,
         ois_addr("4670") + '\x02' + ois_le(1, 4) + '\x01' + ois_addr("4611") +
             std::string("\0\0\0\0\x08\x05\x40" "hi\0\0", 11),
         -1},
        {"SUBMITSM absolute validity short", 0, 0,
         ois_addr("4670") + '\x02' + ois_le(1, 4) + '\x01' + ois_addr("4611") + "\x01" "2612",
         -1},
        {"SUBMITSM with an empty text", 0, 0, ois_submit_body("4670", "4611", ""), 0},
        {"DELIVERSM", 0, 9, deliver_ok, 0},
        {"DELIVERSM without INVOKETIME", 0, 9, deliver_ok.substr(0, deliver_ok.size() - 14), -1},
        {"DELIVERSM SMSCREFNO short", 0, 9, ois_addr("4611") + "\x01\x02", -1},
        {"EXTSUBMITSM: body not read", 0, 15, "\x40", 0},
        {"SUBMITSM_RESP empty", 1, 0, "", 0},
        {"SUBMITSM_RESP 0 without SMSCREFNO", 1, 0, std::string("\0\x01", 2), -1},
        {"SUBMITSM_RESP 0 with a short ACCEPTTIME", 1, 0,
         std::string("\0\x01\0\0\0", 5) + "0000", -1},
        {"SUBMITSM_RESP 3", 1, 0, "\x03", 0},
        {"DELIVERSM_RESP empty", 1, 9, "", 0},
        {"LOGIN_RESP empty", 1, 13, "", -1},
        {"LOGIN_RESP 0", 1, 13, std::string(1, '\0'), 0},
        {"response flag 2", 2, 13, std::string(1, '\0'), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Op op;
        EXPECT_EQ(parse(ois_wire(5, c.resp, c.op, c.body), &op.op), c.want);
    }
    Op empty;
    ASSERT_EQ(parse(ois_wire(5, 1, 0, ""), &empty.op), 0);
    // -1 says that the response carried no RESULT, which keeps it apart from 0, an acceptance.
    EXPECT_EQ(empty->result, -1);
    Op text0;
    ASSERT_EQ(parse(ois_wire(5, 0, 0, ois_submit_body("4670", "4611", "")), &text0.op), 0);
    EXPECT_EQ(text0->sm_text.len, 0u);
}

// A DELIVERSM whose count claims more characters than its octets hold gives only what
// they hold.
TEST(OisCodec, UnpackedCountIsBoundedByTheOctets)
{
    std::string packed = ois_septets("abcdefgh"); // 7 octets
    vbuf_t out;
    vbuf_init0(&out);
    // 7 octets are 56 bits and so hold 8 septets; the claimed 200 is cut to 8.
    EXPECT_EQ(ois_unpack_text((const unsigned char *)packed.data(), (int)packed.size(), 200, &out),
              8);
    EXPECT_EQ(str(out), "abcdefgh");
    // A count below what the octets hold is followed as it is. The call writes to the same out,
    // which must then hold "abc" alone, so unpacking replaces the earlier content.
    EXPECT_EQ(ois_unpack_text((const unsigned char *)packed.data(), (int)packed.size(), 3, &out),
              3);
    EXPECT_EQ(str(out), "abc");
    vbuf_freeptr(&out);
}

TEST(OisCodec, PduLogTexts)
{
    Op op;
    ASSERT_EQ(parse(ois_wire(7, 0, 13, std::string("\x03" "abc") + "Se3ret"), &op.op), 0);
    vbuf_t command, header, params;
    vbuf_init0(&command);
    vbuf_init0(&header);
    vbuf_init0(&params);
    ois_pdu_texts(&op.op, &command, &header, &params);
    EXPECT_EQ(str(command), "13 (LOGIN)");
    EXPECT_EQ(str(header), "trn:7");
    // The password is masked in the log text, though datalen still counts its six characters.
    EXPECT_EQ(str(params), "datalen:10 USERNAME:abc PASSWORD:***");

    Op sub;
    ASSERT_EQ(parse(ois_wire(8, 0, 0, ois_submit_body("4670", "4611", std::string("h\0\0", 3))),
                    &sub.op),
              0);
    // The three buffers are used again without being emptied, so each call has to replace their
    // content.
    ois_pdu_texts(&sub.op, &command, &header, &params);
    EXPECT_EQ(str(command), "0 (SUBMITSM)");
    std::string p = str(params);
    EXPECT_NE(p.find("MSISDN:4670 ORIGADDRTON:1 ORIGADDRNPI:1 ORIGADDR:4611"), std::string::npos)
        << p;
    // Trailing zero bytes are dropped; the text is in hexadecimal.
    EXPECT_NE(p.find(" SMTEXT:68 "), std::string::npos) << p;
    EXPECT_NE(p.find("SMEREFNO:1"), std::string::npos) << p;
    vbuf_freeptr(&command);
    vbuf_freeptr(&header);
    vbuf_freeptr(&params);
    // Responses are looked up at 100 plus the operation: 113 is the response to 13. Numbers
    // without a name, inside or beyond the known range, give "UNKNOWN".
    EXPECT_STREQ(ois_opname(113), "LOGIN_RESP");
    EXPECT_STREQ(ois_opname(12), "UNKNOWN");
    EXPECT_STREQ(ois_opname(200), "UNKNOWN");
    EXPECT_STREQ(ois_fieldname(68), "DESTADDRNPI");
    // Unlike ois_opname, an unknown field number gives a null pointer, which a caller has to check
    // before printing.
    EXPECT_EQ(ois_fieldname(69), nullptr);
}

} // namespace
