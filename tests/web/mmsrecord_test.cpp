// The MMS record: address types, the header setters on a bound record and the option dump
// of the PDU logs.
#include <gtest/gtest.h>

#include <string>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/vbuftype.h"
#include "web/mms.h"

namespace {

struct AddrCase {
    const char *address;
    // The length of the address without its suffix: "46700000001/TYPE=PLMN" gives 11. An unknown
    // type such as /TYPE=FAX keeps the whole 12 characters, while "abc/def" is still cut at the
    // slash to 3.
    int len;
    int type;
};

TEST(MmsAddress, TypeSuffixesAndForms)
{
    const AddrCase cases[] = {
        {"46700000001/TYPE=PLMN", 11, MGP_ADDRTYPE_PN},
        {"a@b.example/type=ipv4", 11, MGP_ADDRTYPE_IPV4},
        {"fe80::1/TYPE=IPV6", 7, MGP_ADDRTYPE_IPV6},
        {"abc/def", 3, MGP_ADDRTYPE_NONE},
        {"abc/TYPE=FAX", 12, MGP_ADDRTYPE_NONE},
        {"someone@example.org", 19, MGP_ADDRTYPE_EMAIL},
        {"46700000001", 11, MGP_ADDRTYPE_PN},
        {"a/b/TYPE=PLMN", 3, MGP_ADDRTYPE_PN}, // the last slash counts
    };
    for (const AddrCase &c : cases) {
        int type = 0, len = 0;
        mms_getaddrtype(c.address, &type, &len);
        EXPECT_EQ(len, c.len) << c.address;
        EXPECT_EQ(type, c.type) << c.address;
    }
}

TEST(MmsAddress, FixAddressTypesStripsSuffixAndStoresType)
{
    QE *qe = qe_create();
    qe_option_replace(qe, MGP_KEY_SOURCEADDR, "me@example.org");
    qe_option_replace(qe, MGP_KEY_DESTADDR, "46700000001/TYPE=PLMN");
    // The sender has no suffix and keeps its text, with the type found from its form; the
    // recipient loses /TYPE=PLMN and gets its type from that.
    mms_fixaddresstypes(nullptr, qe);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SOURCEADDR), "me@example.org");
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_SOURCEADDRTYPE, 0), MGP_ADDRTYPE_EMAIL);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "46700000001");
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DESTADDRTYPE, 0), MGP_ADDRTYPE_PN);
    qe_free0(qe);
}

TEST(MmsRecord, SettersReachTheBoundEntryOnly)
{
    QE *qe = qe_create();
    mms_t *mms = mms_create();
    mms_setpriority(mms, 0x82); // unbound: the record alone
    EXPECT_EQ(mms->priority, 0x82);
    // The entry reads 0 here, not the -5 passed as the default, so the priority set on the unbound
    // record did not reach it.
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_PRIORITY, -5), 0);

    mms->qe = qe;
    // Pairs of header byte and MGP priority. 0x82 comes last so that the entry holds 1 when the
    // unmapped 0x83 is tried.
    const int bytes[][2] = {{0x80, 2}, {0x81, 0}, {0x82, 1}};
    for (const auto &b : bytes) {
        mms_setpriority(mms, b[0]);
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_PRIORITY, -5), b[1]) << b[0];
    }
    mms_setpriority(mms, 0x83); // no MGP priority for it: the entry keeps high
    EXPECT_EQ(mms->priority, 0x83);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_PRIORITY, -5), 1);

    mms_setreadreply(mms, 0x80);
    mms_setmessageclass(mms, 0x82);
    EXPECT_EQ(mms->readreply, 1);
    EXPECT_EQ(mms->messageclass, 0x82);
    std::string headers;
    // Collects the raw header options in the order they were added, passing over empty slots,
    // other keys and deleted options.
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        auto *o = mgp_oh_at(qe->oh, i);
        if (o == nullptr || o->key != MGP_KEY_HEADER || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *v = mgp_option_get2(o, &len);
        headers += std::string(v, (size_t)len) + "|";
    }
    // The entry gets the wire bytes, field code and value, although the record holds read-reply as
    // 1. Priority is absent because it went into an option of its own.
    EXPECT_EQ(headers, std::string("\x90\x80|\x8A\x82|"));
    // The record was bound through its own qe pointer and not attached to the entry, so the two
    // are freed separately.
    mms_destroy(mms);
    qe_free0(qe);
}

TEST(MmsRecord, OptionDumpShowsFieldsInHexAndLeavesTheClassOut)
{
    ASSERT_EQ(mgp_init_options(), 0);
    mgp_oh_t oh;
    mgp_oh_init(&oh, 8);
    // The literal is split because \x98abc would be read as one long hex escape. The length of 5
    // takes in the closing NUL, which the dump shows as the final 00.
    mgp_option_add2(&oh, MGP_KEY_HEADER, "\x98"
                                         "abc\0",
                    5);
    mgp_option_add2(&oh, MGP_KEY_HEADER, "\x8A\x80", 2);
    mgp_option_add(&oh, MGP_KEY_SUBJECT, "hi");
    vbuf_t out;
    vbuf_init0(&out);
    mms_pdudump_oh(nullptr, &oh, &out);
    EXPECT_EQ(std::string(vbuf_notnull(&out)), " TRANSACTION_ID:9861626300 SUBJECT:hi");
    vbuf_freeptr(&out);
    mgp_oh_destroy(&oh);
    // The lookup takes the field code without its high bit: 0x98 becomes 0x18.
    EXPECT_STREQ(mms_getfield(0x18), "TRANSACTION_ID");
    EXPECT_STREQ(mms_getfield(0x19), "UNKNOWN");
}

} // namespace
