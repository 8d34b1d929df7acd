#include "message/parsemessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mgp.h"
#include "runtime/charset.h"

namespace {

struct ParseMessage : ::testing::Test {
    mgp_oh_t oh;
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override { mgp_oh_init(&oh, 0); }
    void TearDown() override { mgp_oh_destroy(&oh); }

    // The live options as KEYWORD=value in list order.
    std::vector<std::string> options()
    {
        std::vector<std::string> out;
        for (int k = 0; k < pbuf_size(&oh.options); k++) {
            auto *o = (mgp_option_t *)pbuf_getat(&oh.options, k);
            int len = 0;
            const char *v = mgp_option_get2(o, &len);
            if (v != nullptr)
                out.push_back(std::string(mgp_getkeyword(o->key)) + "=" + std::string(v, len));
        }
        return out;
    }
    std::vector<std::string> parse(const char *model, const std::string &text, int kwmaxlen = 10,
                                   int charset = CHARCODE_LATIN1)
    {
        mgp_oh_clear(&oh);
        parse_message(&oh, model, text.data(), (int)text.size(), kwmaxlen, charset);
        return options();
    }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(ParseMessage, KeywordDestaddrMessage)
{
    const char *model = "KEYWORD DESTADDR MESSAGE";
    EXPECT_EQ(parse(model, "VOTE 12345 hello there"),
              (V{"KEYWORD=VOTE", "DESTADDR=12345", "MESSAGE=VOTE hello there"}));
    EXPECT_EQ(parse(model, "VOTE 12345 hello there", 2),
              (V{"KEYWORD=VO", "DESTADDR=12345", "MESSAGE=VO hello there"}));
    // A model word that is no option name consumes nothing.
    EXPECT_EQ(parse("KEYWORD FOO DESTADDR MESSAGE", "VOTE 12345 hello there"),
              (V{"KEYWORD=VOTE", "DESTADDR=12345", "MESSAGE=VOTE hello there"}));
    // ORIGIN takes a word and drops it.
    EXPECT_EQ(parse("KEYWORD ORIGIN MESSAGE", "VOTE me hi"),
              (V{"KEYWORD=VOTE", "MESSAGE=VOTE hi"}));
    // Running out of text: later keywords get an empty value, an empty rest gives no
    // MESSAGE.
    EXPECT_EQ(parse(model, "VOTE"), (V{"KEYWORD=VOTE", "DESTADDR="}));
    EXPECT_EQ(parse(model, "VOTE 123 "), (V{"KEYWORD=VOTE", "DESTADDR=123"}));
    EXPECT_EQ(parse("KEYWORD SUBJECT DESTADDR", "VOTE"),
              (V{"KEYWORD=VOTE", "SUBJECT=", "DESTADDR="}));
    EXPECT_EQ(parse("MESSAGE", "just text"), (V{"MESSAGE=just text"}));
}

TEST_F(ParseMessage, Separators)
{
    struct {
        const char *model;
        std::string text;
        int charset;
        V want;
    } cases[] = {
        // The model's own separator; blanks are part of the value then.
        {"KEYWORD#DESTADDR#MESSAGE", "VOTE#12 3#rest", CHARCODE_LATIN1,
         {"KEYWORD=VOTE", "DESTADDR=12 3", "MESSAGE=VOTE#rest"}},
        // Latin-1: any white space ends a value when the separator is a space...
        {"KEYWORD DESTADDR MESSAGE", "VOTE\t123\nhi", CHARCODE_LATIN1,
         {"KEYWORD=VOTE", "DESTADDR=123", "MESSAGE=VOTE\thi"}},
        // ...and control characters always do.
        {"KEYWORD#DESTADDR#MESSAGE", "VOTE\r123#x", CHARCODE_LATIN1,
         {"KEYWORD=VOTE", "DESTADDR=123", "MESSAGE=VOTE\rx"}},
        // GSM: a line feed ends a value when the separator is a space, a CR does not.
        {"KEYWORD DESTADDR MESSAGE", "VOTE\n1\r2 hi", CHARCODE_GSM7,
         {"KEYWORD=VOTE", "DESTADDR=1\r2", "MESSAGE=VOTE\nhi"}},
        // Other codes: only the separator.
        {"KEYWORD DESTADDR MESSAGE", "VOTE\n1 hi", CHARCODE_UTF8,
         {"KEYWORD=VOTE\n1", "DESTADDR=hi"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.model, c.text, 10, c.charset), c.want) << c.model << " " << c.text;
}

TEST_F(ParseMessage, ValuesAreConvertedToLatin1)
{
    // UTF-8 "Grüße" becomes Latin-1; KEYWORD and MESSAGE keep the message's bytes.
    EXPECT_EQ(parse("KEYWORD SUBJECT MESSAGE", "V\xc3\x96TE Gr\xc3\xbc\xc3\x9f" "e hi", 10,
                    CHARCODE_UTF8),
              (V{"KEYWORD=V\xc3\x96TE", "SUBJECT=Gr\xfc\xdf" "e", "MESSAGE=V\xc3\x96TE hi"}));
}

TEST_F(ParseMessage, NullArgumentsDoNothing)
{
    parse_message(&oh, nullptr, "VOTE", 4, 10, CHARCODE_LATIN1);
    parse_message(&oh, "KEYWORD", nullptr, 4, 10, CHARCODE_LATIN1);
    EXPECT_EQ(mgp_oh_noptions(&oh), 0);
    parse_message(nullptr, "KEYWORD MESSAGE", "VOTE hi", 7, 10, CHARCODE_LATIN1);
}
