// Messages per second submitted over MGP through zovd to an SMSC:
//
//   MGP client(s) --SENDMESSAGE, one at a time--> zovd: incoming MGP connector -> routing
//   -> outgoing SMPP connector --submit_sm--> SMPP sink in this process (answers at once)
//
// BM_mgp_submit runs with one client connection and with eight (one per benchmark thread).
// An iteration is a burst of messages per connection, complete when the sink has received
// every message submitted so far; items per second is messages per second end to end.
// zovd is the build's own, started once on a temporary directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"

namespace {

const int kBurst = 100;

std::atomic<long> sink_received{0};
std::atomic<long> submitted{0};

// A listening loopback socket on a port the kernel picks.
int listen_any(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

bool read_all(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(std::string &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out += (char)(v >> s & 0xff);
}

// One SMPP session of the sink: binds, submits and enquiries are answered, submits counted.
void sink_session(int fd)
{
    unsigned char head[16];
    std::vector<unsigned char> body;
    long msgid = 0;
    while (read_all(fd, head, 16)) {
        uint32_t len = be32(head), id = be32(head + 4), seq = be32(head + 12);
        if (len < 16 || len > 65536)
            break;
        body.resize(len - 16);
        if (!read_all(fd, body.data(), body.size()))
            break;
        if (id & 0x80000000u)
            continue;
        std::string extra;
        if (id == 0x1 || id == 0x2 || id == 0x9)
            extra = std::string("SINK") + '\0';
        else if (id == 0x4)
            extra = std::to_string(++msgid) + '\0';
        std::string resp;
        put32(resp, 16 + (uint32_t)extra.size());
        put32(resp, id | 0x80000000u);
        put32(resp, 0);
        put32(resp, seq);
        resp += extra;
        if (write(fd, resp.data(), resp.size()) != (ssize_t)resp.size())
            break;
        if (id == 0x4)
            sink_received++;
        if (id == 0x6)
            break;
    }
    close(fd);
}

// zovd between the clients and the sink, for the life of the process.
struct Relay {
    std::filesystem::path dir;
    pid_t pid = -1;
    int mgp_port = 0;
    int sink_fd = -1;

    Relay()
    {
        char tmpl[] = "/tmp/zovbenchmgpXXXXXX";
        dir = mkdtemp(tmpl);
        int sink_port = 0;
        sink_fd = listen_any(&sink_port);
        std::thread([fd = sink_fd] {
            int c;
            while ((c = accept(fd, nullptr, nullptr)) >= 0)
                std::thread(sink_session, c).detach();
        }).detach();
        int probe = listen_any(&mgp_port);
        close(probe);
        std::filesystem::create_directories(dir / "log");
        std::ofstream(dir / "routes.txt") << "%46 sink\n";
        std::ofstream(dir / "server.cfg")
            << "SHMKEY=" << (0x77000000 | (getpid() & 0xffffff)) << "\n"
            << "ROUTING=" << (dir / "routes.txt").string() << "\n"
            << "CONNECTOR in <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" << mgp_port
            << "\nINSTANCES=8\n>\n"
            << "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" << sink_port
            << "\nINSTANCES=2\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        pid = fork();
        if (pid == 0) {
            setenv("ZOVDIR", dir.c_str(), 1);
            setenv("ZOVLOGDIR", (dir / "log").c_str(), 1);
            freopen((dir / "daemon.out").c_str(), "w", stdout);
            execl(ZOVD_BIN, "zovd", "--fg", (char *)nullptr);
            _exit(127);
        }
    }
    ~Relay()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A client connected to the MGP connector, waiting up to 30 seconds for zovd to listen.
    std::unique_ptr<MgpClient> client()
    {
        auto c = std::make_unique<MgpClient>();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!c->connect(mgp_port) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return c;
    }
};

// Started once, and warmed up: the first message makes the outgoing connector bind.
Relay &relay()
{
    static Relay r;
    static bool warm = [] {
        std::unique_ptr<MgpClient> c = r.client();
        if (c->call(2, {{MGP_KEY_DESTADDR, "46700000"}, {MGP_KEY_MESSAGE, "warm-up"}}).rc() != 0)
            return false;
        submitted++;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink_received.load() < submitted.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sink_received.load() >= submitted.load();
    }();
    (void)warm;
    return r;
}

void BM_mgp_submit(benchmark::State &state)
{
    std::unique_ptr<MgpClient> c = relay().client();
    const MgpOptions message = {{MGP_KEY_SOURCEADDR, "4600000"},
                                {MGP_KEY_DESTADDR, "46700000"},
                                {MGP_KEY_MESSAGE, "benchmark message over MGP"}};
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++) {
            MgpOp r = c->call(2, message);
            if (r.rc() != 0) {
                state.SkipWithError("submit refused or unanswered");
                return;
            }
            submitted++;
        }
        // Done when the sink has what was submitted: the time counts the whole road.
        long want = submitted.load();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink_received.load() < want) {
            if (std::chrono::steady_clock::now() > end) {
                state.SkipWithError("messages did not reach the sink");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_mgp_submit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
