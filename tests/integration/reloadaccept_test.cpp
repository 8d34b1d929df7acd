// Clients that connect while reloads rewrite their connector: the waiting room reads the
// connector's address list as each client comes in, and a reload frees that list and
// builds it anew. Every client is answered, and the daemon neither reads a freed list
// (the sanitizers end it with a report) nor refuses a client that the list allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class ReloadAccept : public ZovdProcess {
protected:
    ReloadAccept() : ZovdProcess(ZOVD_BIN, "zovdreloadaccept", 0x6F000000) { stop_at_teardown_ = true; }

    // A bind: 1 when a bind_resp came back, 0 when the connection closed without one.
    int bind_once()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int answered = 0;
        std::string pdu = smpp_bind_pdu("app", "pw", 1);
        if (connect(fd, (sockaddr *)&to, sizeof to) == 0 &&
            send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) == (ssize_t)pdu.size()) {
            pollfd p = {fd, POLLIN, 0};
            unsigned char head[8];
            if (poll(&p, 1, 30000) == 1 && recv(fd, head, sizeof head, MSG_WAITALL) == 8)
                answered = head[4] == 0x80 && head[7] == 0x09; // bind_transceiver_resp
        }
        close(fd);
        return answered;
    }

    int port_ = 0;
};

TEST_F(ReloadAccept, ClientsComingDuringReloadsAreAllAnswered)
{
    port_ = free_port();
    ASSERT_GT(port_, 0);
    config("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nINSTANCES=2\nACCESS=127.0.0.1 10.0.0.0/8\n>\n");
    daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string());
    ASSERT_TRUE(wait_until([&] { return contains(log("general"), "zovd started"); }, 30s)) << logs();
    ASSERT_EQ(bind_once(), 1) << logs();

    std::atomic<bool> done{false};
    std::atomic<int> tried{0}, answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; t++)
        clients.emplace_back([&] {
            while (!done.load()) {
                answered += bind_once();
                tried++;
            }
        });
    for (int i = 0; i < 6; i++) {
        pid_t pid = spawn({"--reload"}, (dir_ / "reload.out").string());
        ASSERT_EQ(wait_exit(pid, 70s), 0) << read_file(dir_ / "reload.out");
    }
    // Some clients after the last reload too.
    int after = tried.load() + 4;
    EXPECT_TRUE(wait_until([&] { return tried.load() >= after; }, 60s));
    done = true;
    for (std::thread &c : clients)
        c.join();
    EXPECT_EQ(answered.load(), tried.load()) << logs();

    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << read_file(dir_ / "daemon.out");
    daemon_ = -1;
}

} // namespace
