// Condition lists: what parses, and which messages each kind of test lets through.
#include "routing/conditions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/pbuf.h"

namespace {

struct ConditionsTest : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
};

// One option put on the message: key and text, or a custom option name=value.
struct Opt {
    int key; // 0: custom option
    const char *text;
    const char *custom_value = nullptr;
};

QE *message(const std::vector<Opt> &opts)
{
    QE *qe = qe_create();
    for (const Opt &o : opts) {
        if (o.key == 0)
            qe_option_add_custom(qe, o.text, (int)strlen(o.text), o.custom_value,
                                 (int)strlen(o.custom_value));
        else
            qe_option_add(qe, o.key, o.text);
    }
    return qe;
}

TEST_F(ConditionsTest, MatchTable)
{
    const int DEST = MGP_KEY_DESTADDR, SMPPOPT = MGP_KEY_SMPPOPTION;
    struct Case {
        const char *conditions;
        std::vector<Opt> opts; // MSGTYPE is 1 on every new message
        int expected;
    } cases[] = {
        {"DESTADDR^467,MSGTYPE=1", {{DEST, "4671234"}}, 1},
        {"DESTADDR^467,MSGTYPE=1", {{DEST, "4571234"}}, 0},
        {"DESTADDR^467,MSGTYPE=2", {{DEST, "4671234"}}, 0},
        // White space around the operator is not part of the value; before a comma it is.
        {"DESTADDR = 4670", {{DEST, "4670"}}, 1},
        {"DESTADDR=4670 ,MSGTYPE=1", {{DEST, "4670"}}, 0},
        {"DESTADDR=4670 ,MSGTYPE=1", {{DEST, "4670 "}}, 1},
        {"8$234", {{DEST, "4671234"}}, 1},                   // key by number
        {"DESTADDR$4671234X", {{DEST, "4671234"}}, 0},       // longer than the value
        {"DESTADDR<5", {{DEST, "467"}}, 1},                  // bytewise
        {"DESTADDR>5", {{DEST, "467"}}, 0},
        {"DESTADDR<467", {{DEST, "46"}}, 1},                 // a prefix sorts first
        // An option the message lacks compares as the empty text on both sides.
        {"SOURCEADDR=abc", {}, 1},
        {"SOURCEADDR^abc", {}, 1},
        {"SOURCEADDR>abc", {}, 0},
        {"SOURCEADDR~^$", {}, 1},
        // A pattern is found anywhere in a text, never in a number.
        {"DESTADDR~71+2", {{DEST, "4671123"}}, 1},
        {"DESTADDR~^71", {{DEST, "4671"}}, 0},
        {"MSGTYPE~1", {}, 0},
        // Numbers compare as numbers, and as text for ^ and $.
        {"MSGTYPE<2", {}, 1},
        {"MSGTYPE>1", {}, 0},
        {"MSGTYPE=abc", {}, 0},
        {"MSGTYPE^1", {}, 1},
        // Keys 0x1400..0xFFFF test SMPPOPTION values whose tag is the key.
        {"0x1401=abc", {{SMPPOPT, "0x1401:abc"}}, 1},
        {"0x1401=abc", {{SMPPOPT, "0x1402:abc"}}, 0},
        {"0x1401=abc", {{SMPPOPT, "5121:zz"}, {SMPPOPT, "5121:abc"}}, 1},
        {"5121^AB", {{SMPPOPT, "5121:ABCD"}}, 1},
        {"5121=AB", {}, 0},
        // A condition whose value never began is dropped: the list holds for every message.
        {"DESTADDR=", {{DEST, "123"}}, 1},
        // Custom options by name, wherever the named one stands among them.
        {"*foo=bar", {{0, "foo", "bar"}}, 1},
        {"*foo=bar", {{0, "baz", "1"}, {0, "foo", "bar"}}, 1},
        {"*foo=bar", {{0, "baz", "bar"}}, 0},
        {"*foo=bar", {{0, "foo", "baz"}}, 0},
        {"*foo=bar", {}, 0},
        {"DESTADDR^4,*foo^b", {{DEST, "46"}, {0, "foo", "bar"}}, 1},
    };
    for (const Case &c : cases) {
        pbuf_t *list = conditions_parse(c.conditions);
        ASSERT_NE(list, nullptr) << c.conditions;
        QE *qe = message(c.opts);
        EXPECT_EQ(conditions_match(list, qe), c.expected) << c.conditions;
        qe_free0(qe);
        pbuf_free(list);
    }
}

TEST_F(ConditionsTest, SixtyFourBitOptionNeverHolds)
{
    QE *qe = qe_create();
    ASSERT_EQ(qe_option_addint64(qe, 150, 5000000000LL), 0);
    pbuf_t *list = conditions_parse("150=5000000000");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(conditions_match(list, qe), 0);
    pbuf_free(list);
    qe_free0(qe);
}

TEST_F(ConditionsTest, ValuesAndOperatorsAsParsed)
{
    pbuf_t *list = conditions_parse("DESTADDR = 4670 ,MSGTYPE>1,0x1401~a.c,*foo$x");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 4);
    auto at = [&](int i) { return static_cast<condition_t *>(pbuf_getat(list, i)); };
    EXPECT_EQ(at(0)->key, MGP_KEY_DESTADDR);
    EXPECT_EQ(at(0)->op, CONDITION_OP_EQ);
    EXPECT_STREQ(mgp_option_get(at(0)->value), "4670 ");
    EXPECT_EQ(at(1)->op, CONDITION_OP_GT);
    EXPECT_EQ(at(2)->key, 0x1401);
    EXPECT_EQ(at(2)->op, CONDITION_OP_REGEXP);
    EXPECT_NE(at(2)->re, nullptr);
    EXPECT_EQ(at(2)->value, nullptr);
    EXPECT_EQ(at(3)->key, MGP_KEY_CUSTOM_OPTION);
    EXPECT_STREQ(at(3)->custom_name, "foo");
    EXPECT_EQ(at(3)->op, CONDITION_OP_ENDS);
    pbuf_free(list);

    EXPECT_EQ(conditions_match(nullptr, nullptr), 1);
}

TEST_F(ConditionsTest, TextsThatDoNotParse)
{
    const char *bad[] = {
        " DESTADDR=1",  // leading white space
        "DESTADDR!1",   // unknown operator
        "DESTADDR",     // no operator
        "NOSUCHKEY=1",  // neither keyword nor number
        "destaddr=1",   // keywords are exact
        "DESTADDR~(",   // pattern does not compile
        "DESTADDR=1,",  // empty key after a comma
        "DESTADDR=1,-x=2",
        "*=x",          // custom test without a name
        "",
    };
    for (const char *text : bad)
        EXPECT_EQ(conditions_parse(text), nullptr) << "`" << text << "'";
    EXPECT_EQ(conditions_parse(nullptr), nullptr);
}

} // namespace
