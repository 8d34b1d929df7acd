// Receiving: the checks in their order with the one code the peer gets, and the parts of a
// concatenated message leaving through one connector.
#include "connector/ccreceive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/cmr.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/message.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/mgp.h"
#include "connector/proxy.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "routing/throttle.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/kwstoredb.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

const int KEY_DESTADDR = 8;
const int KEY_VP = 18;
const int KEY_ROUTE = 38;
const int KEY_THROTTLING_ROUTE = 229;

// What throttle_in answers next. SetUp puts it back to THROTTLING_PASS, and a test sets it before
// handing a message in.
int throttle_verdict;
// Gives the same verdict for every message. Each verdict other than a pass comes with the text
// "too fast", and a reroute also names connector b.
int throttle_in(connectorchild_t *, QE *, throttling_result_t *result)
{
    if (throttle_verdict != THROTTLING_PASS)
        vbuf_append(&result->status_info_text, "too fast");
    if (throttle_verdict == THROTTLING_REROUTE)
        vbuf_append(&result->reroute_to, "b");
    return throttle_verdict;
}

// A routing file that sends everything to "a". A received message cannot name its route
// itself: ROUTE is a system option, which intake drops.
connector_t *route_to_a(connectorchild_t *, routelist_t *, QE *, int *)
{
    // Looks the connector up by name for each message, so it works only while the fixture's
    // registry holds "a".
    return connector_getbyname("a");
}

// A routing file that refuses what reaches it.
connector_t *no_route(connectorchild_t *, routelist_t *, QE *, int *error)
{
    // The caller may pass no place for the code; the null return alone then says that there is no
    // route.
    if (error != nullptr)
        *error = 20;
    return nullptr;
}

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sequence numbers come first, since queued messages draw their ids from them.
        test_seqno_open();
        // The option table as the daemon has it, whichever test ran before in this process.
        ASSERT_EQ(mgp_init_options(), 0);
        // Registered so that the routing fakes, the reroute and copy_to can find the connectors by
        // name.
        for (LoopConnector *c : {&in_, &a_, &b_})
            registry_.add(c->connector);
        // The default for each test; those that need another routing decision replace it in their
        // body.
        routelist_dispatch.route = route_to_a;
        throttle_verdict = THROTTLING_PASS;
        throttle_dispatch.throttle_in = throttle_in;
    }
    // The hooks are global to the process, so each one a test may have set is put back here. The
    // queues are emptied first, while the connectors still exist, and cmr_destroy drops the routes
    // remembered for message parts.
    void TearDown() override
    {
        registry_.empty_queues();
        throttle_dispatch = {};
        qe_db_backend_save = default_save_;
        accessuser_dispatch = {};
        routelog_dispatch = {};
        routelist_dispatch = {};
        cmr_destroy();
    }
    // Counts both possible targets, so a test can tell "queued somewhere" from "not queued"
    // without knowing the route.
    int queued() { return connector_queuesize(a_.connector, 0) + connector_queuesize(b_.connector, 0); }

    // Read when the fixture is constructed, before a test body can put a fake into the slot, so
    // TearDown has the real function to restore.
    int (*const default_save_)(connector_t *, QE *, vbuf_t *) = qe_db_backend_save;
    // Declared before the connectors, so it is constructed before them and destroyed after them.
    ConnectorRegistry registry_;
    LoopConnector in_{"in"};
    LoopConnector a_{"a"};
    LoopConnector b_{"b"};
};

// Most rows break several rules at once, and the code tells which check ran first. The first row
// has a gone session, a rejecting throttle and validity 0, and must give 10, not 17 or 19.
TEST_F(ReceiveTest, ChecksRunInOrderAndGiveOneCode)
{
    struct Case {
        const char *what;
        int proxyflags;
        int throttle;
        const char *vp; // NULL: none
        const char *route;
        // A code of 0 does not mean queued: the throttle drop is acknowledged to the peer with 0
        // while want_queued is 0.
        int want;
        int want_queued;
    } cases[] = {
        {"proxied session gone, before the throttles", 0x80, THROTTLING_REJECT, "0", "a", 10, 0},
        {"proxied session disconnected", 0x100, THROTTLING_PASS, "10", "a", 10, 0},
        {"throttle reject, before the validity", 0, THROTTLING_REJECT, "0", "a", 17, 0},
        {"throttle drop is acknowledged", 0, THROTTLING_DROP, "0", "a", 0, 0},
        {"validity run out, before routing", 0, THROTTLING_PASS, "0", "nosuch", 19, 0},
        {"negative validity", 0, THROTTLING_PASS, "-5", "a", 19, 0},
        {"the routing decision's refusal", 0, THROTTLING_PASS, "10", nullptr, 20, 0},
        {"no validity passes", 0, THROTTLING_PASS, nullptr, "a", 0, 1},
        {"throttle reroute wins over ROUTE", 0, THROTTLING_REROUTE, "10", "a", 0, 1},
    };
    // Routing now refuses with 20, so a row that is queued got its target from the ROUTE option or
    // from the throttle's reroute, and the row without a ROUTE shows the refusal.
    routelist_dispatch.route = no_route;
    for (const Case &k : cases) {
        // The queues are not emptied between rows, so each row is judged by the difference.
        int before = queued();
        in_.cc->proxyinfo->flags = k.proxyflags;
        throttle_verdict = k.throttle;
        QE *qe = connector_createqe(in_.cc);
        if (k.vp)
            qe_option_replace(qe, KEY_VP, k.vp);
        if (k.route)
            qe_option_add(qe, KEY_ROUTE, k.route);
        qe_option_add(qe, KEY_DESTADDR, "4917000");
        vbuf_t text;
        vbuf_init0(&text);
        qeid_t id{};
        // The entry is given away here whatever the code; the test frees it neither after a
        // refusal nor after success.
        EXPECT_EQ(connector_handle_received(in_.cc, qe, &id, &text), k.want) << k.what;
        EXPECT_EQ(queued() - before, k.want_queued) << k.what;
        // The first row has a rejecting throttle too but ends with 10 before reaching it, so only
        // a 17 carries the throttle's text.
        if (k.throttle == THROTTLING_REJECT && k.want == 17) {
            EXPECT_STREQ(vbuf_notnull(&text), "too fast") << k.what;
        }
        vbuf_freeptr(&text);
    }
    in_.cc->proxyinfo->flags = 0;
    // Two rows were queued: the one without validity went to a, and the rerouted one to b although
    // its ROUTE said a.
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 1) << "the reroute went to b";
}

// An address holding a control byte is refused, whichever entrance it came through and
// whichever type of message it is: 9 for the source, 8 for the destination, as received or
// as rewritten, before any throttle counts it.
TEST_F(ReceiveTest, AddressesWithControlBytesAreRefused)
{
    struct Case {
        const char *what;
        int key;
        // A std::string, as one address holds a NUL and needs its length: "4917", the NUL and
        // "000" make 8 bytes. The literal is split after \0 because the zeros that follow would
        // otherwise be read as part of the octal escape.
        std::string address;
        int msgtype;
        int want;
    } cases[] = {
        {"line break in the source", MGP_KEY_SOURCEADDR, "a\n002:hijack\n008:999", 1, 9},
        {"CR in the destination", MGP_KEY_DESTADDR, "4917\r000", 1, 8},
        {"NUL in the destination", MGP_KEY_DESTADDR, std::string("4917\0" "000", 8), 1, 8},
        {"SOH in a report's source", MGP_KEY_SOURCEADDR, "49\x01", MGP_MSGTYPE_DLR, 9},
        {"DEL in the source as received", MGP_KEY_ORIGSOURCEADDR, "49\x7f", 1, 9},
        {"ETX in the destination as received", MGP_KEY_ORIGDESTADDR, "49\x03", 1, 8},
        {"tab in the source", MGP_KEY_SOURCEADDR, "a\tb", 1, 9},
        {"printable and 8-bit bytes pass", MGP_KEY_SOURCEADDR, "Zo\xc3\xa9 +49 (x)", 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A refused address comes before a throttle that would refuse too.
        throttle_verdict = k.want == 0 ? THROTTLING_PASS : THROTTLING_REJECT;
        int before = queued();
        QE *qe = connector_createqe(in_.cc);
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, k.msgtype);
        // Both addresses start out valid and then one option is overwritten, so a refusal can only
        // come from the address under test.
        qe_option_replace(qe, KEY_DESTADDR, "4917000");
        qe_option_replace(qe, MGP_KEY_SOURCEADDR, "4600");
        // Passes the length, so that the bytes after a NUL get into the option as well.
        qe_option_replace2(qe, k.key, k.address.data(), (int)k.address.size());
        vbuf_t text;
        vbuf_init0(&text);
        EXPECT_EQ(connector_handle_received(in_.cc, qe, nullptr, &text), k.want);
        EXPECT_EQ(queued() - before, k.want == 0 ? 1 : 0);
        // The text has to name the reason; a throttle's "too fast" would show that the checks ran
        // in the wrong order.
        if (k.want != 0) {
            EXPECT_TRUE(std::string(vbuf_notnull(&text)).find("control character") !=
                        std::string::npos)
                << vbuf_notnull(&text);
        }
        vbuf_freeptr(&text);
    }
}

// The same validity of -5 gives 19 on an ordinary instance; on one in state PROXY_SLAVE the
// message is queued.
TEST_F(ReceiveTest, ValidityIsNotCheckedOnProxyPartners)
{
    in_.cc->proxy_state = PROXY_SLAVE;
    QE *qe = connector_createqe(in_.cc);
    qe_option_replace(qe, KEY_VP, "-5");
    qe_option_add(qe, KEY_ROUTE, "a");
    // Neither an id nor a text is asked for; both pointers may be null.
    EXPECT_EQ(connector_handle_received(in_.cc, qe, nullptr, nullptr), 0);
    in_.cc->proxy_state = PROXY_FREE;
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 1);
}

TEST_F(ReceiveTest, QueuedEntryCarriesItsIdToThePeer)
{
    QE *qe = connector_createqe(in_.cc);
    qe_option_add(qe, KEY_ROUTE, "a");
    qeid_t id{};
    EXPECT_EQ(connector_handle_received(in_.cc, qe, &id, nullptr), 0);
    EXPECT_NE(id.id, 0);
    // The text form is the plain decimal number, without padding or prefix.
    EXPECT_STREQ(id.id_s, std::to_string(id.id).c_str());
    // A null entry is accepted with 0; there is nothing to queue.
    EXPECT_EQ(connector_handle_received(in_.cc, nullptr, &id, nullptr), 0);
}

// A load-balancing routing file: alternates between a and b, remembering each choice for
// the other parts as a routing file does.
int next_member;
connector_t *round_robin(connectorchild_t *cc, routelist_t *, QE *qe, int *)
{
    // Even counts give a and odd ones b, so every call that gets here moves the balance on by one.
    connector_t *target = connector_getbyname(next_member++ % 2 == 0 ? "a" : "b");
    // Without this the next part would be balanced anew, and three parts would go to a, b and a.
    cmr_add(qe, cc->connector, target);
    return target;
}

TEST_F(ReceiveTest, AllPartsOfAMessageLeaveThroughOneConnector)
{
    // Set for this test only, so that the choice remembered for one part is used for the others.
    connector_setflags(in_.connector, CONNECTOR_FLAGS, CONNECTOR_FLAG_CMR);
    routelist_dispatch.route = round_robin;
    next_member = 0;
    for (int seq = 1; seq <= 3; seq++) {
        QE *qe = connector_createqe(in_.cc);
        // The parts share reference 77, the total of 3 and the destination; only the sequence
        // number differs.
        qe->udh->concatref = 77;
        qe->udh->concatmax = 3;
        qe->udh->concatseq = seq;
        qe_option_add(qe, KEY_DESTADDR, "4917000");
        ASSERT_EQ(connector_handle_received(in_.cc, qe, nullptr, nullptr), 0);
    }
    // Balancing each part would give 2 and 1 here.
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 3);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 0);
    // Another message is balanced afresh.
    QE *qe = connector_createqe(in_.cc);
    qe_option_add(qe, KEY_DESTADDR, "4917000");
    ASSERT_EQ(connector_handle_received(in_.cc, qe, nullptr, nullptr), 0);
    // The three parts used up one turn, so next_member was 1 and the single message goes to b.
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 1);
}

int routelog_records;
void count_routelog(connectorchild_t *, QE *, int, const char *, int, int) { routelog_records++; }
// Stands for a message store that refuses every message.
int save_fails(connector_t *, QE *, vbuf_t *) { return -1; }

TEST_F(ReceiveTest, RefusedEnqueueLeavesNoRecordOfTheMessage)
{
    routelog_records = 0;
    routelog_dispatch.add = count_routelog;
    // Each accepted message is also copied to b, which gives the test a second place to look for
    // traces of a refused one.
    in_.connector->settings->copy_to = strdup("b");
    qe_db_backend_save = save_fails;
    QE *qe = connector_createqe(in_.cc);
    qe_option_add(qe, KEY_ROUTE, "a");
    EXPECT_NE(connector_handle_received(in_.cc, qe, nullptr, nullptr), 0);
    EXPECT_EQ(routelog_records, 0) << "the route log claims a refused message";
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 0);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 0) << "a copy of a refused message";

    // The same message with a working save is the counterpart: it shows that the log hook does
    // record, so the zero above means something.
    qe_db_backend_save = default_save_;
    qe = connector_createqe(in_.cc);
    qe_option_add(qe, KEY_ROUTE, "a");
    EXPECT_EQ(connector_handle_received(in_.cc, qe, nullptr, nullptr), 0);
    // The counter was not reset after the refusal, so 1 also says that the refused message added
    // nothing.
    EXPECT_EQ(routelog_records, 1);
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 1);
}

// A staged message is in no queue and no log until it is finished; finished in arrival
// order, the saved ones enter their queue in that order and one whose save failed is
// refused without a trace.
TEST_F(ReceiveTest, StagedMessagesEnterTheirQueueOnlyWhenFinished)
{
    routelog_records = 0;
    routelog_dispatch.add = count_routelog;
    const int n = 3;
    // Each slot holds its entry between staging and finishing, and belongs to one message until
    // connector_received_finish has run on it.
    addqe_staged_t staged[n];
    qeid_t ids[n];
    for (int i = 0; i < n; i++) {
        QE *qe = connector_createqe(in_.cc);
        qe_option_add(qe, KEY_DESTADDR, "4917000");
        qe_option_add(qe, MGP_KEY_MESSAGE, std::to_string(i).c_str());
        // 0 means only that the checks passed and the message is staged; the peer's final code
        // comes from connector_received_finish.
        ASSERT_EQ(connector_handle_received_staged(in_.cc, qe, &ids[i], nullptr, &staged[i]), 0);
        ASSERT_NE(staged[i].qe, nullptr) << "not staged: saved and queued at once";
    }
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(routelog_records, 0);
    // The result of saving each message, as the caller reports it: message 1 failed, so its finish
    // returns 1 and the other two return 0.
    int saved[n] = {0, -1, 0};
    int expect[n] = {0, 1, 0};
    for (int i = 0; i < n; i++)
        EXPECT_EQ(connector_received_finish(&staged[i], saved[i]), expect[i]) << i;
    // Finishing an already finished slot does nothing: the log count and queue size below stay at
    // 2.
    EXPECT_EQ(connector_received_finish(&staged[0], 0), 0) << "finished twice";
    EXPECT_EQ(routelog_records, 2);
    ASSERT_EQ(connector_queuesize(a_.connector, 0), 2);
    std::vector<std::string> queued_ids;
    for (QE *qe : queued_entries(a_.connector))
        queued_ids.push_back(qe_id_s(qe));
    // Ids are handed out at staging, so the order of the queue can be compared with them; ids[1]
    // belongs to the refused message and is missing.
    EXPECT_EQ(queued_ids, (std::vector<std::string>{ids[0].id_s, ids[2].id_s}));
}

// The connectors the message store was asked to save for ("" for an orphan).
std::vector<std::string> saved_for;
int save_result;
// Notes the target before answering, so failed attempts are listed too, and an orphan's null
// connector becomes "".
int record_save(connector_t *connector, QE *, vbuf_t *)
{
    saved_for.push_back(connector != nullptr ? connector->name : "");
    return save_result;
}
int kwstore_entries;
int count_kwstore(kwentry_t *, const char *, const char *, const char *, int)
{
    kwstore_entries++;
    return 0;
}

// The message store's slots as they were, put back (with the memory queues) at the end of
// a scope that selected another store.
struct StoreSlots {
    // The initialisers read the slots when the object is created, so it has to be created before
    // another store is selected.
    decltype(qe_db_backend_init) init = qe_db_backend_init;
    decltype(qe_db_backend_shutdown) shutdown = qe_db_backend_shutdown;
    decltype(qe_db_backend_save) save = qe_db_backend_save;
    decltype(qe_db_backend_remove) remove = qe_db_backend_remove;
    decltype(qe_db_backend_release) release = qe_db_backend_release;
    decltype(qe_db_backend_loadall) loadall = qe_db_backend_loadall;
    decltype(qe_db_backend_export) exportall = qe_db_backend_export;
    decltype(qe_db_backend_next) next = qe_db_backend_next;
    decltype(qe_db_backend_queuesize) queuesize = qe_db_backend_queuesize;
    ~StoreSlots()
    {
        // Selecting the store comes first because it fills the slots itself; the saved pointers
        // written after it are the ones that stay.
        qe_db_setbackend(BACKEND_TC); // memory queues again
        qe_db_backend_init = init;
        qe_db_backend_shutdown = shutdown;
        qe_db_backend_save = save;
        qe_db_backend_remove = remove;
        qe_db_backend_release = release;
        qe_db_backend_loadall = loadall;
        qe_db_backend_export = exportall;
        qe_db_backend_next = next;
        qe_db_backend_queuesize = queuesize;
    }
};

// Whatever holds the queue (the memory queues, a store service, the orphans), a message
// whose save fails is refused and leaves no route-log line, report record, keyword-store
// entry or copy behind; the same message saved has them all.
TEST_F(ReceiveTest, FailedSaveLeavesNoTraceWhateverHoldsTheQueue)
{
    struct Case {
        const char *what;
        bool service;
        const char *target; // NULL: no route, an orphan
    } cases[] = {
        {"memory queue", false, "a"},
        {"store service", true, "a"},
        {"orphan", false, nullptr},
    };
    TempDir spool{"zovspool"};
    char *saved_spooldir = spooldir;
    // A heap copy, as it is released with kax_free at the end; the old pointer is kept aside and
    // put back. It must be in place before dlr_init, which then works in the temporary directory.
    spooldir = xstrdup(spool.c_str());
    ASSERT_EQ(dlr_init(), 0);
    routelog_dispatch.add = count_routelog;
    kwstore_db_backend_add = count_kwstore;
    in_.connector->settings->copy_to = strdup("b");
    connector_setflags(in_.connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Lives for one case, so each case starts from the memory queues and the original slots.
        StoreSlots slots;
        if (k.service)
            qe_db_setbackend(BACKEND_SERVICE);
        // Set after the store was selected, or the selection would put its own save function over
        // the recording one.
        qe_db_backend_save = record_save;
        connector_t *target = k.target != nullptr ? connector_getbyname(k.target) : nullptr;
        std::string expect_saved = k.target != nullptr ? k.target : "";
        // The failure runs first, so nothing left by a successful round can hide in its counts.
        for (int result : {-1, 0}) {
            SCOPED_TRACE(result);
            save_result = result;
            saved_for.clear();
            routelog_records = 0;
            kwstore_entries = 0;
            QE *qe = connector_createqe(in_.cc);
            qe_option_add(qe, KEY_DESTADDR, "4917000");
            // The original addresses, the incoming message id and the report request are there so
            // that a saved message has something to leave in the keyword store and the report
            // records.
            qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "4930123");
            qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "4917000");
            qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "peer-7");
            qe_option_replaceint(qe, MGP_KEY_DLR, 1);
            qe->wants_dlr = 1;
            // The id is drawn ahead of queueing, because the entry is given away below and the
            // report record has to be looked up by id afterwards.
            ASSERT_EQ(qe_db_getid(qe), 0);
            std::string id = qe_id_s(qe);
            bool ok = result == 0;
            EXPECT_EQ(connector_addqe_and_log(in_.cc, target, qe, 0, nullptr), ok ? 0 : 1);
            if (ok) // the message, then its copy
                EXPECT_EQ(saved_for, (std::vector<std::string>{expect_saved, "b"}));
            else
                EXPECT_EQ(saved_for, std::vector<std::string>{expect_saved});
            EXPECT_EQ(routelog_records, ok ? 1 : 0);
            // An orphan has no target yet, so even when saved it gets neither a keyword-store
            // entry nor a report record.
            EXPECT_EQ(kwstore_entries, ok && target != nullptr ? 1 : 0);
            dlr_t *dlr = dlr_extractbyid(id.c_str());
            EXPECT_EQ(dlr != nullptr, ok && target != nullptr);
            if (dlr != nullptr) {
                // Takes the record out and gives up the reference, so that the next round starts
                // without it.
                dlr_remove(dlr);
                dlr_release(dlr);
            }
            // The next round must not find the message and its copy from this one.
            registry_.empty_queues();
        }
    }
    // Clears out the orphan that the last, successful round left behind.
    orphans_flush(0);
    kwstore_db_backend_add = nullptr;
    dlr_shutdown();
    kax_free(spooldir);
    spooldir = saved_spooldir;
}

// A decoded message to "a" with the text given.
message_t *decoded(const char *text)
{
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4930123");
    vbuf_append(&m->destaddr, "4917000");
    vbuf_append(&m->message, text);
    return m;
}

int no_credits(connectorchild_t *, int, const char *) { return 16; }

// Rows with several faults show the order: credits (16), then the header (15), then the empty text
// (11). Empty text is a fault only while the connector has REJECT_EMPTY.
TEST_F(ReceiveTest, DecodedMessageIsRefusedInOrder)
{
    struct Case {
        const char *what;
        // The first byte says how many follow. \x05 with only two more bytes cannot be parsed; the
        // full header has five: element 0, length 3, reference 0x2a, three parts, part 1.
        const char *udh; // bytes of the header, length byte first
        // Given apart from the bytes because the header contains a zero byte, where a plain string
        // would end.
        int udhlen;
        const char *text;
        bool reject_empty;
        int want;
        // Defaults to true, so only the row about credits has to mention it.
        bool credits = true;
    } cases[] = {
        {"no credits, before anything else", "\x05\x00\x03", 3, "", true, 16, false},
        {"a header that cannot be parsed, before the text", "\x05\x00\x03", 3, "", true, 15},
        {"empty text on REJECT_EMPTY", nullptr, 0, "", true, 11},
        {"empty text elsewhere", nullptr, 0, "", false, 0},
        {"a header of three parts", "\x05\x00\x03\x2a\x03\x01", 6, "hi", true, 0},
    };
    for (const Case &k : cases) {
        // The flag stays on the connector from row to row, so it is cleared as well as set.
        if (k.reject_empty)
            connector_setflags(in_.connector, CONNECTOR_FLAGS, CONNECTOR_FLAG_REJECT_EMPTY);
        else
            connector_clearflags(in_.connector, CONNECTOR_FLAGS, CONNECTOR_FLAG_REJECT_EMPTY);
        accessuser_dispatch.checkcredit_for_pdus = k.credits ? nullptr : no_credits;
        message_t *m = decoded(k.text);
        if (k.udh)
            vbuf_append2(&m->udh, k.udh, k.udhlen);
        int before = connector_queuesize(a_.connector, 0);
        qeid_t id{};
        EXPECT_EQ(connector_handle_message(in_.cc, m, &id), k.want) << k.what;
        EXPECT_EQ(connector_queuesize(a_.connector, 0) - before, k.want == 0 ? 1 : 0) << k.what;
        // Unlike a queue entry, a decoded message stays the caller's after acceptance and refusal
        // alike.
        message_free(m);
    }
    accessuser_dispatch = {};
}

// Waits until the monotonic clock enters a new second, so that the total queue size, which
// is counted once a second, is counted again.
void next_second()
{
    time_t start = get_timing_secs(nullptr);
    // Gives up after 5 seconds, so a clock that stands still fails the test instead of hanging it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (get_timing_secs(nullptr) == start && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Being a fatal assertion in a helper, it leaves next_second only; the calling test goes on
    // with a recorded failure.
    ASSERT_NE(get_timing_secs(nullptr), start);
}

TEST_F(ReceiveTest, TotalQueueLimitAcceptsTheLastAndRefusesTheNext)
{
    TempDir dir;
    EnvGuard zovdir("ZOVDIR", dir.c_str());
    dynconf3_init();
    // The file must be written before dynconf3_new reads it, and ZOVDIR must point to the
    // directory before that.
    write_file(dir / "server.cfg", "MAXTOTALQUEUESIZE=2\n");
    dynconf3_use(dynconf3_new());
    connector_totalqueuesize_init();
    int codes[4];
    for (int &code : codes) {
        // Without the wait two messages could fall into the same second, and the second would be
        // judged by a total counted before the first was queued.
        next_second();
        message_t *m = decoded("hi");
        code = connector_handle_message(in_.cc, m, nullptr);
        message_free(m);
    }
    // Totals of 0, 1 and 2 let a message in; 3 is above the limit.
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], 0);
    EXPECT_EQ(codes[3], 17);
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 3);
    connector_totalqueuesize_clear();
    dynconf3_destroy();
}

} // namespace

// PARSEMESSAGE reads a text into options: a normal message's text in ISO-8859-1, an MMS's
// subject (its body stays); other message types are left alone. MESSAGE keeps the keyword
// in front of the rest, as keyword models give it.
TEST(ParseMessageOnReceipt, PatternFillsOptionsFromTheText)
{
    ASSERT_EQ(mgp_init_options(), 0); // the pattern names options by keyword
    connector_t *c = connector_create("pm");
    connectorchild_t *cc = connector_createchild(c);
    // Nine characters of two bytes each make the 18. The length is needed because the text starts
    // with a zero byte, and the digit is written \x31 because \0 followed by 1 would be read as a
    // single octal escape.
    const std::string ucs2("\0V\0O\0T\0E\0 \0\x31\0 \0h\0i", 18);
    struct {
        const char *pattern;
        int msgtype;
        int charcode;
        std::string message;
        const char *subject;
        const char *keyword, *destaddr, *want_message;
        // The UCS-2 text goes in with charcode 4 and comes out as ISO-8859-1 with 3, so the
        // charcode has to change together with the text.
        int want_charcode;
    } cases[] = {
        {"KEYWORD DESTADDR MESSAGE", MGP_MSGTYPE_NORMAL, 3, "VOTE 12345 yes please", nullptr,
         "VOTE", "12345", "VOTE yes please", 3},
        {"KEYWORD DESTADDR MESSAGE", MGP_MSGTYPE_NORMAL, 4, ucs2, nullptr, "VOTE", "1", "VOTE hi", 3},
        {"KEYWORD DESTADDR", MGP_MSGTYPE_MMS, 3, "body", "PIC 99", "PIC", "99", "body", 3},
        {"KEYWORD DESTADDR", MGP_MSGTYPE_DLR, 3, "VOTE 1", nullptr, nullptr, nullptr, "VOTE 1",
         3},
        {nullptr, MGP_MSGTYPE_NORMAL, 3, "VOTE 1", nullptr, nullptr, nullptr, "VOTE 1", 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        // A heap copy that this loop frees itself and sets to null again, so connector_free does
        // not meet a freed pointer.
        c->parsemessage = k.pattern != nullptr ? strdup(k.pattern) : nullptr;
        QE *qe = qe_create();
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, k.msgtype);
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, k.charcode);
        qe_option_replace2(qe, MGP_KEY_MESSAGE, k.message.data(), (int)k.message.size());
        // Only the MMS row has a subject: keyword and address come from "PIC 99", and "body" must
        // come back unchanged.
        if (k.subject != nullptr)
            qe_option_replace(qe, MGP_KEY_SUBJECT, k.subject);
        connector_parse_message(cc, qe);
        auto text = [&](int key) {
            const char *v = qe_option_get(qe, key);
            // An option that is not set reads "(none)", so it cannot be mistaken for one set to an
            // empty text.
            return v != nullptr ? std::string(v) : std::string("(none)");
        };
        EXPECT_EQ(text(MGP_KEY_KEYWORD), k.keyword ? k.keyword : "(none)");
        EXPECT_EQ(text(MGP_KEY_DESTADDR), k.destaddr ? k.destaddr : "(none)");
        int len = 0;
        const char *body = qe_get_message(qe, &len, nullptr);
        // Compared by the length returned, so stray bytes after the parsed text would show up.
        EXPECT_EQ(std::string(body != nullptr ? body : "", len), k.want_message);
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_CHARCODE, -1), k.want_charcode);
        qe_free0(qe);
        free(c->parsemessage);
        c->parsemessage = nullptr;
    }
    connector_free(c);
}
