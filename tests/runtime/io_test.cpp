#include "runtime/io.h"
#include "runtime/ioline.h"

#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/netutil.h"
#include "support/testutil.h"

namespace {

// A handle over one end of a connected stream pair, with one reference (fb) besides the
// owner's; the test plays the peer on the other end.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sp = std::make_unique<SocketPair>();
        FD = sp->FD;
        fb = fd_fb_get(FD);
        ASSERT_NE(fb, nullptr);
    }
    void TearDown() override
    {
        fd_fb_release(fb);
        fb = nullptr;
        sp.reset();
    }
    static deadline_t soon(int tenths = 2)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return d;
    }

    std::unique_ptr<SocketPair> sp;
    FaxData *FD = nullptr;
    ZOVSocket *fb = nullptr;
};

TEST_F(HandleTest, ReadGivesPartialCountOnDeadlineAndOnPeerClose)
{
    struct Case {
        const char *sent;
        bool close_after;
        int want;
    } cases[] = {
        {"abcd", false, 4},  // deadline passes after 4 bytes
        {"", false, -1},     // nothing came
        {"abcd", true, 4},   // peer closed after 4 bytes
        {"", true, -2},      // peer closed, nothing came
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        sp->send(c.sent);
        if (c.close_after)
            sp->hangup();
        char buf[10];
        deadline_t d = soon();
        EXPECT_EQ(xbreadt(fb, buf, 10, &d), c.want) << c.sent << " close " << c.close_after;
        if (c.want > 0) {
            EXPECT_EQ(std::string(buf, 4), "abcd");
        }
    }
}

TEST_F(HandleTest, SurplusStaysBufferedAndNegativeSizeReadsNoFurther)
{
    sp->send("0123456789");
    char buf[16] = {};
    deadline_t d = soon();
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 10; }));
    EXPECT_EQ(xbreadt(fb, buf, -3, &d), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(fb->n - fb->rinx, 0);
    EXPECT_EQ(sp->pending(), 7);

    EXPECT_EQ(xbreadt(fb, buf, 3, &d), 3);
    EXPECT_EQ(std::string(buf, 3), "345");
    EXPECT_EQ(fb->n - fb->rinx, 4);
    EXPECT_EQ(sp->pending(), 0);
    // Served from the buffer even after the peer left and without a deadline.
    sp->hangup();
    EXPECT_EQ(xbreadt(fb, buf, 4, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(fb->n, 0);
    EXPECT_EQ(fb->rinx, 0);
    EXPECT_EQ(xbreadt(fb, buf, 0, &d), 0);
}

TEST_F(HandleTest, UnreadShowsWhatIsBufferedWithoutTakingIt)
{
    char peek[8] = {};
    EXPECT_EQ(fd_unread(FD, peek, sizeof(peek)), 0);
    sp->send("0123456789");
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 10; }));
    char buf[4] = {};
    deadline_t d = soon();
    ASSERT_EQ(xbreadt(fb, buf, 2, &d), 2);
    // What the read took ahead is shown, as much as fits, and stays for the next read.
    EXPECT_EQ(fd_unread(FD, peek, 4), 8);
    EXPECT_EQ(std::string(peek, 4), "2345");
    EXPECT_EQ(fd_unread(FD, nullptr, 0), 8);
    ASSERT_EQ(xbreadt(fb, buf, 3, &d), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_EQ(fd_unread(FD, peek, sizeof(peek)), 5);
    EXPECT_EQ(std::string(peek, 5), "56789");
    // Bytes the kernel holds are not counted: no system call is made.
    sp->send("ab");
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 2; }));
    EXPECT_EQ(fd_unread(FD, nullptr, 0), 5);
    EXPECT_EQ(fd_unread(nullptr, peek, sizeof(peek)), 0);
}

TEST_F(HandleTest, NegativeSizeReadsNoFurtherWhenTheRequestComesInPieces)
{
    sp->send("a");
    char buf[3] = {};
    int rc = 0;
    std::thread reader([&] {
        deadline_t d = soon(20);
        rc = xbreadt(fb, buf, -3, &d);
    });
    // The first byte is taken; the rest comes with more behind it.
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 0; }));
    sp->send("bcdef");
    reader.join();
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(fb->n - fb->rinx, 0);
    EXPECT_EQ(sp->pending(), 3);
}

TEST_F(HandleTest, NoDeadlineReadsOnlyWhatIsThere)
{
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xbreadt(fb, buf, 4, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    sp->send("xy");
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 2; }));
    EXPECT_EQ(xbreadt(fb, buf, 4, nullptr), 2);
}

TEST_F(HandleTest, MissingHandleOrSocketIsGone)
{
    char buf[4];
    deadline_t d = soon();
    EXPECT_EQ(xbreadt(nullptr, buf, 4, &d), -2);
    int fd = fb->fd;
    fb->fd = -1;
    EXPECT_EQ(xbreadt(fb, buf, 4, &d), -2);
    EXPECT_EQ(fb_isvalid(fb), 0);
    fb->fd = fd;
    EXPECT_EQ(fb_isvalid(fb), 1);
    EXPECT_EQ(nread_linet(nullptr, buf, 4, &d), -2);
}

TEST_F(HandleTest, AbortRefusesNewHoldersAndLastReleaseCloses)
{
    fd_abort(FD);
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    char buf[8];
    deadline_t d = soon();
    EXPECT_EQ(fd_read_line(FD, buf, sizeof(buf), &d), -2);
    EXPECT_EQ(fd_write(FD, "x", 1), -2);
    EXPECT_EQ(fd_read_until(FD, nullptr, '\n', -1, &d), -2);
    // An earlier holder still reads.
    sp->send("hi\n");
    EXPECT_EQ(nread_linet(fb, buf, sizeof(buf), &d), 2);
    ZOVSocket *closer = fd_fb_get_for_close(FD);
    ASSERT_NE(closer, nullptr);
    EXPECT_EQ(FD->refcount, 3);
    fd_fb_release(static_cast<ZOVSocket *>(FD));
    fd_release_ptr(&fb);
    EXPECT_EQ(fb, nullptr);
    EXPECT_GE(FD->fd, 0);  // still open with one holder
    fd_fb_release(closer);
    EXPECT_EQ(FD->fd, -1);
    char c;
    EXPECT_EQ(read(sp->peer, &c, 1), 0);  // the peer sees the close

    // A new connection on the same handle clears the aborted bit.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sp->peer);
    sp->peer = sv[1];
    fd_fb_create(FD, sv[0]);
    fb = fd_fb_get(FD);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fd_write(FD, "ok", -1), 0);
    char got[2];
    EXPECT_EQ(read(sp->peer, got, 2), 2);
}

// Two threads writing whole frames to one connection: the kernel takes each in pieces, and
// without the handle's write lock the pieces of the two frames would mix on the wire.
TEST_F(HandleTest, FramesOfTwoWritersNeverInterleave)
{
    const int size = 256 * 1024;
    const int rounds = 4;
    std::string a(size - 1, 'a'), b(size - 1, 'b');
    a += '\n';
    b += '\n';
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        while ((int)got.size() < 2 * rounds * size) {
            ssize_t n = read(sp->peer, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    });
    auto writer = [&](const std::string &frame) {
        for (int i = 0; i < rounds; i++)
            EXPECT_EQ(xbwrite(fb, frame.data(), (int)frame.size()), (int)frame.size());
    };
    std::thread wa(writer, std::cref(a)), wb(writer, std::cref(b));
    wa.join();
    wb.join();
    reader.join();
    ASSERT_EQ((int)got.size(), 2 * rounds * size);
    for (int at = 0; at < (int)got.size(); at += size) {
        std::string frame = got.substr((size_t)at, (size_t)size);
        ASSERT_TRUE(frame == a || frame == b) << "frame at " << at << " is mixed";
    }
}

TEST_F(HandleTest, WriteResults)
{
    EXPECT_EQ(fd_write(FD, nullptr, 5), 0);
    EXPECT_EQ(fd_write(FD, "abc", 0), 0);
    EXPECT_EQ(fd_write(FD, "abc", -1), 0);
    TestBuf vb;
    vbuf_append(&vb.b, "de");
    EXPECT_EQ(fd_write_vbuf(FD, &vb.b), 0);
    EXPECT_EQ(xbwrite_vbuf(fb, &vb.b), 2);
    char got[8] = {};
    ASSERT_TRUE(wait_until([&] {
        int n = 0;
        ioctl(sp->peer, FIONREAD, &n);
        return n == 7;
    }));
    EXPECT_EQ(read(sp->peer, got, sizeof(got)), 7);
    EXPECT_EQ(std::string(got, 7), "abcdede");
    EXPECT_EQ(xbwrite(nullptr, "a", 1), -1);
    EXPECT_EQ(xbwrite(fb, "abc", -1), -1);
    int n = -1;
    ioctl(sp->peer, FIONREAD, &n);
    EXPECT_EQ(n, 0);
    sp->hangup();
    EXPECT_EQ(fd_write(FD, "abc", 3), -1);  // no signal, a failed write
}

// A read puts the descriptor into non-blocking mode; a write larger than the socket buffer
// then meets a full buffer many times and must still go out whole and in order.
TEST_F(HandleTest, LargeWriteAfterReadGoesOutWhole)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    char c;
    EXPECT_EQ(xbreadt(fb, &c, 1, nullptr), -1);
    ASSERT_NE(fcntl(fb->fd, F_GETFL) & O_NONBLOCK, 0);

    std::string data(1 << 20, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 % 251);
    std::string got;
    std::thread reader([&] {
        // Small reads: the writer keeps finding the buffer full.
        char buf[512];
        while (got.size() < data.size()) {
            ssize_t n = read(sp->peer, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    });
    EXPECT_EQ(xbwrite(fb, data.data(), (int)data.size()), (int)data.size());
    shutdown(fb->fd, SHUT_WR);  // the reader stops at the end, also after a short write
    reader.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

// A peer that reads nothing fails the write at the handle's write time-out instead of
// blocking the writer, whether or not the descriptor is in non-blocking mode.
TEST_F(HandleTest, WriteToAPeerThatNeverReadsFailsAtTheTimeout)
{
    for (bool nonblocking : {false, true}) {
        TearDown();
        SetUp();
        int small = 4096;
        ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        if (nonblocking) {
            ASSERT_EQ(fcntl(fb->fd, F_SETFL, fcntl(fb->fd, F_GETFL) | O_NONBLOCK), 0);
        }
        fb->write_timeout = 3;
        std::string data(1 << 20, 'w');
        auto start = std::chrono::steady_clock::now();
        int rc = xbwrite(fb, data.data(), (int)data.size());
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(rc, 0) << nonblocking;  // what fitted
        EXPECT_LT(rc, (int)data.size()) << nonblocking;
        EXPECT_GE(took, std::chrono::milliseconds(300)) << nonblocking;
        EXPECT_LT(took, std::chrono::seconds(3)) << nonblocking;
        // The buffer is still full: the next write fails without writing anything.
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(fd_write(FD, data.data(), (int)data.size()), -1) << nonblocking;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
}

// A bounded write to a peer that reads nothing says it would block when its time is up,
// even when signals interrupted its waits: a caller keeps the rest for later on EAGAIN and
// takes anything else for a broken connection.
TEST_F(HandleTest, AWriteOutOfTimeWouldBlockEvenWhenSignalsInterruptedItsWait)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask); // no SA_RESTART: each signal ends the wait with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    std::string data(1 << 20, 'w');
    pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    struct iovec iov = {data.data(), data.size()};
    int rc = xbwritev_within(fb, &iov, 1, 2);
    int err = errno;
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(rc, (int)data.size());
    EXPECT_EQ(err, EAGAIN) << strerror(err);
}

TEST_F(HandleTest, LineReaders)
{
    struct Case {
        const char *input;
        int maxlength;
        int want;
        const char *line;
        bool terminated;
    } cases[] = {
        {"abcdef\n", 4, 4, "abcd", false},
        {"ab\r\n", 4, 2, "ab", true},
        {"a\rb\n", 8, 2, "ab", true},
        {"ab", 8, -1, "ab", false},  // deadline passed mid-line
        {"", 0, 0, "", false},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        sp->send(c.input);
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        deadline_t d = soon();
        EXPECT_EQ(nread_linet(fb, buf, c.maxlength, &d), c.want) << c.input;
        EXPECT_EQ(std::string(buf, strlen(c.line)), c.line) << c.input;
        EXPECT_EQ(buf[strlen(c.line)], c.terminated ? 0 : 'X') << c.input;
    }
}

TEST_F(HandleTest, LineEndsAtNulAndRestStaysUnread)
{
    sp->send(std::string("ab\0cd\n", 6));
    char buf[8];
    deadline_t d = soon();
    EXPECT_EQ(nread_linet(fb, buf, sizeof(buf), &d), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(nread_line(fb, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "cd");
}

TEST_F(HandleTest, LongLinesIntoVbuf)
{
    std::string line(3000, 'q');
    line[1023] = 'x';
    line[1024] = 'y';
    sp->send(line + "\r\n" + std::string(1024, 'z') + "\nlast\n");
    TestBuf vb;
    deadline_t d = soon(20);
    EXPECT_EQ(fd_read_vbuf(FD, &vb.b, &d), 3000);
    EXPECT_EQ(vb.str(), line);
    EXPECT_EQ(vbuf_readline(&vb.b, fb, &d), 1024);
    EXPECT_EQ(vbuf_readline(&vb.b, fb, &d), 4);
    EXPECT_EQ(vb.str(), "last");
    d = soon(1);
    EXPECT_EQ(vbuf_readline(&vb.b, fb, &d), -1);
    EXPECT_EQ(vbuf_readline(nullptr, fb, &d), 0);
}

// A line over the reader's bound ends the read at once with what fits: nothing more of it
// is read or kept, whatever the peer goes on sending.
TEST_F(HandleTest, BoundedLineReadStopsAtItsBound)
{
    struct Row {
        std::string input;
        int maxlen;
        int rc;
        std::string line;
    };
    const Row rows[] = {
        {"ab\r\ncd\n", 2, 2, "ab"},
        {"abc\r\n", 2, ZOV_READ_TOOLONG, "ab"},
        {"a\rb\rc\n", 3, 3, "abc"},
        {std::string(10000, 'x'), 5000, ZOV_READ_TOOLONG, std::string(5000, 'x')},
        {std::string(5000, 'y') + "\n", 5000, 5000, std::string(5000, 'y')},
    };
    for (const Row &r : rows) {
        HandleTest::TearDown();
        HandleTest::SetUp();
        sp->send(r.input);
        TestBuf vb;
        deadline_t d = soon(20);
        EXPECT_EQ(vbuf_readline_max(&vb.b, fb, r.maxlen, &d), r.rc) << r.input.substr(0, 20);
        EXPECT_EQ(vb.str(), r.line) << r.input.substr(0, 20);
    }
}

TEST_F(HandleTest, GetLineIsBoundedByItsBuffer)
{
    sp->send("OK\r\nCONNECT 9600\n");
    char buf[8];
    EXPECT_EQ(get_line(fb, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "OK");
    EXPECT_EQ(get_line(fb, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "CONNECT");
    EXPECT_EQ(get_line(fb, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, " 9600");
    sp->hangup();
    EXPECT_EQ(get_line(fb, buf, sizeof(buf)), -1);
}

TEST_F(HandleTest, ReadUntilStopCharacterOrLength)
{
    sp->send("ab\ncd");
    TestBuf vb;
    deadline_t d = soon();
    EXPECT_EQ(fd_read_until(FD, &vb.b, '\n', -1, &d), 2);
    EXPECT_EQ(vb.str(), "ab");
    EXPECT_EQ(fb->n - fb->rinx, 2);
    // Exactly 2 bytes, from the buffer alone.
    EXPECT_EQ(fd_read_until(FD, &vb.b, 0x80, 2, nullptr), 2);
    EXPECT_EQ(vb.str(), "cd");
    EXPECT_EQ(fd_read_until(FD, &vb.b, 0x80, 2, nullptr), -1);

    // A length that takes several reads and passes the buffer size.
    std::string big(10000, 'b');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    sp->send(big + "tail");
    d = soon(20);
    EXPECT_EQ(fd_read_until(FD, &vb.b, 0xFF, 10000, &d), 10000);
    EXPECT_EQ(vb.str(), big);

    // The stop character may follow maxlen bytes; one more byte without it fails.
    sp->send("\nxyz!");
    EXPECT_EQ(fd_read_until(FD, &vb.b, '\n', 4, &d), 4);
    EXPECT_EQ(vb.str(), "tail");
    EXPECT_EQ(fd_read_until(FD, &vb.b, '!', 2, &d), -1);

    sp->send("skip me;rest\n");
    d = soon();
    EXPECT_EQ(fd_skip_until(FD, ';', &d), 0);
    EXPECT_EQ(fd_read_until(FD, &vb.b, '\n', -1, &d), 4);
    EXPECT_EQ(vb.str(), "rest");
    d = soon(1);
    EXPECT_EQ(fd_read_until(FD, &vb.b, '\n', -1, &d), -1);
    sp->hangup();
    d = soon();
    EXPECT_EQ(fd_read_until(FD, &vb.b, '\n', -1, &d), -2);
}

// The end of the connection is what a read found: fb_is_closed does not look at the socket
// (it would race the reader for the bytes), and what came before the close is read first.
TEST_F(HandleTest, IsClosedReportsTheEndTheReaderFound)
{
    EXPECT_EQ(fb_is_closed(FD), 0);
    sp->send("z");
    sp->hangup();
    ASSERT_TRUE(wait_until([&] { return sp->pending() == 1; }));
    EXPECT_EQ(fb_is_closed(FD), 0);
    EXPECT_EQ(sp->pending(), 1);  // left to the reader
    char c = 0;
    deadline_t d = soon();
    EXPECT_EQ(xbreadt(fb, &c, -1, &d), 1);
    EXPECT_EQ(c, 'z');
    EXPECT_EQ(fb_is_closed(FD), 0);
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), -2);
    EXPECT_EQ(fb_is_closed(FD), 1);
    fd_abort(FD);
    EXPECT_EQ(fb_is_closed(FD), 0);
    EXPECT_EQ(fb_is_closed(nullptr), 0);
}

// The reads make the descriptor non-blocking once and then trust it; a TLS handshake that
// leaves it blocking is the one change behind their back, and fd_ssl_new makes them look
// again (here the flag is cleared by hand, as the handshake does).
TEST_F(HandleTest, ReadsKeepTheirDeadlineOnADescriptorMadeBlockingAgain)
{
    char c;
    deadline_t d = soon(1);
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), -1);
    ASSERT_NE(fcntl(fb->fd, F_GETFL) & O_NONBLOCK, 0);
    // A new descriptor on the handle (the number may be the same) is asked anew.
    ASSERT_EQ(fcntl(fb->fd, F_SETFL, fcntl(fb->fd, F_GETFL) & ~O_NONBLOCK), 0);
    fd_fb_create(FD, fb->fd);
    fb->refcount++;  // the fixture's reference, which fd_fb_create counted anew
    auto start = std::chrono::steady_clock::now();
    d = soon(2);
    EXPECT_EQ(xbreadt(fb, &c, 4, &d), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(fcntl(fb->fd, F_GETFL) & O_NONBLOCK, 0);
    // Without a deadline: only what is there.
    EXPECT_EQ(xbreadt(fb, &c, 1, nullptr), -1);
    sp->send("q");
    d = soon(20);
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), 1);
    EXPECT_EQ(c, 'q');
}

// Frames gathered into one write arrive whole and in order: few or more than one system
// call takes (IOV_MAX), and cut anywhere by a socket buffer smaller than they are; on a
// pipe (not a socket) too.
TEST(GatheredWrite, FramesArriveWholeAndInOrder)
{
    struct Case {
        const char *what;
        int frames;
        int size;      // frame i has size + i % 7 bytes
        int sndbuf;    // 0: the default
        bool pipe;
    } cases[] = {
        {"three", 3, 20, 0, false},
        {"more than IOV_MAX", IOV_MAX * 2 + 5, 17, 0, false},
        {"cut by a small buffer", 40, 50000, 4096, false},
        {"pipe", 300, 900, 0, true},
    };
    for (const Case &c : cases) {
        int sv[2];
        int made = c.pipe ? pipe(sv) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ASSERT_EQ(made, 0);
        int wfd = c.pipe ? sv[1] : sv[0], rfd = c.pipe ? sv[0] : sv[1];
        if (c.sndbuf > 0) {
            ASSERT_EQ(setsockopt(wfd, SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf), 0);
        }
        FaxData *FD = fd_create();
        fd_fb_create(FD, wfd);
        ZOVSocket *fb = static_cast<ZOVSocket *>(FD);
        std::vector<std::string> frames;
        std::string want;
        for (int i = 0; i < c.frames; i++) {
            std::string f = std::to_string(i) + ":";
            f.resize((size_t)(c.size + i % 7), (char)('a' + i % 26));
            frames.push_back(f);
            want += f;
        }
        std::vector<struct iovec> iov;
        for (std::string &f : frames)
            iov.push_back({f.data(), f.size()});
        std::string got;
        std::thread reader([&] {
            char buf[1000];
            while (got.size() < want.size()) {
                ssize_t n = read(rfd, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
        });
        EXPECT_EQ(xbwritev(fb, iov.data(), (int)iov.size()), (int)want.size()) << c.what;
        reader.join();
        EXPECT_TRUE(got == want) << c.what << ": " << got.size() << " of " << want.size();
        fd_fb_release(fb);
        fd_free(FD);
        close(rfd);
    }
}

// A peer that reads nothing: the write fails at the time-out, and the count it gives is
// exactly what the peer can read, so that the caller knows which frames went whole.
TEST_F(HandleTest, GatheredWriteToAPeerThatNeverReadsCountsWhatWent)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    fb->write_timeout = 3;
    std::vector<std::string> frames(200);
    std::string all;
    for (int i = 0; i < (int)frames.size(); i++) {
        frames[(size_t)i] = std::string(1000, (char)('A' + i % 26));
        all += frames[(size_t)i];
    }
    std::vector<struct iovec> iov;
    for (std::string &f : frames)
        iov.push_back({f.data(), f.size()});
    int rc = xbwritev(fb, iov.data(), (int)iov.size());
    ASSERT_GT(rc, 0);
    ASSERT_LT(rc, (int)all.size());
    shutdown(fb->fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(sp->peer, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    EXPECT_EQ((int)got.size(), rc);
    EXPECT_TRUE(got == all.substr(0, got.size()));
    EXPECT_EQ(xbwritev(nullptr, iov.data(), 1), -1);
}

// Held frames reach the peer only with a later write, and before that write's own bytes,
// whichever way it writes and whichever thread makes it; many held bytes go at once.
TEST_F(HandleTest, HeldFramesGoOutFirstWithTheNextWrite)
{
    auto at_peer = [&] {
        int n = -1;
        ioctl(sp->peer, FIONREAD, &n);
        return n;
    };
    auto peer_has = [&](int n) { return wait_until([&] { return at_peer() == n; }); };
    auto read_all = [&](int n) {
        std::string got((size_t)n, '\0');
        EXPECT_EQ(read(sp->peer, got.data(), (size_t)n), n);
        return got;
    };
    struct Case {
        const char *what;
        std::function<void()> write;  // writes "c"
    } cases[] = {
        {"xbwrite", [&] { EXPECT_EQ(xbwrite(fb, "c", 1), 1); }},
        {"xbwritev", [&] {
             struct iovec v = {(void *)"c", 1};
             EXPECT_EQ(xbwritev(fb, &v, 1), 1);
         }},
        {"another thread's fd_write", [&] {
             std::thread t([&] { EXPECT_EQ(fd_write(FD, "c", 1), 0); });
             t.join();
         }},
        {"xbflush, then a write", [&] {
             EXPECT_EQ(xbflush(fb), 0);
             EXPECT_EQ(xbwrite(fb, "c", 1), 1);
         }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xbwrite_held(fb, "a", 1), 1);
        EXPECT_EQ(xbwrite_held(fb, "b", 1), 1);
        EXPECT_EQ(at_peer(), 0) << c.what;
        c.write();
        ASSERT_TRUE(peer_has(3)) << c.what;
        EXPECT_EQ(read_all(3), "abc") << c.what;
    }
    EXPECT_EQ(xbflush(fb), 0);  // nothing held
    std::string big(XB_HELD_MAX / 2, 'x');
    EXPECT_EQ(xbwrite_held(fb, big.data(), (int)big.size()), (int)big.size());
    EXPECT_EQ(at_peer(), 0);
    EXPECT_EQ(xbwrite_held(fb, big.data(), (int)big.size()), (int)big.size());
    ASSERT_TRUE(peer_has(XB_HELD_MAX));
    EXPECT_EQ(xbwrite_held(fb, "abc", -1), -1);
    EXPECT_EQ(xbwrite_held(nullptr, "a", 1), -1);
    EXPECT_EQ(xbflush(nullptr), -1);
}

// Held frames that cannot be written fail the write that carries them, which then writes
// nothing of its own (the stream may be cut), and are dropped; a connection that ends
// drops what it held, so that the next connection on the handle never sends it.
TEST_F(HandleTest, HeldFramesThatFailCutTheStreamAndDieWithTheConnection)
{
    EXPECT_EQ(xbwrite_held(fb, "a", 1), 1);
    sp->hangup();
    errno = 0;
    EXPECT_EQ(xbwrite(fb, "b", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(xbflush(fb), 0);  // dropped with the failure
    EXPECT_EQ(xbwrite_held(fb, "a", 1), 1);
    errno = 0;
    EXPECT_EQ(xbflush(fb), -1);
    EXPECT_EQ(errno, EPIPE);

    TearDown();
    SetUp();
    EXPECT_EQ(xbwrite_held(fb, "old", 3), 3);
    fd_release_ptr(&fb);
    fd_release_ptr(&sp->fb);  // the last reference: the connection ends
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sp->peer);
    sp->peer = sv[1];
    fd_fb_create(FD, sv[0]);
    sp->fb = static_cast<ZOVSocket *>(FD);  // fd_fb_create made the owner's reference
    fb = fd_fb_get(FD);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(xbwrite(fb, "new", 3), 3);
    char got[8] = {};
    EXPECT_EQ(read(sp->peer, got, sizeof got), 3);
    EXPECT_STREQ(got, "new");
}

TEST(IoPoll, ReadyQuietHungUpAndInvalid)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(io_poll(p[0], 0, 0, 1000), 0);
    EXPECT_EQ(io_poll(p[1], 1, 0, 0), 1);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), 1);
    close(p[1]);
    // Data that came before the hang-up is still readable.
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), 1);
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), -2);
    close(p[0]);
    EXPECT_EQ(io_poll(p[0], 0, 0, 1000), -2);
    // No descriptor at all: at once, and the loops stop too.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(io_poll(-1, 0, 5, 0), -2);
    EXPECT_EQ(nread(-1, &c, 1), -2);
    EXPECT_EQ(nwrite(-1, "x", 1), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(IoPoll, DescriptorLoops)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data(100000, 'd');  // more than a pipe holds: nwrite must wait
    std::string got(data.size(), 0);
    std::thread reader([&] { EXPECT_EQ(nread(p[0], got.data(), (int)got.size()), (int)got.size()); });
    EXPECT_EQ(nwrite(p[1], data.data(), (int)data.size()), (int)data.size());
    reader.join();
    EXPECT_EQ(got, data);
    // End of input after part of the request: the part.
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    close(p[1]);
    char buf[10];
    EXPECT_EQ(nread(p[0], buf, sizeof(buf)), 3);
    EXPECT_EQ(nread(p[0], buf, sizeof(buf)), -2);
    close(p[0]);
}

TEST_F(HandleTest, ModemChatEscapes)
{
    struct Case {
        const char *text;
        std::string sent;
    } cases[] = {
        {"AT\\rZ", "AT\rZ\r"},
        {"a\\nb\\cc", "a\nbc\r"},
        {"\\065\\0901", "AZ1\r"},
        {"\\x\\0ab", "\\\\ab\r"},
        {"ATD\\", "ATD\r"},
        {"x\\06", "x\r"},
        {"caf\xC3\xA9!", "caf!\r"},
        {"", "\r"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(send_line(fb, c.text), 0);
        std::string got(c.sent.size(), 0);
        ASSERT_EQ(read(sp->peer, got.data(), got.size()), (ssize_t)got.size());
        EXPECT_EQ(got, c.sent) << c.text;
        int extra = 0;
        ioctl(sp->peer, FIONREAD, &extra);
        EXPECT_EQ(extra, 0) << c.text;
    }
}

TEST(Serial, SpeedsParityAndFlow)
{
    EXPECT_EQ(get_speed(115200), (int)B115200);
    EXPECT_EQ(get_speed(4000000), (int)B4000000);
    for (int unsupported : {150, 200, 1800, 0, -1})
        EXPECT_EQ(get_speed(unsupported), -1) << unsupported;

    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FaxData *FD = fd_create();
    struct Case {
        int baud, databits, parity;
        tcflag_t cflag, iflag;
    } cases[] = {
        {115200, 8, 'N', B115200 | CS8, IGNBRK | IGNPAR},
        {300, 7, 'e', B300 | CS7 | PARENB, IGNBRK | IGNPAR | INPCK},
        {9600, 8, 'O', B9600 | CS8 | PARENB | PARODD, IGNBRK | IGNPAR | INPCK},
    };
    for (const Case &c : cases) {
        FD->baud = c.baud;
        FD->databits = c.databits;
        FD->parity = c.parity;
        ASSERT_EQ(set_termio(slave, FD), 0) << c.baud;
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        // A pty forces CS8 and drops PARENB whatever it is given; the rest shows.
        const tcflag_t shown = CBAUD | CREAD | HUPCL | CLOCAL;
        EXPECT_EQ(t.c_cflag & shown, (c.cflag | CREAD | HUPCL | CLOCAL) & shown) << c.baud;
        EXPECT_EQ(t.c_iflag, c.iflag) << c.baud;
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    struct termios before, after;
    memset(&before, 0, sizeof(before));
    memset(&after, 0, sizeof(after));
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    FD->baud = 1800;
    EXPECT_EQ(set_termio(slave, FD), -1);
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);

    struct Flow {
        int mode;
        bool ixon, ixoff, clocal;
    } flows[] = {
        {3, true, true, true},   {1, true, false, true},  {2, false, true, true},
        {4, false, true, true},  {0, false, false, true}, {5, false, false, false},
        {6, false, false, true}, {99, false, false, true},
    };
    for (const Flow &f : flows) {
        EXPECT_EQ(set_flow(slave, f.mode), 0) << f.mode;
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ((t.c_iflag & IXON) != 0, f.ixon) << f.mode;
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, f.ixoff) << f.mode;
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, f.clocal) << f.mode;
    }
    fd_free(FD);
    close(slave);
    close(master);
    EXPECT_EQ(set_flow(slave, 0), -1);
}

}  // namespace
