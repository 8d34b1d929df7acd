// The GSM TPDU codec against decoders and encoders someone else wrote: our SMS-SUBMITs are
// read by python3-gammu and by tshark's gsm_sms dissector (offline, from a text2pcap
// capture), gammu's SMS-DELIVERs are read by us. Broken TPDUs are refused whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmtpdu.h"
#include "support/ccfixture.h"
#include "support/gammu.h"
#include "support/testutil.h"
#include "support/tshark.h"

namespace {

// Goes by the stored length, not by a closing zero.
std::string str(const vbuf_t &v)
{
    return std::string((const char *)vbuf_notnull(&v), v.len);
}

// Reads the message with its length, since UCS-2 and 8-bit texts hold zero bytes. A missing
// message gives an empty string, so this cannot tell the two apart.
std::string message_of(QE *qe)
{
    int len = 0;
    const char *m = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    return m != nullptr ? std::string(m, len) : std::string();
}

// Writes each UTF-16 unit with the high octet first, the order UCS-2 has in a TPDU: U+20AC becomes
// 20 AC.
std::string ucs2(const std::u16string &s)
{
    std::string b;
    for (char16_t c : s) {
        b.push_back((char)(c >> 8));
        b.push_back((char)(c & 0xFF));
    }
    return b;
}

// Builds a header with concatenation fields only; the caller frees it with udh_free.
udh_t *concat_udh(int ref, int max, int seq)
{
    udh_t *u = udh_create(0);
    u->concatref = ref;
    u->concatmax = max;
    u->concatseq = seq;
    return u;
}

// One SMS-SUBMIT to encode, with what gammu must read from it.
struct SubmitCase {
    const char *what;
    int charcode;
    std::string text; // GSM codes for 7-bit, else the octets
    int ref;          // concatenation reference, -1 none (above 255: 16-bit)
    int udl;          // TP-UDL we must write
    const char *coding;
    // Left empty, it tells the gammu test to skip the text comparison in its loop; the UCS-2 case
    // is compared separately at the end.
    std::string gammu_text; // UTF-8 (or the 8-bit octets)
};

std::vector<SubmitCase> submit_cases()
{
    std::string t160;
    for (int i = 0; i < 160; i++)
        t160.push_back((char)('a' + i % 26));
    std::string t70 = ucs2(u"\u00e9\u20ac") + std::string(136, '\0');
    std::u16string u70;
    // Runs through the 32 letters from U+0410 again and again. 67 characters are 134 octets, which
    // with the six-octet header fill the 140 octets of user data exactly.
    for (int i = 0; i < 67; i++)
        u70.push_back((char16_t)(0x0410 + i % 32));
    std::string bin = std::string("\x00\x01\xFF\x80", 4);
    // TP-UDL counts septets for 7-bit text and octets otherwise, header included. Six header
    // octets are 48 bits and take 7 septets with one fill bit; seven are 56 bits and take exactly
    // 8. "part one" therefore gives 7 + 8 = 15. The tests pick cases by index, so the order
    // matters: 1 is the full message, 2 the six-octet header and 4 the UCS-2 text.
    return {
        {"7-bit", CHARCODE_GSM7, "Hello world", -1, 11, "Default_No_Compression", "Hello world"},
        {"160 characters", CHARCODE_GSM7, t160, -1, 0xA0, "Default_No_Compression", t160},
        {"7-bit, six-octet header", CHARCODE_GSM7, "part one", 7, 8 + 7,
         "Default_No_Compression", "part one"},
        {"7-bit, seven-octet header", CHARCODE_GSM7, "part two", 0x1234, 8 + 8,
         "Default_No_Compression", "part two"},
        {"UCS-2, six-octet header", CHARCODE_UCS2, ucs2(u70), 9, 6 + 134, "Unicode_No_Compression",
         ""},
        {"8-bit", CHARCODE_8BIT, bin, -1, 4, "8bit", bin},
    };
}

class GsmTpdu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outgoing destinations are international E.164.
        tc_.conn->addressinfo[0][1][1].ton = 1;
        tc_.conn->addressinfo[0][1][1].npi = 1;
        ct_ = connectorthread_create(tc_.cc, 0);
    }
    void TearDown() override { connectorthread_free(ct_); }

    // Encodes one case as hexadecimal, the form the other tests pass to the outside decoders. A
    // case with a reference is sent as part 2 of 3, which those tests expect to read back.
    std::string submit(const SubmitCase &c, const char *dest = "46701234567")
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        udh_t *u = c.ref >= 0 ? concat_udh(c.ref, 3, 2) : nullptr;
        vbuf_t out;
        vbuf_init0(&out);
        int n = gsm_encodepdu(ct_, &out, qe, dest, c.charcode, c.text.data(), (int)c.text.size(), u);
        std::string hex = str(out);
        // gsm_encodepdu returns the number of hexadecimal digits written, not octets.
        EXPECT_EQ(n, (int)hex.size()) << c.what;
        vbuf_freeptr(&out);
        udh_free(u);
        qe_free(qe);
        return hex;
    }

    TestConnector tc_{PROTOCOL_GSM, "gsm1"};
    connectorthread_t *ct_ = nullptr;
};

TEST_F(GsmTpdu, WritesFieldsAsTheLayoutSays)
{
    vbuf_t out;
    vbuf_init0(&out);
    // 05 counts the digits, 91 is 0x80 with type 1 in bits 4 to 6 and plan 1 in the low bits, and
    // the digits follow swapped in pairs, the odd one filled up with F.
    gsm_encode_address(&out, "12345", 1, 1);
    EXPECT_EQ(str(out), "05912143F5");
    // The encoders append, so the buffer is emptied between checks.
    out.len = 0;
    // The leading plus is neither written nor counted: the result is the same as without it.
    gsm_encode_address(&out, "+12345", 1, 1);
    EXPECT_EQ(str(out), "05912143F5");
    out.len = 0;
    // With type and plan unset only the top bit remains.
    gsm_encode_tonnpi(&out, -1, -1);
    EXPECT_EQ(str(out), "80");
    vbuf_freeptr(&out);

    // TP-UDL of each case, and the fill bit of the six-octet header: the first text septet
    // starts at bit 1 of the octet after the header.
    for (const SubmitCase &c : submit_cases()) {
        std::string hex = submit(c);
        // first octet, MR, DA (11 digits: 2 + 2 + 12), PID, DCS, VP, then UDL
        ASSERT_GE(hex.size(), 28u) << c.what;
        // The items before it take 2 + 2 + 16 + 2 + 2 + 2 = 26 digits, so TP-UDL is at 26 and the
        // user data begins at 28.
        EXPECT_EQ(std::stoi(hex.substr(26, 2), nullptr, 16), c.udl) << c.what;
        // 0x11 is an SMS-SUBMIT with a relative validity period; 0x40 is added when a header leads
        // the user data.
        EXPECT_EQ(hex.substr(0, 2), c.ref >= 0 ? "51" : "11") << c.what;
    }
    std::string six = submit(submit_cases()[2]);
    // 05 is the header length, 00 the element for an 8-bit reference, 03 its length, then
    // reference 7, 3 parts, part 2.
    EXPECT_EQ(six.substr(28, 12), "050003070302");
    // The fill bit takes bit 0, which leaves bits 1 to 7 for the whole first septet: 'p' is 0x70
    // and gives 0xE0.
    EXPECT_EQ(std::stoi(six.substr(40, 2), nullptr, 16), ('p' << 1) & 0xFF);
    // 160 septets are 1120 bits, or 140 octets: 280 digits after the 28 of the front part.
    EXPECT_EQ(submit(submit_cases()[1]).size(), 28u + 2 * 140);
}

TEST_F(GsmTpdu, RefusesUserDataBeyondOneTpdu)
{
    vbuf_t out;
    vbuf_init0(&out);
    std::string t161(161, 'a'), o141(141, 'x');
    // Each refused length is one above a limit: 160 septets, 140 octets, and 153 septets behind a
    // six-octet header, which itself takes 7 of the 160.
    EXPECT_EQ(gsm_encode_message(&out, CHARCODE_GSM7, t161.data(), 161, nullptr, 0), -1);
    EXPECT_EQ(gsm_encode_message(&out, CHARCODE_8BIT, o141.data(), 141, nullptr, 0), -1);
    unsigned char hdr[6] = {5, 0, 3, 1, 2, 1};
    std::string t154(154, 'a');
    EXPECT_EQ(gsm_encode_message(&out, CHARCODE_GSM7, t154.data(), 154, hdr, 6), -1);
    // Checked after all three refusals: none of them may leave a partial TPDU in the buffer.
    EXPECT_EQ(out.len, 0u);
    // The same text one septet shorter fits. The result counts user data octets, header included,
    // unlike the digit count from gsm_encodepdu.
    EXPECT_EQ(gsm_encode_message(&out, CHARCODE_GSM7, t154.data(), 153, hdr, 6), 140);

    // A whole message of 255 bytes is refused, never cut to what fits.
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_DESTADDR, "123");
    std::string t255(255, 'b');
    qe_option_add2(qe, MGP_KEY_MESSAGE, t255.data(), 255);
    qe_option_addint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
    // The successful encoding above left bytes behind; they must go for the next check of an
    // untouched buffer to mean anything.
    out.len = 0;
    EXPECT_EQ(gsm_encode_qe(&out, tc_.cc, qe), -1);
    EXPECT_EQ(out.len, 0u);
    // The same QE with a short message is accepted, which shows that the length alone caused the
    // refusal.
    qe_option_replace2(qe, MGP_KEY_MESSAGE, "hi", 2);
    EXPECT_GT(gsm_encode_qe(&out, tc_.cc, qe), 0);
    qe_free(qe);
    vbuf_freeptr(&out);
}

TEST_F(GsmTpdu, GammuReadsOurSubmits)
{
    if (!gammu_installed())
        GTEST_SKIP() << "python3-gammu is not installed";
    std::vector<SubmitCase> cases = submit_cases();
    std::vector<std::string> pdus;
    for (const SubmitCase &c : cases)
        pdus.push_back(submit(c));
    // The same with a service-centre field in front.
    std::vector<std::string> with_sca;
    // The field is put in front by hand, so both lists carry the same TPDUs and must decode to the
    // same values.
    for (const std::string &p : pdus)
        with_sca.push_back("04916407F7" + p);
    auto plain = gammu_decode(pdus, false);
    auto sca = gammu_decode(with_sca, true);
    ASSERT_EQ(plain.size(), cases.size());
    ASSERT_EQ(sca.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const SubmitCase &c = cases[i];
        for (auto *row : {&plain[i], &sca[i]}) {
            auto &r = *row;
            ASSERT_EQ(r.count("error"), 0u) << c.what << ": " << r["error"];
            EXPECT_EQ(r["Type"], "Submit") << c.what;
            // The plus comes from the international type that SetUp gave to outgoing destinations.
            EXPECT_EQ(r["Number"], "+46701234567") << c.what;
            EXPECT_EQ(r["Coding"], c.coding) << c.what;
            if (!c.gammu_text.empty()) {
                EXPECT_EQ(r["Text"], c.gammu_text) << c.what;
            }
            if (c.ref >= 0) {
                EXPECT_EQ(r["UDH.PartNumber"], "2") << c.what;
                EXPECT_EQ(r["UDH.AllParts"], "3") << c.what;
                // 0x1234 does not fit one octet and must be read as a 16-bit reference, 4660; 7
                // and 9 stay 8-bit.
                EXPECT_EQ(r[c.ref > 255 ? "UDH.ID16bit" : "UDH.ID8bit"], std::to_string(c.ref))
                    << c.what;
            } else {
                EXPECT_EQ(r["UDH.Type"], "NoUDH") << c.what;
            }
        }
    }
    // The UCS-2 text gammu read, compared as UTF-8.
    std::string u8;
    // Repeats the text of the UCS-2 case as two-octet UTF-8, the form for U+0080 to U+07FF: U+0410
    // becomes D0 90.
    for (int i = 0; i < 67; i++) {
        char16_t ch = (char16_t)(0x0410 + i % 32);
        u8.push_back((char)(0xC0 | (ch >> 6)));
        u8.push_back((char)(0x80 | (ch & 0x3F)));
    }
    EXPECT_EQ(plain[4]["Text"], u8);
}

TEST_F(GsmTpdu, TsharkReadsOurSubmits)
{
    if (!tshark_installed() || system("command -v text2pcap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark or text2pcap is not installed";
    std::vector<SubmitCase> cases = submit_cases();
    TempDir dir("zovtpdu");
    std::string dump;
    for (const SubmitCase &c : cases) {
        std::string hex = submit(c);
        dump += "I 000000";
        for (size_t i = 0; i < hex.size(); i += 2)
            dump += " " + hex.substr(i, 2);
        dump += "\n";
    }
    write_file(dir / "submits.txt", dump);
    std::string pcap = (dir / "submits.pcap").string();
    // Link type 147 is the first of those reserved for users. The capture holds bare TPDUs with no
    // network layers around them.
    std::string cmd = "text2pcap -q -D -l 147 " + (dir / "submits.txt").string() + " " + pcap;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<std::string> names = {"frame.number", "gsm_sms.tp-mti", "gsm_sms.tp-da",
                                      "gsm_sms.tp-udhi", "gsm_sms.sms_text", "_ws.malformed",
                                      "_ws.expert.severity"};
    // The first preference ties link type 147 to the gsm_sms dissector, without which the frames
    // would not be decoded. Reassembly is off so that a lone part 2 of 3 still shows its own text.
    std::vector<std::string> args = {"-r", pcap, "-o",
                                     "uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"",
                                     "-o", "gsm_sms.reassemble:FALSE", "-T", "fields"};
    for (const std::string &n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    TsharkRun run = tshark_run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = tshark_field_rows(run.out, names);
    ASSERT_EQ(rows.size(), cases.size()) << run.out;
    for (size_t i = 0; i < cases.size(); i++) {
        // Rows are keyed by frame number, which starts at 1, while the cases start at 0.
        auto &r = rows[(int)i + 1];
        const SubmitCase &c = cases[i];
        EXPECT_EQ(r["gsm_sms.tp-mti"], "1") << c.what;
        EXPECT_EQ(r["gsm_sms.tp-da"], "46701234567") << c.what;
        EXPECT_EQ(r["gsm_sms.tp-udhi"], c.ref >= 0 ? "1" : "0") << c.what;
        EXPECT_EQ(r["_ws.malformed"], "") << c.what;
        // Only the 7-bit texts are compared; for the others the address, header flag and lack of a
        // malformed mark must do.
        if (c.charcode == CHARCODE_GSM7) {
            EXPECT_EQ(r["gsm_sms.sms_text"], c.gammu_text) << c.what;
        }
    }
}

TEST_F(GsmTpdu, ReadsGammusDelivers)
{
    if (!gammu_installed())
        GTEST_SKIP() << "python3-gammu is not installed";
    // The dict is a Python literal handed to gammu, which is why its escapes have doubled
    // backslashes. The source is what we must store: the digits without the plus, or the name as
    // it stands.
    struct DeliverCase {
        const char *what;
        std::string dict;
        const char *source;
        int charcode;
        std::string text;
        int seq; // concatenation part, 0 none
    };
    std::string t160;
    for (int i = 0; i < 160; i++)
        t160.push_back((char)('A' + i % 26));
    std::vector<DeliverCase> cases = {
        {"7-bit", "{'Number': '+46701234567', 'Text': 'Hello world'}", "46701234567", CHARCODE_GSM7,
         "Hello world", 0},
        {"160 characters", "{'Number': '+46701234567', 'Text': '" + t160 + "'}", "46701234567",
         CHARCODE_GSM7, t160, 0},
        {"7-bit, six-octet header",
         "{'Number': '+46701234567', 'Text': 'abc', 'UDH': {'Type': 'UserUDH', 'Text': "
         "b'\\x05\\x00\\x03\\x05\\x03\\x02'}}",
         "46701234567", CHARCODE_GSM7, "abc", 2},
        {"7-bit, seven-octet header",
         "{'Number': '+46701234567', 'Text': 'abcdefg', 'UDH': {'Type': 'UserUDH', 'Text': "
         "b'\\x06\\x08\\x04\\x12\\x34\\x03\\x03'}}",
         "46701234567", CHARCODE_GSM7, "abcdefg", 3},
        {"UCS-2", "{'Number': '+46701234567', 'Text': '\\u00e9\\u20ac', 'Coding': 'Unicode_No_Compression'}",
         "46701234567", CHARCODE_UCS2, ucs2(u"\u00e9\u20ac"), 0},
        {"UCS-2, six-octet header",
         "{'Number': '+46701234567', 'Text': '\\u0416', 'Coding': 'Unicode_No_Compression', "
         "'UDH': {'Type': 'UserUDH', 'Text': b'\\x05\\x00\\x03\\x05\\x02\\x01'}}",
         "46701234567", CHARCODE_UCS2, ucs2(u"\u0416"), 1},
        {"8-bit", "{'Number': '12345', 'Text': b'\\x00\\x01\\xff', 'Coding': '8bit'}", "12345",
         CHARCODE_8BIT, std::string("\x00\x01\xFF", 3), 0},
        {"alphanumeric sender", "{'Number': 'Zov Test', 'Text': 'hi'}", "Zov Test", CHARCODE_GSM7,
         "hi", 0},
    };
    std::vector<std::string> dicts;
    for (const DeliverCase &c : cases)
        dicts.push_back(c.dict);
    std::vector<std::string> pdus = gammu_deliver(dicts);
    ASSERT_EQ(pdus.size(), cases.size());
    // The second pass sets the flag for incoming TPDUs without a service centre and cuts the ten
    // digits of that field. The flag stays set, so the pass with the field has to come first.
    for (int nosca = 0; nosca < 2; nosca++) {
        if (nosca)
            tc_.conn->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
        for (size_t i = 0; i < cases.size(); i++) {
            const DeliverCase &c = cases[i];
            // gammu's service-centre field is 04 91 64 07 F7.
            std::string pdu = nosca ? pdus[i].substr(10) : pdus[i];
            QE *qe = gsm_unpack_tpdu(tc_.cc, pdu.data(), (int)pdu.size());
            ASSERT_NE(qe, nullptr) << c.what << " " << pdu;
            EXPECT_EQ(message_of(qe), c.text) << c.what;
            const char *src = qe_option_get(qe, MGP_KEY_SOURCEADDR);
            EXPECT_STREQ(src != nullptr ? src : "", c.source) << c.what;
            // The default alphabet is the connector's default character code: no option.
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7), c.charcode) << c.what;
            // Part numbers start at 1, so 0 can mean no concatenation. Then either no header is
            // stored or its reference is negative.
            if (c.seq > 0) {
                ASSERT_NE(qe->udh, nullptr) << c.what;
                EXPECT_EQ(qe->udh->concatseq, c.seq) << c.what;
            } else {
                EXPECT_TRUE(qe->udh == nullptr || qe->udh->concatref < 0) << c.what;
            }
            qe_free(qe);
        }
    }
}

TEST_F(GsmTpdu, RefusesBrokenTpdus)
{
    // A DELIVER with a service centre, a header and text: every cut short of the end, at
    // each item and inside the user data, is refused.
    const std::string whole = "04916407F7" "44" "0B916407214365F7" "0000" "00000000000000"
                              "0A" "050003050301" "C2E231";
    // TP-UDL 0A is 10 septets: 7 for the six-octet header with its fill bit and 3 for the text. C2
    // E2 31 is "abc" moved up by one bit: 'a' is 0x61 and gives C2. The uncut TPDU must be read
    // first, or the refusals below would prove nothing.
    QE *qe = gsm_unpack_tpdu(tc_.cc, whole.data(), (int)whole.size());
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(message_of(qe), "abc");
    qe_free(qe);
    // Odd cuts also leave half an octet at the end; they are refused like the even ones.
    for (size_t cut = 0; cut < whole.size(); cut++) {
        QE *q = gsm_unpack_tpdu(tc_.cc, whole.data(), (int)cut);
        EXPECT_EQ(q, nullptr) << "cut at " << cut;
        qe_free(q);
    }
    struct Bad {
        const char *what;
        std::string tpdu;
        bool ok;
        std::string text;
    } cases[] = {
        // A service-centre length of 0 is the length octet alone.
        {"empty service centre", "00" "04" "0B916407214365F7" "0000" "00000000000000" "03" "E8341D",
         true, "hit"},
        {"header beyond TP-UDL", "00" "44" "0B916407214365F7" "0000" "00000000000000" "03"
                                 "050003050301C2E231",
         false, ""},
        {"8-bit header beyond TP-UDL", "00" "44" "0B916407214365F7" "0004" "00000000000000" "05"
                                       "050003050301",
         false, ""},
        {"TP-UDL beyond the data", "00" "04" "0B916407214365F7" "0000" "00000000000000" "FF"
                                   "E8341D",
         false, ""},
        {"header length beyond the data", "00" "44" "0B916407214365F7" "0000" "00000000000000"
                                          "A0" "FF0003",
         false, ""},
    };
    // The broken cases claim more than they hold. Six header octets need 7 septets where TP-UDL
    // gives 3, or 6 octets where it gives 5. FF asks for 255 septets, 224 octets, with three
    // present. A header length of FF asks for 255 more octets with two left.
    for (const Bad &b : cases) {
        QE *q = gsm_unpack_tpdu(tc_.cc, b.tpdu.data(), (int)b.tpdu.size());
        EXPECT_EQ(q != nullptr, b.ok) << b.what;
        // Only the first case gets here, so the text of the refused ones is never looked at.
        if (q != nullptr) {
            EXPECT_EQ(message_of(q), b.text) << b.what;
        }
        qe_free(q);
    }
    // 255 septets of text: the longest TP-UDL, read without overflow.
    std::string longest = "00" "04" "0B916407214365F7" "0000" "00000000000000" "FF" +
                          std::string(2 * ((255 * 7 + 7) / 8), '0');
    // 255 septets are 1785 bits, rounded up to 224 octets or 448 digits. All of them are zero, so
    // the text is 255 characters of code 0, which only a comparison by length can check.
    QE *q = gsm_unpack_tpdu(tc_.cc, longest.data(), (int)longest.size());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(message_of(q), std::string(255, '\0'));
    qe_free(q);
    // A single digit is not even one octet, so there is no service-centre length to read.
    EXPECT_EQ(gsm_unpack_tpdu(tc_.cc, "0", 1), nullptr);
}

} // namespace
