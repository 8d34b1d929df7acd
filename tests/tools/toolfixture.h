// What the tests of the command-line programs share: a configuration directory with
// client.cfg, the program run against it, and a scripted MGP server on a loopback port
// that records every operation and answers as the test says.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mgpclient.h"
#include "support/peerconn.h"
#include "support/testutil.h"
#include "support/toolrun.h"

// One operation as the scripted server read it: number and "key:value" lines as on the
// wire (MESSAGE in hexadecimal).
struct WireOp {
    int op = -1;
    std::vector<std::string> lines;
    std::string get(int key) const
    {
        char prefix[8];
        snprintf(prefix, sizeof prefix, "%03d:", key);
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0)
                return l.substr(4);
        return "";
    }
};

// Answers one operation: the frame to write back ("" writes nothing).
using MgpScript = std::function<std::string(const WireOp &)>;

class MgpScriptServer {
public:
    explicit MgpScriptServer(MgpScript script) : script_(std::move(script))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~MgpScriptServer()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port; }
    std::vector<WireOp> ops()
    {
        std::lock_guard<std::mutex> g(lock_);
        return ops_;
    }

private:
    void run()
    {
        int fd = -1;
        while (!stop_ && fd < 0)
            fd = listener_.accept_within(100);
        std::string buf;
        while (!stop_ && fd >= 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, (size_t)n);
            size_t etx;
            while (!buf.empty() && (etx = buf.find('\x03')) != std::string::npos) {
                WireOp op = parse(buf.substr(1, etx - 1));
                buf.erase(0, etx + 1);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    ops_.push_back(op);
                }
                std::string reply = script_(op);
                // The program may close as soon as it has what it wants: no SIGPIPE then.
                if (!reply.empty() && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
        }
        if (fd >= 0)
            close(fd);
    }
    static WireOp parse(const std::string &body)
    {
        WireOp op;
        size_t start = 0;
        bool first = true;
        while (start < body.size()) {
            size_t nl = body.find('\n', start);
            if (nl == std::string::npos)
                nl = body.size();
            std::string line = body.substr(start, nl - start);
            if (first)
                op.op = atoi(line.c_str());
            else
                op.lines.push_back(line);
            first = false;
            start = nl + 1;
        }
        return op;
    }

    MgpScript script_;
    PeerListener listener_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<WireOp> ops_;
    std::atomic<bool> stop_{false};
};

class ToolTest : public testing::Test {
protected:
    // client.cfg with these lines.
    void cfg(const std::string &lines) { write_file(dir_ / "client.cfg", lines); }
    void cfg_for(int port, const std::string &user = "alice", const std::string &pw = "secret")
    {
        cfg("HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nUSERNAME=" + user +
            "\nPASSWORD=" + pw + "\n");
    }
    std::vector<std::string> env(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> e = {"ZOVDIR=" + dir_.path(), "ZOVLOGDIR=" + dir_.path()};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    ToolResult send(const std::vector<std::string> &args, const std::vector<std::string> &more = {})
    {
        return tool_run(ZOVSEND_BIN, args, env(more));
    }

    TempDir dir_{"zovtool"};
};
