/*
 * Loads character-map files and applies their IN and OUT tables to byte strings. The fixture
 * writes each map text below the log server's base directory, loads it and keeps the one resulting
 * mapping, and the helpers return either the mapped bytes or the error code as text. Rejected
 * files are checked through the messages captured while they load.
 */
#include "runtime/charmap.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/log.h"
#include "support/testutil.h"

namespace {

class CharMapTest : public ::testing::Test {
protected:
    void SetUp() override { logs_.start(XLOG_INFO); }
    void TearDown() override { mapping_free(mapping_); }

    // Loads text from the file "map.txt" below the base directory.
    mapping_t *load(const std::string &text)
    {
        write_file(logs_.base() + "/map.txt", text);
        // The fixture owns one mapping at a time, so a pointer returned by an earlier load is dead
        // from here on. After a failed load the member is null, which mapping_free accepts.
        mapping_free(mapping_);
        mapping_ = mapping_load("map.txt");
        return mapping_;
    }
    // The mapped text, or "-1" when mapping_apply refuses.
    std::string apply(int type, const std::string &text)
    {
        TestBuf src, dest;
        vbuf_append2(&src.b, text.data(), (int)text.size());
        int rc = mapping_apply(mapping_, type, &src.b, &dest.b);
        if (rc < 0)
            return std::to_string(rc);
        // The return value is the total length of the destination, not the number of bytes added.
        // The two agree here because dest starts empty.
        EXPECT_EQ(rc, (int)dest.b.len);
        return dest.str();
    }
    // The warnings and errors logged while loading text, joined.
    std::string load_failure(const std::string &text)
    {
        // Capturing has to begin before the load, or the messages it logs would be missed.
        log_capture();
        EXPECT_EQ(load(text), nullptr) << text;
        pbuf_t *captured = log_get_captured();
        std::string all;
        for (int i = 0; i < pbuf_size(captured); i++)
            all += static_cast<char *>(pbuf_getat(captured, i));
        pbuf_free(captured);
        return all;
    }

    TempLogServer logs_;
    mapping_t *mapping_ = nullptr;
};

TEST_F(CharMapTest, MapsEachDirectionWithItsTable)
{
    ASSERT_NE(load("# SMSC quirks\n"
                   "IN <\n"
                   "40\t00,41   # at sign\n"
                   "\n"
                   ">\n"
                   "OUT <\n"
                   "\"AB\" 5A\n"
                   "7e,\"xy\"tail \"\"\n"
                   ">\n"),
              nullptr);
    // The length 6 is explicit because the expected text holds NUL bytes: each @ (hex 40) becomes
    // 00 41.
    EXPECT_EQ(apply(MAPPINGTYPE_IN, "a@b@"), std::string("a\0Ab\0A", 6));
    // AB becomes Z, and the three bytes ~xy map to nothing, since text after a closing quote is
    // ignored. The final @ stays because only the IN table maps it.
    EXPECT_EQ(apply(MAPPINGTYPE_OUT, "xABy~xy@"), "xZy@");
    EXPECT_EQ(apply(MAPPINGTYPE_IN, ""), "");
}

TEST_F(CharMapTest, FirstEntryInFileOrderWins)
{
    ASSERT_NE(load("IN <\n"
                   "41 \"1\"\n"
                   "41,42 \"2\"\n"
                   "43,44,45 \"3\"\n"
                   ">\n"),
              nullptr);
    // File order decides, not the longest match: the entry for 41 takes the A before 41,42 is
    // tried, so B is left to copy unchanged.
    EXPECT_EQ(apply(MAPPINGTYPE_IN, "ABCD"), "1BCD");  // 43,44,45 runs past the end
    EXPECT_EQ(apply(MAPPINGTYPE_IN, "CDEC"), "3C");
}

TEST_F(CharMapTest, LaterBlockReplacesEarlierAndMissingTablesRefuse)
{
    ASSERT_NE(load("IN <\n41 42\n>\nIN <\n43 44\n>\n"), nullptr);
    // A stays A because the second IN block discards the entry 41 to 42 instead of adding to it.
    EXPECT_EQ(apply(MAPPINGTYPE_IN, "AC"), "AD");
    EXPECT_EQ(apply(MAPPINGTYPE_OUT, "AC"), "-1");
    EXPECT_EQ(apply(MAPPINGTYPE_NONE, "AC"), "-1");
    EXPECT_EQ(apply(3, "AC"), "-1");

    ASSERT_NE(load("OUT <\n>\n"), nullptr);  // an empty table
    EXPECT_EQ(apply(MAPPINGTYPE_OUT, "AC"), "-1");
    TestBuf b;
    EXPECT_EQ(mapping_apply(nullptr, MAPPINGTYPE_IN, &b.b, &b.b), -1);
}

TEST_F(CharMapTest, AppendsToDestAndMayMapInPlace)
{
    ASSERT_NE(load("IN <\n41 \"xyz\"\n>\n"), nullptr);
    TestBuf src, dest;
    vbuf_append(&src.b, "BAB");
    vbuf_append(&dest.b, "pre:");
    // The 9 counts the 4 bytes already in dest plus the 5 mapped ones.
    EXPECT_EQ(mapping_apply(mapping_, MAPPINGTYPE_IN, &src.b, &dest.b), 9);
    EXPECT_EQ(dest.str(), "pre:BxyzB");
    // Long enough that growing the buffer moves it.
    std::string text(200, 'A');
    vbuf_init(&src.b);
    vbuf_append(&src.b, text.c_str());
    // Only the 200 bytes present at the start are mapped, not the output growing behind them: 200
    // kept plus 200 times 3 appended makes 800.
    EXPECT_EQ(mapping_apply(mapping_, MAPPINGTYPE_IN, &src.b, &src.b), 800);
    EXPECT_EQ(src.str().substr(0, 200), text);
    EXPECT_EQ(src.str().substr(200, 6), "xyzxyz");
}

TEST_F(CharMapTest, SyntaxErrorsNameTheirLine)
{
    // Comment lines and block openings count towards the line number, which starts at 1. In the
    // "41,42, 43" case the space ends the source field, so its last comma has no item after it.
    struct Case {
        const char *text;
        int line;
    } cases[] = {
        {"IN\n", 1},                        // no "<"
        {"# x\nFOO <\n", 2},                // unknown table
        {">\n", 1},                         // close outside a block
        {"IN <\n400 41\n>\n", 2},           // three hex digits
        {"IN <\nG0 41\n>\n", 2},            // not hex
        {"IN <\n41,42, 43\n>\n", 2},        // empty item
        {"IN <\n\"\" 41\n>\n", 2},          // a source of no bytes
        {"IN <\n\"AB 41\n>\n", 2},          // unterminated quote
        {"IN <\n41 42\nIN <\n", 3},         // blocks do not nest
        {"OUT <\n41\n>\n", 2},              // one field
    };
    for (const Case &c : cases) {
        std::string logged = load_failure(c.text);
        EXPECT_TRUE(contains(logged, "mapping_read_line: syntax error on line " +
                                         std::to_string(c.line) + " in mapping file `map.txt'\n"))
            << c.text << "\n" << logged;
    }
}

TEST_F(CharMapTest, OtherLoadFailures)
{
    EXPECT_TRUE(contains(load_failure("IN <\n40 4\n>\n"),
                         "mapping_parse_field: Invalid hex value: `4' in a mapping file.\n"));
    // An unclosed block shows only at the end of the file, so this message carries no line number.
    EXPECT_TRUE(contains(load_failure("IN <\n40 41\n"),
                         "mapping_load: File `map.txt' seems to be missing a final '>'\n"));
    EXPECT_EQ(mapping_load(nullptr), nullptr);
    EXPECT_EQ(mapping_load("no-such-map.txt"), nullptr);
    mapping_free(nullptr);
}

}  // namespace
