#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "message/udh.h"
#include "support/testutil.h"

namespace {

std::vector<unsigned char> unhex(const char *hex)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (const char *p = hex; *p != 0; p++)
        if (*p != ' ')
            digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const vbuf_t *b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint32_t i = 0; i < b->len; i++) {
        if (i > 0)
            out += ' ';
        out += digits[b->ptr[i] >> 4];
        out += digits[b->ptr[i] & 15];
    }
    return out;
}

// The input in a heap block of exactly its size, so that a read past it trips ASan.
struct Exact {
    std::unique_ptr<unsigned char[]> p;
    int n;
    explicit Exact(const char *h)
    {
        std::vector<unsigned char> v = unhex(h);
        n = (int)v.size();
        p.reset(new unsigned char[n > 0 ? n : 1]);
        std::copy(v.begin(), v.end(), p.get());
    }
};

struct UdhPtr {
    udh_t *u;
    explicit UdhPtr(udh_t *x) : u(x) {}
    ~UdhPtr() { udh_free(u); }
};

std::string fields_text(const udh_t *u)
{
    std::string out;
    for (int i = 0; i < pbuf_size(&u->fields); i++) {
        const udhfield_t *f = (const udhfield_t *)pbuf_getat(&u->fields, i);
        char t[8];
        snprintf(t, sizeof t, "%02X:", f->type);
        if (!out.empty())
            out += ',';
        out += t;
        out += hex(&f->data);
    }
    return out;
}

// Parse, then generate: the header bytes come back (or the canonical form in regen).
TEST(Udh, ParseAndGenerateTable)
{
    struct Case {
        const char *bytes;
        int ref, max, seq, tag, sport, dport, shift, locking;
        const char *fields;
        const char *regen; // NULL: the same bytes
    } cases[] = {
        // concatenation, 8-bit reference
        {"05 00 03 2A 02 01", 42, 2, 1, 5, -1, -1, 0, 0, "", nullptr},
        // concatenation, 16-bit reference
        {"06 08 04 01 2C 03 02", 300, 3, 2, 5, -1, -1, 0, 0, "", nullptr},
        // a 16-bit element with a small reference comes back in the 8-bit form
        {"06 08 04 00 2A 02 01", 42, 2, 1, 5, -1, -1, 0, 0, "", "05 00 03 2A 02 01"},
        // application ports, 8-bit and 16-bit
        {"04 04 02 F5 F0", -1, -1, -1, 4, 240, 245, 0, 0, "", nullptr},
        {"06 05 04 23 F0 00 00", -1, -1, -1, 5, 0, 9200, 0, 0, "", nullptr},
        // ports and concatenation (WAP push)
        {"0B 05 04 0B 84 23 F0 00 03 2A 02 01", 42, 2, 1, 5, 9200, 2948, 0, 0, "", nullptr},
        // national language single and locking shift, alone and with concatenation
        {"03 24 01 01", -1, -1, -1, 5, -1, -1, 1, 0, "", nullptr},
        {"03 25 01 03", -1, -1, -1, 5, -1, -1, 0, 3, "", nullptr},
        {"0B 00 03 2A 02 01 24 01 01 25 01 01", 42, 2, 1, 5, -1, -1, 1, 1, "", nullptr},
        // repeatable elements are all kept, others replace the earlier one
        {"0A 0A 03 00 04 01 0A 03 04 04 02", -1, -1, -1, 5, -1, -1, 0, 0,
         "0A:00 04 01,0A:04 04 02", nullptr},
        {"06 22 01 AA 22 01 BB", -1, -1, -1, 5, -1, -1, 0, 0, "22:BB", "03 22 01 BB"},
        // a single part writes no concatenation element; an empty header writes nothing
        {"05 00 03 2A 01 01", 42, 1, 1, 5, -1, -1, 0, 0, "", ""},
        {"00", -1, -1, -1, 5, -1, -1, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Exact in(c.bytes);
        int xlen = -1;
        UdhPtr u(udh_parse(nullptr, in.p.get(), &xlen, in.n));
        ASSERT_NE(u.u, nullptr);
        EXPECT_EQ(xlen, in.n);
        EXPECT_EQ(u.u->concatref, c.ref);
        EXPECT_EQ(u.u->concatmax, c.max);
        EXPECT_EQ(u.u->concatseq, c.seq);
        EXPECT_EQ(u.u->port_tag, c.tag);
        EXPECT_EQ(u.u->sourceport, c.sport);
        EXPECT_EQ(u.u->destport, c.dport);
        EXPECT_EQ(u.u->shift_table, c.shift);
        EXPECT_EQ(u.u->locking_table, c.locking);
        EXPECT_EQ(fields_text(u.u), c.fields);

        TestBuf out;
        ASSERT_EQ(udh_generate(u.u, &out.b), 0);
        std::string want = c.regen ? c.regen : c.bytes;
        EXPECT_EQ(hex(&out.b), want);
        EXPECT_EQ(udh_length(u.u), (int)out.b.len);
    }
}

// Malformed headers are refused without reading past the input; xlen tells the caller
// how much to skip whenever the whole header lies within the input.
TEST(Udh, ParseRefusesTable)
{
    struct Case {
        const char *bytes;
        int maxlen; // -1: the input size
        int xlen;
    } cases[] = {
        {"05 00 03 2A 02", -1, 0},            // length byte claims one byte more than there is
        {"05 00 03 2A 02 01", 4, 0},          // ... or more than maxlen allows
        {"05 00 03 2A 02 01", 0, 0},          // nothing to read
        {"05 00 05 2A 02 01", -1, 6},         // element longer than the bytes left
        {"05 22 04 2A 02 01", -1, 6},         // unknown element longer than the bytes left
        {"06 00 04 2A 02 01 00", -1, 7},      // concatenation of the wrong length
        {"05 00 03 2A 02 03", -1, 6},         // part 3 of 2
        {"06 00 03 2A 02 01 FF", -1, 7},      // a stray byte after the last element
        {"05 05 03 23 F0 00", -1, 6},         // 16-bit ports of the wrong length
        {"04 04 03 23 F0 00", -1, 5},         // 8-bit ports of the wrong length
        {"04 24 02 01 01", -1, 5},            // shift table of the wrong length
        {"02 25 00", -1, 3},                  // locking table without its byte
        {"FF 00 03 2A 02 01", -1, 0},         // claims 255 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Exact in(c.bytes);
        int maxlen = c.maxlen < 0 ? in.n : c.maxlen;
        int xlen = -1;
        EXPECT_EQ(udh_parse(nullptr, in.p.get(), &xlen, maxlen), nullptr);
        EXPECT_EQ(xlen, c.xlen);
        // A header passed in is freed on failure (ASan reports a leak otherwise).
        EXPECT_EQ(udh_parse(udh_create(0), in.p.get(), nullptr, maxlen), nullptr);
    }
    int xlen = -1;
    EXPECT_EQ(udh_parse(nullptr, nullptr, &xlen, 6), nullptr);
    EXPECT_EQ(xlen, 0);
}

// A header parsed again holds exactly the new bytes' elements: nothing of the last parse
// travels on, whichever elements either header had. Only the flags are kept.
TEST(Udh, ParseIntoExistingHeaderStartsClean)
{
    struct Case {
        const char *first;
        const char *second; // parsed into the header of the first
    } cases[] = {
        {"0B 05 04 0B 84 23 F0 00 03 2A 03 02", "03 24 01 03"}, // ports, concat: gone
        {"06 24 01 03 25 01 02", "05 00 03 2A 03 02"},          // tables: gone
        {"06 0A 01 01 22 01 07", "04 04 02 50 51"},             // elements: gone
        {"04 04 02 50 51", "03 24 01 03"},                      // the 8-bit port form: gone
        {"05 22 03 01 02 03", "00"},                            // an empty header
    };
    for (const Case &c : cases) {
        Exact first(c.first), second(c.second);
        UdhPtr u(udh_parse(nullptr, first.p.get(), nullptr, first.n));
        ASSERT_NE(u.u, nullptr) << c.first;
        u.u->flags = UDH_FLAG_CONCAT_ALWAYS;
        ASSERT_EQ(udh_parse(u.u, second.p.get(), nullptr, second.n), u.u) << c.second;
        UdhPtr fresh(udh_parse(nullptr, second.p.get(), nullptr, second.n));
        ASSERT_NE(fresh.u, nullptr);
        fresh.u->flags = UDH_FLAG_CONCAT_ALWAYS;
        TestBuf again, alone;
        udh_generate(u.u, &again.b);
        udh_generate(fresh.u, &alone.b);
        EXPECT_EQ(hex(&again.b), hex(&alone.b)) << c.first << " then " << c.second;
        EXPECT_EQ(u.u->concatref, fresh.u->concatref) << c.second;
        EXPECT_EQ(u.u->destport, fresh.u->destport) << c.second;
        EXPECT_EQ(u.u->sourceport, fresh.u->sourceport) << c.second;
        EXPECT_EQ(u.u->port_tag, fresh.u->port_tag) << c.second;
        EXPECT_EQ(u.u->shift_table, fresh.u->shift_table) << c.second;
        EXPECT_EQ(u.u->locking_table, fresh.u->locking_table) << c.second;
        EXPECT_EQ(fields_text(u.u), fields_text(fresh.u)) << c.second;
        EXPECT_EQ(u.u->flags, UDH_FLAG_CONCAT_ALWAYS);
    }
}

TEST(Udh, GenerateFromRecordTable)
{
    struct Case {
        const char *name;
        void (*set)(udh_t *);
        const char *bytes;
    } cases[] = {
        {"8-bit ports promoted when a port is above 255",
         [](udh_t *u) { u->port_tag = 4, u->destport = 9200; }, "06 05 04 23 F0 00 00"},
        {"8-bit ports", [](udh_t *u) { u->port_tag = 4, u->destport = 255, u->sourceport = 1; },
         "04 04 02 FF 01"},
        {"single part with the flag",
         [](udh_t *u) { u->flags = 1, u->concatref = 42, u->concatmax = 1, u->concatseq = 1; },
         "05 00 03 2A 01 01"},
        {"16-bit reference",
         [](udh_t *u) { u->concatref = 300, u->concatmax = 2, u->concatseq = 2; },
         "06 08 04 01 2C 02 02"},
        {"largest reference",
         [](udh_t *u) { u->concatref = 65535, u->concatmax = 255, u->concatseq = 255; },
         "06 08 04 FF FF FF FF"},
        {"no reference", [](udh_t *u) { u->concatmax = 2, u->concatseq = 1; }, ""},
        {"largest element",
         [](udh_t *u) { pbuf_append(&u->fields, udhfield_create(0x22, std::string(253, 'x').data(), 253)); },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdhPtr u(udh_create(0));
        c.set(u.u);
        TestBuf out;
        ASSERT_EQ(udh_generate(u.u, &out.b), 0);
        if (c.bytes != nullptr) {
            EXPECT_EQ(hex(&out.b), c.bytes);
        } else {
            ASSERT_EQ(out.b.len, 256u);
            EXPECT_EQ(out.b.ptr[0], 255);
        }
    }
    TestBuf out;
    vbuf_append(&out.b, "old");
    EXPECT_EQ(udh_generate(nullptr, &out.b), 0);
    EXPECT_EQ(out.b.len, 0u);
    EXPECT_EQ(udh_length(nullptr), 0);
}

// Numbers that do not fit the element, and headers longer than the length byte can
// count, are refused with an empty buffer instead of being cut.
TEST(Udh, GenerateRefusesTable)
{
    struct Case {
        const char *name;
        void (*set)(udh_t *);
    } cases[] = {
        {"count above 255", [](udh_t *u) { u->concatref = 1, u->concatmax = 256, u->concatseq = 1; }},
        {"sequence above 255", [](udh_t *u) { u->concatref = 1, u->concatmax = 2, u->concatseq = 300; }},
        {"sequence unset", [](udh_t *u) { u->concatref = 1, u->concatmax = 2; }},
        {"count unset with the flag", [](udh_t *u) { u->flags = 1, u->concatref = 1, u->concatseq = 1; }},
        {"reference above 16 bits", [](udh_t *u) { u->concatref = 70000, u->concatmax = 2, u->concatseq = 1; }},
        {"destination port above 16 bits", [](udh_t *u) { u->destport = 70000; }},
        {"source port above 16 bits", [](udh_t *u) { u->destport = 1, u->sourceport = 65536; }},
        {"element too long",
         [](udh_t *u) { pbuf_append(&u->fields, udhfield_create(0x22, std::string(254, 'x').data(), 254)); }},
        {"elements too long together",
         [](udh_t *u) {
             u->destport = 80;
             pbuf_append(&u->fields, udhfield_create(0x22, std::string(250, 'x').data(), 250));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdhPtr u(udh_create(0));
        c.set(u.u);
        TestBuf out;
        vbuf_append(&out.b, "old");
        EXPECT_EQ(udh_generate(u.u, &out.b), -1);
        EXPECT_EQ(out.b.len, 0u);
        EXPECT_EQ(udh_length(u.u), -1);
        vbuf_append(&out.b, "old");
        EXPECT_EQ(udh_generatehex(u.u, &out.b), -1);
        EXPECT_EQ(out.b.len, 0u);
    }
    // A capped buffer would keep a cut header.
    UdhPtr u(udh_create(0));
    u.u->destport = 80;
    TestBuf out;
    vbuf_setmaxlen(&out.b, 3);
    EXPECT_EQ(udh_generate(u.u, &out.b), -1);
    EXPECT_EQ(out.b.len, 0u);
}

TEST(Udh, HexAndDuplicate)
{
    Exact in("0B 05 04 0B 84 23 F0 0A 03 00 04 01");
    UdhPtr u(udh_parse(nullptr, in.p.get(), nullptr, in.n));
    ASSERT_NE(u.u, nullptr);
    UdhPtr copy(udh_duplicate(u.u));
    ASSERT_NE(copy.u, nullptr);
    // The copy owns its elements.
    udhfield_t *f = (udhfield_t *)pbuf_getat(&u.u->fields, 0);
    f->data.ptr[0] = 0x7f;
    TestBuf text;
    EXPECT_EQ(udh_generatehex(copy.u, &text.b), 24);
    EXPECT_EQ(text.str(), "0B05040B8423F00A03000401");
    EXPECT_EQ(udh_duplicate(nullptr), nullptr);
}

TEST(Udh, Cdma)
{
    Exact ports("23 F0 0B 84");
    UdhPtr u(udh_create(0));
    u.u->concatseq = 1;
    int xlen = -1;
    ASSERT_EQ(udh_parse_cdma(u.u, ports.p.get(), &xlen, ports.n), u.u);
    EXPECT_EQ(xlen, 4);
    EXPECT_EQ(u.u->sourceport, 9200);
    EXPECT_EQ(u.u->destport, 2948);

    // Later parts carry no ports.
    u.u->concatseq = 2;
    u.u->sourceport = u.u->destport = -1;
    ASSERT_EQ(udh_parse_cdma(u.u, ports.p.get(), &xlen, ports.n), u.u);
    EXPECT_EQ(xlen, 0);
    EXPECT_EQ(u.u->destport, -1);

    Exact shortin("23 F0 0B");
    EXPECT_EQ(udh_parse_cdma(udh_create(0), shortin.p.get(), &xlen, shortin.n), nullptr);
    EXPECT_EQ(udh_parse_cdma(nullptr, ports.p.get(), &xlen, ports.n), nullptr);

    TestBuf out;
    UdhPtr g(udh_create(0));
    EXPECT_EQ(udh_generate_cdma(g.u, &out.b), 0); // no ports: nothing
    EXPECT_EQ(out.b.len, 0u);
    g.u->destport = 2948; // source unset: written as 0
    EXPECT_EQ(udh_generate_cdma(g.u, &out.b), 0);
    EXPECT_EQ(hex(&out.b), "00 00 0B 84");
    EXPECT_EQ(g.u->concatmax, 1);
    EXPECT_EQ(g.u->concatseq, 1);
    g.u->concatseq = 2;
    EXPECT_EQ(udh_generate_cdma(g.u, &out.b), 0);
    EXPECT_EQ(out.b.len, 0u);
    g.u->concatseq = 1;
    g.u->sourceport = 65536;
    EXPECT_EQ(udh_generate_cdma(g.u, &out.b), -1);
    EXPECT_EQ(out.b.len, 0u);
}

} // namespace
