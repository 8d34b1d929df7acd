#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "message/mgp.h"
#include "message/mgpgate.h"
#include "message/mgpkeys.h"

namespace {

class MgpGate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
};

const unsigned kAll = MGP_RIGHT_ROUTE | MGP_RIGHT_OWNER | MGP_RIGHT_IMPERSONATE | MGP_RIGHT_ADMIN |
                      MGP_RIGHT_QPRIORITY | MGP_RIGHT_REPORTS | MGP_RIGHT_CUSTOM;

mgp_gate_t gate(const char *keyword, const char *value, unsigned rights)
{
    int key = mgp_getkey(keyword);
    return mgp_gate_key(key, value, value != nullptr ? (int)strlen(value) : 0, rights);
}

// The attacks of an ordinary customer, and what the same key gives the one who holds the
// right for it.
TEST_F(MgpGate, KeysAndValuesByRight)
{
    const mgp_gate_t T = MGP_GATE_TAKE, D = MGP_GATE_DROP, R = MGP_GATE_REFUSE;
    struct Case {
        const char *keyword;
        const char *value;
        unsigned rights;
        mgp_gate_t verdict;
    } cases[] = {
        // Texts, binaries, WAP pushes, mails and MMS are anyone's.
        {"MSGTYPE", "1", 0, T},
        {"MSGTYPE", "3", 0, T},
        {"MSGTYPE", "9", 0, T},
        {"MSGTYPE", "7", 0, T},
        // A lookup, a cancel, a query or a replace is the operator's; answers, logins, raw
        // PDUs and tunnelled reports are nobody's.
        {"MSGTYPE", "21", 0, R},
        {"MSGTYPE", "21", MGP_RIGHT_ADMIN, T},
        {"MSGTYPE", "14", 0, R},
        {"MSGTYPE", "13", kAll & ~MGP_RIGHT_ADMIN, R},
        {"MSGTYPE", "15", kAll, R},
        {"MSGTYPE", "16", kAll, R},
        {"MSGTYPE", "19", kAll, R},
        {"MSGTYPE", "20", kAll, R},
        {"MSGTYPE", "5", 0, R},
        {"MSGTYPE", "5", MGP_RIGHT_REPORTS, T},
        // Only whole decimal numbers: nothing that another parser reads as another type.
        {"MSGTYPE", "0x15", kAll, R},
        {"MSGTYPE", "1x", kAll, R},
        {"MSGTYPE", "", kAll, R},
        {"MSGTYPE", nullptr, kAll, R},
        {"SMSCOP", "1", 0, T},
        {"SMSCOP", "2", 0, T},
        {"SMSCOP", "6", 0, R},
        {"SMSCOP", "7", 0, R},
        {"SMSCOP", "8", 0, R},
        {"SMSCOP", "8", MGP_RIGHT_ADMIN, T},
        {"SMSCOP", "12", kAll, R},
        // Routes, owners, identities, priorities.
        {"ROUTE", "smsc", 0, D},
        {"ROUTE", "smsc", MGP_RIGHT_ROUTE, T},
        {"ROUTEDLR", "smsc", MGP_RIGHT_ROUTE, T},
        {"XUSERNAME", "other", MGP_RIGHT_ROUTE, D},
        {"XUSERNAME", "other", MGP_RIGHT_OWNER, T},
        {"IMPERSONATED", "other", kAll & ~MGP_RIGHT_IMPERSONATE, R},
        {"IMPERSONATED", "other", MGP_RIGHT_IMPERSONATE, T},
        {"QPRIORITY", "1", 0, D},
        {"QPRIORITY", "1", MGP_RIGHT_QPRIORITY, T},
        {"MESSAGEIDIN", "17", 0, D},
        {"STATUS", "1", 0, D},
        {"STATUS", "1", MGP_RIGHT_REPORTS, T},
        {"PDUSEQMAX", "1", 0, D},
        {"CUSTOM_OPTION", "a=b", 0, D},
        {"CUSTOM_OPTION", "a=b", MGP_RIGHT_CUSTOM, T},
        // The gateway's own, whatever the client holds.
        {"THROTTLING_ROUTE", "other", kAll, D},
        {"EXTRA_DESTADDR", "4917001", kAll, D},
        {"ORIGINAL_CHARGE", "0", kAll, D},
        {"CHARGE_PRICE_ID", "1", kAll, D},
        {"MESSAGE_NOT_PERSISTED", "1", kAll, D},
        {"XCLIENT", "other", kAll, D},
        {"CHARGE", "0", kAll, D},
        {"CONNECTOR", "smsc", kAll, D},
        {"USERNAME", "other", kAll, D},
        // Ordinary keys.
        {"DESTADDR", "4917001", 0, T},
        {"DLR", "1", 0, T},
        {"SMPPOPTION", "0x1400=01", 0, T},
        {"MESSAGEID", "<a@b>", 0, T},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gate(c.keyword, c.value, c.rights), c.verdict)
            << c.keyword << "=" << (c.value != nullptr ? c.value : "(none)") << " rights 0x"
            << std::hex << c.rights;
}

// Every key of the table: a system keyword is a client's only where it is marked so, the
// gateway's own never, and a key without a keyword is a custom option.
TEST_F(MgpGate, EveryKeyOfTheTable)
{
    int client_system = 0;
    for (int key = 1; key <= MGP_KEY_MAX + 1; key++) {
        const mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
        std::string value = "1";
        mgp_gate_t none = mgp_gate_key(key, value.data(), 1, 0);
        mgp_gate_t all = mgp_gate_key(key, value.data(), 1, kAll);
        if (kwh == nullptr) {
            EXPECT_EQ(none, MGP_GATE_DROP) << key;
            EXPECT_EQ(all, MGP_GATE_TAKE) << key;
            continue;
        }
        const char *kw = kwh->keyword;
        if (kwh->system & MGP_KWFLAG_GATEWAY) {
            EXPECT_NE(all, MGP_GATE_TAKE) << kw;
        } else if (mgp_issystemkwh(kwh)) {
            if (kwh->system & MGP_KWFLAG_CLIENT)
                client_system++;
            else
                EXPECT_NE(all, MGP_GATE_TAKE) << kw;
            // Each with its right, but a type that anyone may send.
            if (!(kwh->system & MGP_KWFLAG_VALUES)) {
                EXPECT_NE(none, MGP_GATE_TAKE) << kw;
            }
        } else if ((kwh->system & ~(MGP_KWFLAG_DBCOLUMN | MGP_KWFLAG_REFUSE)) == 0) {
            EXPECT_EQ(none, MGP_GATE_TAKE) << kw;
        }
        // A plug-in is held to the same gate.
        EXPECT_EQ(mgp_is_user_settable(kwh),
                  mgp_gate_key(key, nullptr, 0, MGP_RIGHTS_PLUGIN) == MGP_GATE_TAKE)
            << kw;
    }
    // MSGTYPE, ROUTE, ROUTEDLR, STATUS, BUFFEREDSTATUS, MESSAGEIDIN, QPRIORITY, XUSERNAME.
    EXPECT_EQ(client_system, 8);
    EXPECT_EQ(mgp_gate_key(0, "1", 1, kAll), MGP_GATE_DROP);
    EXPECT_EQ(mgp_gate_key(-3, "1", 1, kAll), MGP_GATE_DROP);
}

} // namespace
