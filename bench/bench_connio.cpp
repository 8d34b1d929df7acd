// Connection reads and writes of a session: PDUs read header and body apart, as the SMPP
// reader asks for them, and a batch of ready replies written one write each or gathered in
// one. The peer is the other end of a local stream pair, drained or filled in the same loop.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/io.h"

namespace {

const int BATCH = 100;
const int HEADER = 16;
const int BODY = 44;
const int REPLY = 30;

struct Pair {
    FaxData *FD = fd_create();
    ZOVSocket *fb = nullptr;
    int peer = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return;
        fd_fb_create(FD, sv[0]);
        fb = static_cast<ZOVSocket *>(FD);
        peer = sv[1];
    }
    ~Pair()
    {
        fd_fb_release(fb);
        fd_free(FD);
        close(peer);
    }
    void drain(size_t size) const
    {
        char buf[8192];
        for (size_t got = 0; got < size;) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                return;
            got += (size_t)n;
        }
    }
};

// A batch of PDUs that has arrived, read as the reader asks: exactly the header, then
// exactly the body.
void BM_read_pdus_exact(benchmark::State &state)
{
    Pair p;
    std::string batch((size_t)BATCH * (HEADER + BODY), 'p');
    char buf[HEADER + BODY];
    for (auto _ : state) {
        if (write(p.peer, batch.data(), batch.size()) != (ssize_t)batch.size())
            state.SkipWithError("peer write");
        for (int i = 0; i < BATCH; i++) {
            deadline_t d;
            deadline_init(10, &d);
            if (xbreadt(p.fb, buf, -HEADER, &d) != HEADER ||
                xbreadt(p.fb, buf + HEADER, -BODY, &d) != BODY)
                state.SkipWithError("short read");
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_read_pdus_exact);

// Ready replies, one write each (the writer's way before gathering).
void BM_replies_one_write_each(benchmark::State &state)
{
    Pair p;
    std::vector<std::string> replies(BATCH, std::string(REPLY, 'r'));
    for (auto _ : state) {
        for (const std::string &r : replies)
            if (xbwrite(p.fb, r.data(), REPLY) != REPLY)
                state.SkipWithError("write");
        p.drain((size_t)BATCH * REPLY);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_replies_one_write_each);

// The same replies gathered into one write.
void BM_replies_gathered(benchmark::State &state)
{
    Pair p;
    std::vector<std::string> replies(BATCH, std::string(REPLY, 'r'));
    std::vector<struct iovec> iov;
    for (std::string &r : replies)
        iov.push_back({r.data(), r.size()});
    for (auto _ : state) {
        if (xbwritev(p.fb, iov.data(), BATCH) != BATCH * REPLY)
            state.SkipWithError("write");
        p.drain((size_t)BATCH * REPLY);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_replies_gathered);

} // namespace
