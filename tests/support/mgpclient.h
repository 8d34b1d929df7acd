// A scripted MGP client over the line codec: it connects to a daemon's MGP connector,
// sends operations with their options and reads whatever comes back, with deadlines.
// MESSAGE is given as bytes (the codec sends it in hexadecimal) and read back as the
// hexadecimal text of the wire.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct FaxData;

// One operation as read: its number (-1 when none came: time-out or connection gone) and
// its options in wire order.
struct MgpOp {
    int op = -1;
    std::vector<std::pair<int, std::string>> options;

    // The first value of key, "" when absent.
    std::string get(int key) const;
    bool has(int key) const;
    std::vector<std::string> all(int key) const;
    // RETCODE, -1 when absent.
    int rc() const;
};

using MgpOptions = std::vector<std::pair<int, std::string>>;

class MgpClient {
public:
    MgpClient();
    ~MgpClient();
    MgpClient(const MgpClient &) = delete;
    MgpClient &operator=(const MgpClient &) = delete;

    bool connect(int port);
    // Sends op with options; false when it could not be written.
    bool send(int op, const MgpOptions &options = {});
    // Writes bytes as they are (a hand-made frame).
    bool send_raw(const std::string &bytes);
    // The next operation from the daemon.
    MgpOp read(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // send, then read.
    MgpOp call(int op, const MgpOptions &options = {},
               std::chrono::milliseconds limit = std::chrono::seconds(30));
    // LOGON; the answer.
    MgpOp logon(const std::string &user, const std::string &password);
    // Stops writing (the daemon reads the end of data) and keeps reading.
    void shutdown_write();
    // True when the daemon has closed the connection (within limit).
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void close();

private:
    FaxData *fd_ = nullptr;
};

// The wire frame of op with plain option lines "key:value" (no encoding applied).
std::string mgp_frame(int op, const std::vector<std::string> &lines);
