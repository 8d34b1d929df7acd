/*
 * Talks MGP to a daemon on the local host for a test. send puts the options into an mgp_oh_t for
 * the codec, and read copies what came into an MgpOp that owns its strings. Both borrow the
 * ZOVSocket behind fd_ and release it before they return. Before connect has succeeded, send gives
 * false, read gives op -1 and closed_by_peer gives true.
 */
#include "support/mgpclient.h"

#include <sys/socket.h>

#include <cstdio>
#include <mutex>

#include "message/mgp.h"
#include "message/mgpio.h"
#include "runtime/io.h"
#include "runtime/mutex.h"

namespace {

void init_keywords()
{
    static std::once_flag once;
    // Each client calls this; the first does the work, and clients made meanwhile on other threads
    // wait for it.
    std::call_once(once, [] { mgp_init_options(); });
}

}  // namespace

std::string MgpOp::get(int key) const
{
    for (const auto &[k, v] : options)
        if (k == key)
            return v;
    return "";
}

bool MgpOp::has(int key) const
{
    for (const auto &o : options)
        if (o.first == key)
            return true;
    return false;
}

std::vector<std::string> MgpOp::all(int key) const
{
    std::vector<std::string> out;
    for (const auto &[k, v] : options)
        if (k == key)
            out.push_back(v);
    return out;
}

int MgpOp::rc() const
{
    // has is asked first: get gives "" for an absent key, on which std::stoi would throw.
    return has(MGP_KEY_RETCODE) ? std::stoi(get(MGP_KEY_RETCODE)) : -1;
}

MgpClient::MgpClient() { init_keywords(); }

MgpClient::~MgpClient() { close(); }

bool MgpClient::connect(int port)
{
    close();
    fd_ = mgp_connect("127.0.0.1", port);
    return fd_ != nullptr;
}

bool MgpClient::send(int op, const MgpOptions &options)
{
    if (fd_ == nullptr)
        return false;
    mgp_oh_t oh;
    mgp_oh_init(&oh, 10);
    for (const auto &[k, v] : options)
        mgp_option_add2(&oh, k, v.data(), (int)v.size());
    ZOVSocket *fb = fd_fb_get(fd_);
    // With no socket rc is -1 and the code runs on, so that the option list is still destroyed.
    int rc = fb != nullptr ? mgp_send_operation(fb, op, &oh) : -1;
    if (fb != nullptr)
        fd_fb_release(fb);
    mgp_oh_destroy(&oh);
    return rc == 0;
}

bool MgpClient::send_raw(const std::string &bytes)
{
    if (fd_ == nullptr)
        return false;
    return fd_write(fd_, bytes.data(), (int)bytes.size()) == 0;
}

MgpOp MgpClient::read(std::chrono::milliseconds limit)
{
    MgpOp out;
    if (fd_ == nullptr)
        return out;
    ZOVSocket *fb = fd_fb_get(fd_);
    if (fb == nullptr)
        return out;
    mgp_oh_t oh;
    mgp_oh_init(&oh, 10);
    deadline_t deadline;
    // The deadline counts tenths of a second: 30000 ms become 300, and less than 100 ms becomes 0.
    deadline_init((int)(limit.count() / 100), &deadline);
    int op = mgp_read_operation_with_deadline(fb, &oh, &deadline, 1);
    fd_fb_release(fb);
    out.op = op >= 0 ? op : -1;
    for (int i = 0; op >= 0 && i < mgp_oh_noptions(&oh); i++) {
        auto *o = (const mgp_option_t *)pbuf_getat(&oh.options, i);
        if (o == nullptr || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *text = mgp_option_get2(o, &len);
        out.options.emplace_back(o->key, std::string(text != nullptr ? text : "", (size_t)len));
    }
    mgp_oh_destroy(&oh);
    return out;
}

MgpOp MgpClient::call(int op, const MgpOptions &options, std::chrono::milliseconds limit)
{
    if (!send(op, options))
        return MgpOp{};
    return read(limit);
}

MgpOp MgpClient::logon(const std::string &user, const std::string &password)
{
    return call(1, {{MGP_KEY_USERNAME, user}, {MGP_KEY_PASSWORD, password}});
}

void MgpClient::shutdown_write()
{
    ZOVSocket *fb = fd_ != nullptr ? fd_fb_get(fd_) : nullptr;
    if (fb != nullptr) {
        ::shutdown(fb->fd, SHUT_WR);
        fd_fb_release(fb);
    }
}

bool MgpClient::closed_by_peer(std::chrono::milliseconds limit)
{
    ZOVSocket *fb = fd_ != nullptr ? fd_fb_get(fd_) : nullptr;
    if (fb == nullptr)
        return true;
    // One deadline for the whole drain, so a daemon that keeps writing cannot prolong the wait; a
    // time-out gives false.
    deadline_t deadline;
    deadline_init((int)(limit.count() / 100), &deadline);
    unsigned char c;
    int rc;
    // Whatever the daemon still writes is read and dropped until the end of data.
    while ((rc = xbreadt(fb, &c, -1, &deadline)) == 1) {
    }
    fd_fb_release(fb);
    return rc == ZOV_READ_GONE;
}

void MgpClient::close()
{
    if (fd_ != nullptr)
        mgp_close(fd_);
    // Lets the destructor run after a close by hand without closing twice.
    fd_ = nullptr;
}

// Op 1 with the line "a:b" gives byte 2, "001", LF, "a:b", LF, byte 3. Longer numbers keep all
// their digits, and head has room for every int.
std::string mgp_frame(int op, const std::vector<std::string> &lines)
{
    char head[16];
    snprintf(head, sizeof head, "\002%03d\n", op);
    std::string out = head;
    for (const std::string &line : lines)
        out += line + "\n";
    out += "\003";
    return out;
}
