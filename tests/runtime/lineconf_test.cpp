/*
 * Writes small configuration files into the base directory of a temporary log server, reads them
 * through the line reader, and compares the row numbers and text handed to a callback with what
 * the file should yield. The callbacks append what they get to a Seen object that travels as the
 * opaque config pointer, so a test fills the file, runs the read, then inspects the Seen. Relative
 * file names are expected to resolve against that same base directory, and the log output serves
 * as a second result to check. The last test is separate and checks the stdio helpers on temporary
 * streams.
 */
#include "runtime/lineconf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "support/testutil.h"

namespace {

// What the callbacks saw, and the row at which to refuse (0: never).
struct Seen {
    std::vector<std::pair<int, std::string>> lines;
    int fail_row = 0;
};

// Stores the line before deciding whether to refuse it, so a refused line is still the last entry
// in the Seen. The 7 has no meaning of its own; it is a non-zero value the test can recognise when
// the reader passes it back.
int record_row(void *config, vbuf_t *line, int row)
{
    Seen *seen = static_cast<Seen *>(config);
    seen->lines.emplace_back(row, buf_text(line));
    if (row == seen->fail_row) {
        vbuf_init(line);  // the report must still show the line as read
        return 7;
    }
    return 0;
}

// This callback form gets no row, so 0 fills the row half of the pair and tests should compare
// only the text.
int record_plain(void *config, vbuf_t *line)
{
    static_cast<Seen *>(config)->lines.emplace_back(0, buf_text(line));
    return 0;
}

class LineConfTest : public ::testing::Test {
protected:
    void SetUp() override { logs_.start(XLOG_DEBUG); }
    std::string debuglog()
    {
        // Messages still queued would be absent from the file, so flush before reading it back.
        logserver_flush();
        return logs_.log("debug");
    }
    TempLogServer logs_;
};

TEST_F(LineConfTest, DropsCommentsAndBlanksButCountsTheirRows)
{
    std::string longline(3000, 'x');  // longer than one read piece
    write_file(logs_.base() + "/routes.cfg",
               "# heading\n"
               "alpha  1 \t\r\n"
               "\n"
               "   # indented comment\n"
               "  beta 2 # trailing comment\n"
               "      \n" +
                   longline + "\n" +
                   "last line without end");
    Seen seen;
    EXPECT_EQ(config_read_with_row("routes.cfg", &seen, record_row), 0);
    // Rows 1, 3, 4 and 6 hold only comments or white space and are skipped, yet they still count,
    // which is why alpha is row 2 and beta row 5. White space at the end of a line is cut, also
    // when a removed comment leaves it there; leading and inner spaces stay.
    std::vector<std::pair<int, std::string>> want = {
        {2, "alpha  1"}, {5, "  beta 2"}, {7, longline}, {8, "last line without end"}};
    EXPECT_EQ(seen.lines, want);
    EXPECT_TRUE(
        contains(debuglog(), "config_reader_read: Reading `" + logs_.base() + "/routes.cfg'"));

    // The same file by its absolute name, through the callback without rows.
    Seen plain;
    EXPECT_EQ(config_read((logs_.base() + "/routes.cfg").c_str(), &plain, record_plain), 0);
    ASSERT_EQ(plain.lines.size(), 4u);
    EXPECT_EQ(plain.lines[1].second, "  beta 2");
}

TEST_F(LineConfTest, KeepHashFlagPassesTheWholeLine)
{
    write_file(logs_.base() + "/map.cfg", "a # b\n#\n");
    config_reader_t reader;
    config_reader_init_with_row(&reader, record_row, CONFIG_READER_KEEPHASH);
    Seen seen;
    EXPECT_EQ(config_reader_read(&reader, "map.cfg", &seen), 0);
    // Even a line that is nothing but a hash reaches the callback here, as row 2; without the flag
    // it would be dropped as a comment.
    std::vector<std::pair<int, std::string>> want = {{1, "a # b"}, {2, "#"}};
    EXPECT_EQ(seen.lines, want);
}

TEST_F(LineConfTest, RefusedLineStopsTheReadingWithItsTrueRow)
{
    write_file(logs_.base() + "/users.cfg", "ok\n# note\n\t\nbad line # why\nnever read\n");
    Seen seen;
    // Row 1 is accepted, rows 2 and 3 are skipped, so row 4 is the second line the callback sees.
    // That is why two lines are expected in the end and the fifth row must not show up.
    seen.fail_row = 4;
    log_capture();
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_read_with_row("users.cfg", &seen, record_row), 7);
    std::string err = testing::internal::GetCapturedStderr();
    pbuf_t *captured = log_get_captured();

    // The reported text is the line as the callback received it, with the trailing comment gone,
    // even though the callback emptied the buffer before refusing.
    std::string msg = "config_reader_read: Parse failed on row 4 in file " + logs_.base() +
                      "/users.cfg: `bad line'\n";
    EXPECT_TRUE(contains(err, msg)) << err;
    ASSERT_NE(captured, nullptr);
    ASSERT_EQ(pbuf_size(captured), 1);
    // The captured entry must equal the message exactly, while the stderr text above is only
    // searched for it and may carry more around it.
    EXPECT_EQ(std::string(static_cast<char *>(pbuf_getat(captured, 0))), msg);
    pbuf_free(captured);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines.back().first, 4);
}

TEST_F(LineConfTest, MissingFile)
{
    Seen seen;
    EXPECT_EQ(config_read_with_row("absent.cfg", &seen, record_row), -1);
    // The path as resolved and the system's reason, at ERROR.
    EXPECT_TRUE(contains(debuglog(), "ERROR    config_reader_read: Could not load config file '" +
                                         logs_.base() + "/absent.cfg': No such file or directory"))
        << debuglog();

    config_reader_t reader;
    config_reader_init_with_row(&reader, record_row, CONFIG_READER_OPTIONAL);
    // With the optional flag a missing file counts as success, and so do a null reader and a null
    // name; in none of these cases is the callback run.
    EXPECT_EQ(config_reader_read(&reader, "absent.cfg", &seen), 0);
    EXPECT_EQ(config_reader_read(nullptr, "absent.cfg", &seen), 0);
    EXPECT_EQ(config_reader_read(&reader, nullptr, &seen), 0);
    EXPECT_TRUE(seen.lines.empty());
}

TEST(StreamHelpers, SkipSpaceAndReadInt)
{
    // A stretch between two hashes is skipped like white space: in "# pid # 17#x#" the number is
    // 17 and reading stops at the next hash. A non-digit at the start gives 0, too large a number
    // is held at 2147483647, and reaching the end of the stream, even right after digits, returns
    // EOF without storing anything.
    struct Case {
        const char *text;
        int result;    // return of fget_int
        int val;       // *val afterwards (-99: untouched)
        int next;      // the character still in the stream, or EOF
    } cases[] = {
        {"0000012345\n", '\n', 12345, '\n'},
        {" \t\r\n  42 rest", ' ', 42, ' '},
        {"# pid # 17#x#\n", '#', 17, '#'},
        {"abc", 'a', 0, 'a'},
        {"-5\n", '-', 0, '-'},
        {"99999999999999\n", '\n', 2147483647, '\n'},
        {"123", EOF, -99, EOF},
        {"   ", EOF, -99, EOF},
        {"# never closed 12\n", EOF, -99, EOF},
        {"", EOF, -99, EOF},
    };
    for (const Case &c : cases) {
        FILE *fp = tmpfile();
        ASSERT_NE(fp, nullptr);
        fputs(c.text, fp);
        rewind(fp);
        // No case produces -99, so finding it afterwards proves that val was not written.
        int val = -99;
        EXPECT_EQ(fget_int(fp, &val), c.result) << c.text;
        EXPECT_EQ(val, c.val) << c.text;
        // The character that ended the number must be put back, so the next getc returns the same
        // value as fget_int did.
        EXPECT_EQ(getc(fp), c.next) << c.text;
        fclose(fp);
    }
    EXPECT_EQ(fskip_space(nullptr), EOF);
}

}  // namespace
