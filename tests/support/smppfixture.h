// The SMPP session of a test connector against raw PDUs over a socket pair: PDUs built
// from hex, read back and decoded at the peer's end, binds as server, and pieces of messages
// sent (SmppSend).
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccintake.h"
#include "connector/ccsplit.h"
#include "support/smppwire.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/smpp.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/loopproto.h"
#include "support/testutil.h"

// Drops every character that is not a hex digit before pairing, so "00 04" and "0004" give the
// same two bytes. A last digit without a partner is ignored: "123" gives the one byte 0x12.
inline std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : s)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Frames a hex body behind the 16-byte header. lie is added to the length word only, never to the
// bytes sent: a body of "0102" with lie 4 announces 22 bytes while the string holds 18.
inline std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &hexbody,
                int lie = 0)
{
    std::vector<unsigned char> b = unhex(hexbody);
    uint32_t w[4] = {(uint32_t)(16 + b.size() + lie), id, status, seq};
    std::string out;
    // Shifts of 24, 16, 8 and 0 put the highest byte first, as SMPP wants on any host.
    for (uint32_t v : w)
        for (int j = 0; j < 4; j++)
            out += (char)(v >> (24 - 8 * j));
    out.append(b.begin(), b.end());
    return out;
}

// Gives a C string as hex text for pdu()'s hexbody, with its closing NUL: "ab" becomes "616200"
// and an empty string "00".
inline std::string cstr(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h + "00";
}

// One PDU read at the peer's end within a second; header fields and the body decoded.

class SmppSession : public testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        ct_ = smpp_test_session(t_.conn, t_.cc, &peer_);
        ASSERT_NE(ct_, nullptr);
    }
    // gtest runs this after a failed SetUp too; peer_ is still -1 then if no socket pair was made.
    void TearDown() override
    {
        connector_logout(t_.cc);
        connectorthread_free(ct_);
        if (peer_ >= 0)
            close(peer_);
    }
    void as_server() { t_.conn->type = CONNECTOR_TYPE_IN; }
    void as_client() { t_.conn->type = CONNECTOR_TYPE_OUT; }
    // Each call replaces users.txt, so the file holds just the users of the latest text.
    int load_users(const std::string &text)
    {
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, text);
        return accessuser_load(t_.conn, path.c_str());
    }
    // The peer's socket blocks, and a test that calls readop() later in the same thread cannot
    // empty it meanwhile, so the bytes must fit the socket buffer.
    void send(const std::string &bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    int readop()
    {
        deadline_t dl;
        deadline_init(5, &dl);
        int rc = smpp_readop(ct_, &dl);
        // What the read passed on is answered, as the reader does before it waits again.
        int settled = connector_intake_drain(ct_);
        // The drain has run even when the read failed, but the read's code wins; the drain's
        // result shows only after a read that gave 0.
        return rc != 0 ? rc : settled;
    }
    bool readn(unsigned char *p, size_t n, int ms) { return read_exactly(peer_, p, n, ms); }
    Got got(int ms = 1000) { return read_pdu(peer_, ms); }
    // Decodes a PDU the gateway wrote, TLVs read whatever the session version.
    void decode(const Got &g, smpp_op_t *op)
    {
        smpp_op_init(op, nullptr, 0);
        op->header = g.h;
        vbuf_append2(&op->data, g.body.data(), (int)g.body.size());
        ASSERT_EQ(smpp_parse_data(nullptr, op), 0);
    }
    // Takes the session through a whole bind as server. The user must be loaded before readop()
    // handles the request, and the response is read off here so that it is not the first PDU a
    // test gets. Any version other than 0x34 is sent as 33.
    void bind_server(int version = 0x34)
    {
        as_server();
        ASSERT_EQ(load_users("esme secret\n"), 0);
        // The body keeps the order of bind_transceiver: system_id, password, empty system_type,
        // interface_version, ton and npi as "0000", empty address_range.
        send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                 cstr("esme") + cstr("secret") + cstr("") + (version == 0x34 ? "34" : "33") +
                     "0000" + cstr("")));
        ASSERT_EQ(readop(), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(g.h.command_status, 0);
        ct_update2(ct_, 1);
    }

    // Declared before t_, so it is built first and destroyed last: the connector lives wholly
    // inside the temporary ZOVDIR.
    TempLogServer logs_;
    TestConnector t_{PROTOCOL_SMPP, "smpp1"};
    connectorthread_t *ct_ = nullptr;
    int peer_ = -1;
};

// Pieces as the splitter hands them, on a session of the given version.
class SmppSend : public SmppSession {
protected:
    // qe_ remembers only the latest message and TearDown frees just that one, so call this once in
    // a test.
    qepdu_t *piece(const std::string &text, int charcode = 0)
    {
        qe_ = qe_create();
        qepdu_t *p = loopproto_pdu("4670000", text, qe_);
        vbuf_append(&p->sourceaddr, "4671111");
        p->charcode = charcode;
        return p;
    }
    // gtest calls only the most derived TearDown; without the call to the base one the session and
    // the peer's socket would stay open.
    void TearDown() override
    {
        qe_free(qe_);
        SmppSession::TearDown();
    }
    // Sets the bound state directly, with no bind PDU exchanged, so that a test can choose version
    // and direction without loading users.
    void session(int version, int type = CONNECTOR_TYPE_OUT)
    {
        t_.conn->type = type;
        t_.cc->interfaceversion = version;
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
        cc_setbindtype(t_.cc, BINDTYPE_TRX);
        ct_update2(ct_, 1);
    }
    QE *qe_ = nullptr;
};

