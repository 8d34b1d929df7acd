// WAP push documents: the code-table lookups, the compiler on SI, SL, provisioning and
// browser-settings documents (byte forms, libwbxml2's xml2wbxml and wbxml2xml, tshark's
// wsp and wbxml dissectors, the provisioning MAC against python's hmac), the reader and
// XML dump (round trip, xmllint, escaping), and the reader on cut and altered input.
#include "web/wbxml.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/vbufappend.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "web/mm7.h"
#include "web/wsp.h"

namespace {

// One wsp_init and one wsp_shutdown bracket the whole suite, so the tests share that library state
// and none of them may shut it down itself. The fixture keeps no members, so the tests can run in
// any order.
class Wbxml : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wsp_init(); }
    static void TearDownTestSuite() { wsp_shutdown(); }
};

const char SI_ID[] = "-//WAPFORUM//DTD SI 1.0//EN";
const char SL_ID[] = "-//WAPFORUM//DTD SL 1.0//EN";
const char PROV_ID[] = "-//WAPFORUM//DTD PROV 1.0//EN";

// The text ends in a newline and stops before the root element, so callers append the element
// directly. The public identifier is what wbxml_findtable looks tables up by. dtd is only the file
// stem: "si" gives ".../DTD/si.dtd".
std::string doctype(const char *root, const char *id, const char *dtd)
{
    return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE ") + root + " PUBLIC \"" + id +
           "\" \"http://www.wapforum.org/DTD/" + dtd + ".dtd\">\n";
}

const std::string SI_DOC = doctype("si", SI_ID, "si") +
                           "<si>\n  <indication href=\"http://www.example.com/news\" si-id=\"n1\" "
                           "action=\"signal-high\" created=\"2002-01-04T00:00:00Z\" "
                           "si-expires=\"2002-01-05T10:30:00Z\">Fresh news</indication>\n</si>\n";
const std::string SL_DOC = doctype("sl", SL_ID, "sl") +
                           "<sl href=\"https://www.example.org/app.jad\" action=\"execute-high\"/>\n";
// NAP-ADDRTYPE comes first, while the attribute page is still 0; AACCEPT exists on page 1
// only and the NAPID after it on page 0 only.
const std::string PROV_DOC =
    doctype("wap-provisioningdoc", PROV_ID, "prov") +
    "<wap-provisioningdoc version=\"1.0\">\n"
    " <characteristic type=\"NAPDEF\">\n"
    "  <parm name=\"NAP-ADDRTYPE\" value=\"IPV4\"/>\n"
    "  <parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>\n"
    "  <parm name=\"AUTHTYPE\" value=\"HTTP-BASIC\"/>\n"
    "  <parm name=\"AACCEPT\" value=\"text/plain,IPV6\"/>\n"
    "  <parm name=\"NAPID\" value=\"NAP1\"/>\n"
    " </characteristic>\n"
    " <characteristic type=\"APPLICATION\">\n"
    "  <parm name=\"ADDR\" value=\"http://push.example/\"/>\n"
    " </characteristic>\n"
    "</wap-provisioningdoc>\n";
// There is no DOCTYPE here, so nothing in the text names a public identifier. The tests still
// expect this document to compile with public id 1.
const std::string BROWSER_DOC = "<?xml version=\"1.0\"?>\n"
                                "<characteristics-list>\n"
                                " <characteristic type=\"ADDRESS\">\n"
                                "  <parm name=\"BEARER\" value=\"GSM/CSD\"/>\n"
                                "  <parm name=\"PROXY\" value=\"10.11.12.13\"/>\n"
                                " </characteristic>\n"
                                " <characteristic type=\"NAME\"><parm name=\"NAME\" value=\"Ex\"/></characteristic>\n"
                                "</characteristics-list>\n";

// Copies by length instead of stopping at the first NUL, because PDUs and WBXML hold zero bytes in
// their headers and at the end of inline strings.
std::string str(const vbuf_t *b) { return std::string(vbuf_notnull(b), (size_t)vbuf_length(b)); }

// Gives null when the document is refused; otherwise the caller releases the result with wsp_free.
// The input buffer is gone on return, so the result must not point into it.
wsp_t *parsexml(const std::string &xml)
{
    vbuf_t in;
    vbuf_init0(&in);
    vbuf_append2(&in, xml.data(), (int)xml.size());
    wsp_t *wsp = wsp_parsexml(&in);
    vbuf_freeptr(&in);
    return wsp;
}

// Both forms of one document: the WBXML body alone, and the whole push PDU that ends with that
// body.
struct Compiled {
    std::string pdu;
    std::string wbxml;
};

// Compiles the same parsed document twice, once as bare WBXML and once as a PDU, so tests can
// check that the PDU carries the body unchanged. A document that does not parse gives two empty
// strings, not a failure, so callers that need output have to check for it. tid becomes the first
// byte of the PDU.
Compiled compile(const std::string &xml, int tid = 0)
{
    Compiled c;
    wsp_t *wsp = parsexml(xml);
    if (wsp == nullptr)
        return c;
    wsp->transactionid = tid;
    vbuf_t out;
    vbuf_init0(&out);
    wbxml_compile(wsp, &out);
    c.wbxml = str(&out);
    vbuf_freeptr(&out);
    vbuf_init0(&out);
    wsp_compile(wsp, &out);
    c.pdu = str(&out);
    vbuf_freeptr(&out);
    wsp_free(wsp);
    return c;
}

// The counterpart of parsexml for binary input, with the same ownership: null for a refused PDU,
// otherwise a document to release with wsp_free.
wsp_t *parse_pdu(const std::string &pdu)
{
    vbuf_t in;
    vbuf_init0(&in);
    vbuf_append2(&in, pdu.data(), (int)pdu.size());
    wsp_t *wsp = wsp_parse(&in);
    vbuf_freeptr(&in);
    return wsp;
}

std::string dump(const wsp_t *wsp)
{
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(wsp, &out);
    std::string s = str(&out);
    vbuf_freeptr(&out);
    return s;
}

// The output and exit status of a shell command.
std::string run(const std::string &cmd, int *status)
{
    // Only standard output is collected. Commands whose error text matters add "2>&1" themselves.
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (fp == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads up to end of file before pclose, so a command with much output does not block on a
    // full pipe or lose its tail.
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    *status = pclose(fp);
    // The status comes raw from pclose, not as an exit code, so callers compare it with 0 only.
    return out;
}

// Asks the shell through "command -v", so the program is looked up on PATH but not run. Tests use
// this to skip the comparison with a peer tool that is not installed.
bool have(const char *program)
{
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Every document as this test file uses it.
struct Doc {
    const char *what;
    // Points at the global string. Tests recognise a document by this address, as in d.xml ==
    // &SI_DOC, so an entry must not point at a copy.
    const std::string *xml;
};
// The order matters: tests pick documents by index, 0 and 1 for the comparison with xml2wbxml and
// 0 to 3 for the peer decoders. Add new documents at the end.
const Doc DOCS[] = {{"SI", &SI_DOC}, {"SL", &SL_DOC}, {"PROV", &PROV_DOC}, {"browser", &BROWSER_DOC}};

// ---- Code tables ------------------------------------------------------------------------

TEST_F(Wbxml, LookupsResolvePagesAndTiesByTableOrder)
{
    const wbxml_symboltable_t *si = wbxml_findtable(SI_ID);
    const wbxml_symboltable_t *prov = wbxml_findtable(PROV_ID);
    const wbxml_symboltable_t *bs = wbxml_findtable(WSP_CT_BROWSER_SETTINGS_NAME);
    ASSERT_NE(si, nullptr);
    ASSERT_NE(prov, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->publicid, 1);
    // Identifiers are matched with their case, so the lower-case spelling finds nothing.
    EXPECT_EQ(wbxml_findtable("-//wapforum//dtd si 1.0//en"), nullptr);
    EXPECT_EQ(wbxml_findtable(nullptr), nullptr);
    // The number is the one in the WBXML header: 11 is 0x0B, the second byte of the provisioning
    // document's "030B6A00".
    EXPECT_STREQ(wap_publicid_find(11), PROV_ID);
    EXPECT_STREQ(wap_publicid_find(7), "unknown");

    struct {
        const char *name;
        int page;
        int token; // -1: none
    } tags[] = {
        {"characteristic", 0, WBXML_TOKEN(0, 0x06)},
        {"characteristic", 1, WBXML_TOKEN(1, 0x06)},
        {"wap-provisioningdoc", 1, WBXML_TOKEN(0, 0x05)},
        {"Characteristic", 0, -1},
    };
    // A name present on both pages resolves on the current page, which spares a page switch. One
    // that is missing there is taken from another page: "wap-provisioningdoc" asked for on page 1
    // gives the token of page 0.
    for (const auto &c : tags) {
        const wbxml_token_t *t = wbxml_findtagbyname(prov, c.page, c.name);
        EXPECT_EQ(t != nullptr ? t->token : -1, c.token) << c.name << " page " << c.page;
    }

    struct {
        const char *text;
        int token;  // -1: none
        int length; // of the text the token covers
    } values[] = {
        {"HTTP-BASIC", WBXML_TOKEN(0, 0x9C), 10}, // beats page 1's "HTTP-"
        {"IPV6", WBXML_TOKEN(1, 0x86), 4},        // equal length: the later entry
        {"E164-and-more", WBXML_TOKEN(1, 0x87), 4},
        {"HTTP-X", WBXML_TOKEN(1, 0x81), 5},
        {"IPV", -1, 0},
    };
    // The token found may cover only the start of the text. For "HTTP-X" it covers the 5
    // characters of "HTTP-" and leaves "X" over. "IPV" finds nothing, since a table entry has to
    // fit whole.
    for (const auto &c : values) {
        const wbxml_token_t *t = wbxml_findtoken(prov, c.text, (int)strlen(c.text));
        EXPECT_EQ(t != nullptr ? t->token : -1, c.token) << c.text;
        if (t != nullptr) {
            EXPECT_EQ((int)t->name.size(), c.length) << c.text;
        }
    }

    EXPECT_STREQ(wbxml_findvalue(si, 0x85), ".com/");
    EXPECT_EQ(wbxml_findvalue(si, 0x89), nullptr);
    EXPECT_STREQ(wbxml_findtagname(prov, 1, 0x07), "parm");
    // Lookup by token stays on the page given, unlike lookup by name: 0x05 is a tag of page 0 and
    // does not exist on page 1.
    EXPECT_EQ(wbxml_findtagname(prov, 1, 0x05), nullptr);
    // An attribute start token can stand for the name together with the start of its value, so the
    // single byte 0x2E on page 1 means name="AACCEPT".
    const wbxml_attribute_token_t *a = wbxml_findattrib(prov, 1, 0x2E);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "name");
    EXPECT_EQ(a->prefix, "AACCEPT");
    EXPECT_EQ(wbxml_findattrib(prov, 1, 0x08), nullptr);
}

// ---- Compiler ---------------------------------------------------------------------------

TEST_F(Wbxml, ServiceIndicationCompilesToItsBytes)
{
    Compiled c = compile(doctype("si", SI_ID, "si") +
                             "<si><indication href=\"http://www.example.com/\">Hello</indication></si>",
                         7);
    const std::string doc("\x02\x05\x6A\x00\x45\xC6\x0D\x03"
                          "example\x00\x85\x01\x03Hello\x00\x01\x01",
                          27);
    EXPECT_EQ(hex_upper(c.wbxml), hex_upper(doc));
    // The four bytes in front are the transaction id, the Push type 06, a headers length of 1, and
    // the content type as the single byte AE.
    EXPECT_EQ(hex_upper(c.pdu), hex_upper(std::string("\x07\x06\x01\xAE", 4) + doc));
}

// Small documents against their WBXML bytes: action values outside the table, white
// space, elements unknown to the table.
TEST_F(Wbxml, CompilerByteCases)
{
    const std::string si = doctype("si", SI_ID, "si"), sl = doctype("sl", SL_ID, "sl");
    // The header of each expected document: version, public id (5 for SI, 6 for SL), charset,
    // empty string table. The length 4 keeps the final NUL, which a plain literal conversion would
    // drop.
    const std::string head("\x02\x05\x6A\x00", 4), slhead("\x02\x06\x6A\x00", 4);
    struct {
        const char *what;
        std::string xml;
        std::string wbxml;
    } cases[] = {
        {"SI action shorter than the first action prefix", si +
             "<si><indication action=\"nonsense\">t</indication></si>",
         head + std::string("\x45\xC6\x05\x01\x03t\x00\x01\x01", 9)},
        {"SL action beyond the first action prefix", sl + "<sl action=\"remove-now-please!\"/>",
         slhead + std::string("\x85\x05\x03please!\x00\x01", 12)},
        {"white space and an unknown element", si +
             "<si>\n  <foo><indication href=\"x\"/></foo>\n"
             "  <indication href=\"http://a.org/\">x</indication>\n</si>",
         head + std::string("\x45\xC6\x0C\x03" "a\x00\x88\x01\x03x\x00\x01\x01", 13)},
        {"no table for the document", "<html><body/></html>", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex_upper(compile(c.xml).wbxml), hex_upper(c.wbxml)) << c.what;
}

TEST_F(Wbxml, ProvisioningSwitchesPagesAndCarriesItsMac)
{
    Compiled c = compile(PROV_DOC, 3);
    // Guards the fixed offsets below: substr(50) needs a PDU of at least that size.
    ASSERT_GT(c.pdu.size(), 50u);
    // Transaction id, Push, headers length 47, value length 45 as a uintvar, the
    // connectivity-wbxml type, SEC=USERPIN, MAC and its 40 hex digits.
    EXPECT_EQ(hex_upper(c.pdu.substr(0, 9)), "03062F1F2DB6918192");
    // Nine bytes precede the MAC, its 40 digits fill offsets 9 to 48, and its NUL is at 49. That
    // fits the lengths: offsets 3 to 49 are the 47 header bytes, and 5 to 49 the 45 value bytes.
    std::string mac = c.pdu.substr(9, 40);
    EXPECT_EQ(c.pdu[49], '\0');
    EXPECT_EQ(c.pdu.substr(50), c.wbxml);
    EXPECT_EQ(hex_upper(c.wbxml.substr(0, 4)), "030B6A00");
    // No tag page switch, since every tag is on page 0.
    EXPECT_EQ(c.wbxml.find(std::string("\x00\x01\x06", 3)), std::string::npos);
    EXPECT_EQ(c.wbxml.find(std::string("\x00\x01\x07", 3)), std::string::npos);
    // 87 is tag 07 with attributes and no content, 09 the name NAP-ADDRTYPE, 06 the start of the
    // value, 85 the value IPV4 and 01 the end. No page switch comes before 09, as page 0 is
    // current from the start.
    EXPECT_NE(c.wbxml.find(std::string("\x87\x09\x06\x85\x01", 5)), std::string::npos);
    // 00 01 switches to attribute page 1, where 2E is AACCEPT. The next search starts from this
    // position, so the switch back, 00 00 before the NAPID token 11, has to come after it.
    size_t aaccept = c.wbxml.find(std::string("\x00\x01\x2E", 3));
    ASSERT_NE(aaccept, std::string::npos);
    EXPECT_NE(c.wbxml.find(std::string("\x00\x00\x11", 3), aaccept), std::string::npos);
    EXPECT_NE(c.wbxml.find(std::string("\x0C\x06\x9C\x01", 4)), std::string::npos); // HTTP-BASIC

    // The skip stands after the byte checks, so those run even where python3 is absent.
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir("zovprov");
    write_file(dir / "doc.wbxml", c.wbxml);
    int status = 0;
    // The MAC is an HMAC-SHA1 keyed with the user PIN over the WBXML body alone, without the PDU
    // headers. It is written in upper-case hex, and print adds the newline that the comparison
    // expects.
    std::string py = run("python3 -c 'import hmac, hashlib, sys; "
                         "print(hmac.new(b\"" WSP_PROV_USERPIN "\", open(sys.argv[1], \"rb\").read(), "
                         "hashlib.sha1).hexdigest().upper())' " +
                             (dir / "doc.wbxml").string(),
                         &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(py, mac + "\n");
}

TEST_F(Wbxml, BrowserSettingsTakeTheirTypeAsText)
{
    Compiled c = compile(BROWSER_DOC, 1);
    // The headers length, name size + 3, counts the 1F, the value length byte, the name and its
    // NUL; the value length, name size + 1, counts the last two. Both are written as single bytes,
    // which holds only while they stay below 128.
    const std::string type = WSP_CT_BROWSER_SETTINGS_NAME;
    // General form: value length (the name and its NUL) and the name.
    std::string head = std::string("\x01\x06", 2) + (char)(type.size() + 3) + "\x1F" +
                       (char)(type.size() + 1) + type + std::string(1, '\0');
    ASSERT_GE(c.pdu.size(), head.size());
    EXPECT_EQ(hex_upper(c.pdu.substr(0, head.size())), hex_upper(head));
    EXPECT_EQ(hex_upper(c.wbxml.substr(0, 4)), "01016A00");
    EXPECT_EQ(c.pdu.substr(head.size()), c.wbxml);
}

// Content type and headers beyond 127 bytes: the headers length grows into a uintvar,
// which tshark and the reader follow to the body.
TEST_F(Wbxml, LongHeadersGetAUintvarLength)
{
    wsp_t *wsp = parsexml(SI_DOC);
    ASSERT_NE(wsp, nullptr);
    std::string headers;
    // Ten entries of 16 bytes and three of 17 (two-digit numbers) bring this to 211 bytes, the
    // first size at or above 200. Name and value each end in a NUL.
    for (int i = 0; headers.size() < 200; i++)
        headers += "X-Pad-" + std::to_string(i) + std::string(1, '\0') + "padding" +
                   std::string(1, '\0');
    vbuf_append2(&wsp->headers, headers.data(), (int)headers.size());
    vbuf_t out;
    vbuf_init0(&out);
    wsp_compile(wsp, &out);
    std::string pdu = str(&out);
    vbuf_freeptr(&out);
    wsp_free(wsp);
    // One more for the content type byte, so 212 here. As a uintvar that is 81 54: 212 >> 7 is 1
    // with the continuation bit set, and 212 & 0x7F is 0x54. The type byte AE therefore moves from
    // offset 3 to 4.
    size_t n = headers.size() + 1;
    ASSERT_GT(pdu.size(), n + 4);
    EXPECT_EQ((unsigned char)pdu[2], 0x80 | (n >> 7));
    EXPECT_EQ((unsigned char)pdu[3], n & 0x7F);
    EXPECT_EQ((unsigned char)pdu[4], 0xAE);

    wsp_t *back = parse_pdu(pdu);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(str(&back->headers), headers);
    wsp_free(back);
    if (!wapdump_have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    WapDecoded d = wapdump_push(pdu);
    EXPECT_EQ(d.malformed, "") << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "X-Pad-3")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "'Fresh news'")) << d.verbose;
}

// libwbxml2 writes SI and SL the same way when it keeps no string table.
TEST_F(Wbxml, ServiceIndicationAndLoadingMatchXml2wbxml)
{
    if (!have("xml2wbxml"))
        GTEST_SKIP() << "xml2wbxml is not installed";
    TempDir dir("zovx2w");
    for (const Doc &d : {DOCS[0], DOCS[1]}) {
        write_file(dir / "in.xml", *d.xml);
        int status = 0;
        // -n turns the string table off and -v 1.2 selects the version byte 02 that the compiler
        // writes for these two; either one left out would make the bytes differ.
        run("xml2wbxml -n -v 1.2 -o " + (dir / "out.wbxml").string() + " " +
                (dir / "in.xml").string() + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << d.what;
        EXPECT_EQ(hex_upper(compile(*d.xml).wbxml), hex_upper(read_file(dir / "out.wbxml")))
            << d.what;
    }
}

TEST_F(Wbxml, PeersDecodeEveryCompiledDocument)
{
    if (!wapdump_have_tshark() || !wapdump_have_wbxml2xml())
        GTEST_SKIP() << "tshark or wbxml2xml is not installed";
    struct {
        const Doc &doc;
        std::vector<std::string> tshark; // texts the wsp/wbxml dissectors show
        std::vector<std::string> xml;    // texts wbxml2xml writes back
    } cases[] = {
        {DOCS[0], {"'Fresh news'", "href='http://www.'"},
         {"href=\"http://www.example.com/news\"", ">Fresh news</indication>", "si-id=\"n1\""}},
        {DOCS[1], {"href='https://www.'"}, {"href=\"https://www.example.org/app.jad\""}},
        {DOCS[2], {"connectivity-wbxml", "NAP-ADDRTYPE"},
         {"name=\"NAP-ADDRTYPE\" value=\"IPV4\"", "name=\"AACCEPT\"", "name=\"NAPID\""}},
        {DOCS[3], {"browser-settings"}, {"characteristics-list"}},
    };
    for (const auto &c : cases) {
        Compiled comp = compile(*c.doc.xml, 9);
        WapDecoded d = wapdump_push(comp.pdu);
        EXPECT_EQ(d.malformed, "") << c.doc.what << "\n" << d.verbose;
        for (const std::string &t : c.tshark)
            EXPECT_TRUE(contains(d.verbose, t)) << c.doc.what << ": " << t << "\n" << d.verbose;
        // This decoder gets the bare WBXML, while tshark above gets the whole PDU with its
        // headers.
        std::string xml = wapdump_wbxml2xml(comp.wbxml);
        // libwbxml2 has no table for public id 1 and refuses such documents.
        if (c.doc.xml == &BROWSER_DOC && xml.empty())
            continue;
        ASSERT_NE(xml, "") << c.doc.what;
        for (const std::string &t : c.xml)
            EXPECT_TRUE(contains(xml, t)) << c.doc.what << ": " << t << "\n" << xml;
    }
}

// Peers' documents reach nothing beyond themselves: no entity declarations, no external
// DTD or entity read, a size limit.
TEST_F(Wbxml, PushDocumentsAreParsedShut)
{
    TempDir dir("zovxxe");
    // The marker word can turn up in the dump only if an outside file was read, which makes it the
    // sign to look for.
    write_file(dir / "secret.txt", "TOPSECRET");
    write_file(dir / "evil.dtd", "<!ENTITY evil \"TOPSECRET\">");
    const std::string secret = (dir / "secret.txt").string();
    struct {
        const char *what;
        std::string xml;
    } refused[] = {
        {"internal entity", "<!DOCTYPE si [<!ENTITY a \"aaaaaaaa\">]><si>&a;</si>"},
        {"external entity", "<!DOCTYPE si [<!ENTITY x SYSTEM \"file://" + secret +
                                "\">]><si><indication href=\"&x;\"/></si>"},
        {"not well-formed", "<si><indication></si>"},
        {"no root", "<?xml version=\"1.0\"?>"},
        {"too large", "<si>" + std::string(MMS_XML_MAXSIZE, 'a') + "</si>"},
    };
    // The "too large" text is over the limit by the nine characters of its tags alone, since the
    // filling already has MMS_XML_MAXSIZE characters.
    for (const auto &c : refused)
        EXPECT_EQ(parsexml(c.xml), nullptr) << c.what;

    // An external DTD is not read: its entity stays unexpanded.
    wsp_t *wsp = parsexml("<!DOCTYPE si SYSTEM \"" + (dir / "evil.dtd").string() +
                          "\"><si><indication href=\"x\">&evil;</indication></si>");
    // Naming an external DTD is no reason for refusal; the document has to parse, and only the
    // entity's content must stay out.
    ASSERT_NE(wsp, nullptr);
    std::string out = dump(wsp);
    EXPECT_FALSE(contains(out, "TOPSECRET")) << out;
    wsp_free(wsp);
}

// ---- Reader and dump --------------------------------------------------------------------

// The tree as text: names, attributes, text and element children.
std::string shape(const node_t *n)
{
    std::string s = str(&n->name) + "(";
    for (const attribute_t *a : n->attributes)
        s += str(&a->name) + "=" + str(&a->value) + ";";
    // Text goes in brackets, the node's own body first and then its nameless children, and named
    // children follow in braces. Two trees that divide their text differently thus compare equal,
    // but the position of text among elements is not compared.
    s += ")[" + str(&n->body);
    for (const node_t *c : n->children)
        if (vbuf_length(&c->name) == 0)
            s += str(&c->body);
    s += "]{";
    for (const node_t *c : n->children)
        if (vbuf_length(&c->name) > 0)
            s += shape(c);
    return s + "}";
}

bool well_formed(const std::string &xml)
{
    xmlDoc *doc = xmlReadMemory(xml.data(), (int)xml.size(), "dump.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

TEST_F(Wbxml, CompileReadAndDumpGiveBackTheTree)
{
    bool xmllint = have("xmllint");
    TempDir dir("zovdump");
    for (const Doc &d : DOCS) {
        // Dates come back as the digits of their opaque bytes.
        std::string xml = *d.xml;
        // Only the digits travel: created="20020104" is packed as the four bytes 20 02 01 04 and
        // read back as the same eight digits. The dashes and time of SI_DOC would not return, and
        // the trees would differ.
        if (d.xml == &SI_DOC)
            xml = doctype("si", SI_ID, "si") +
                  "<si><indication href=\"http://www.example.com/news\" si-id=\"n1\" "
                  "action=\"signal-high\" created=\"20020104\">Fresh news</indication></si>";
        wsp_t *orig = parsexml(xml);
        ASSERT_NE(orig, nullptr) << d.what;
        Compiled c = compile(xml, 2);
        wsp_t *back = parse_pdu(c.pdu);
        ASSERT_NE(back, nullptr) << d.what;
        EXPECT_EQ(shape(back->tree), shape(orig->tree)) << d.what;
        EXPECT_EQ(back->transactionid, 2);
        std::string out = dump(back);
        EXPECT_TRUE(well_formed(out)) << out;
        // The browser document has no DOCTYPE to give the original an identifier, so there is
        // nothing to compare the reader's against.
        if (d.xml != &BROWSER_DOC) {
            EXPECT_EQ(str(&back->publicid), str(&orig->publicid)) << d.what;
        }
        // The PDU carries only the number 11, so the identifier and the DTD address in the dump
        // both have to be found again from that number.
        if (d.xml == &PROV_DOC) {
            EXPECT_TRUE(contains(out, "\"-//WAPFORUM//DTD PROV 1.0//EN\"\n "
                                      "\"http://www.wapforum.org/DTD/prov.dtd\">"))
                << out;
        }
        // The dump compiles to the same document again.
        EXPECT_EQ(hex_upper(compile(out).wbxml), hex_upper(compile(xml).wbxml)) << d.what;
        // A second opinion where the tool exists. Its absence skips this step only, not the test.
        if (xmllint) {
            write_file(dir / "dump.xml", out);
            int status = 0;
            std::string err = run("xmllint --noout --nonet " + (dir / "dump.xml").string() + " 2>&1",
                                  &status);
            EXPECT_EQ(status, 0) << d.what << ": " << err << "\n" << out;
        }
        wsp_free(orig);
        wsp_free(back);
    }
}

// Hand-made PDUs: what the reader refuses, and the string table and opaque forms.
TEST_F(Wbxml, ReaderCases)
{
    // The closing NUL belongs to the table entry and is counted in its length byte: 27 characters
    // and the NUL make 28.
    const std::string pubid = std::string(SI_ID) + std::string(1, '\0');
    // A complete one-byte header block: transaction id 1, Push, headers length 1, type AE. What
    // follows it is the WBXML document.
    const std::string pre("\x01\x06\x01\xAE", 4);
    // Public id 0, index 0 into a string table that holds the SI identifier.
    const std::string byindex = pre + std::string("\x03\x00\x00\x6A", 4) + (char)pubid.size() +
                                pubid;
    struct {
        const char *what;
        // Most refused cases break one bound by a clear margin: a headers length of 32 with 6
        // bytes left, index 5 into a 5-byte table, an opaque length of 127 with 2 bytes left. The
        // split literals keep letters such as "abc" from being read as part of the hex escape
        // before them.
        std::string pdu;
        bool ok;
    } cases[] = {
        {"string table public id and opaque date",
         byindex + std::string("\x45\xC6\x0A\xC3\x02\x20\x02\x01\x01\x01", 10), true},
        {"not a push", std::string("\x01\x07\x01\xAE\x02\x05\x6A\x00\x05", 9), false},
        {"four-byte document", pre + std::string("\x02\x05\x6A\x00", 4), false},
        {"headers length beyond the data", std::string("\x01\x06\x20\xAE\x02\x05\x6A\x00\x05", 9),
         false},
        {"string table index at its end",
         pre + std::string("\x03\x00\x05\x6A\x05" "abcd\x00\x05", 11), false},
        {"string table beyond the data", pre + std::string("\x03\x05\x6A\x7F\x05", 5), false},
        {"inline string without its end", pre + std::string("\x02\x05\x6A\x00\x45\x03" "abc", 9),
         false},
        {"opaque beyond the data",
         pre + std::string("\x02\x05\x6A\x00\xC5\x0A\xC3\x7F\x20\x01", 10), false},
        {"value before any attribute", pre + std::string("\x02\x05\x6A\x00\x85\x85\x01", 7),
         false},
        {"overlong uintvar", pre + std::string("\x02\x85\x85\x85\x85\x85\x05\x6A\x00\x05", 10),
         false},
        {"unknown tag", pre + std::string("\x02\x05\x6A\x00\x3F", 5), false},
        {"nested too deep", pre + std::string("\x02\x05\x6A\x00", 4) + std::string(500, '\x48'),
         false},
    };
    for (const auto &c : cases) {
        wsp_t *wsp = parse_pdu(c.pdu);
        EXPECT_EQ(wsp != nullptr, c.ok) << c.what;
        if (wsp != nullptr) {
            EXPECT_EQ(str(&wsp->publicid), SI_ID);
            // One fixed text is enough, since a single case is accepted. Its opaque bytes 20 02
            // come back as the digits "2002".
            EXPECT_EQ(shape(wsp->tree), "si()[]{indication(created=2002;)[]{}}");
        }
        // Also reached with null for each refused case, so wsp_free has to accept null.
        wsp_free(wsp);
    }
}

TEST_F(Wbxml, DumpEscapesWhatItWrites)
{
    wsp_t *wsp = wsp_create();
    vbuf_append(&wsp->publicid, "-//X//\"<bad>");
    node_t *root = wsp_node_create();
    vbuf_append(&root->name, "si");
    attribute_t *a = new attribute_t;
    // The attribute comes from plain new, so its two buffers are set up by hand before anything is
    // appended.
    vbuf_init0(&a->name);
    vbuf_init0(&a->value);
    vbuf_append(&a->name, "bad name\"");
    vbuf_append(&a->value, "a\"<&>\x01\xFF\tz");
    root->attributes.push_back(a);
    vbuf_append(&root->body, "</si>&\xED\xA0\x80 ok \xC3\xA4");
    // From here the document owns the node and its attribute, and the one wsp_free below releases
    // them all.
    wsp->tree = root;
    std::string out = dump(wsp);
    wsp_free(wsp);

    xmlDoc *doc = xmlReadMemory(out.data(), (int)out.size(), "dump.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << out;
    xmlNode *r = xmlDocGetRootElement(doc);
    ASSERT_NE(r->properties, nullptr) << out;
    xmlChar *v = xmlNodeListGetString(doc, r->properties->children, 1);
    xmlChar *t = xmlNodeGetContent(r);
    // The control byte 01 and the stray FF each become U+FFFD. The tab survives only if the dump
    // writes it as a character reference, because an XML parser turns a raw tab in an attribute
    // into a space.
    EXPECT_STREQ((const char *)v, "a\"<&>\xEF\xBF\xBD\xEF\xBF\xBD\tz");
    // ED A0 80 encodes a surrogate, which is not valid UTF-8, so each of its three bytes is
    // replaced separately. The valid pair C3 A4 passes through.
    EXPECT_STREQ((const char *)t, "</si>&\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok \xC3\xA4");
    xmlFree(v);
    xmlFree(t);
    xmlFreeDoc(doc);
}

// Every compiled document cut at every length, and with each byte changed, is read inside
// its input (AddressSanitizer watches a buffer of exactly its size), and whatever the
// reader accepts dumps as well-formed XML.
TEST_F(Wbxml, CutAndAlteredDocumentsStayInsideTheirInput)
{
    // Parses from a heap block of exactly the input's size and frees it before returning. A read
    // past the end hits the block's border, and a result that still pointed into the input would
    // show up as use after free in the later dump.
    auto read = [](const std::string &bytes) {
        unsigned char *heap = new unsigned char[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), heap);
        vbuf_t in;
        vbuf_init0(&in);
        // The buffer is filled in by hand and marked external so that it refers to the block
        // itself. Appending would copy the bytes into storage whose end need not match the
        // input's.
        in.ptr = heap;
        in.len = (uint32_t)bytes.size();
        in.size = (uint32_t)bytes.size();
        in.flags = VBUF_FLAG_EXTERNAL;
        wsp_t *wsp = wsp_parse(&in);
        delete[] heap;
        return wsp;
    };
    // Bytes with a role in the format: 00 switches page or ends a string, 01 ends an element or
    // attribute list, 03 starts inline text and C3 opaque data, while 7F and 80 lie on either side
    // of the uintvar continuation bit.
    const unsigned char swaps[] = {0x00, 0x01, 0x03, 0x7F, 0x80, 0xC3, 0xFF};
    for (const Doc &d : DOCS) {
        std::string pdu = compile(*d.xml, 4).pdu;
        ASSERT_FALSE(pdu.empty());
        // Covers each proper prefix, from empty to one byte short. All must be refused, as even
        // the last cut loses the final end token.
        for (size_t n = 0; n < pdu.size(); n++) {
            wsp_t *wsp = read(pdu.substr(0, n));
            EXPECT_EQ(wsp, nullptr) << d.what << " cut at " << n;
            wsp_free(wsp);
        }
        int accepted = 0;
        for (size_t i = 0; i < pdu.size(); i++) {
            for (unsigned char b : swaps) {
                std::string bad = pdu;
                // Where the byte already has the new value, its complement is used, so each round
                // really alters the PDU: 03 over 03 becomes FC.
                bad[i] = (char)(b == (unsigned char)pdu[i] ? ~b : b);
                wsp_t *wsp = read(bad);
                if (wsp != nullptr) {
                    accepted++;
                    std::string out = dump(wsp);
                    EXPECT_TRUE(well_formed(out)) << d.what << " byte " << i << "\n" << out;
                }
                wsp_free(wsp);
            }
        }
        EXPECT_GT(accepted, 0) << d.what; // some changes (texts) still read
    }
}

} // namespace
