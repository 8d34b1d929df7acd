// The connector log and the PDU log: the lines in the connector's files, the PDU logging
// modes, and the rows of connectorlog and pdulog (SQL text through a recording driver,
// and a round trip through a real MariaDB server).
#include "connector/connectorlog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/qepdu.h"
#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "message/mgpdb.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

// What the pinned clock set in SetUp renders as: 26 characters, with the 42 microseconds padded to
// six digits. The expected lines are compared whole, so this text and the clock values must change
// together.
const char kStamp[] = "2026-03-03 09:05:07.000042";

// The daemon registers the list types at start; so does this program.
const bool lists_registered = [] {
    // The initialiser runs before main, so the list types are known before any fixture creates a
    // connector.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    return true;
}();

// A connector at the general connector level (INFO) and its instance 0; the log server
// runs over a temporary directory on a pinned clock.
class ConnectorLogTest : public testing::Test {
protected:
    // The connector is created last, once the options are initialised, the log server is running
    // and the clock is pinned. A derived fixture has to call this before its own steps.
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        log_clock = test_clock;
        test_clock_secs = local_time(2026, 3, 3, 9, 5, 7);
        test_clock_usecs = 42;
        rename("smsc1");
    }
    void TearDown() override
    {
        // A test may have pointed this at a profile it owns, such as the one on the stack of
        // PduLoggingModes, so the pointer is dropped before anything else is torn down.
        globalprofile = nullptr;
        release();
    }
    // The instance goes before the connector it was created from. The first rename in SetUp gets
    // here with both pointers still null, so both calls have to accept that.
    void release()
    {
        connectorchild_destroy(cc_);
        connector_free_ptr(&conn_);
    }
    // A fresh connector of that name.
    void rename(const char *name)
    {
        // The old connector is destroyed, and its log level, flags, logmessage and logdb_mask go
        // with it. Tests therefore rename first and configure afterwards, and must not keep a copy
        // of conn_ or cc_ across the call.
        release();
        conn_ = connector_create(name);
        cc_ = connectorchild_create(conn_, 0);
    }
    // Returns the whole file, not just the lines added since the last call, so a test that
    // compares twice has to keep its expected text cumulative.
    std::string conlog() const { return logs_.log(std::string("connector.") + conn_->name); }
    std::string pdulog() const { return logs_.log(std::string("pdu.") + conn_->name); }

    TempLogServer logs_;
    connector_t *conn_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// Owns one entry for the length of a test. Logging consumes the logdata record but leaves the
// entry alone, so the entry is freed here; a qepdu_t that points to it merely borrows it.
struct QeGuard {
    QE *qe = qe_create();
    ~QeGuard() { qe_free0(qe); }
};

// Runs events without an entry through connector_log and compares the file once at the end, so an
// unexpected extra line fails the test as surely as a missing one.
TEST_F(ConnectorLogTest, EventLinesAndTags)
{
    struct Case {
        int level;
        connector_event_t event;
        int flags;
        int err;
        const char *reason;
        const char *want; // after the stamp; NULL: nothing written
    };
    const int alltags = LOGDATA_BEGIN | LOGDATA_END | LOGDATA_QUERY | LOGDATA_DELETE |
                        LOGDATA_MODIFY | LOGDATA_DLR | LOGDATA_NOTIFICATION | LOGDATA_ORPHANED;
    // OK or ERR comes from LOGDATA_OK alone, not from the code: flags 0 with code 5 and
    // "Throttled" gives ERR (info="5 Throttled"), while LOGDATA_OK with code 3 and "bye" still
    // gives OK and shows the info. With no tag, code or reason the parentheses vanish as well.
    const Case cases[] = {
        {XLOG_INFO, CONNECTOR_EVENT_SEND, 0, 5, "Throttled", "(0) SEND ERR (info=\"5 Throttled\")"},
        {XLOG_INFO, CONNECTOR_EVENT_CONNECT, LOGDATA_OK, 0, nullptr, "(0) CONNECT OK"},
        // An empty reason counts as none; a failure still shows its code.
        {XLOG_WARNING, CONNECTOR_EVENT_LOGIN, 0, 7, "", "(0) LOGIN ERR (info=\"7\")"},
        {XLOG_INFO, CONNECTOR_EVENT_LOGOUT, LOGDATA_OK | alltags, 3, "bye",
         "(0) LOGOUT OK (begin,end,query,delete,modify,dlr,notification,orphaned,info=\"3 bye\")"},
        {XLOG_INFO, CONNECTOR_EVENT_DELETE, LOGDATA_OK | LOGDATA_ORPHANED, 0, nullptr,
         "(0) DELETE OK (orphaned)"},
        // Above the connector's own level: only freed.
        {XLOG_DEBUG, CONNECTOR_EVENT_SEND, 0, 1, "quiet", nullptr},
    };
    std::string want;
    for (const Case &c : cases) {
        // connector_log takes over the record, also when the level keeps it from being written, so
        // nothing is freed here.
        connector_log(c.level, c.event, cc_, logdata_create2(c.flags, c.err, c.reason));
        if (c.want != nullptr)
            want += std::string(kStamp) + " " + c.want + "\n";
    }
    EXPECT_EQ(conlog(), want);

    // The connector's own level silences its lines; so does a library driver's flag.
    conn_->loglevel = XLOG_WARNING;
    // INFO is less severe than the connector's WARNING, so this line is dropped. The level is then
    // put back and the next record sent at ERROR, so that only the driver's flag can be what
    // silences it.
    connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc_, logdata_create1(LOGDATA_OK, 0));
    conn_->loglevel = XLOG_INFO;
    conn_->protodriver->flags = PROTODRIVER_FLAG_NOLOG;
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_SEND, cc_, logdata_create1(0, 1));
    EXPECT_EQ(conlog(), want);
    // Records are consumed whatever happens to them (the sanitizer sees a leak otherwise).
    connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, nullptr, logdata_create1(0, 0));
}

// The tag in parentheses is derived from the entry's MSGTYPE (key 25), not from flags in the
// record, which carries LOGDATA_OK alone. The tunnel report is passed in as well, but the expected
// text holds no line for it.
TEST_F(ConnectorLogTest, EntryEventsTaggedByMessageType)
{
    QeGuard dlr, tunnel, query, part;
    qe_option_addint(dlr.qe, 25, MGP_MSGTYPE_DLR);
    qe_option_addint(tunnel.qe, 25, MGP_MSGTYPE_TUNNEL_DLR);
    qe_option_addint(query.qe, 25, MGP_MSGTYPE_QUERY_RESP);
    qe_option_addint(part.qe, 133, 3); // PDUSEQMAX

    connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, dlr.qe, logdata_create1(LOGDATA_OK, 0));
    connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, tunnel.qe, logdata_create1(LOGDATA_OK, 0));
    connector_log_qe(cc_, CONNECTOR_EVENT_QUERY, query.qe, logdata_create1(LOGDATA_OK, 0));
    // Only the part number and the entry are filled in. The total comes from the entry's option
    // 133, so part 2 of 3 is written as pdu=2/3, and the event is SEND without being passed.
    qepdu_t pdu{};
    pdu.seqno = 2;
    pdu.qe = part.qe;
    connector_log_qepdu(cc_, &pdu, logdata_create1(LOGDATA_OK, 0));

    // A fresh entry carries MSGTYPE, STATUS and QPRIORITY.
    const std::string s = std::string(kStamp) + " (0) ";
    EXPECT_EQ(conlog(), s + "RECEIVE OK (dlr) 025:5 061:8 118:3\n" +
                            s + "QUERY OK (query) 025:15 061:8 118:3\n" +
                            s + "SEND OK (pdu=2/3) 025:1 061:8 118:3 133:3\n");
}

// The same entry is logged three times: with option numbers, with option names, and with
// logmessage 0, which removes both the message bytes and their length (017) from the line.
TEST_F(ConnectorLogTest, EntryOptionsOnTheLine)
{
    QeGuard e;
    qe_option_add(e.qe, 2, "4711");
    qe_option_add(e.qe, 8, "+4912345");
    // The temporary string ends with this statement, so the entry must hold its own copy of the
    // 160 bytes by the time it is logged.
    qe_option_add2(e.qe, 16, std::string(160, 'A').data(), 160);
    qe_option_add(e.qe, 115, "X-Mailer: skipped");
    qe_option_add(e.qe, 116, "kw");
    // The space in the value is there to show the encoding: "va lue" appears as va+lue, which
    // keeps spaces free to separate the options.
    qe_option_add_custom(e.qe, "name", 4, "va lue", 6);
    qe_option_add(e.qe, 1000, "nokeyword");
    qe_option_add(e.qe, 23, "Kx9-pass"); // a relayed login's
    qe_option_add(e.qe, 24, "Kx9-new");
    conn_->logmessage = 10;

    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, e.qe, logdata_create1(LOGDATA_OK, 0));
    connector_setflags(conn_, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_LOG_NAMES);
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, e.qe, logdata_create1(LOGDATA_OK, 0));
    conn_->logmessage = 0;
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, e.qe, logdata_create1(LOGDATA_OK, 0));

    // 10 of the 160 message bytes in hexadecimal and the length; HEADER and the passwords
    // left out; KEYWORD in hexadecimal; the custom option as name=value; a key without
    // keyword as a number.
    const std::string s = std::string(kStamp) + " (0) SEND OK";
    // Ten bytes of 'A' (0x41), two digits each: logmessage counts message bytes, not characters on
    // the line.
    const std::string hex10 = "41414141414141414141";
    EXPECT_EQ(conlog(),
              s + " 002:4711 008:+4912345 016:" + hex10 +
                  " 017:160 025:1 061:8 118:3 116:6B77 199:name=va+lue 1000:nokeyword\n" +
                  s + " SOURCEADDR:4711 DESTADDR:+4912345 MESSAGE:" + hex10 +
                  " 017:160 MSGTYPE:1 STATUS:8 QPRIORITY:3 KEYWORD:6B77 "
                  "CUSTOM_OPTION:name=va+lue 1000:nokeyword\n" +
                  s + " SOURCEADDR:4711 DESTADDR:+4912345 MSGTYPE:1 STATUS:8 QPRIORITY:3 "
                      "KEYWORD:6B77 CUSTOM_OPTION:name=va+lue 1000:nokeyword\n");
}

// A peer's reason or option value with line breaks, other control bytes and NULs stays
// on its line, complete, with the escapes the other logs use; trailing NULs go.
TEST_F(ConnectorLogTest, PeerTextCannotBreakTheLine)
{
    QeGuard e;
    // The length is explicit because the value contains NULs: 4 bytes up to the line feed, 8 of
    // INJECTED, a NUL, "tail", an escape byte and two trailing NULs make 20. The inner NUL is
    // written as \x00, the last two are dropped.
    qe_option_add2(e.qe, 64, "id\r\nINJECTED\0tail\x1b\0\0", 20);
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, e.qe,
                     logdata_create2(0, 9, "bad\nfake 2026-01-01 line\ttab"));
    EXPECT_EQ(conlog(), std::string(kStamp) +
                            " (0) SEND ERR (info=\"9 bad\\nfake 2026-01-01 line\\ttab\") 025:1 "
                            "061:8 064:id\\r\\nINJECTED\\x00tail\\x1B 118:3\n");
}

// The result is a bit mask: 1 for the PDU log file, 2 for the pdulog table. The file is chosen by
// the flag or by a debug level on its own; the table needs both its flag and a global profile.
TEST_F(ConnectorLogTest, PduLoggingModes)
{
    dbprofile_t profile{};
    struct Case {
        int level;
        int flags;  // CONNECTOR_FLAG_PDULOG
        int flags2; // CONNECTOR_FLAG2_PDULOGDB
        bool profile;
        int want;
    };
    const Case cases[] = {
        {XLOG_INFO, 0, 0, true, 0},
        {XLOG_DEBUG, 0, 0, false, 1},
        {XLOG_ERROR, CONNECTOR_FLAG_PDULOG, 0, false, 1},
        {XLOG_INFO, 0, CONNECTOR_FLAG2_PDULOGDB, true, 2},
        {XLOG_DEBUG2, CONNECTOR_FLAG_PDULOG, CONNECTOR_FLAG2_PDULOGDB, true, 3},
    };
    for (const Case &c : cases) {
        conn_->loglevel = c.level;
        // Clearing with -1 removes the whole flag word, so no case inherits a mode from the one
        // before it.
        connector_clearflags(conn_, CONNECTOR_FLAGS, -1);
        connector_clearflags(conn_, CONNECTOR_FLAGS2, -1);
        connector_setflags(conn_, CONNECTOR_FLAGS, c.flags);
        connector_setflags(conn_, CONNECTOR_FLAGS2, c.flags2);
        globalprofile = c.profile ? &profile : nullptr;
        EXPECT_EQ(connector_logpdu(cc_), c.want) << "level " << c.level;
    }
    EXPECT_EQ(connector_logpdu(nullptr), 0);

    // PDULOGDB without a profile: one warning, then the table is off for the connector.
    globalprofile = nullptr;
    // Back to INFO, since the debug level left by the last case would itself turn on the file and
    // make the result 1 instead of 0.
    conn_->loglevel = XLOG_INFO;
    connector_clearflags(conn_, CONNECTOR_FLAGS, -1);
    connector_setflags(conn_, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PDULOGDB);
    EXPECT_EQ(connector_logpdu(cc_), 0);
    // The first call has cleared the flag, so this one returns 0 without a second warning; the
    // exact comparison of the general log below depends on that.
    EXPECT_EQ(connector_logpdu(cc_), 0);
    EXPECT_EQ(connector_getflags(conn_, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_PDULOGDB, 0);
    // The 16 characters between the bars are taken from the line itself and so are not checked.
    // They start at 28, after the 26 of the stamp and the " |". With an empty log substr throws,
    // which fails the test too.
    std::string general = logs_.log("general");
    EXPECT_EQ(general, std::string(kStamp) +
                           " |" + general.substr(28, 16) +
                           "| WARNING  connector_logpdu: (smsc1,0) LOGPDUDB requires a default DB "
                           "profile\n");
}

TEST_F(ConnectorLogTest, ConnectionLines)
{
    pthread_t self = pthread_self();
    // The thread is written as the bytes of its pthread_t in memory order, two hexadecimal digits
    // each. The buffer is zeroed for a pthread_t shorter than 8 bytes; each snprintf puts its NUL
    // where the next pair begins, and the last one fills tid[16].
    unsigned char id[8] = {0};
    memcpy(id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    char tid[17];
    for (int i = 0; i < 8; i++)
        snprintf(tid + 2 * i, 3, "%02X", id[i]);
    const std::string thread = std::string(", handled by thread ") + tid;

    // Without a PDU logging mode nothing is written.
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "4000",
                                nullptr);
    EXPECT_EQ(pdulog(), "");

    connector_setflags(conn_, CONNECTOR_FLAGS, CONNECTOR_FLAG_PDULOG);
    struct Case {
        connector_event_t event;
        int incoming;
        int error;
        const char *ip, *sockaddr, *port, *tls;
        std::string want; // "" nothing
    };
    // The sign of the error selects the wording: -111 is reported as errno 111, 14 as MGP error
    // 14. An IPv6 address is bracketed before its port, and the socket address is added as "at
    // ..." where it differs from the name connected to. A null or empty address is left out, and
    // the thread is named only for a connection that succeeded.
    const Case cases[] = {
        {CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", "10.0.0.1", "4000", nullptr,
         "Incoming connection from 10.0.0.1:4000 accepted" + thread},
        {CONNECTOR_EVENT_CONNECT, 0, 0, "2001:db8::1", "2001:db8::1", "2775", "TLSv1.3",
         "Connected to [2001:db8::1]:2775, using SSL protocol `TLSv1.3'" + thread},
        {CONNECTOR_EVENT_CONNECT, 0, -111, "smsc.example", "192.0.2.7", "2775", nullptr,
         "Connection to smsc.example:2775 at 192.0.2.7 failed with errno 111"},
        {CONNECTOR_EVENT_CONNECT, 1, 14, "10.0.0.2", nullptr, nullptr, nullptr,
         "Incoming connection from 10.0.0.2 rejected with MGP error 14"},
        {CONNECTOR_EVENT_CONNECT, 0, 0, nullptr, nullptr, nullptr, nullptr, "Connected" + thread},
        {CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.1", nullptr, "4000", nullptr,
         "Disconnected from 10.0.0.1:4000"},
        {CONNECTOR_EVENT_DISCONNECT, 1, 0, "", nullptr, nullptr, nullptr, "Disconnected"},
        {CONNECTOR_EVENT_LOGIN, 0, 0, "10.0.0.1", nullptr, nullptr, nullptr, ""},
    };
    std::string want;
    for (const Case &c : cases) {
        connector_logpdu_connection(cc_, c.event, c.incoming, c.error, c.ip, c.sockaddr, c.port,
                                    c.tls);
        if (!c.want.empty())
            want += std::string(kStamp) + " INFO     (smsc1,0) " + c.want + "\n";
    }
    EXPECT_EQ(pdulog(), want);
}

// ---- SQL rows through a driver that records its statements --------------------------

std::vector<std::string> recorded;
int recording_init(DBH *) { return 0; }
// Stands in for a database: it keeps the statement, reports success and hands back an empty
// result.
int recording_exec(DBH *dbh, const vbuf_t *sql, int, int *err)
{
    // Copied by length, because a statement can contain NUL bytes, as the second row of
    // PduLogRowText does.
    recorded.emplace_back(reinterpret_cast<const char *>(sql->ptr), sql->len);
    *err = 0;
    dbh->dbresult = dbresult_create(0);
    return 0;
}
void recording_register(dbprofile_t *p)
{
    if (p != nullptr) {
        p->func_init = recording_init;
        p->func_exec = recording_exec;
    }
}

// The database profiles of a configuration written into the log server's ZOVDIR.
class ConnectorLogDbTest : public ConnectorLogTest {
protected:
    // The base fixture comes first because use() writes its configuration into the log server's
    // directory. The name RECORD registered here is what TYPE=RECORD in the tests' profiles refers
    // to. The recorded statements are global to the program and would otherwise carry over from
    // the previous test.
    void SetUp() override
    {
        ConnectorLogTest::SetUp();
        dynconf3_init();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_add_registrar(7, "RECORD", recording_register);
        recorded.clear();
    }
    void TearDown() override
    {
        // The global profile is one of those db_destroy removes, so the pointer is cleared first.
        // The registrars go after the profiles, and the base fixture, which frees the connector
        // and ends with the log server, comes last.
        globalprofile = nullptr;
        db_destroy();
        db_clear_registrars();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        dynconf3_destroy();
        ConnectorLogTest::TearDown();
    }
    // Creates the profiles and makes the one named the global profile.
    void use(const std::string &config, const char *profile)
    {
        // Call this once per test: a second call would overwrite conf_, and TearDown discards only
        // the last one. A failed ASSERT returns from this function but not from the test, which
        // then goes on without a global profile.
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", config);
        conf_ = dynconf3_new();
        ASSERT_NE(conf_, nullptr);
        ASSERT_EQ(db_createall(conf_), 0);
        globalprofile = db_findprofile(profile);
        ASSERT_NE(globalprofile, nullptr);
    }

    dynconf3_t *conf_ = nullptr;
};

// The entry mixes options that have a column with ones that must not reach the row, and the
// connector name, address and reason contain quotes and a backslash to show the escaping.
TEST_F(ConnectorLogDbTest, ConnectorLogRowText)
{
    use("TABLE_PREFIX=zt_\nDB rec <\nTYPE=RECORD\n>\n", "rec");
    rename("sm'sc\"1");
    cc_->remoteip = strdup("10.1.2.3");
    // Sets all the bits, so that no event is filtered out. It has to follow rename, which replaced
    // the connector.
    conn_->logdb_mask = -1;
    QeGuard e;
    qe_option_add(e.qe, 8, "o'neil\\");
    qe_option_add2(e.qe, 16, "hello", 5);
    qe_option_add(e.qe, 140, "123456789012"); // ORIGID: a 64-bit column given as text
    qe_option_add(e.qe, 34, "ignored");       // REMOTEIP comes from the instance
    qe_option_add(e.qe, 132, "9");            // PDUSEQ: the record's part number wins
    qe_option_add(e.qe, 200, "no column");
    qe_option_add(e.qe, 23, "Kx9-pass"); // a relayed login's: in no row
    qe_option_addint(e.qe, 133, 2);
    qepdu_t pdu{};
    pdu.seqno = 1;
    pdu.qe = e.qe;
    connector_log_qepdu(cc_, &pdu, logdata_create2(0, 5, "it's refused"));
    // The address was allocated by this test. It is freed and reset here so that TearDown does not
    // meet a dangling pointer.
    free(cc_->remoteip);
    cc_->remoteip = nullptr;

    // The reason column holds the complete log text, stamp included, not just the reason passed
    // in. Inside a single-quoted SQL literal the apostrophe is escaped and the double quotes stay
    // as they are.
    const std::string note =
        std::string(kStamp) + " (0) SEND ERR (pdu=1/2,info=\"5 it\\'s refused\")";
    ASSERT_EQ(recorded.size(), 1u);
    // The scts value is the log stamp without its microseconds, smscop 4 is the SEND event, and
    // origid stands unquoted because its column is numeric. Of the message only the length, 5, is
    // stored. The part number is 1 from the PDU, not the 9 in the entry.
    EXPECT_EQ(recorded[0],
              "INSERT INTO zt_connectorlog (instance, retcode, smscop, scts, connector, remoteip, "
              "reason, destaddr, messagelen, msgtype, qpriority, pduseqmax, origid, pduseq) "
              "VALUES (0, 5, 4, '2026-03-03 09:05:07', 'sm\\'sc\"1', '10.1.2.3', '" +
                  note + "', 'o\\'neil\\\\', 5, 1, 3, 2, 123456789012, 1)");
}

TEST_F(ConnectorLogDbTest, EventMaskSelectsRows)
{
    use("DB rec <\nTYPE=RECORD\n>\n", "rec");
    // Bit n of the mask admits event n: 0x3FFC has bits 2 to 13 set, which is just the list of
    // events expected below.
    conn_->logdb_mask = 0x3FFC; // LOGIN and MESSAGE groups
    for (int ev = CONNECTOR_EVENT_CONNECT; ev <= CONNECTOR_EVENT_DELETE; ev++)
        connector_log(XLOG_INFO, (connector_event_t)ev, cc_, logdata_create1(LOGDATA_OK, 0));
    std::vector<int> events;
    const std::string head = "VALUES (0, 0, "; // instance, retcode, then smscop
    for (const std::string &sql : recorded) {
        // With instance and return code both 0, the number after this prefix is smscop; stoi stops
        // at the comma that follows it.
        size_t at = sql.find(head);
        ASSERT_NE(at, std::string::npos) << sql;
        events.push_back(std::stoi(sql.substr(at + head.size())));
    }
    EXPECT_EQ(events, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

    // Without a profile no row is written, whatever the mask.
    recorded.clear();
    globalprofile = nullptr;
    conn_->logdb_mask = -1;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc_, logdata_create1(LOGDATA_OK, 0));
    EXPECT_TRUE(recorded.empty());
}

// The statement with its wall-clock time and milliseconds replaced by T and MS once
// they have the right form.
std::string mask_created(const std::string &sql)
{
    // These columns do not follow the pinned log clock, so only their form is checked. A statement
    // that lacks the form is returned unchanged, and the caller's comparison then fails showing
    // the real text.
    const std::string head = "VALUES ('";
    size_t at = sql.find(head);
    if (at == std::string::npos)
        return sql;
    size_t t = at + head.size();
    // A 'd' stands for any digit; the other characters, with the closing quote and the comma, must
    // match exactly.
    const std::string form = "dddd-dd-dd dd:dd:dd', ";
    for (size_t i = 0; i < form.size(); i++)
        if (t + i >= sql.size() || (form[i] == 'd' ? !isdigit((unsigned char)sql[t + i])
                                                   : sql[t + i] != form[i]))
            return sql;
    size_t ms = t + form.size(), end = ms;
    while (end < sql.size() && isdigit((unsigned char)sql[end]))
        end++;
    // Accepts one to three digits followed by a comma, so 0 to 999: ('2026-03-03 09:05:07', 42,
    // "R" becomes (T, MS, "R".
    if (end == ms || end - ms > 3 || sql.compare(end, 2, ", ") != 0)
        return sql;
    return sql.substr(0, at) + "VALUES (T, MS" + sql.substr(end);
}

TEST_F(ConnectorLogDbTest, PduLogRowText)
{
    use("TABLE_PREFIX=zt_\nDB rec <\nTYPE=RECORD\n>\n", "rec");
    rename("sm'sc\"1");
    // The two direct calls write their rows although PDULOGDB is not set yet; the connection line
    // after them goes through the logging mode and needs the flag.
    connector_logpdu_db(cc_, 1, 7, 0, "0x00000004 (submit_sm)", "datalen:12 it's");
    // A transaction number or status of -1 leaves its column out of the statement, while a null
    // operation is written as NULL. The buffer's length of 3 includes the NUL in the middle.
    connector_logpdu_db_buf(cc_, 0, -1, -1, nullptr, "a\0b", 3);
    connector_setflags(conn_, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PDULOGDB);
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.1", nullptr,
                                nullptr, nullptr);
    ASSERT_EQ(recorded.size(), 3u);
    const std::string head = "INSERT INTO zt_pdulog (created, msecs, rw, connector, instance, "
                             "operation";
    const std::string name = "'sm\\'sc\"1', 0, ";
    EXPECT_EQ(mask_created(recorded[0]),
              head + ", trn, status, pdu) VALUES (T, MS, \"R\", " + name +
                  "'0x00000004 (submit_sm)', 7, 0, 'datalen:12 it\\'s')");
    // The length of 6 keeps the embedded NUL: quote, a, NUL, b, quote, parenthesis. Without it the
    // expected text would end after the a.
    EXPECT_EQ(mask_created(recorded[1]),
              head + ", pdu) VALUES (T, MS, \"W\", " + name + "NULL, " +
                  std::string("'a\0b')", 6));
    // A connection line has no PDU: its text goes into the operation column and pdu is NULL.
    EXPECT_EQ(mask_created(recorded[2]), head + ", pdu) VALUES (T, MS, \"W\", " + name +
                                             "'Disconnected from 10.0.0.1', NULL)");
}

// ---- Against the server ---------------------------------------------------------------

class ConnectorLogServerTest : public ConnectorLogDbTest {
protected:
    void SetUp() override
    {
        ConnectorLogDbTest::SetUp();
        MARIADB_REQUIRE(server_, why_);
        // Both tables, connectorlog with the columns the gateway knows.
        std::string cols;
        // The columns are generated from the gateway's own table description, which ends at key 0,
        // so a column added there also appears in the test table. Types other than string, time
        // and 64-bit integer become INT.
        for (const dbcol_t *c = tableinfo_find("connectorlog")->dbcols; c->key != 0; c++)
            cols += std::string(", `") + c->name + "` " +
                    (c->type == MGP_TYPE_STRING ? "VARCHAR(255)"
                     : c->type == MGP_TYPE_TIME ? "DATETIME"
                     : c->type == MGP_TYPE_INT64 ? "BIGINT"
                                                 : "INT");
        // Dropping the tables first removes rows left by an earlier test, since the queries below
        // expect exactly one row. The zc_ prefix has to match TABLE_PREFIX in the profile.
        ASSERT_EQ(mariadb_root_sql("CREATE DATABASE IF NOT EXISTS zovclog;"
                                   "DROP TABLE IF EXISTS zovclog.zc_connectorlog, "
                                   "zovclog.zc_pdulog;"
                                   "CREATE TABLE zovclog.zc_connectorlog (rowid INT AUTO_INCREMENT "
                                   "PRIMARY KEY" + cols + ");"
                                   "CREATE TABLE zovclog.zc_pdulog (created DATETIME, msecs INT, "
                                   "rw CHAR(1), connector VARCHAR(64), instance INT, operation "
                                   "VARCHAR(255), trn INT, status INT, pdu BLOB)"),
                  0);
        use("TABLE_PREFIX=zc_\nDB sock <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
            "DBNAME=zovclog\nSOCKET=" + server_->socket + "\n>\n",
            "sock");
    }
    std::string query(const std::string &sql)
    {
        std::string out;
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(mariadb_root_sql("USE zovclog; " + sql, &out), 0) << sql;
        return out;
    }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

// Names, reasons and values with quotes and SQL in them arrive as they were sent.
TEST_F(ConnectorLogServerTest, RowsKeepHostileTexts)
{
    rename("it's \"q\"");
    conn_->logdb_mask = -1;
    // Unescaped, the apostrophe would end the SQL literal and start a second statement, and the
    // final backslash would swallow the closing quote.
    const char *hostile = "x'); DROP TABLE zc_connectorlog; -- \\";
    QeGuard e;
    qe_option_add(e.qe, 8, hostile);
    qe_option_add2(e.qe, 16, "hello", 5);
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, e.qe, logdata_create2(0, 5, hostile));
    connector_logpdu_db_buf(cc_, 1, 5, -1, hostile, "p\"q'r", 5);

    // The reason is only searched for the text because it is stored within the whole stamped log
    // line. The backslash was sent once; the query output shows it doubled.
    EXPECT_EQ(query("SELECT connector, retcode, smscop, destaddr, messagelen, "
                    "LOCATE('DROP TABLE', reason) > 0 FROM zc_connectorlog"),
              "it's \"q\"\t5\t4\tx'); DROP TABLE zc_connectorlog; -- \\\\\t5\t1\n");
    // The status was passed as -1, so its column stays NULL and IS NULL yields 1.
    EXPECT_EQ(query("SELECT rw, connector, instance, operation, trn, status IS NULL, pdu "
                    "FROM zc_pdulog"),
              "R\tit's \"q\"\t0\tx'); DROP TABLE zc_connectorlog; -- \\\\\t5\t1\tp\"q'r\n");
}

} // namespace
