// WSP value writers against their byte forms, the uintvar reader on cut and overlong input,
// and SI/SL push PDUs checked byte for byte and by tshark's wsp and wbxml dissectors and
// libwbxml2's wbxml2xml.
#include "web/wsp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/charset.h"
#include "runtime/memory.h"
#include "support/testutil.h"
#include "support/wapdump.h"

namespace {

// The bytes of a literal, its NULs included.
template <size_t N> std::string B(const char (&s)[N]) { return std::string(s, N - 1); }

// Runs one writer on a fresh buffer and hands back what it appended. The string is built from
// pointer and length, so NUL bytes inside a PDU survive, and the copy is made before vbuf_freeptr
// releases the buffer.
std::string bytes_of(const std::function<void(vbuf_t *)> &write)
{
    vbuf_t out;
    vbuf_init0(&out);
    write(&out);
    std::string s(vbuf_notnull(&out), (size_t)vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

// One writer call with the exact bytes it must append; what labels the failing row, since the
// lambdas look alike in a failure message.
struct WriterCase {
    const char *what;
    std::function<void(vbuf_t *)> write;
    std::string bytes;
};

// A uintvar holds seven bits per byte, with the high bit set on all but the last: 128 is 1*128+0,
// so 81 00. A long integer is a byte count and then big-endian bytes: 604800 is 0x093A80, so 03 09
// 3A 80. Value lengths up to 30 take one byte; from 31 on, 1F announces a uintvar, so 200 =
// 1*128+72 becomes 1F 81 48.
TEST(WspValues, WritersGiveTheirByteForms)
{
    using std::string;
    // Expected values ending in NUL are built with an explicit length, because a plain literal
    // would be cut at its first NUL. Text starting with a byte of 0x80 or more gets 7F in front,
    // while the quoted form opens with a quote and has no closing one. Integer parameters switch
    // form at 128: 127 fits the short form FF, 128 needs the long form 01 80.
    const WriterCase cases[] = {
        {"uintvar 0", [](vbuf_t *o) { wap_encode_uintvar_integer(o, 0); }, string("\x00", 1)},
        {"uintvar 127", [](vbuf_t *o) { wap_encode_uintvar_integer(o, 127); }, "\x7F"},
        {"uintvar 128", [](vbuf_t *o) { wap_encode_uintvar_integer(o, 128); }, string("\x81\x00", 2)},
        {"uintvar 16383", [](vbuf_t *o) { wap_encode_uintvar_integer(o, 16383); }, "\xFF\x7F"},
        {"uintvar 16384", [](vbuf_t *o) { wap_encode_uintvar_integer(o, 16384); },
         string("\x81\x80\x00", 3)},
        {"long 604800", [](vbuf_t *o) { wap_encode_long_integer(o, 604800); }, "\x03\x09\x3A\x80"},
        {"long 0", [](vbuf_t *o) { wap_encode_long_integer(o, 0); }, string("\x01\x00", 2)},
        {"value length 30", [](vbuf_t *o) { wap_encode_value_length(o, 30); }, "\x1E"},
        {"value length 31", [](vbuf_t *o) { wap_encode_value_length(o, 31); }, "\x1F\x1F"},
        {"value length 200", [](vbuf_t *o) { wap_encode_value_length(o, 200); }, "\x1F\x81\x48"},
        {"short integer", [](vbuf_t *o) { wap_encode_short_integer(o, 3); }, "\x83"},
        {"short length", [](vbuf_t *o) { wap_encode_short_length(o, 0x85); }, "\x05"},
        {"empty text", [](vbuf_t *o) { wap_encode_text_string(o, "", -1); }, string("\x00", 1)},
        {"text", [](vbuf_t *o) { wap_encode_text_string(o, "ab", -1); }, string("ab\x00", 3)},
        {"high text", [](vbuf_t *o) { wap_encode_text_string(o, "\xE4x", 2); },
         string("\x7F\xE4x\x00", 4)},
        {"quoted high text", [](vbuf_t *o) { wap_encode_quoted_string(o, "\xE4", 1); },
         string("\"\xE4\x00", 3)},
        {"empty parameter", [](vbuf_t *o) { wap_encode_parameter_value_empty(o); },
         string("\x00", 1)},
        {"empty text parameter",
         [](vbuf_t *o) { wap_encode_parameter_value_text_value(o, nullptr, 0); },
         string("\x00", 1)},
        {"integer parameter 127",
         [](vbuf_t *o) { wap_encode_parameter_value_integer_value(o, 127); }, "\xFF"},
        {"integer parameter 128",
         [](vbuf_t *o) { wap_encode_parameter_value_integer_value(o, 128); }, "\x01\x80"},
    };
    for (const WriterCase &c : cases)
        EXPECT_EQ(hex_upper(bytes_of(c.write)), hex_upper(c.bytes)) << c.what;

    // 0x10000 needs three bytes, highest first, so the 1 lands in buf[0] and the last byte is 0.
    unsigned char buf[8];
    EXPECT_EQ(wap_encode_multibyte(0x10000, buf), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 0);
}

TEST(WspValues, UintvarRoundTripsAndStaysInsideItsInput)
{
    // Pairs such as 127/128 and 268435455/268435456 straddle the points where a uintvar grows by
    // one byte. The last value is the largest that fits 32 bits and takes five bytes.
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 2097151ull,
                       268435455ull, 268435456ull, 0xFFFFFFFFull}) {
        std::string b = bytes_of([v](vbuf_t *o) { wap_encode_uintvar_integer(o, v); });
        auto *p = (const unsigned char *)b.data();
        const unsigned char *end = p + b.size();
        // The comparison is made in 64 bits, which keeps 0xFFFFFFFF apart from the -1 that signals
        // refusal. On success the decoder also moves p just past the bytes it used.
        EXPECT_EQ(wap_decode_varint(&p, end), (int64_t)v);
        EXPECT_EQ(p, end) << v;
        // Every cut of it is refused and leaves the position alone.
        for (size_t cut = 0; cut < b.size(); cut++) {
            // Each cut starts from a fresh pointer. For 128 (81 00), cut 1 leaves only 81, whose
            // high bit promises a byte that lies beyond the end.
            auto *q = (const unsigned char *)b.data();
            EXPECT_EQ(wap_decode_varint(&q, q + cut), -1) << v << " cut at " << cut;
            EXPECT_EQ(q, (const unsigned char *)b.data());
        }
    }
    // Ten continuation bytes and a value above 32 bits: refused, not read on.
    const unsigned char ten[10] = {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01};
    const unsigned char *p = ten;
    EXPECT_EQ(wap_decode_varint(&p, ten + 10), -1);
    // The same length as the encoding of 0xFFFFFFFF, but the first byte carries 1F instead of 0F,
    // which makes 0x1FFFFFFFF: 33 bits. Length alone therefore cannot decide the refusal.
    const unsigned char big[5] = {0x9F, 0xFF, 0xFF, 0xFF, 0x7F};
    p = big;
    EXPECT_EQ(wap_decode_varint(&p, big + 5), -1);
}

TEST(WapPush, ServiceIndicationAsTheConnectorCoreWritesIt)
{
    wapdata_t *wap = wapdata_create2(CHARCODE_LATIN1);
    // The charset is kept as its IANA MIBenum, 4 for ISO-8859-1 and 106 for UTF-8; the 04 in the
    // document header below is this number.
    EXPECT_EQ(wap->charset, 4);
    vbuf_append(&wap->href, "http://www.example.com/a");
    wap->si_desc = xstrdup("Look");
    std::string pdu = bytes_of([wap](vbuf_t *o) {
        wsp_buildheader_push(o, 0x17, WSP_CT_APPL_SIC, nullptr, 0, nullptr, 0, nullptr);
        wap_builddata_push(o, 2, WAP_PUSHTYPE_SI, wap);
    });
    wapdata_free(wap);
    EXPECT_EQ(hex_upper(pdu), hex_upper(B("\x17\x06\x01\xAE\x02\x05\x04\x00\x45\xC6\x0D"
                                      "\x03"
                                      "example.com/a\x00\x01\x03Look\x00\x01\x01")));

    wapdata_t *utf8 = wapdata_create2(CHARCODE_UTF8);
    EXPECT_EQ(utf8->charset, 106);
    wapdata_free(utf8);
}

// One wapdata is written twice, first as service indication and then as service loading, so the
// second half also shows which leftover fields are ignored.
TEST(WapPush, HrefPrefixesDatesAndServiceLoading)
{
    wapdata_t *wap = wapdata_create();
    vbuf_append(&wap->href, "ftp://host/x");
    wap->si_id = xstrdup("7");
    wap->action = 0x08;
    wap->si_created = xstrdup("2002-01-04T00:00:00Z");
    std::string si = bytes_of([wap](vbuf_t *o) { wap_builddata_push(o, 2, 5, wap); });
    EXPECT_EQ(hex_upper(si), hex_upper(B("\x02\x05\x04\x00\x45\xC6"
                                     "\x0B\x03"
                                     "ftp://host/x\x00"
                                     "\x11\x03"
                                     "7\x00"
                                     "\x08"
                                     "\x0A\xC3\x04\x20\x02\x01\x04"
                                     "\x01\x01\x01")));
    // The old href has to go first, since vbuf_append adds to what is there.
    vbuf_freeptr(&wap->href);
    vbuf_init0(&wap->href);
    vbuf_append(&wap->href, "https://www.example.com/");
    // With -1 no action attribute is written.
    wap->action = -1;
    std::string sl = bytes_of([wap](vbuf_t *o) { wap_builddata_push(o, 2, 6, wap); });
    EXPECT_EQ(hex_upper(sl), hex_upper(B("\x02\x06\x04\x00\x85\x0C\x03"
                                     "example.com/\x00\x01")));
    wapdata_free(wap);
}

// A push PDU as tshark's wsp and wbxml dissectors read it, and its WBXML body as
// wbxml2xml writes it back.
TEST(WapPush, PeersReadServiceIndicationAndLoading)
{
    if (!wapdump_have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    for (int type : {WAP_PUSHTYPE_SI, WAP_PUSHTYPE_SL}) {
        // Debian's wbxml2xml converts no charsets: it reads UTF-8 documents only.
        wapdata_t *wap = wapdata_create2(CHARCODE_UTF8);
        wap->pushtype = type;
        wap->id = 5;
        vbuf_append(&wap->href, "http://www.example.com/news?id=1");
        wap->si_desc = xstrdup("Fresh news");
        vbuf_t pdu;
        vbuf_init0(&pdu);
        // Content type and body type follow the same loop variable, so the header names the
        // document that is appended after it.
        wsp_buildheader_push(&pdu, wap->id, type == WAP_PUSHTYPE_SI ? WSP_CT_APPL_SIC
                                                                    : WSP_CT_APPL_SLC,
                             nullptr, 0, nullptr, 0, nullptr);
        // Taken before the body is appended; it is the offset at which the WBXML document starts
        // and is cut out again for wbxml2xml.
        int header = vbuf_length(&pdu);
        wap_builddata_push(&pdu, 2, type, wap);
        wapdata_free(wap);
        std::string bytes(vbuf_notnull(&pdu), (size_t)vbuf_length(&pdu));
        vbuf_freeptr(&pdu);

        WapDecoded d = wapdump_push(bytes);
        EXPECT_EQ(d.malformed, "") << d.verbose;
        EXPECT_NE(d.verbose.find("Push"), std::string::npos) << d.verbose;
        // tshark shows the prefix token and the inline rest as separate strings, so they are
        // searched for one by one. wbxml2xml joins them, which is why the full address is expected
        // there.
        EXPECT_NE(d.verbose.find("href='http://www.'"), std::string::npos) << d.verbose;
        EXPECT_NE(d.verbose.find("'example.com/news?id=1'"), std::string::npos) << d.verbose;
        if (type == WAP_PUSHTYPE_SI) {
            EXPECT_NE(d.verbose.find("'Fresh news'"), std::string::npos) << d.verbose;
        }

        // Only the remaining checks of this round are dropped; the tshark results above still
        // count.
        if (!wapdump_have_wbxml2xml())
            continue;
        std::string xml = wapdump_wbxml2xml(bytes.substr((size_t)header));
        EXPECT_NE(xml.find("href=\"http://www.example.com/news?id=1\""), std::string::npos)
            << xml;
        if (type == WAP_PUSHTYPE_SI) {
            EXPECT_NE(xml.find(">Fresh news</indication>"), std::string::npos) << xml;
        } else {
            // The space after the name requires an sl element that carries attributes.
            EXPECT_NE(xml.find("<sl "), std::string::npos) << xml;
        }
    }
}

} // namespace
