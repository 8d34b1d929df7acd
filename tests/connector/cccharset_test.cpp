// Character sets, DCS, validity period, TON/NPI and the small lookups of the drivers.
#include "connector/cccharset.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "message/qe.h"
#include "runtime/charmap.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// MGP keys.
const int SOURCEADDRTON = 3, SOURCEADDRNPI = 4, DESTADDRTON = 9, DESTADDRNPI = 10, MESSAGE = 16,
          VP = 18, MSGCLASS = 27, CHARCODE = 28, PRIORITY = 32, PROTOCOLID = 43, DCS = 113,
          KEYWORD = 116, XPRIORITY = 147, QUOTEDREPLY = 156, QUOTEDREPLY_SEPARATOR = 157,
          ORIGINAL_DCS = 211, ORIGINAL_CHARCODE = 226;
// addressinfo indexes.
const int DEFAULT = 0, FORCED = 1, SOURCE = 0, DEST = 1, IN = 0, OUT = 1;
// Marks a value that is not set, both in the tables and as the fallback of num(). INT_MIN keeps a
// missing key apart from a stored 0 or -1, which are real values in several tests.
const int NONE = INT_MIN;

// Owns one message entry for the length of a scope, so a test that leaves early through a fatal
// assertion still frees it.
struct Entry {
    QE *qe = qe_create();
    ~Entry() { qe_free0(qe); }
    int num(int key) const { return qe_option_getint(qe, key, NONE); }
    std::string text(int key) const
    {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        return v != nullptr ? std::string(v, (size_t)len) : "<none>";
    }
};

// Writes the high byte of a code unit first, whatever the byte order of the machine: U+041F
// becomes 04 1F.
std::string ucs2(std::u16string s)
{
    std::string out;
    for (char16_t ch : s) {
        out += (char)(ch >> 8);
        out += (char)(ch & 0xFF);
    }
    return out;
}

// A mapping file in a temporary directory, loaded onto the connector.
void load_mapping(TestConnector &t, const TempDir &dir, const std::string &text)
{
    write_file(dir / "map.txt", text);
    t.conn->settings->mapping = mapping_load((dir / "map.txt").c_str());
    // A fatal assertion leaves just this helper; the calling test goes on after it, with the
    // failure recorded.
    ASSERT_NE(t.conn->settings->mapping, nullptr);
}

// A 1 means that the text may stay as it is, and the direction counts. Outgoing GSM text passes
// when GSM is the one encoding allowed, but not when UTF-16 is allowed beside it. Outgoing UCS-2
// gives 0 even if UTF-16 alone is allowed, which leaves room for the change to GSM that
// connector_formatmessage_out() makes.
TEST(RecodeKeepIt, DecidesWhatPassesUnchanged)
{
    const int GSM = MGP_ENCODING_GSM_DEFAULT, U8 = MGP_ENCODING_UTF8, U16 = MGP_ENCODING_UTF16,
              LAT = MGP_ENCODING_LATIN1, JSON = MGP_ENCODING_UTF8_JSON, HEX = MGP_ENCODING_HEX;
    struct Case {
        int code, allowed, type, want;
    };
    // The last three rows share one mask: codes 0 and 16 are not kept, while the negative code is.
    const Case cases[] = {
        {2, HEX | U8, MAPPINGTYPE_OUT, 1},    {2, JSON, MAPPINGTYPE_IN, 0},
        {1, GSM | HEX, MAPPINGTYPE_IN, 0},    {2, GSM, MAPPINGTYPE_OUT, 1},
        {3, LAT, MAPPINGTYPE_OUT, 1},         {3, LAT | U16, MAPPINGTYPE_OUT, 0},
        {1, GSM, MAPPINGTYPE_OUT, 1},         {1, GSM | U16, MAPPINGTYPE_OUT, 0},
        {4, U16, MAPPINGTYPE_OUT, 0},         {1, GSM | U8, MAPPINGTYPE_IN, 1},
        {1, LAT | U8, MAPPINGTYPE_IN, 0},     {3, 0x39, MAPPINGTYPE_IN, 1},
        {4, 0x39, MAPPINGTYPE_IN, 1},         {4, GSM | LAT, MAPPINGTYPE_IN, 0},
        {32, 0x39, MAPPINGTYPE_IN, 1},        {32, U16, MAPPINGTYPE_IN, 0},
        {0, 0x39, MAPPINGTYPE_IN, 0},         {16, 0x39, MAPPINGTYPE_IN, 0},
        {-1, 0x39, MAPPINGTYPE_IN, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recode_keep_it(c.code, c.allowed, c.type), c.want)
            << "code " << c.code << " allowed 0x" << std::hex << c.allowed << " type " << c.type;
}

// The default replaces a code just within its own kind. GSM (1) and Latin-1 (3) give way to each
// other, and so do UCS-2 (4) and UTF-8 (32), but UCS-2 with a default of 3 stays 4 and 8-bit data
// (2) stays 2. Code 0 takes the default 3, and a default of 0 or NONE changes nothing.
TEST(CharcodeOther, FollowsTheDefaultOfTheDirection)
{
    struct Case {
        int code, def, want;
    };
    const Case cases[] = {{0, 3, 3},  {1, 3, 3},   {3, 1, 1},   {1, 0, 1},   {3, NONE, 3},
                          {4, 32, 32}, {4, 3, 4},  {32, 4, 4},  {32, 1, 32}, {2, 3, 2},
                          {4, 4, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(charcode_other(c.code, c.def), c.want) << c.code << " default " << c.def;
}

// The code is looked for in the entry, then in default_charcode_text_in, then in the soft default.
// If none of them names one, the text is read as Latin-1 and converted to GSM, so that E9 turns
// into 05 and code 1 is stored. A case that sets one source leaves the stronger ones at NONE.
TEST(ConnectorFormatmessageIn, ReceivedTextKeepsOrFindsItsCode)
{
    struct Case {
        const char *what;
        int charcode, default_in, soft;
        std::string in, want;
        int want_code;
    };
    const Case cases[] = {
        {"unknown code read with the soft default", NONE, NONE, 1, "Hi", "Hi", 1},
        {"a code given by the peer comes first", 3, NONE, 1, "caf\xE9", "caf\xE9", 3},
        {"the connector's default before the soft one", NONE, 3, 1, "caf\xE9", "caf\xE9", 3},
        {"unknown code without defaults is recoded", NONE, NONE, NONE, "caf\xE9", "caf\x05", 1},
        {"UCS-2 loses a stray last byte", 4, NONE, 1, ucs2(u"\u041F\u0440") + "\x04",
         ucs2(u"\u041F\u0440"), 4},
        {"UTF-8 stays UTF-8", 32, NONE, 1, "\xD0\x9F", "\xD0\x9F", 32},
    };
    for (const Case &c : cases) {
        TestConnector t;
        t.conn->default_charcode_text_in = c.default_in;
        t.conn->default_charcode_text_in_soft = c.soft;
        Entry e;
        if (c.charcode != NONE)
            qe_option_replaceint(e.qe, CHARCODE, c.charcode);
        // The return value is the length of the stored text, not of the input: five bytes of UCS-2
        // with a stray last one give 4.
        EXPECT_EQ(connector_formatmessage_in(t.cc, e.qe, c.in.data(), (int)c.in.size()),
                  (int)c.want.size())
            << c.what;
        EXPECT_EQ(e.text(MESSAGE), c.want) << c.what;
        EXPECT_EQ(e.num(CHARCODE), c.want_code) << c.what;
    }
}

// Checks how the code of the entry and the encodings of the connector together decide what is
// sent. The bytes and the reported code must change together, or the receiver would read the text
// in the wrong alphabet; FORCE_CHARCODE is the case where a code is named on purpose.
TEST(ConnectorFormatmessageOut, TextTakesTheConnectorsEncodings)
{
    struct Case {
        const char *what;
        protocol_t protocol;
        unsigned encodings;
        int flags2, force_charcode;
        const char *forced_message, *regexp;
        int code;
        std::string in, want;
        int want_code;
    };
    // Cyrillic letters are not in the GSM alphabet, so this text cannot be downgraded, unlike "Hi"
    // in the next row.
    const std::string cyr = ucs2(u"\u041F\u0440\u0438");
    const Case cases[] = {
        {"UCS-2 that needs it stays UCS-2 on UCP", PROTOCOL_UCP, 0x11, 0, NONE, nullptr, nullptr, 4,
         cyr, cyr, 4},
        {"UCS-2 that fits the GSM alphabet goes as GSM", PROTOCOL_UCP, 0x11, 0, NONE, nullptr,
         nullptr, 4, ucs2(u"Hi"), "Hi", 1},
        {"unless downgrades are off", PROTOCOL_SMPP, 0x31, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE,
         NONE, nullptr, nullptr, 4, ucs2(u"Hi"), ucs2(u"Hi"), 4},
        {"Latin-1 to a Latin-1 connector passes", PROTOCOL_MM7, 0x20, 0, NONE, nullptr, nullptr, 3,
         "caf\xE9", "caf\xE9", 3},
        {"Latin-1 to SMPP becomes GSM", PROTOCOL_SMPP, 0x31, 0, NONE, nullptr, nullptr, 3,
         "caf\xE9", "caf\x05", 1},
        {"forced text with the wanted code", PROTOCOL_SMTP, 0x28, 0, NONE, "fixed", nullptr, 32,
         "anything", "fixed", 32},
        {"FORCE_CHARCODE names the code sent", PROTOCOL_SMPP, 0x31, 0, 3, nullptr, nullptr, 1, "Hi",
         "Hi", 3},
        {"REGEXP_MESSAGE runs on the converted text", PROTOCOL_SMPP, 0x31, 0, NONE, nullptr,
         "s/o/0/g", 3, "foo", "f00", 1},
    };
    for (const Case &c : cases) {
        TestConnector t(c.protocol);
        t.conn->supported_output_encodings = c.encodings;
        t.conn->default_charcode_text_out = 1;
        t.conn->force_charcode = c.force_charcode;
        connector_setflags(t.conn, CONNECTOR_FLAGS2, c.flags2);
        // An option forced on the connector replaces the text of the entry, which is why
        // "anything" goes out as "fixed".
        if (c.forced_message != nullptr)
            connector_foption_add(t.conn, MESSAGE, c.forced_message);
        // The substitution runs after the conversion: "foo" comes in as Latin-1 and leaves as
        // "f00" with the GSM code 1.
        if (c.regexp != nullptr)
            t.add_sub(&t.conn->settings->regexp_message, c.regexp);
        Entry e;
        qe_option_add2(e.qe, MESSAGE, c.in.data(), (int)c.in.size());
        TestBuf out;
        // Starts at a value that no case expects, so a call that returns the right code but does
        // not store it is noticed.
        int used = -1;
        EXPECT_EQ(connector_formatmessage_out(t.cc, e.qe, c.code, &used, &out.b), c.want_code)
            << c.what;
        EXPECT_EQ(used, c.want_code) << c.what;
        EXPECT_EQ(out.str(), c.want) << c.what;
    }
}

// The quoted text is stored in UTF-8 whatever the code of the message, so it has to be converted
// before it is appended: C3 A9 becomes E9 in a Latin-1 message.
TEST(ConnectorFormatmessageOut, QuotedReplyFollowsTheText)
{
    TestConnector t(PROTOCOL_MM7);
    t.conn->supported_output_encodings = MGP_ENCODING_LATIN1;
    Entry e;
    qe_option_add(e.qe, MESSAGE, "yes");
    qe_option_add(e.qe, QUOTEDREPLY, "caf\xC3\xA9?"); // UTF-8
    TestBuf out;
    EXPECT_EQ(connector_formatmessage_out(t.cc, e.qe, 3, nullptr, &out.b), 3);
    EXPECT_EQ(out.str(), "yes\n\n--- Original message below ---\ncaf\xE9?");

    // The option replaces the separator line but not the line breaks around it. It is already in
    // Latin-1, and its E9 bytes must come out unchanged.
    connector_option_add(t.conn, QUOTEDREPLY_SEPARATOR, "-- \xE9t\xE9 --"); // Latin-1
    // The same buffer is used again and must hold the second result alone, so the call replaces
    // what was there and does not append to it.
    EXPECT_EQ(connector_formatmessage_out(t.cc, e.qe, 3, nullptr, &out.b), 3);
    EXPECT_EQ(out.str(), "yes\n\n-- \xE9t\xE9 --\ncaf\xE9?");

    // Received text quotes nothing.
    Entry in;
    qe_option_replaceint(in.qe, CHARCODE, 3);
    qe_option_add(in.qe, QUOTEDREPLY, "orig");
    connector_formatmessage_in(t.cc, in.qe, "yes", 3);
    EXPECT_EQ(in.text(MESSAGE), "yes");
}

// The IN table turns A into a, the OUT table B into b. The same "AB" therefore shows which table
// was used: "aB" for received text, "Ab" for sent text.
TEST(ConnectorFormatmessage2, MappingPerDirectionAndKind)
{
    TempDir dir;
    TestConnector t;
    load_mapping(t, dir, "IN <\n41 61\n>\nOUT <\n42 62\n>\n");
    struct Case {
        const char *what;
        int flags, code, type;
        std::string in, want;
    };
    const std::string ucs2_ab = ucs2(u"AB");
    const Case cases[] = {
        {"received text takes the IN table", 0, 1, MAPPINGTYPE_IN, "AB", "aB"},
        {"sent text takes the OUT table", 0, 1, MAPPINGTYPE_OUT, "AB", "Ab"},
        {"Unicode text is not mapped with NOUCS2MAPPING", CONNECTOR_FLAG_NOUCS2MAPPING, 4,
         MAPPINGTYPE_IN, ucs2_ab, ucs2_ab},
        {"but is without it", 0, 4, MAPPINGTYPE_IN, ucs2_ab, ucs2(u"aB")},
        {"8-bit data is not mapped with NOBINARYMAPPING", CONNECTOR_FLAG_NOBINARYMAPPING, 2,
         MAPPINGTYPE_IN, "AB", "AB"},
        {"but is without it", 0, 2, MAPPINGTYPE_IN, "AB", "aB"},
    };
    for (const Case &c : cases) {
        // The connector is shared by the cases because the mapping is loaded once. Without
        // clearing the flags first, NOUCS2MAPPING would still be set in the row that expects the
        // mapping to happen.
        connector_clearflags(t.conn, CONNECTOR_FLAGS, -1);
        connector_setflags(t.conn, CONNECTOR_FLAGS, c.flags);
        // The allowed encoding is chosen so that the code needs no conversion, and the same code
        // is passed twice below. Any change in the bytes then comes from the mapping.
        unsigned allowed = c.code == 4 ? MGP_ENCODING_UTF16 : MGP_ENCODING_GSM_DEFAULT;
        Entry e;
        TestBuf out;
        EXPECT_EQ(connector_formatmessage2(t.conn, e.qe, c.code, c.code, (int)allowed, c.type,
                                           c.in.data(), (int)c.in.size(), &out.b),
                  c.code)
            << c.what;
        EXPECT_EQ(out.str(), c.want) << c.what;
    }
}

// A mapping entry may turn one character into many bytes: the text grows with it, far past
// twice its length, and nothing is cut off.
TEST(ConnectorFormatmessage2, MappingThatExpandsIsWrittenWhole)
{
    TempDir dir;
    TestConnector t;
    // The replacement contains the same angle brackets that open and close a block of the file, so
    // the quotes must keep them as plain text.
    load_mapping(t, dir, "IN <\n41 \"<<<<>>>>\"\n>\nOUT <\n42 \"0123456789abcdef\"\n>\n");
    const std::string text(1500, 'A');
    Entry e;
    qe_option_replaceint(e.qe, CHARCODE, 1);
    // One byte becomes eight, so 1500 bytes grow to 12000. The assertion is fatal because the
    // comparison below has no use if the length is wrong.
    ASSERT_EQ(connector_formatmessage_in(t.cc, e.qe, text.data(), (int)text.size()), 1500 * 8);
    std::string want;
    for (int i = 0; i < 1500; i++)
        want += "<<<<>>>>";
    EXPECT_EQ(e.text(MESSAGE), want);

    // The keyword takes the outgoing table the same way.
    qe_option_add(e.qe, KEYWORD, std::string(300, 'B').c_str());
    int len = 0;
    // The returned buffer belongs to the caller, who frees it with kax_free(). Here 300 letters of
    // 16 bytes make 4800.
    char *keyword = connector_getkeyword(t.conn, e.qe, &len);
    ASSERT_NE(keyword, nullptr);
    EXPECT_EQ(len, 300 * 16);
    EXPECT_EQ(std::string(keyword, (size_t)len).substr(0, 32),
              "0123456789abcdef0123456789abcdef");
    kax_free(keyword);
}

// One DCS byte is split into a character code and a message class, and the entry shows which parts
// were stored. A result of 0 means that the DCS names no code; the class is stored independently
// of that, as 0x10 shows with code 0 and class 0.
TEST(QeParsedcs, ReceivedDcsSetsClassAndCode)
{
    struct Case {
        int dcs, code, msgclass, stored_dcs;
    };
    // In 0x18 the bit 0x10 says that a class is present, the low bits give class 0, and 0x08 is
    // UCS-2, hence code 4. Class 1 is not stored: 0x11 and 0xF5 leave the key out. The DCS itself
    // is kept for 0xC8 and 0xD1, but not for 0xE0.
    const Case cases[] = {
        {0x00, 0, NONE, NONE}, {0x01, 1, NONE, NONE}, {0x03, 3, NONE, NONE},
        {0x02, 2, NONE, NONE}, {0x04, 2, NONE, NONE}, {0x08, 4, NONE, NONE},
        {0x11, 1, NONE, NONE}, {0x10, 0, 0, NONE},    {0x18, 4, 0, NONE},
        {0x14, 2, 0, NONE},
        {0x12, 2, 2, NONE},    {0xF0, 0, 0, NONE},    {0xF6, 2, 2, NONE},
        {0xF5, 2, NONE, NONE}, {0xC8, 0, 0, 0xC8},    {0xD1, 0, NONE, 0xD1},
        {0xE0, 0, 0, NONE},
    };
    for (const Case &c : cases) {
        Entry e;
        qe_option_replaceint(e.qe, CHARCODE, 3); // from the peer's own field, if any
        EXPECT_EQ(qe_parsedcs(e.qe, c.dcs), c.code) << c.dcs;
        // With a result of 0 the code 3 set beforehand has to survive, and ORIGINAL_CHARCODE stays
        // unset. ORIGINAL_DCS is stored in either case.
        EXPECT_EQ(e.num(CHARCODE), c.code != 0 ? c.code : 3) << c.dcs;
        EXPECT_EQ(e.num(ORIGINAL_CHARCODE), c.code != 0 ? c.code : NONE) << c.dcs;
        EXPECT_EQ(e.num(MSGCLASS), c.msgclass) << c.dcs;
        EXPECT_EQ(e.num(DCS), c.stored_dcs) << c.dcs;
        EXPECT_EQ(e.num(ORIGINAL_DCS), c.dcs) << c.dcs;
    }
}

// The order is FORCE_DCS, the DCS of the entry, FORCE_DCS_TEXT for text without a class, and then
// a value worked out from code, class, protocol and flags. The last two rows set several sources
// at once to prove which one wins.
TEST(QeCalculateDcs, FirstRuleThatApplies)
{
    struct Case {
        const char *what;
        protocol_t protocol;
        int flags, flags2, force_dcs, force_dcs_text, qe_dcs, msgclass, code, want;
    };
    const int SUB = CONNECTOR_FLAG_USESUBUNIT, CDMA = CONNECTOR_FLAG_CDMA,
              DCS4 = CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT;
    // Class and code are combined bit by bit: UCS-2 with class 3 is 0x18 + 3 = 0x1B, and 8-bit
    // data with class 2 is 0xF4 + 2 = 0xF6. 8-bit data without a class goes out as 0xF5, which
    // qe_parsedcs() reads back as 8-bit without a class. CONNECTOR_FLAG_CDMA covers more than one
    // bit, so the whole mask has to be set before the value changes to 4.
    const Case cases[] = {
        {"GSM on SMPP", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, NONE, 1, 1},
        {"Latin-1 on SMPP", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, NONE, 3, 3},
        {"Latin-1 on CIMD2", PROTOCOL_CIMD2, 0, 0, -1, -1, NONE, NONE, 3, 3},
        {"GSM on UCP", PROTOCOL_UCP, 0, 0, -1, -1, NONE, NONE, 1, 0},
        {"Latin-1 on UCP", PROTOCOL_UCP, 0, 0, -1, -1, NONE, NONE, 3, 0},
        {"flash message", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, 0, 1, 0xF0},
        {"FORCE_DCS_TEXT for text without class", PROTOCOL_SMPP, 0, 0, -1, 0x10, NONE, NONE, 1,
         0x10},
        {"FORCE_DCS_TEXT not for a class", PROTOCOL_SMPP, 0, 0, -1, 0x10, NONE, 2, 3, 0xF2},
        {"8-bit", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, NONE, 2, 0xF5},
        {"8-bit class 2", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, 2, 2, 0xF6},
        {"8-bit class 2 on CDMA", PROTOCOL_SMPP, CDMA, 0, -1, -1, NONE, 2, 2, 4},
        {"half of the CDMA bits is not CDMA", PROTOCOL_SMPP, CONNECTOR_FLAG_UDHVIAOPTIONAL, 0, -1,
         -1, NONE, 2, 2, 0xF6},
        {"8-bit with USE_DCS4_FOR_8BIT", PROTOCOL_SMPP, 0, DCS4, -1, -1, NONE, NONE, 2, 4},
        {"UCS-2", PROTOCOL_UCP, 0, 0, -1, -1, NONE, NONE, 4, 8},
        {"UCS-2 class 3", PROTOCOL_UCP, 0, 0, -1, -1, NONE, 3, 4, 0x1B},
        {"USESUBUNIT ignores the class", PROTOCOL_SMPP, SUB, 0, -1, -1, NONE, 0, 4, 8},
        {"USESUBUNIT sends 8-bit as 4", PROTOCOL_SMPP, SUB, 0, -1, -1, NONE, NONE, 2, 4},
        {"UTF-8 has no DCS", PROTOCOL_SMPP, 0, 0, -1, -1, NONE, NONE, 32, 0},
        {"the entry's own DCS", PROTOCOL_SMPP, 0, 0, -1, -1, 0xC8, 0, 4, 0xC8},
        {"FORCE_DCS before all", PROTOCOL_SMPP, 0, 0, 0x11, -1, 0xC8, 0, 4, 0x11},
    };
    for (const Case &c : cases) {
        TestConnector t(c.protocol);
        t.conn->force_dcs = c.force_dcs;
        t.conn->force_dcs_text = c.force_dcs_text;
        connectorthread_t ct{};
        ct.cc = t.cc;
        // The flags are set on the thread structure, not on the connector, since that is what the
        // function is given.
        ct.connector_flags[CONNECTOR_FLAGS] = c.flags;
        ct.connector_flags[CONNECTOR_FLAGS2] = c.flags2;
        Entry e;
        if (c.qe_dcs != NONE)
            qe_option_replaceint(e.qe, DCS, c.qe_dcs);
        if (c.msgclass != NONE)
            qe_option_replaceint(e.qe, MSGCLASS, c.msgclass);
        EXPECT_EQ(qe_calculate_dcs(&ct, e.qe, c.code), c.want) << c.what;
        // Without an entry the result is -1, even in the last row, where FORCE_DCS would otherwise
        // decide.
        EXPECT_EQ(qe_calculate_dcs(&ct, nullptr, c.code), -1) << c.what;
    }
}

// A forced period wins, then the one of the message, then the default. The limits of the user
// apply to the last two: 60 is raised to a minimum of 600, 90000 is cut to 86400, but a forced 100
// stays below the same minimum.
TEST(ConnectorCheckvp, RulesForReceivedMessages)
{
    struct Case {
        int force, defvp, msgvp, umin, umax;
        const char *rule;
        int want;
    };
    // A limit of 0 is no limit. In the last row both limits are set but there is no period, and
    // they must not create one.
    const Case cases[] = {
        {NONE, NONE, NONE, 0, 0, nullptr, NONE},
        {NONE, NONE, 60, 0, 0, "message", 60},
        {NONE, 3600, NONE, 0, 0, "default", 3600},
        {NONE, 3600, 60, 0, 0, "message", 60},
        {100, 3600, 60, 600, 0, "forced", 100},
        {NONE, NONE, 60, 600, 0, "user min", 600},
        {NONE, NONE, 6000, 600, 0, "message", 6000},
        {NONE, NONE, 90000, 600, 86400, "user max", 86400},
        {NONE, 7200, NONE, 0, 3600, "user max", 3600},
        {NONE, NONE, NONE, 600, 3600, nullptr, NONE},
    };
    for (const Case &c : cases) {
        TestConnector t;
        t.conn->force_vp = c.force;
        t.conn->default_vp = c.defvp;
        accessuser_t au{};
        au.lock = mutex_create();
        au.min_vp = c.umin;
        au.max_vp = c.umax;
        t.cc->au = &au;
        // An arbitrary start value shows that the function writes NONE itself when no rule
        // applies.
        int vp = 12345;
        const char *rule = cc_get_inbound_vp(t.cc, c.msgvp, &vp);
        EXPECT_STREQ(rule, c.rule) << c.msgvp;
        EXPECT_EQ(vp, c.want) << c.msgvp;
        Entry e;
        // The 5 stands for a period already in the entry: it is replaced when a rule applies and
        // left alone when none does.
        qe_option_replaceint(e.qe, VP, 5);
        connector_checkvp(t.cc, e.qe, c.msgvp);
        EXPECT_EQ(e.num(VP), c.rule != nullptr ? c.want : 5) << c.msgvp;
        // The user lives on the stack and is destroyed before the connector, which was declared
        // earlier, so the child must let go of it first.
        t.cc->au = nullptr;
        mutex_destroy(au.lock);
    }
    // An empty FORCE_VP takes the validity period away.
    TestConnector t;
    t.conn->force_vp = -2;
    t.conn->default_vp = 3600;
    Entry e;
    // The entry, the argument and the connector default all offer a period here, and the key must
    // still be gone afterwards.
    qe_option_replaceint(e.qe, VP, 60);
    connector_checkvp(t.cc, e.qe, 60);
    EXPECT_EQ(e.num(VP), NONE);
}

// The cap lowers a period but does not supply one, so an entry without VP gives NONE. Here -1
// means no cap, while 0 is a real cap and turns 60 into 0, unlike the maximum of a user, where 0
// means no limit.
TEST(ConnectorGetVp, MaxVpCapsWhatIsSent)
{
    struct Case {
        int max, vp, want;
    };
    const Case cases[] = {{3600, 86400, 3600}, {3600, 60, 60}, {3600, NONE, NONE},
                          {-1, 86400, 86400},  {0, 60, 0}};
    for (const Case &c : cases) {
        TestConnector t;
        t.conn->max_vp = c.max;
        Entry e;
        if (c.vp != NONE)
            qe_option_replaceint(e.qe, VP, c.vp);
        EXPECT_EQ(connector_get_vp(t.conn, e.qe), c.want) << c.max << " " << c.vp;
    }
}

TEST(ConnectorAutomatictype, ByTheFormOfTheAddress)
{
    struct Case {
        const char *address;
        int want;
    };
    // The length decides between numbers: five characters give 6, six give 0, and an empty address
    // counts as short. One character that is neither a digit nor a leading plus makes the address
    // alphanumeric, so "49 17" gives 5 despite its length.
    const Case cases[] = {{"12345", 6}, {"123456", 0}, {"+4912", 6}, {"+491701234", 0},
                          {"", 6},      {"INFO", 5},   {"49 17", 5}, {"0800-SHOP", 5}};
    for (const Case &c : cases)
        EXPECT_EQ(connector_automatictype(c.address, (int)strlen(c.address)), c.want) << c.address;
}

// Looks for the TON and NPI in the forced settings, then in the entry, then in the form of the
// address if the automatic flag is set and the address is a source, and last in the defaults. Here
// -1 means not set, because 0 is a valid TON: the "default" row expects exactly that.
TEST(ConnectorGetaddrton, ForcedThenEntryThenDefaultOrAutomatic)
{
    struct Case {
        const char *what;
        int automatic, isdest, outgoing;
        int forced_ton, forced_npi, qe_ton, qe_npi, def_ton, def_npi;
        const char *address;
        int want_ton, want_npi;
    };
    const int A = 1;
    // The automatic rows carry a default of 1/1 that must not show up in the result. For a
    // destination it does, since the form of "SHOP" is not looked at there.
    const Case cases[] = {
        {"forced", 0, 0, 1, 2, 8, 1, 1, 0, 0, "12345", 2, 8},
        {"entry", 0, 0, 1, -1, -1, 1, 1, 0, 0, "12345", 1, 1},
        {"default", 0, 0, 1, -1, -1, -1, -1, 0, 9, "12345", 0, 9},
        {"none", 0, 1, 0, -1, -1, -1, -1, -1, -1, "12345", -1, -1},
        {"short code", A, 0, 1, -1, -1, -1, -1, 1, 1, "12345", 3, 0},
        {"longer number", A, 0, 1, -1, -1, -1, -1, 1, 1, "123456", 4, 4},
        {"alphanumeric", A, 0, 1, -1, -1, -1, -1, 1, 1, "SHOP", 5, 0},
        {"automatic after the entry", A, 0, 1, -1, -1, 2, 2, 1, 1, "SHOP", 2, 2},
        {"forced before automatic", A, 0, 1, 6, 6, -1, -1, 1, 1, "SHOP", 6, 6},
        {"never for destinations", A, 1, 1, -1, -1, -1, -1, 1, 1, "SHOP", 1, 1},
    };
    for (const Case &c : cases) {
        TestConnector t;
        connector_setflags(t.conn, CONNECTOR_FLAGS,
                           c.automatic ? CONNECTOR_FLAG_AUTOMATICTONNPI : 0);
        t.conn->tonnpi_values[4] = 4; // the automatic default TON and NPI
        t.conn->tonnpi_values[5] = 4;
        typed_address_t &forced = t.conn->addressinfo[FORCED][c.isdest][c.outgoing];
        typed_address_t &def = t.conn->addressinfo[DEFAULT][c.isdest][c.outgoing];
        forced.ton = (mgp_addrton_t)c.forced_ton;
        forced.npi = (mgp_addrnpi_t)c.forced_npi;
        def.ton = (mgp_addrton_t)c.def_ton;
        def.npi = (mgp_addrnpi_t)c.def_npi;
        // The other direction's settings must not leak in.
        t.conn->addressinfo[FORCED][c.isdest][!c.outgoing].ton = MGP_ADDRTON_SUBSCRIBER;
        t.conn->addressinfo[FORCED][!c.isdest][c.outgoing].npi = MGP_ADDRNPI_PRIVATE;
        Entry e;
        if (c.qe_ton != -1) {
            qe_option_replaceint(e.qe, c.isdest ? DESTADDRTON : SOURCEADDRTON, c.qe_ton);
            qe_option_replaceint(e.qe, c.isdest ? DESTADDRNPI : SOURCEADDRNPI, c.qe_npi);
        }
        EXPECT_EQ(connector_getaddrton(t.conn, e.qe, c.isdest, c.outgoing, c.address), c.want_ton)
            << c.what;
        EXPECT_EQ(connector_getaddrnpi(t.conn, e.qe, c.isdest, c.outgoing, c.address), c.want_npi)
            << c.what;
    }
}

// Writes the values into the entry, the counterpart of the lookup above. A given 0 counts as given
// and beats the default 2; if all three are -1 the key is not created.
TEST(ConnectorSetaddrton, ForcedThenGivenThenDefault)
{
    struct Case {
        int forced, given, def, want;
    };
    const Case cases[] = {{5, 1, 2, 5}, {-1, 1, 2, 1}, {-1, -1, 2, 2}, {-1, -1, -1, NONE},
                          {-1, 0, 2, 0}};
    for (const Case &c : cases)
        for (int isdest : {0, 1}) {
            TestConnector t;
            typed_address_t &forced = t.conn->addressinfo[FORCED][isdest][IN];
            typed_address_t &def = t.conn->addressinfo[DEFAULT][isdest][IN];
            forced.ton = (mgp_addrton_t)c.forced;
            forced.npi = (mgp_addrnpi_t)c.forced;
            def.ton = (mgp_addrton_t)c.def;
            def.npi = (mgp_addrnpi_t)c.def;
            Entry e;
            connector_setaddrton(t.conn, e.qe, isdest, IN, c.given);
            connector_setaddrnpi(t.conn, e.qe, isdest, IN, c.given);
            EXPECT_EQ(e.num(isdest ? DESTADDRTON : SOURCEADDRTON), c.want) << c.given;
            EXPECT_EQ(e.num(isdest ? DESTADDRNPI : SOURCEADDRNPI), c.want) << c.given;
            // Setting one end must not touch the other, so its key is still missing.
            EXPECT_EQ(e.num(isdest ? SOURCEADDRTON : DESTADDRTON), NONE);
        }
}

// The steps build on each other: connector and entry are kept, and a stronger source is added
// before the next check. Their order therefore matters.
TEST(ConnectorLookups, PriorityProtocolIdAndKeyword)
{
    TestConnector t;
    Entry e;
    // The last two arguments are the values for normal and high priority. PRIORITY 1 selects the
    // 3, XPRIORITY is returned as it stands and goes before it, and a forced PRIORITY of 0 brings
    // back the 0.
    EXPECT_EQ(connector_getpriovalue(t.cc, e.qe, 0, 3), 0);
    qe_option_replaceint(e.qe, PRIORITY, 1);
    EXPECT_EQ(connector_getpriovalue(t.cc, e.qe, 0, 3), 3);
    qe_option_addint(e.qe, XPRIORITY, 2);
    EXPECT_EQ(connector_getpriovalue(t.cc, e.qe, 0, 3), 2);
    connector_foption_addint(t.conn, PRIORITY, 0);
    EXPECT_EQ(connector_getpriovalue(t.cc, e.qe, 0, 3), 0);

    // The last argument is the answer when no source has an id. After that the default 56 gives
    // way to 57 from the entry, and that to the forced 63.
    EXPECT_EQ(connector_getprotocolid(t.conn, e.qe, -1), -1);
    EXPECT_EQ(connector_getprotocolid_string(t.conn, e.qe, nullptr), nullptr);
    vbuf_setvbuf(&t.conn->default_protocolid, "56", -1);
    EXPECT_EQ(connector_getprotocolid(t.conn, e.qe, -1), 56);
    qe_option_add(e.qe, PROTOCOLID, "57");
    EXPECT_EQ(connector_getprotocolid(t.conn, e.qe, -1), 57);
    vbuf_setvbuf(&t.conn->force_protocolid, "63", -1);
    EXPECT_EQ(connector_getprotocolid(t.conn, e.qe, -1), 63);
    int len = 0;
    EXPECT_STREQ(connector_getprotocolid_string(t.conn, e.qe, &len), "63");
    EXPECT_EQ(len, 2);

    // len still holds 2 from the call before, so the 0 shows that it is written even when there is
    // no keyword.
    EXPECT_EQ(connector_getkeyword(t.conn, e.qe, &len), nullptr);
    EXPECT_EQ(len, 0);
    qe_option_add(e.qe, KEYWORD, "ab12");
    // The substitution cuts the digits at the end, and the length has to follow the shorter
    // result: "ab12" becomes "ab" with 2.
    t.add_sub(&t.conn->settings->regexp_keyword, "s/[0-9]+$//");
    char *keyword = connector_getkeyword(t.conn, e.qe, &len);
    EXPECT_STREQ(keyword, "ab");
    EXPECT_EQ(len, 2);
    kax_free(keyword);
}

} // namespace
