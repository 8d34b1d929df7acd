// Every kind of PDU the SMPP session writes, decoded by tshark (a decoder someone else
// wrote). The test plays the peer over a socket pair: it keeps the bytes it sends and the
// PDUs the gateway writes, puts them in a capture file as TCP conversations on loopback
// (support/pcapfile.h: no capture privileges needed) and has tshark read it offline. No frame
// may be malformed or carry an error, each one decodes as the PDU that was written, and the
// fields a test names decode to the values it meant. Skipped when tshark is not installed.
//
// The server test covers what the gateway writes to an application (incoming connector),
// the client test what it writes to an SMSC (outgoing connector); together every command
// the session sends: the three binds and their responses, submit_sm, deliver_sm, data_sm,
// query_sm, cancel_sm, replace_sm and their responses, enquire_link, unbind, their
// responses, and generic_nack. Requests made malformed on purpose are sent but left out of
// the capture; the gateway's answers to them are in it.
#include "support/smppfixture.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "connector/ccconnect.h"
#include "connector/ccqueue.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "runtime/dirs.h"
#include "smsc/smppin.h"
#include "smsc/smppraw.h"
#include "store/backend.h"
#include "store/qeinfodb.h"
#include "support/ccregistry.h"
#include "support/dbconf.h"
#include "support/pcapfile.h"
#include "support/tshark.h"

namespace {

const uint16_t kSmppPort = 2775;

std::string hex_of(const std::string &bytes)
{
    std::string h;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

std::string hex32(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// tshark's field values that a frame should show, by field name.
using Fields = std::map<std::string, std::string>;

// One frame of the capture that carries a PDU.
struct Frame {
    int number;
    bool gateway; // written by the gateway
    smpp_header_t h;
    size_t length;
    Fields expect;
    std::string what;
};

connector_t *route_to_a(connectorchild_t *, routelist_t *, QE *, int *)
{
    return connector_getbyname("a");
}

class SmppTshark : public SmppSend {
protected:
    void SetUp() override
    {
        SmppSend::SetUp();
        if (!tshark_installed())
            GTEST_SKIP() << "tshark is not installed";
        ready_ = true;
        // Messages received go through the core, which routes them to connector a; query,
        // cancel and replace answer from the route log and the queues.
        test_seqno_open();
        reg_.add(a_.connector);
        reg_.add(t_.conn);
        saved_route_ = routelist_dispatch.route;
        routelist_dispatch.route = route_to_a;
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        qeinfo_db_setbackend(BACKEND_TC);
        db_.init();
        ASSERT_EQ(db_.create(logs_.base(), "ROUTELOGSIZE=20\n"), "");
        ASSERT_EQ(routelog_init(db_.conf), 0);
        routelog_load();
    }
    void TearDown() override
    {
        if (ready_) {
            routelist_dispatch.route = saved_route_;
            routelog_destroy();
            db_.destroy();
            kax_free(spooldir);
            spooldir = saved_spooldir_;
            reg_.empty_queues();
        }
        SmppSend::TearDown();
        for (QE *qe : qes_)
            qe_free(qe);
    }

    // ---- The capture -----------------------------------------------------------------

    // A new conversation in the capture, on a new connection after the first; the gateway
    // connects (client role) or accepts.
    void conversation(bool gateway_connects)
    {
        if (conversations_ > 0)
            reconnect();
        gateway_client_ = gateway_connects;
        conv_ = cap_.conversation((uint16_t)(40000 + conversations_++), kSmppPort);
    }
    void record(bool gateway, const std::string &bytes, const Fields &expect, const std::string &what)
    {
        Frame f;
        f.gateway = gateway;
        smpp_parse_header((const unsigned char *)bytes.data(), &f.h);
        f.length = bytes.size();
        f.expect = expect;
        f.what = what;
        f.number = cap_.segment(conv_, gateway == gateway_client_, bytes);
        frames_.push_back(f);
        if (gateway)
            kinds_.insert(f.h.command_id);
    }
    // The peer writes a PDU, which goes in the capture, and the gateway reads it.
    void peer(const std::string &bytes, const std::string &what = "")
    {
        send(bytes);
        record(false, bytes, {}, what);
        EXPECT_NE(readop(), ZOV_READ_GONE) << what;
    }
    // A PDU the peer wrote that reaches the gateway another way (the test hands it over):
    // only recorded.
    void peer_recorded_only(const std::string &bytes, const std::string &what)
    {
        record(false, bytes, {}, what);
    }
    // The next PDU the gateway wrote, of command cmd; it goes in the capture with the field
    // values tshark should show.
    Got gw(uint32_t cmd, const Fields &expect = {}, const std::string &what = "")
    {
        connector_send_replies(ct_);
        Got g = got();
        EXPECT_TRUE(g.ok) << "no PDU from the gateway: expected " << smpp_opname(cmd) << " " << what;
        if (!g.ok)
            return g;
        EXPECT_EQ(hex32(g.h.command_id), hex32(cmd)) << what;
        std::string bytes = pdu(g.h.command_id, (uint32_t)g.h.command_status, (uint32_t)g.h.trn, "") + g.body;
        bytes[0] = (char)(bytes.size() >> 24);
        bytes[1] = (char)(bytes.size() >> 16);
        bytes[2] = (char)(bytes.size() >> 8);
        bytes[3] = (char)bytes.size();
        record(true, bytes, expect, what.empty() ? smpp_opname(cmd) : what);
        return g;
    }
    // The peer answers a request of the gateway with status and body (hex).
    void answer(const Got &req, const std::string &body = "", uint32_t status = 0)
    {
        if (!req.ok)
            return;
        peer(pdu(req.h.command_id | SMPP_GENERIC_NACK, status, (uint32_t)req.h.trn, body),
             std::string("answer to ") + smpp_opname(req.h.command_id));
    }

    // ---- tshark --------------------------------------------------------------------------

    // Writes the capture and has tshark decode it: no malformed frame, no error, every
    // frame the PDU written, every named field its value; and the gateway wrote each of
    // kinds.
    void decode_with_tshark(const std::set<uint32_t> &kinds)
    {
        for (uint32_t k : kinds)
            EXPECT_TRUE(kinds_.count(k)) << "the gateway did not write " << smpp_opname(k);
        // Kept in the test's working directory (the build's tests/) for a look in Wireshark.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = (std::filesystem::current_path() / ("smpp_" + name + ".pcap")).string();
        const std::string &path = path_;
        ASSERT_TRUE(cap_.save(path)) << path;
        std::string decode_as = "tcp.port==" + std::to_string(kSmppPort) + ",smpp";

        TsharkRun bad = tshark_run({"-r", path, "-d", decode_as, "-Y",
                                    "_ws.malformed or _ws.expert.severity>=error"});
        ASSERT_EQ(bad.status, 0) << bad.err;
        EXPECT_EQ(bad.out, "") << "frames tshark finds malformed or in error in " << path << ":\n"
                               << frame_list(bad.out);

        std::vector<std::string> names = {"frame.number", "smpp.command_id", "smpp.command_status",
                                          "smpp.sequence_number", "smpp.command_length"};
        for (const Frame &f : frames_)
            for (const auto &e : f.expect)
                if (std::find(names.begin(), names.end(), e.first) == names.end())
                    names.push_back(e.first);
        std::vector<std::string> args = {"-r", path, "-d", decode_as, "-T", "fields",
                                         "-E", "separator=/t", "-E", "occurrence=a",
                                         "-E", "aggregator=,"};
        for (const std::string &n : names) {
            args.push_back("-e");
            args.push_back(n);
        }
        TsharkRun fields = tshark_run(args);
        ASSERT_EQ(fields.status, 0) << fields.err;
        std::map<int, Fields> decoded = tshark_field_rows(fields.out, names);
        for (const Frame &f : frames_) {
            SCOPED_TRACE("frame " + std::to_string(f.number) + " " + (f.gateway ? "from the gateway: " : "from the peer: ") + f.what);
            ASSERT_TRUE(decoded.count(f.number));
            Fields &row = decoded[f.number];
            EXPECT_EQ(row["smpp.command_id"], hex32(f.h.command_id));
            EXPECT_EQ(row["smpp.sequence_number"], std::to_string(f.h.trn));
            EXPECT_EQ(row["smpp.command_length"], std::to_string(f.length));
            if (f.h.command_id & SMPP_GENERIC_NACK) {
                EXPECT_EQ(row["smpp.command_status"], hex32((uint32_t)f.h.command_status));
            }
            for (const auto &e : f.expect)
                EXPECT_EQ(row[e.first], e.second) << e.first;
        }
    }
    // tshark's full decoding of the frames in list (its one-line summaries), for a failure.
    std::string frame_list(const std::string &list)
    {
        if (list.empty())
            return "";
        TsharkRun v = tshark_run({"-r", path_, "-d", "tcp.port==" + std::to_string(kSmppPort) + ",smpp",
                                  "-Y", "_ws.malformed or _ws.expert.severity>=error", "-V"});
        return list + v.out;
    }

    // The session ends and the instance takes a new connection, with a new thread view,
    // as the runtime does between sessions.
    void reconnect()
    {
        connectorthread_free(ct_);
        ct_ = nullptr;
        ZOVSocket *fb = fd_fb_get_for_close(t_.cc->FD);
        fd_abort(t_.cc->FD);
        fd_fb_release(fb);
        fd_fb_release(fb);
        close(peer_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        cc_new_connection(t_.cc, sv[0]);
        cc_clearflags(t_.cc, CC_FLAG_ABORT);
        connector_logout(t_.cc);
        ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        cc_setbindtype(t_.cc, 0);
        ct_update2(ct_, 1);
    }

    // ---- Messages ------------------------------------------------------------------------

    QE *entry()
    {
        QE *qe = qe_create();
        qes_.push_back(qe);
        return qe;
    }
    qepdu_t *message(QE *qe, const std::string &bytes, int dcs = 0, udh_t *udh = nullptr)
    {
        qe_option_addint(qe, MGP_KEY_DCS, dcs);
        qepdu_t *p = loopproto_pdu("4670000", bytes, qe);
        vbuf_append(&p->sourceaddr, "4671111");
        p->udh = udh;
        return p;
    }
    static udh_t *concat(int ref, int max, int seq)
    {
        udh_t *u = udh_create(0);
        u->concatref = ref;
        u->concatmax = max;
        u->concatseq = seq;
        return u;
    }
    // A message of user in the route log with status.
    static void logged(const char *id, const char *user, int status)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_USERNAME, user);
        routelog_add(nullptr, qe, status, "out", 0, 1);
        qe_free(qe);
    }
    // A message of user queued on the test connector.
    void queued(const char *id, const char *user)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_USERNAME, user);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
        qe_option_add(qe, MGP_KEY_DESTADDR, "4670000");
        qe_option_add(qe, MGP_KEY_MESSAGE, "old text");
        EXPECT_EQ(connector_addqe(t_.conn, qe), 0);
    }

    // ---- Sessions ------------------------------------------------------------------------

    // A new conversation in which the application binds to the gateway with cmd; answered
    // with want.
    Got app_binds(uint32_t cmd, const char *version, const char *password, int want,
                  const Fields &expect)
    {
        conversation(false);
        peer(pdu(cmd, 0, 1, cstr("esme") + cstr(password) + cstr("VMA") + version + "0101" + cstr("")),
             smpp_opname(cmd));
        Got g = gw(cmd | SMPP_GENERIC_NACK, expect);
        EXPECT_EQ(g.h.command_status, want);
        return g;
    }
    // A new conversation in which the gateway binds to an SMSC with mode and version; the
    // SMSC accepts.
    void gateway_binds(int mode, int version, uint32_t cmd, const char *wire)
    {
        t_.cc->interfaceversion = 0;
        t_.conn->mode = mode;
        t_.conn->interfaceversion = version;
        conversation(true);
        ASSERT_EQ(smpp_login(ct_, nullptr), 0);
        Got g = gw(cmd, {{"smpp.system_id", "gw"}, {"smpp.password", "pw"},
                         {"smpp.interface_version", wire}});
        answer(g, cstr("SMSC") + (version >= 50 ? "0210000150" : version > 33 ? "0210000134" : ""));
        EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
        ct_update2(ct_, 1);
    }

    bool ready_ = false;
    PcapFile cap_;
    std::string path_; // of the capture file
    int conv_ = -1;
    int conversations_ = 0;
    bool gateway_client_ = false;
    std::vector<Frame> frames_;
    std::set<uint32_t> kinds_;
    std::vector<QE *> qes_;
    LoopConnector a_{"a"};
    ConnectorRegistry reg_;
    decltype(routelist_dispatch.route) saved_route_ = nullptr;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    DbConf db_;
};

// A submit_sm body (hex) with the given esm_class and text, and TLVs (hex) after it.
std::string submit_body(const std::string &src, const std::string &dst, const std::string &text,
                        const std::string &tlvs = "", int esm = 0)
{
    char head[16];
    snprintf(head, sizeof head, "%02X0000", esm);
    char len[4];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    return cstr("") + "0101" + cstr(src) + "0101" + cstr(dst) + head + cstr("") + cstr("") +
           "00000000" + len + hex_of(text) + tlvs;
}

// replace_sm body: id, source, schedule, validity, registered_delivery, default id, text.
std::string replace_body(const char *id, const char *source, const std::string &text)
{
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    return cstr(id) + "0101" + cstr(source) + cstr("") + cstr("") + "01" + "00" + len + hex_of(text);
}

// What the gateway writes to an application bound to an incoming connector.
TEST_F(SmppTshark, WhatTheGatewayWritesToAnApplication)
{
    as_server();
    ASSERT_EQ(load_users("esme secret\n"), 0);
    connector_option_add(t_.conn, MGP_KEY_USERNAME, "ZOVGW");

    // Binds of each kind, refused and accepted, each its own connection.
    app_binds(SMPP_BIND_TRANSCEIVER, "34", "guess", 0x0E, {});
    app_binds(SMPP_BIND_RECEIVER, "33", "secret", 0, {{"smpp.system_id", "ZOVGW"}});
    app_binds(SMPP_BIND_TRANSMITTER, "34", "secret", 0,
              {{"smpp.system_id", "ZOVGW"}, {"smpp.SC_interface_version", "52"}});
    app_binds(SMPP_BIND_TRANSCEIVER, "50", "secret", 0,
              {{"smpp.system_id", "ZOVGW"}, {"smpp.SC_interface_version", "52"}});
    // A bind response completed for a raw pass-through client.
    cc_setbindtype(t_.cc, BINDTYPE_TRX);
    smpp_post_login_response(t_.cc, nullptr, 2);
    gw(SMPP_BIND_TRANSCEIVER_RESP, {{"smpp.system_id", "ZOVGW"}}, "raw pass-through bind_transceiver_resp");

    // A bound 3.4 transceiver: its requests answered, the gateway's own requests.
    app_binds(SMPP_BIND_TRANSCEIVER, "34", "secret", 0, {});
    int trn = 10;
    peer(pdu(SMPP_ENQUIRE_LINK, 0, ++trn, ""));
    gw(SMPP_ENQUIRE_LINK_RESP);
    peer(pdu(SMPP_SUBMIT_SM, 0, ++trn, submit_body("4671111", "4670000", "hello", "020400020001")));
    Got g = gw(SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    EXPECT_GT(g.body.size(), 1u); // a message id
    peer(pdu(SMPP_DATA_SM, 0, ++trn, cstr("") + "0101" + cstr("4671111") + "0101" + cstr("4670000") +
                                         "000000" + "04240005" + hex_of("hello")));
    g = gw(SMPP_DATA_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    // Refused: a receipt the connector does not take, a submit with a cut TLV part.
    peer(pdu(SMPP_SUBMIT_SM, 0, ++trn, submit_body("4670000", "4671111", "id:1 stat:DELIVRD", "", 0x04)));
    g = gw(SMPP_SUBMIT_SM_RESP, {}, "submit_sm_resp refusing an injected receipt");
    EXPECT_NE(g.h.command_status, 0);
    send(pdu(SMPP_SUBMIT_SM, 0, ++trn, submit_body("1", "2", "hi", "04240010" + hex_of("hi"))));
    EXPECT_EQ(readop(), 0);
    g = gw(SMPP_SUBMIT_SM_RESP, {}, "submit_sm_resp to a malformed TLV part");
    EXPECT_EQ(g.h.command_status, 0xC0);

    // query_sm, cancel_sm, replace_sm of the application's own messages and of nothing.
    logged("1001", "esme", MGP_STATUS_DELIVERED);
    queued("2001", "esme");
    peer(pdu(SMPP_QUERY_SM, 0, ++trn, cstr("1001") + "0101" + cstr("4711")));
    g = gw(SMPP_QUERY_SM_RESP, {{"smpp.message_id", "1001"}, {"smpp.message_state", "2"}});
    EXPECT_EQ(g.h.command_status, 0);
    peer(pdu(SMPP_QUERY_SM, 0, ++trn, cstr("0") + "0101" + cstr("4711")));
    g = gw(SMPP_QUERY_SM_RESP, {}, "query_sm_resp refusing id 0");
    EXPECT_NE(g.h.command_status, 0);
    peer(pdu(SMPP_REPLACE_SM, 0, ++trn, replace_body("2001", "4711", "new text")));
    g = gw(SMPP_REPLACE_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    peer(pdu(SMPP_CANCEL_SM, 0, ++trn, cstr("") + cstr("2001") + "0101" + cstr("4711") + "0101" + cstr("")));
    g = gw(SMPP_CANCEL_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    peer(pdu(SMPP_CANCEL_SM, 0, ++trn, cstr("CMT") + cstr("") + "0101" + cstr("") + "0101" + cstr("")));
    g = gw(SMPP_CANCEL_SM_RESP, {}, "cancel_sm_resp refusing a cancel without a criterion");
    EXPECT_NE(g.h.command_status, 0);

    // Messages to the application: plain, concatenated, UCS-2, long, a receipt, data_sm.
    QE *qe = entry();
    ASSERT_EQ(smpp_send(ct_, message(qe, "hello")), 0);
    g = gw(SMPP_DELIVER_SM, {{"smpp.source_addr", "4671111"}, {"smpp.destination_addr", "4670000"},
                             {"smpp.message", lower(hex_of("hello"))}, {"smpp.data_coding", "0x00"}});
    answer(g, cstr(""));
    qe = entry();
    ASSERT_EQ(smpp_send(ct_, message(qe, "part one", 0, concat(0x2A, 2, 1))), 0);
    g = gw(SMPP_DELIVER_SM, {{"smpp.message", lower("0500032A0201" + hex_of("part one"))}},
           "deliver_sm with a user data header");
    answer(g, cstr(""));
    qe = entry();
    ASSERT_EQ(smpp_send(ct_, message(qe, std::string("\x04\x1f\x04\x40", 4), 8)), 0);
    g = gw(SMPP_DELIVER_SM, {{"smpp.data_coding", "0x08"}}, "UCS-2 deliver_sm");
    answer(g, cstr(""));
    qe = entry();
    ASSERT_EQ(smpp_send(ct_, message(qe, std::string(300, 'x'))), 0);
    g = gw(SMPP_DELIVER_SM, {{"smpp.sm_length", "0"}, {"smpp.message_payload", lower(hex_of(std::string(300, 'x')))}},
           "deliver_sm with message_payload");
    answer(g, cstr(""));
    qe = entry();
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "1001");
    qe_option_addint(qe, MGP_KEY_STATUS, MGP_STATUS_FAILED);
    qe_option_addint(qe, MGP_KEY_MESSAGE_ERROR, 11);
    ASSERT_EQ(smpp_send(ct_, message(qe, "")), 0);
    g = gw(SMPP_DELIVER_SM, {{"smpp.source_addr", "4670000"}, {"smpp.destination_addr", "4671111"},
                             {"smpp.esm.submit.msg_type", "0x01"}, {"smpp.message_state", "5"},
                             {"smpp.receipted_message_id", "1001"}, {"smpp.network_error.type", "3"},
                             {"smpp.network_error.code", "0x000b"}},
           "receipt deliver_sm with its TLVs");
    answer(g, cstr(""));
    qe = entry();
    qe_option_addint(qe, MGP_KEY_MESSAGEMODE, 2);
    ASSERT_EQ(smpp_send(ct_, message(qe, "by data_sm")), 0);
    g = gw(SMPP_DATA_SM, {{"smpp.message_payload", lower(hex_of("by data_sm"))}});
    answer(g, cstr("x"));

    // A proxied message answered when its partner answers: accepted and refused.
    for (int status : {0, 0x45}) {
        std::string body = submit_body("4671111", "4670000", "proxied");
        peer_recorded_only(pdu(SMPP_SUBMIT_SM, 0, ++trn, body), "proxied submit_sm");
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = {(int)unhex(body).size(), SMPP_SUBMIT_SM, 0, trn};
        std::vector<unsigned char> b = unhex(body);
        vbuf_append2(&op.data, b.data(), (int)b.size());
        ASSERT_EQ(smpp_parse_data(t_.cc, &op), 0);
        QE *pq = entry();
        qe_option_add(pq, MGP_KEY_ID, "4719");
        qe_rare_get(pq)->proxydata = smpp_pd_create(t_.cc, &op);
        qe_rare_get(pq)->post_response = smpp_post_response;
        smpp_op_clear(&op);
        smpp_post_response(t_.cc, pq, status);
        g = gw(SMPP_SUBMIT_SM_RESP, status == 0 ? Fields{{"smpp.message_id", "4719"}} : Fields{},
               "delayed submit_sm_resp");
    }

    // The gateway's enquire_link; an unknown request; unbind both ways.
    ASSERT_EQ(smpp_op_enquire_link(ct_), 0);
    answer(gw(SMPP_ENQUIRE_LINK));
    peer(pdu(SMPP_OUTBIND, 0, ++trn, cstr("x") + cstr("y")));
    g = gw(SMPP_GENERIC_NACK, {}, "generic_nack to an outbind");
    EXPECT_EQ(g.h.command_status, 3);
    peer(pdu(SMPP_UNBIND, 0, ++trn, ""));
    gw(SMPP_UNBIND_RESP);
    smpp_post_unbind_response(t_.cc, nullptr, trn);
    gw(SMPP_UNBIND_RESP, {}, "unbind_resp of the raw pass-through");
    ASSERT_EQ(smpp_logout(ct_), 0);
    answer(gw(SMPP_UNBIND));

    // A length out of range: generic_nack, and the connection ends.
    app_binds(SMPP_BIND_TRANSCEIVER, "34", "secret", 0, {});
    send(pdu(SMPP_ENQUIRE_LINK, 0, 99, "", 200000));
    EXPECT_EQ(readop(), ZOV_READ_GONE);
    g = gw(SMPP_GENERIC_NACK, {}, "generic_nack to a length out of range");
    EXPECT_EQ(g.h.command_status, 2);
    EXPECT_FALSE(got(100).ok);

    decode_with_tshark({SMPP_BIND_RECEIVER_RESP, SMPP_BIND_TRANSMITTER_RESP,
                        SMPP_BIND_TRANSCEIVER_RESP, SMPP_SUBMIT_SM_RESP, SMPP_DATA_SM_RESP,
                        SMPP_DELIVER_SM, SMPP_DATA_SM, SMPP_QUERY_SM_RESP,
                        SMPP_CANCEL_SM_RESP, SMPP_REPLACE_SM_RESP, SMPP_ENQUIRE_LINK,
                        SMPP_ENQUIRE_LINK_RESP, SMPP_UNBIND, SMPP_UNBIND_RESP, SMPP_GENERIC_NACK});
}

// What the gateway writes to an SMSC from an outgoing connector.
TEST_F(SmppTshark, WhatTheGatewayWritesToAnSmsc)
{
    as_client();
    connector_option_add(t_.conn, MGP_KEY_USERNAME, "gw");
    connector_option_add(t_.conn, MGP_KEY_PASSWORD, "pw");

    // Binds of every mode at 3.3, 3.4 and 5.0, each its own connection (3.3 has no
    // transceiver: a transmitter goes).
    gateway_binds(BINDTYPE_TRX, 33, SMPP_BIND_TRANSMITTER, "51");
    gateway_binds(BINDTYPE_RX, 33, SMPP_BIND_RECEIVER, "51");
    gateway_binds(BINDTYPE_TX, 34, SMPP_BIND_TRANSMITTER, "52");
    gateway_binds(BINDTYPE_RX, 34, SMPP_BIND_RECEIVER, "52");
    gateway_binds(BINDTYPE_RX, 50, SMPP_BIND_RECEIVER, "80");
    gateway_binds(BINDTYPE_TX, 50, SMPP_BIND_TRANSMITTER, "80");

    // A 3.3 transmitter: a submit_sm without TLVs.
    gateway_binds(BINDTYPE_TX, 33, SMPP_BIND_TRANSMITTER, "51");
    QE *qe = entry();
    ASSERT_EQ(smpp_send(ct_, message(qe, "three three")), 0);
    answer(gw(SMPP_SUBMIT_SM, {{"smpp.message", lower(hex_of("three three"))}, {"smpp.opt_params", ""}},
              "3.3 submit_sm"),
           cstr("33"));

    // A 3.4 transceiver: messages of every kind, query, cancel, replace, messages from the
    // SMSC, enquire_link and unbind.
    gateway_binds(BINDTYPE_TRX, 34, SMPP_BIND_TRANSCEIVER, "52");
    qe = entry();
    qe_option_add(qe, MGP_KEY_SERVICETYPE, "CMT");
    qe_option_addint(qe, MGP_KEY_VP, 60);
    qe_option_addint64(qe, MGP_KEY_DELTIME, (int64_t)time(nullptr) + 3600);
    qepdu_t *p = message(qe, std::string("Hi \x00 \x11!", 7));
    p->dlr = (dlrvalue_t)1;
    ASSERT_EQ(smpp_send(ct_, p), 0);
    answer(gw(SMPP_SUBMIT_SM, {{"smpp.service_type", "CMT"}, {"smpp.source_addr", "4671111"},
                               {"smpp.destination_addr", "4670000"}, {"smpp.regdel.receipt", "0x01"},
                               {"smpp.message", "48692000201121"}},
              "GSM submit_sm with a report, schedule and validity"),
           cstr("1"));
    struct Case {
        const char *what;
        std::string bytes;
        int dcs;
        int concat;
        Fields expect;
    } cases[] = {
        {"Latin-1", "caf\xe9", 3, 0, {{"smpp.data_coding", "0x03"}, {"smpp.message", "636166e9"}}},
        {"UCS-2", std::string("\x04\x1f\x04\x40", 4), 8, 0, {{"smpp.data_coding", "0x08"}, {"smpp.message", "041f0440"}}},
        {"binary", std::string("\x00\xff\x10", 3), 4, 0, {{"smpp.data_coding", "0x04"}, {"smpp.message", "00ff10"}}},
        {"concatenated, part 1", "part one", 0, 1, {{"smpp.message", lower("0500032B0201" + hex_of("part one"))}}},
        {"concatenated, part 2", "part two", 0, 2, {{"smpp.message", lower("0500032B0202" + hex_of("part two"))}}},
        {"long, in message_payload", std::string(300, 'y'), 0, 0,
         {{"smpp.sm_length", "0"}, {"smpp.message_payload", lower(hex_of(std::string(300, 'y')))}}},
    };
    for (const Case &c : cases) {
        qe = entry();
        ASSERT_EQ(smpp_send(ct_, message(qe, c.bytes, c.dcs, c.concat ? concat(0x2B, 2, c.concat) : nullptr)), 0);
        answer(gw(SMPP_SUBMIT_SM, c.expect, std::string(c.what) + " submit_sm"), cstr("2"));
    }
    // Ports and concatenation in TLVs, vendor TLVs, USSD.
    t_.conn->flags |= CONNECTOR_FLAG_UDHVIAOPTIONAL;
    t_.conn->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    qe = entry();
    qe_option_add(qe, MGP_KEY_SMPPOPTION, "5376:ABCD");
    qe_option_addint(qe, MGP_KEY_SMPP_USSD_SERVICE_OP, 2);
    udh_t *u = concat(0x2C, 3, 2);
    u->sourceport = 9200;
    u->destport = 2948;
    ASSERT_EQ(smpp_send(ct_, message(qe, "tlvs", 0, u)), 0);
    answer(gw(SMPP_SUBMIT_SM, {{"smpp.sar_msg_ref_num", "44"}, {"smpp.sar_total_segments", "3"},
                               {"smpp.sar_segment_seqnum", "2"}, {"smpp.source_port", "0x23f0"},
                               {"smpp.destination_port", "0x0b84"}, {"smpp.ussd_service_op", "2"},
                               {"smpp.vendor_op", "abcd"}},
              "submit_sm with TLVs"),
           cstr("3"));
    t_.conn->flags &= ~CONNECTOR_FLAG_UDHVIAOPTIONAL;
    t_.conn->flags2 &= ~CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    qe = entry();
    qe_option_addint(qe, MGP_KEY_MESSAGEMODE, 2);
    qe_option_addint(qe, MGP_KEY_VP, 60);
    ASSERT_EQ(smpp_send(ct_, message(qe, "by data_sm")), 0);
    answer(gw(SMPP_DATA_SM, {{"smpp.message_payload", lower(hex_of("by data_sm"))}}), cstr("4"));

    // query_sm, cancel_sm, replace_sm for a message sent earlier.
    struct Op {
        int msgtype;
        uint32_t cmd;
        std::string answer;
        Fields expect;
    } ops[] = {
        {MGP_MSGTYPE_QUERY, SMPP_QUERY_SM, cstr("smsc-77") + cstr("") + "02" + "00", {{"smpp.message_id", "smsc-77"}}},
        {MGP_MSGTYPE_DELETE, SMPP_CANCEL_SM, "", {{"smpp.message_id", "255"}}},
        {MGP_MSGTYPE_MODIFY, SMPP_REPLACE_SM, "", {{"smpp.message_id", "smsc-77"}, {"smpp.message", lower(hex_of("replacement"))}}},
    };
    for (const Op &o : ops) {
        qe = entry();
        qe_option_addint(qe, MGP_KEY_MSGTYPE, o.msgtype);
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "smsc-77");
        qe_option_add(qe, MGP_KEY_MESSAGEID, "255");
        p = message(qe, "replacement");
        p->dlr = (dlrvalue_t)1;
        ASSERT_EQ(smpp_send(ct_, p), 0);
        answer(gw(o.cmd, o.expect), o.answer);
    }

    // Messages from the SMSC answered: deliver_sm, a receipt, data_sm, a cut TLV part.
    int trn = 100;
    peer(pdu(SMPP_DELIVER_SM, 0, ++trn, submit_body("4670000", "4671111", "mo")));
    Got g = gw(SMPP_DELIVER_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    peer(pdu(SMPP_DELIVER_SM, 0, ++trn, submit_body("4670000", "4671111", "id:1 stat:DELIVRD", "001E00023100", 0x04)));
    gw(SMPP_DELIVER_SM_RESP, {}, "deliver_sm_resp to a receipt");
    peer(pdu(SMPP_DATA_SM, 0, ++trn, cstr("") + "0101" + cstr("4670000") + "0101" + cstr("4671111") +
                                         "000000" + "04240002" + hex_of("mo")));
    g = gw(SMPP_DATA_SM_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    send(pdu(SMPP_DATA_SM, 0, ++trn, cstr("") + "0101" + cstr("1") + "0101" + cstr("2") + "000000" + "0204000107"));
    EXPECT_EQ(readop(), 0);
    g = gw(SMPP_DATA_SM_RESP, {}, "data_sm_resp to a TLV of the wrong length");
    EXPECT_EQ(g.h.command_status, 0xC2);

    ASSERT_EQ(smpp_op_enquire_link(ct_), 0);
    answer(gw(SMPP_ENQUIRE_LINK));
    peer(pdu(SMPP_ENQUIRE_LINK, 0, ++trn, ""));
    gw(SMPP_ENQUIRE_LINK_RESP);
    peer(pdu(SMPP_SUBMIT_MULTI, 0, ++trn, cstr("") + "0101" + cstr("4670000") + "01" + "01" + "0101" +
                                              cstr("4671111") + "000000" + cstr("") + cstr("") +
                                              "00000000" + "02" + hex_of("hi")));
    g = gw(SMPP_GENERIC_NACK, {}, "generic_nack to submit_multi");
    EXPECT_EQ(g.h.command_status, 3);
    peer(pdu(SMPP_UNBIND, 0, ++trn, ""));
    gw(SMPP_UNBIND_RESP);
    ASSERT_EQ(smpp_logout(ct_), 0);
    answer(gw(SMPP_UNBIND));

    // A 5.0 transceiver: the billing id, a success-only report.
    t_.conn->billing_prefix = (char)0x80; // BILLING_PREFIX's default
    gateway_binds(BINDTYPE_TRX, 50, SMPP_BIND_TRANSCEIVER, "80");
    qe = entry();
    qe_option_add(qe, MGP_KEY_BILLINGID, "BILL");
    p = message(qe, "five");
    p->dlr = (dlrvalue_t)16;
    ASSERT_EQ(smpp_send(ct_, p), 0);
    answer(gw(SMPP_SUBMIT_SM, {{"smpp.regdel.receipt", "0x03"}, {"smpp.billing_id", "80" + lower(hex_of("BILL"))}},
              "5.0 submit_sm"),
           cstr("5"));

    // A length out of range from the SMSC.
    send(pdu(SMPP_ENQUIRE_LINK, 0, 199, "", -6));
    EXPECT_EQ(readop(), ZOV_READ_GONE);
    g = gw(SMPP_GENERIC_NACK, {}, "generic_nack to a length out of range");
    EXPECT_EQ(g.h.command_status, 2);

    decode_with_tshark({SMPP_BIND_RECEIVER, SMPP_BIND_TRANSMITTER, SMPP_BIND_TRANSCEIVER,
                        SMPP_SUBMIT_SM, SMPP_DATA_SM, SMPP_DELIVER_SM_RESP, SMPP_DATA_SM_RESP,
                        SMPP_QUERY_SM, SMPP_CANCEL_SM, SMPP_REPLACE_SM, SMPP_ENQUIRE_LINK,
                        SMPP_ENQUIRE_LINK_RESP, SMPP_UNBIND, SMPP_UNBIND_RESP, SMPP_GENERIC_NACK});
}

} // namespace
