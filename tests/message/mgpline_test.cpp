/*
 * Checks the MGP wire format end to end: encoding option lists, reading operations from a stream,
 * parsing them from a chunk in memory, and a client session against a small server on loopback. An
 * operation on the wire is STX, its number, one "key:value" line for each option, and ETX. Tests
 * put options into an OptionList or raw bytes into a SocketPair, run the encoder or a reader, and
 * compare the result code and the (key, text) pairs that opts_of extracts. Where the data may
 * exceed the socket buffers, one side runs in a thread that must be joined before its results are
 * read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "message/mgp.h"
#include "message/mgpio.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "support/netutil.h"
#include "support/testutil.h"

namespace {

using Opts = std::vector<std::pair<int, std::string>>;

// The live options of a list as (key, text) pairs in list order.
Opts opts_of(const mgp_oh_t *oh)
{
    Opts out;
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = (const mgp_option_t *)pbuf_getat(&oh->options, i);
        int len = 0;
        const char *t = mgp_option_get2(o, &len);
        // An option whose text comes back null is left out, but one with empty text stays: the
        // line "008:" shows up as {8, ""}.
        if (t != nullptr)
            out.emplace_back(o->key, std::string(t, (size_t)len));
    }
    return out;
}

// The custom option text: length byte, name, value.
std::string custom(const std::string &name, const std::string &value)
{
    // The length is one byte, so a name can have at most 255 bytes. There is no "=" in this form:
    // custom("a", "b+c") is the byte 1 followed by "ab+c".
    return std::string(1, (char)name.size()) + name + value;
}

// Ties an option list to a scope, so that a failed ASSERT, which returns from the test early,
// still destroys it. Copying is deleted because two copies would each destroy the same list.
struct OptionList {
    mgp_oh_t oh;
    OptionList() { mgp_oh_init(&oh, 0); }
    ~OptionList() { mgp_oh_destroy(&oh); }
    OptionList(const OptionList &) = delete;
    OptionList &operator=(const OptionList &) = delete;
};

// The setup runs once, before the first test of the suite; the tests below share the option
// definitions it prepares.
struct MgpLine : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
};

// Strings rather than characters, so that "+" with a literal joins text; a char plus a literal
// would be pointer arithmetic.
const std::string STX(1, '\x02');
const std::string ETX(1, '\x03');

// ---- Writing
// ----------------------------------------------------------------------------

TEST_F(MgpLine, EncodeWritesKeysInThreeDigitsAndValuesByKey)
{
    OptionList l;
    mgp_option_add(&l.oh, 8, "4915112345678");
    // The length is passed because the body contains a NUL, where a length taken from the string
    // itself would stop. The four bytes h, i, NUL and LF become 6869000A.
    mgp_option_add2(&l.oh, 16, "hi\0\n", 4);  // binary body: hexadecimal
    mgp_option_add2(&l.oh, 14, "\x05\x00\x03", 3);
    mgp_option_add(&l.oh, 210, "\xff");
    // The name goes out as it is, space included, while the value after "=" is URL-encoded: "a
    // b&c" becomes "a+b%26c".
    mgp_option_add(&l.oh, 199, "my name=a b&c");
    mgp_option_addint(&l.oh, 25, 1);
    mgp_option_add(&l.oh, 38, "gone");
    mgp_option_delete(&l.oh, 38);                             // tombstone: not written
    mgp_oh_add0(&l.oh, mgp_option_create_string(0, "x", 1));  // key 0: not written
    // Three digits are the minimum width, not the maximum: 8 is written as 008, but 1000 keeps its
    // four digits.
    mgp_option_add(&l.oh, 1000, "big");
    mgp_option_add(&l.oh, 8, "second");  // a key may repeat

    TestBuf b;
    // The encoder appends to the buffer, so what is already there must stay in front of the STX.
    vbuf_append(&b.b, "prefix");
    ASSERT_EQ(mgp_encode(2, &l.oh, &b.b), 0);
    EXPECT_EQ(b.str(), "prefix" + STX +
                           "002\n008:4915112345678\n016:6869000A\n014:050003\n210:FF\n" +
                           "199:my name=a+b%26c\n025:1\n1000:big\n008:second\n" + ETX);

    TestBuf e;
    // Without a list the operation is just its header and ETX. The encoder writes a four-digit
    // operation number, although the readers below refuse one.
    ASSERT_EQ(mgp_encode(1000, nullptr, &e.b), 0);
    EXPECT_EQ(e.str(), STX + "1000\n" + ETX);
    EXPECT_EQ(mgp_encode(-1, nullptr, &e.b), -1);
    EXPECT_EQ(mgp_encode(1, nullptr, nullptr), -1);
}

// A plain value with a line break, NUL or ETX would end its line or the
// operation early and smuggle the rest in as options: the operation is refused
// whole.
TEST_F(MgpLine, ValuesThatBreakTheFramingAreRefused)
{
    // The case with NUL is built with its length, as the literal alone would end at the "a". For
    // key 199 the break sits in the name, because a break in the value would be URL-encoded and do
    // no harm.
    const std::pair<int, std::string> bad[] = {
        {38, "a\n040:0"},  {38, std::string("a\0b", 3)}, {38, "a\rb"}, {38, "a\x03"},
        {199, "na\nme=v"},
    };
    for (const auto &[key, value] : bad) {
        OptionList l;
        mgp_option_add(&l.oh, 22, "user");
        mgp_option_add2(&l.oh, key, value.data(), (int)value.size());
        // Adding such a value succeeds; the refusal comes only when the list is encoded.
        ASSERT_EQ(mgp_oh_noptions(&l.oh), 2) << value;
        TestBuf b;
        vbuf_append(&b.b, "keep");
        EXPECT_EQ(mgp_encode(2, &l.oh, &b.b), -1) << value;
        // A failed encode leaves no partial operation behind: the buffer holds exactly what it
        // held before.
        EXPECT_EQ(b.str(), "keep") << value;

        SocketPair sp;
        EXPECT_EQ(mgp_send_operation(sp.fb, 2, &l.oh), MGP_SEND_UNENCODABLE);
        sp.hangup();  // nothing was written: the reader sees the end at once
        OptionList got;
        EXPECT_EQ(mgp_read_operation(sp.fb, &got.oh, 0), -2);
    }
    // The same bytes are carried in the hexadecimal keys.
    OptionList l;
    mgp_option_add2(&l.oh, 16, "a\n\r\0\x03", 5);
    TestBuf b;
    EXPECT_EQ(mgp_encode(2, &l.oh, &b.b), 0);
}

TEST_F(MgpLine, LogoffIsSixBytes)
{
    // One byte each for STX, LF and ETX and three for the digits. The read asks for 16 bytes, so
    // surplus bytes already sent would show up in the count.
    SocketPair sp;
    ASSERT_EQ(mgp_logoff(sp.fb), 0);
    char got[16];
    ASSERT_EQ(read(sp.peer, got, sizeof(got)), 6);
    EXPECT_EQ(std::string(got, 6), STX + "003\n" + ETX);
}

// ---- Reading from a stream
// ----------------------------------------------------------------

TEST_F(MgpLine, StreamReaderTable)
{
    struct Case {
        const char *name;
        std::string wire;
        int result;
        Opts options;
    };
    // The result tells two kinds of failure apart. A connection that ends after STX gives -1;
    // bytes that break the format, or an end before the first byte, give -2. Options completed
    // before the failure stay in the list, so a caller must look at the result before using them.
    // In the NUL case the line ends at "ab", and "cd" is then read as a line without a key number.
    const Case cases[] = {
        {"logoff", STX + "003\n" + ETX, 3, {}},
        {"submit",
         STX + "002\n008:4915\n016:6869\n199:a=b+c\n" + ETX,
         2,
         {{8, "4915"}, {16, "6869"}, {199, custom("a", "b+c")}}},
        {"value with colons", STX + "002\n016:a:b\n" + ETX, 2, {{16, "a:b"}}},
        {"line without colon skipped", STX + "002\n7\n008:1\n" + ETX, 2, {{8, "1"}}},
        {"CR dropped", STX + "002\r\n008:ab\r\n" + ETX, 2, {{8, "ab"}}},
        {"an empty line ignored", STX + "002\n\n008:x\n" + ETX, 2, {{8, "x"}}},
        {"white space and sign", STX + "002\n +8:x\n" + ETX, 2, {{8, "x"}}},
        {"key 0 and custom without = add nothing", STX + "002\n000:x\n199:ab\n" + ETX, 2, {}},
        {"empty value", STX + "002\n008:\n" + ETX, 2, {{8, ""}}},
        {"big key", STX + "002\n1000:big\n" + ETX, 2, {{1000, "big"}}},
        {"no number", STX + "002\n008:1\nxyz:1\n008:2\n" + ETX, -2, {{8, "1"}}},
        {"negative key", STX + "002\n-5:1\n" + ETX, -2, {}},
        {"key beyond int", STX + "002\n99999999999:1\n" + ETX, -2, {}},
        {"NUL ends the line",
         STX + "002\n008:ab" + std::string(1, '\0') + "cd\n" + ETX,
         -2,
         {{8, "ab"}}},
        {"ETX first", ETX + STX + "003\n" + ETX, -2, {}},
        {"garbage first", "x", -2, {}},
        {"closed before anything", "", -2, {}},
        {"header cut short", STX + "00", -1, {}},
        {"closed inside the options", STX + "002\n008:1\n016:12", -1, {{8, "1"}}},
        {"closed before ETX", STX + "002\n008:1\n", -1, {{8, "1"}}},
    };
    for (const Case &c : cases) {
        SocketPair sp;
        // The samples are short enough to be sent before the reader starts, so no thread is
        // needed. The hangup afterwards turns a truncated operation into an end of input instead
        // of a wait.
        sp.send(c.wire);
        sp.hangup();
        OptionList l;
        EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 0), c.result) << c.name;
        EXPECT_EQ(opts_of(&l.oh), c.options) << c.name;
    }
}

// A bad header, an option line over the bound or too many options is answered
// with the response and RETCODE 11 on the connection and gives -2; the bounds are
// tighter before LOGON than after it.
TEST_F(MgpLine, ReaderRefusesOperationsBeyondItsBounds)
{
    auto lines = [](int n, const std::string &line) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += line + "\n";
        return out;
    };
    // "016:" takes four bytes, so the line is exactly MGP_MAXLINE_LOGON long without its line end.
    // Neither LF nor CR LF counts towards the bound, and one more "B" exceeds it.
    const std::string long_line = "016:" + std::string(MGP_MAXLINE_LOGON - 4, 'A');
    struct Case {
        const char *name;
        std::string wire;
        int logged_on;
        int result;
        std::string answer;  // the operation number of the refusal, or none
        int noptions = 0;    // read without a refusal
    };
    // A refusal carries the operation number plus 100: 1 is answered with 101 and 33 with 133. If
    // the header itself is bad there is no number to use, and the answer is 100. Lines without a
    // colon add no option but still count towards the bound on options, so they cannot be sent
    // without limit.
    const Case cases[] = {
        {"four-digit operation", STX + "1000\n008:x\n" + ETX, 1, -2, "100"},
        {"non-digit operation", STX + "ab1\n" + ETX, 1, -2, "100"},
        {"no LF after the digits", STX + "002x008:1\n" + ETX, 1, -2, "100"},
        {"line at the bound", STX + "001\n" + long_line + "\n" + ETX, 0, 1, "", 1},
        {"line at the bound with CR", STX + "001\n" + long_line + "\r\n" + ETX, 0, 1, "", 1},
        {"line over the bound", STX + "001\n" + long_line + "B\n" + ETX, 0, -2, "101"},
        {"options at the bound",
         STX + "001\n" + lines(MGP_MAXOPTIONS_LOGON, "022:u") + ETX, 0, 1, "",
         MGP_MAXOPTIONS_LOGON},
        {"options over the bound",
         STX + "001\n" + lines(MGP_MAXOPTIONS_LOGON + 1, "022:u") + ETX, 0, -2, "101"},
        {"lines without an option count", STX + "001\n" + lines(MGP_MAXOPTIONS_LOGON + 1, "7") + ETX,
         0, -2, "101"},
        {"after LOGON: long line", STX + "002\n" + long_line + "B\n" + ETX, 1, 2, "", 1},
        {"after LOGON: many options",
         STX + "033\n" + lines(MGP_MAXOPTIONS_LOGON + 1, "001:7") + ETX, 1, 33, "",
         MGP_MAXOPTIONS_LOGON + 1},
        {"after LOGON: options over the bound",
         STX + "033\n" + lines(MGP_MAXOPTIONS + 1, "001:7") + ETX, 1, -2, "133"},
    };
    for (const Case &c : cases) {
        SocketPair sp;
        // Some samples may exceed what the socket buffers, so the sender runs beside the reader.
        // The thread refers to sp and c, and must be joined before either goes out of scope.
        std::thread writer([&] { sp.send(c.wire); });
        OptionList l;
        EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, c.logged_on), c.result) << c.name;
        writer.join();
        if (c.answer.empty()) {
            char b;
            // On an open connection with nothing to read, a non-blocking recv gives -1; a closed
            // one would give 0. This therefore also shows that the reader left the connection
            // open.
            EXPECT_EQ(recv(sp.peer, &b, 1, MSG_DONTWAIT), -1) << c.name;  // nothing answered
            EXPECT_EQ(mgp_oh_noptions(&l.oh), c.noptions) << c.name;
            continue;
        }
        // The answer is on the wire by the time the reader returns.
        char got[64];
        ssize_t n = recv(sp.peer, got, sizeof(got), MSG_DONTWAIT);
        ASSERT_GT(n, 0) << c.name;
        EXPECT_EQ(std::string(got, (size_t)n), STX + c.answer + "\n040:11\n" + ETX) << c.name;
    }
}

// After LOGON a line may be long and there may be many, but not both: the operation as a
// whole is bounded, refused with the protocol's error, and its rest left unread.
TEST_F(MgpLine, ReaderBoundsTheWholeOperationAfterLogon)
{
    const std::string line = "001:" + std::string(4096, '7') + "\n";
    // Each line is 4 + 4096 + 1 = 4101 bytes, and the division rounds down, so fit is the largest
    // number of lines whose bytes stay within MGP_MAXOPERATION.
    const int fit = MGP_MAXOPERATION / (int)line.size();
    struct Case {
        int nlines;
        int result;
    } cases[] = {{fit, 33}, {fit + 1, -2}, {MGP_MAXOPTIONS, -2}};
    // The last case does not exceed the bound on the number of options, so its refusal has to come
    // from the total size.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nlines);
        std::string wire = STX + "033\n";
        for (int i = 0; i < c.nlines; i++)
            wire += line;
        wire += ETX;
        SocketPair sp;
        std::thread writer([&] {
            // Stops where the reader stopped reading.
            for (size_t done = 0; done < wire.size();) {
                // A send may take only part of the data, hence the offset. MSG_NOSIGNAL makes a
                // send to a closed reading side return an error; without it SIGPIPE would end the
                // whole test program.
                ssize_t w = ::send(sp.peer, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += (size_t)w;
            }
        });
        OptionList l;
        EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 1), c.result);
        // After a refusal the writer may still be blocked on a full buffer. Closing the reading
        // side makes its send fail, so that the join returns. Only that direction is shut, and the
        // answer has already been written.
        if (c.result < 0)
            shutdown(sp.fb->fd, SHUT_RD);
        writer.join();
        if (c.result >= 0) {
            EXPECT_EQ(mgp_oh_noptions(&l.oh), c.nlines);
            continue;
        }
        // Fewer options than lines shows that the reader gave up on the way and did not collect
        // the whole operation first.
        EXPECT_LT(mgp_oh_noptions(&l.oh), c.nlines);
        char got[64];
        ssize_t n = recv(sp.peer, got, sizeof(got), MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(got, (size_t)n), STX + "133\n040:11\n" + ETX);
    }
}

TEST_F(MgpLine, ReaderLeavesTheNextOperationUnread)
{
    SocketPair sp;
    // The leading ETX costs only its own byte: the next call starts at the STX behind it. Each
    // call likewise stops at the ETX of its operation, so several operations sent at once can be
    // read one by one.
    sp.send(ETX + STX + "102\n040:0\n" + ETX + STX + "003\n" + ETX);
    OptionList l;
    EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 0), -2);  // the stray ETX only
    EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 0), 102);
    EXPECT_EQ(opts_of(&l.oh), (Opts{{40, "0"}}));
    // The list is not cleared between the calls and still holds the option of operation 102, so
    // only the result is compared here.
    EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 0), 3);
}

TEST_F(MgpLine, SilentPeerTimesOut)
{
    // The peer falls silent at three points: before STX, inside the header, and inside an option
    // line.
    const std::string stalls[] = {"", STX + "002", STX + "002\n008:12"};
    for (const std::string &wire : stalls) {
        SocketPair sp;
        // There is no hangup here. The connection stays open, so the read can end only through the
        // deadline.
        sp.send(wire);
        deadline_t deadline;
        deadline_init(2, &deadline);
        OptionList l;
        EXPECT_EQ(mgp_read_operation_with_deadline(sp.fb, &l.oh, &deadline, 0), -1) << wire;
        // Confirms that the deadline was used up, so the -1 above is a timeout and not an earlier
        // failure with the same code.
        EXPECT_EQ(deadline_remains(&deadline, nullptr), -1);
    }
}

TEST_F(MgpLine, LongLineIsReadWhole)
{
    std::string hex(200000, 'A');
    SocketPair sp;
    std::thread writer([&] { sp.send(STX + "002\n016:" + hex + "\n" + ETX); });
    OptionList l;
    // The operation is read as after LOGON; with 0 the same line would be far beyond
    // MGP_MAXLINE_LOGON and be refused.
    EXPECT_EQ(mgp_read_operation(sp.fb, &l.oh, 1), 2);
    writer.join();
    EXPECT_EQ(opts_of(&l.oh), (Opts{{16, hex}}));
}

// Encoded and read back, a list keeps its keys, order and plain values;
// hexadecimal keys arrive as hexadecimal text and custom values URL-encoded.
TEST_F(MgpLine, RoundTripThroughStreamAndChunk)
{
    OptionList l;
    mgp_option_add(&l.oh, 22, "user");
    mgp_option_add(&l.oh, 8, "4915112345678");
    mgp_option_add2(&l.oh, 16, "x\n\0y", 4);
    mgp_option_add(&l.oh, 199, "k=v w");
    mgp_option_addint(&l.oh, 19, 31);
    mgp_option_add(&l.oh, 8, "second");
    // The readers do not undo the encoding. The body x, LF, NUL, y stays as the text 780A0079. The
    // custom option travels as "k=v+w"; only its "=" is replaced, by the length byte in front of
    // the name.
    const Opts want = {{22, "user"},     {8, "4915112345678"},
                       {16, "780A0079"}, {199, custom("k", "v+w")},
                       {19, "31"},       {8, "second"}};

    SocketPair sp;
    ASSERT_EQ(mgp_send_operation(sp.fb, 2, &l.oh), 0);
    TestBuf wire;
    char tmp[4096];
    // The bytes are taken off the peer's end and sent back the other way, so both parsers see
    // exactly what the encoder produced, not a copy written by hand.
    ssize_t n = read(sp.peer, tmp, sizeof(tmp));
    ASSERT_GT(n, 0);
    vbuf_append2(&wire.b, tmp, (int)n);
    sp.send(wire.str());

    OptionList viastream;
    EXPECT_EQ(mgp_read_operation(sp.fb, &viastream.oh, 1), 2);
    EXPECT_EQ(opts_of(&viastream.oh), want);

    TestBuf chunk;  // the bytes after STX, as a batch hands them over
    // The chunk parser expects the operation digits first, so the leading STX is skipped and the
    // length is one less.
    vbuf_append2(&chunk.b, wire.b.ptr + 1, (int)wire.b.len - 1);
    OptionList viachunk;
    EXPECT_EQ(mgp_process_chunk(&chunk.b, &viachunk.oh, 1), 2);
    EXPECT_EQ(opts_of(&viachunk.oh), want);
}

// ---- Parsing a chunk held in memory
// ------------------------------------------------------

TEST_F(MgpLine, ChunkTable)
{
    struct Case {
        const char *name;
        std::string chunk;
        int result;
        Opts options;
    };
    // Before LOGON: lines of up to 1024 bytes, 16 options.
    const std::string value(MGP_MAXLINE_LOGON - 4, 'A');
    // Builds the wire text and the expected options together, so both follow MGP_MAXOPTIONS_LOGON
    // if the bound changes.
    std::string sixteen;
    Opts sixteen_opts;
    for (int i = 0; i < MGP_MAXOPTIONS_LOGON; i++) {
        sixteen += "022:u\n";
        sixteen_opts.emplace_back(22, "u");
    }
    // A chunk is parsed differently from a stream: CR and NUL stay in the value, and a missing ETX
    // is no error. A last line without LF is dropped silently, so "016:12" adds nothing while the
    // result is still 2. A header that is too short gives -2 here, where the stream gives -1. When
    // there are too many options, those up to the bound remain in the list.
    const Case cases[] = {
        {"plain", "002\n008:1\n016:6869\n" + ETX, 2, {{8, "1"}, {16, "6869"}}},
        {"CR kept", "002\n008:ab\r\n" + ETX, 2, {{8, "ab\r"}}},
        {"NUL kept",
         "002\n008:a" + std::string(1, '\0') + "b\n" + ETX,
         2,
         {{8, std::string("a\0b", 3)}}},
        {"tail before ETX not parsed", "002\n008:1\n016:12" + ETX + "008:2\n", 2, {{8, "1"}}},
        {"no ETX: ends with the chunk", "002\n008:1\n016:12", 2, {{8, "1"}}},
        {"bad line stops", "005\n008:1\nxyz:1\n008:2\n" + ETX, -2, {{8, "1"}}},
        // Unlike the stream, where its LF is white space before the next key.
        {"empty line stops", "002\n008:1\n\n008:2\n" + ETX, -2, {{8, "1"}}},
        {"header only", "005\n", 5, {}},
        {"too short", "00", -2, {}},
        {"empty", "", -2, {}},
        {"four-digit operation", "1000\n008:x\n" + ETX, -2, {}},
        {"no LF after the digits", "002x008:1\n" + ETX, -2, {}},
        {"line at the bound", "002\n016:" + value + "\n" + ETX, 2, {{16, value}}},
        {"line over the bound", "002\n016:" + value + "B\n" + ETX, -2, {}},
        {"options at the bound", "001\n" + sixteen + ETX, 1, sixteen_opts},
        {"options over the bound", "001\n" + sixteen + "022:v\n" + ETX, -2, sixteen_opts},
    };
    for (const Case &c : cases) {
        TestBuf b;
        // Appended with an explicit length, since one of the chunks contains a NUL.
        vbuf_append2(&b.b, c.chunk.data(), (int)c.chunk.size());
        OptionList l;
        EXPECT_EQ(mgp_process_chunk(&b.b, &l.oh, 0), c.result) << c.name;
        EXPECT_EQ(opts_of(&l.oh), c.options) << c.name;
    }
    OptionList l;
    EXPECT_EQ(mgp_process_chunk(nullptr, &l.oh, 0), -2);
}

// A socket that was read from is non-blocking; an operation larger than the
// socket buffers still goes out whole while the peer reads.
TEST_F(MgpLine, LargeOperationIsWrittenWhole)
{
    SocketPair sp;
    // With a small send buffer, the 600000 hexadecimal digits of the body cannot go out in one
    // write, so the sender has to wait for the peer and continue.
    int small = 4096;
    ASSERT_EQ(setsockopt(sp.fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(fcntl(sp.fb->fd, F_SETFL, fcntl(sp.fb->fd, F_GETFL) | O_NONBLOCK), 0);
    std::string body(300000, 'z');
    OptionList l;
    mgp_option_add2(&l.oh, 16, body.data(), (int)body.size());

    FaxData *other = fd_create();
    fd_fb_create(other, sp.peer);
    // The descriptor now belongs to other, which is released at the end of the test. Setting it to
    // -1 keeps sp from holding it as a second owner.
    sp.peer = -1;
    OptionList got;
    int result = 0;
    std::thread reader([&] {
        deadline_t deadline;
        deadline_init(600, &deadline);  // generous: a loaded machine reads slowly
        result =
            mgp_read_operation_with_deadline(static_cast<ZOVSocket *>(other), &got.oh, &deadline, 1);
    });
    // An EXPECT and not an ASSERT: returning here with the reader thread still joinable would
    // terminate the program.
    EXPECT_EQ(mgp_send_operation(sp.fb, 2, &l.oh), 0);
    reader.join();
    EXPECT_EQ(result, 2);
    // Has to be an ASSERT, because the next step takes the first element of the list.
    ASSERT_EQ(opts_of(&got.oh).size(), 1u);
    const std::string hex = opts_of(&got.oh)[0].second;
    EXPECT_EQ(hex.size(), body.size() * 2);
    // Each "z" is 7A, so no other character may occur. Together with the doubled length this shows
    // that nothing foreign slipped in between partial writes.
    EXPECT_EQ(hex.find_first_not_of("7A"), std::string::npos);
    fd_fb_release(static_cast<ZOVSocket *>(other));
    fd_free(other);
}

// ---- The client against a small server on loopback
// ---------------------------------------

// Listens on a port the kernel picks and runs one session in a thread: answers
// LOGON with RETCODE by the password, an operation with RETCODE 0 and an ID,
// LOGOFF with no options.
struct MgpServer {
    fdinfo_t info{};
    int port = 0;
    std::thread thread;
    // Written by the server thread; a test may read these and the operation numbers below only
    // after joining it.
    Opts logon, submit;
    // An operation number stays -1 if the session ends before that step, as the last two do after
    // a refused LOGON.
    int logon_op = -1, submit_op = -1, logoff_op = -1;

    MgpServer()
    {
        EXPECT_EQ(tcp_make_listener("127.0.0.1", "0", &info), 0);
        struct sockaddr_in sa {};
        socklen_t len = sizeof(sa);
        // Port "0" was only a request, so the real number has to be asked from the socket; it
        // arrives in network byte order.
        EXPECT_EQ(getsockname(info.fds[0], (struct sockaddr *)&sa, &len), 0);
        port = ntohs(sa.sin_port);
        // Started last, when the listener and the port are set. A client can connect even before
        // the thread reaches accept, because the socket is already listening.
        thread = std::thread([this] { serve(); });
    }
    ~MgpServer()
    {
        // A test that has joined the thread itself is fine, as joining twice would be an error.
        // The listener is cleared only afterwards, since serve still uses it.
        if (thread.joinable())
            thread.join();
        fdinfo_clear(&info);
    }
    void serve()
    {
        if (io_poll(info.fds[0], 0, 10, 0) != 1)
            return;
        int fd = fd_accept(info.fds[0], nullptr, 0, nullptr, nullptr, 0);
        if (fd < 0)
            return;
        FaxData *FD = fd_create();
        fd_fb_create(FD, fd);
        ZOVSocket *fb = static_cast<ZOVSocket *>(FD);
        OptionList in, resp;
        logon_op = mgp_read_operation(fb, &in.oh, 0);
        logon = opts_of(&in.oh);
        // The null check comes first because a std::string must not be built from a null pointer;
        // a LOGON without key 23 thus counts as a wrong password.
        bool good =
            mgp_oh_get(&in.oh, 23) != nullptr && std::string(mgp_oh_get(&in.oh, 23)) == "secret";
        mgp_option_addint(&resp.oh, 40, good ? 0 : 2);
        mgp_send_operation(fb, logon_op + 100, &resp.oh);
        // After a refused LOGON the session skips straight to the release below, which the client
        // sees as a closed connection.
        if (good) {
            // Both lists are reused; without clearing, the LOGON options would be recorded again
            // as part of the submit, and the old RETCODE would be sent twice.
            mgp_oh_clear(&in.oh);
            mgp_oh_clear(&resp.oh);
            submit_op = mgp_read_operation(fb, &in.oh, 1);
            submit = opts_of(&in.oh);
            mgp_option_addint(&resp.oh, 40, 0);
            mgp_option_add(&resp.oh, 1, "42");
            mgp_send_operation(fb, submit_op + 100, &resp.oh);
            mgp_oh_clear(&in.oh);
            logoff_op = mgp_read_operation(fb, &in.oh, 1);
            mgp_send_operation(fb, logoff_op + 100, nullptr);  // no RETCODE
        }
        fd_fb_release(fb);
        fd_free(FD);
    }
};

TEST_F(MgpLine, ClientLogsOnSubmitsAndLogsOff)
{
    MgpServer server;
    FaxData *h = mgp_connect("127.0.0.1", server.port);
    ASSERT_NE(h, nullptr);
    ZOVSocket *fb = fd_fb_get(h);
    ASSERT_NE(fb, nullptr);
    // The 0 means only that LOGON was sent. Whether it was accepted is the RETCODE that
    // mgp_read_response returns, so both calls are needed, in this order.
    EXPECT_EQ(mgp_logon(fb, "alice", "secret"), 0);
    EXPECT_EQ(mgp_read_response(fb), 0);

    OptionList op;
    mgp_option_add(&op.oh, 8, "4915112345678");
    mgp_option_add(&op.oh, 16, "hello");
    ASSERT_EQ(mgp_send_operation(fb, 2, &op.oh), 0);
    OptionList resp;
    EXPECT_EQ(mgp_read_operation(fb, &resp.oh, 1), 102);
    EXPECT_EQ(opts_of(&resp.oh), (Opts{{40, "0"}, {1, "42"}}));

    EXPECT_EQ(mgp_logoff(fb), 0);
    EXPECT_EQ(mgp_read_response(fb), -1);  // LOGOFF_RESP without RETCODE
    fd_fb_release(fb);
    mgp_close(h);
    // The join makes the server's records complete and visible to this thread; the comparisons
    // below would otherwise race with it.
    server.thread.join();

    EXPECT_EQ(server.logon_op, 1);
    EXPECT_EQ(server.logon, (Opts{{22, "alice"}, {23, "secret"}}));
    EXPECT_EQ(server.submit_op, 2);
    // The body was added as "hello" but is received as hexadecimal text, as key 16 is encoded on
    // sending and not decoded on reading.
    EXPECT_EQ(server.submit, (Opts{{8, "4915112345678"}, {16, "68656C6C6F"}}));
    EXPECT_EQ(server.logoff_op, 3);
}

TEST_F(MgpLine, ClientRefusedLogonAndClosedServer)
{
    MgpServer server;
    FaxData *h = mgp_connect("127.0.0.1", server.port);
    ASSERT_NE(h, nullptr);
    ZOVSocket *fb = fd_fb_get(h);
    // A null name and password are sent as empty options, not left out. The empty password is not
    // "secret", so the server answers with RETCODE 2.
    EXPECT_EQ(mgp_logon(fb, nullptr, nullptr), 0);
    EXPECT_EQ(mgp_read_response(fb), 2);
    // Once the thread has ended, the server's side of the connection is released, so the next read
    // is certain to meet the end and not a slow server.
    server.thread.join();
    EXPECT_EQ(server.logon, (Opts{{22, ""}, {23, ""}}));
    EXPECT_EQ(mgp_read_response(fb), -1);  // the server has closed
    fd_fb_release(fb);
    mgp_close(h);

    // Nobody listens on a port that was just given up.
    int port = server.port;
    // The listener is cleared early to free the port. The destructor clears the same info again
    // when the test ends.
    fdinfo_clear(&server.info);
    EXPECT_EQ(mgp_connect("127.0.0.1", port), nullptr);
    mgp_close(nullptr);
    EXPECT_EQ(mgp_logoff(nullptr), -1);
    EXPECT_EQ(mgp_read_response(nullptr), -1);
}

}  // namespace
