// The message store: its backend vector, the dispatchers, the record layout, and the
// Tokyo Cabinet and LevelDB backends.
#include "store/qedb.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/storage.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/seqno.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "store/groupwait.h"
#include "store/ldb.h"
#include "store/qeload.h"
#include "store/services.h"
#include "store/tc.h"

#define QE_DB_NAME "qe"
// Connector name, NUL, and the 4-byte field that opens every packed message.
#define QE_RECORD_HEAD 4

// ---- The vector ----------------------------------------------------------------------------

int (*qe_db_backend_init)(void) = qe_tc_init;
void (*qe_db_backend_shutdown)(void) = qe_tc_shutdown;
int (*qe_db_backend_save)(connector_t *, QE *, vbuf_t *) = qe_tc_save;
int (*qe_db_backend_remove)(QE *, int) = qe_tc_remove;
void (*qe_db_backend_release)(QE *) = nullptr;
int (*qe_db_backend_loadall)(void) = qe_tc_loadall;
void (*qe_db_backend_cleanup)(void) = nullptr;
int (*qe_db_backend_export)(FILE *) = qe_tc_export;
QE *(*qe_db_backend_next)(connectorchild_t *, qe_match_t *) = nullptr;
int (*qe_db_backend_queuesize)(connector_t *) = nullptr;
int (*qe_db_backend_queuesize_cc)(connectorchild_t *) = nullptr;
int (*qe_db_backend_collect)(connectorchild_t *, qe_collect_func_t, const char *, const char *,
                             qe_match_t *) = nullptr;
QE *(*qe_db_backend_extractid)(connector_t *, void *) = nullptr;
QE *(*qe_db_backend_find)(qe_match_t *) = nullptr;
int (*qe_db_backend_move)(connectorchild_t *, void *) = nullptr;
int (*qe_db_backend_clear)(void) = nullptr;
int (*qe_db_backend_expire)(void) = nullptr;
int (*qe_db_backend_reroute)(reroute_arg_t *) = nullptr;

static int queue_internally = 1;
// The named service holding the messages, once selected.
static std::atomic<service_t *> qe_service{nullptr};

// The slots no file backend fills.
static void empty_service_only_slots(void)
{
    qe_db_backend_cleanup = nullptr;
    qe_db_backend_queuesize_cc = nullptr;
    qe_db_backend_collect = nullptr;
    qe_db_backend_extractid = nullptr;
    qe_db_backend_find = nullptr;
    qe_db_backend_move = nullptr;
    qe_db_backend_clear = nullptr;
    qe_db_backend_expire = nullptr;
    qe_db_backend_reroute = nullptr;
}

void qe_db_setbackend(backend_t backend)
{
    switch (backend) {
    case BACKEND_TC:
    case BACKEND_LEVELDB: {
        bool tc = backend == BACKEND_TC;
        qe_db_backend_init = tc ? qe_tc_init : qe_leveldb_init;
        qe_db_backend_shutdown = tc ? qe_tc_shutdown : qe_leveldb_shutdown;
        qe_db_backend_save = tc ? qe_tc_save : qe_leveldb_save;
        qe_db_backend_remove = tc ? qe_tc_remove : qe_leveldb_remove;
        qe_db_backend_loadall = tc ? qe_tc_loadall : qe_leveldb_loadall;
        qe_db_backend_export = tc ? qe_tc_export : qe_leveldb_export;
        qe_db_backend_release = nullptr;
        qe_db_backend_queuesize = nullptr;
        // next stays as it was: a store is selected once, so it is still empty.
        empty_service_only_slots();
        queue_internally = 1;
        break;
    }
    case BACKEND_SERVICE:
        qe_db_backend_init = nullptr;
        qe_db_backend_shutdown = nullptr;
        qe_db_backend_save = qe_service_save;
        qe_db_backend_remove = qe_service_remove;
        qe_db_backend_release = qe_service_release;
        qe_db_backend_loadall = nullptr;
        qe_db_backend_export = nullptr;
        qe_db_backend_next = qe_service_next;
        qe_db_backend_queuesize = qe_service_queuesize;
        empty_service_only_slots();
        queue_internally = 0;
        break;
    default:
        break;
    }
}

void qe_db_use_service(service_t *service)
{
    qe_service = service;
    qe_db_setbackend(BACKEND_SERVICE);
}

service_t *qe_db_service(void)
{
    return qe_service.load();
}

// ---- Dispatchers ---------------------------------------------------------------------------

int qe_db_init(void)
{
    return qe_db_backend_init != nullptr ? qe_db_backend_init() : 0;
}

int qe_db_loadall(void)
{
    return qe_db_backend_loadall != nullptr ? qe_db_backend_loadall() : 0;
}

void qe_db_shutdown(void)
{
    if (qe_db_backend_shutdown != nullptr)
        qe_db_backend_shutdown();
    qe_service = nullptr;
}

void qe_db_cleanup(void)
{
    if (qe_db_backend_cleanup != nullptr)
        qe_db_backend_cleanup();
}

int qe_export(FILE *file)
{
    return qe_db_backend_export != nullptr ? qe_db_backend_export(file) : 0;
}

int qe_db_queue_internally(void)
{
    return queue_internally;
}

// Tickets name the store in their top two bits; 0 is a save that is done already.
static const int QE_DB_TICKET_SHIFT = 62;
static const qe_db_ticket_t QE_DB_TICKET_LEVELDB = (qe_db_ticket_t)1 << QE_DB_TICKET_SHIFT;
static const qe_db_ticket_t QE_DB_TICKET_TC = (qe_db_ticket_t)2 << QE_DB_TICKET_SHIFT;
static const qe_db_ticket_t QE_DB_TICKET_NUMBER = ((qe_db_ticket_t)1 << QE_DB_TICKET_SHIFT) - 1;

static int qe_leveldb_stage(connector_t *connector, QE *qe, vbuf_t *value,
                            qe_db_ticket_t *ticket);
static int qe_tc_stage(connector_t *connector, QE *qe, vbuf_t *value, qe_db_ticket_t *ticket);
static int qe_tc_wait(uint64_t ticket);
static leveldb_t *qe_ldb = nullptr;

// The staged form of the selected backend, NULL when it has none (a service, or a save
// slot a test filled).
typedef int (*qe_stage_func_t)(connector_t *, QE *, vbuf_t *, qe_db_ticket_t *);
static qe_stage_func_t qe_db_stage_func(void)
{
    if (qe_db_backend_save == qe_leveldb_save)
        return qe_leveldb_stage;
    if (qe_db_backend_save == qe_tc_save)
        return qe_tc_stage;
    return nullptr;
}

static int qe_db_stage_with(qe_stage_func_t stage, connector_t *connector, QE *qe, vbuf_t *work,
                            qe_db_ticket_t *ticket)
{
    if (work != nullptr)
        return stage(connector, qe, work, ticket);
    // A typical record fits, so that saving costs no heap block.
    char inline_buf[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, inline_buf, sizeof inline_buf);
    int result = stage(connector, qe, &buf, ticket);
    vbuf_freeptr(&buf);
    return result;
}

// The backend's save at once, with its own result.
static int qe_db_save_now(connector_t *connector, QE *qe, vbuf_t *work)
{
    if (work != nullptr)
        return qe_db_backend_save(connector, qe, work);
    char inline_buf[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, inline_buf, sizeof inline_buf);
    int result = qe_db_backend_save(connector, qe, &buf);
    vbuf_freeptr(&buf);
    return result;
}

// The bulk save open on this thread: the tickets it staged, with the ids for the log.
struct qe_db_batch_t {
    int depth = 0;
    std::vector<std::pair<qe_db_ticket_t, std::string>> staged;
};
static thread_local qe_db_batch_t qe_db_batch;

void qe_db_batch_begin(void)
{
    qe_db_batch.depth++;
}

int qe_db_batch_end(void)
{
    if (qe_db_batch.depth <= 0 || --qe_db_batch.depth > 0)
        return 0;
    std::vector<std::pair<qe_db_ticket_t, std::string>> staged;
    staged.swap(qe_db_batch.staged);
    if (staged.empty())
        return 0;
    // Staged in order on one store: once the last is decided every earlier one is, and
    // asking each for its result then costs no wait.
    qe_db_save_wait(staged.back().first);
    int failed = 0;
    for (const auto &[ticket, id] : staged) {
        if (qe_db_save_wait(ticket) == 0)
            continue;
        xlog(XLOG_ERROR, "%s: could not save message %s\n", __func__, id.c_str());
        failed++;
    }
    xlog(XLOG_DEBUG, "%s: %zu messages saved, %d refused\n", __func__, staged.size() - failed,
         failed);
    return failed;
}

int qe_db_save(connector_t *connector, QE *qe, vbuf_t *work)
{
    if (qe == nullptr || (qe->flags & QE_FLAG_NOSAVE))
        return 0;
    if (qe_db_backend_save == nullptr)
        return 0;
    qe_stage_func_t stage = qe_db_stage_func();
    if (stage == nullptr)
        return qe_db_save_now(connector, qe, work);
    if (qe_db_batch.depth > 0) {
        qe_db_ticket_t ticket = 0;
        if (qe_db_stage_with(stage, connector, qe, work, &ticket) != 0)
            return -1;
        if (ticket != 0)
            qe_db_batch.staged.emplace_back(ticket, qe->id_s);
        return 0;
    }
    int had = qe->flags & QE_FLAG_STORED_LEVELDB;
    qe_db_ticket_t ticket = 0;
    if (qe_db_stage_with(stage, connector, qe, work, &ticket) != 0)
        return -1;
    if (qe_db_save_wait(ticket) != 0) {
        // Nothing of a failed LevelDB group reached the database. (A hash-file record was
        // written, only its sync failed: its flag stays, so that a removal deletes it.)
        qe->flags = (qe->flags & ~QE_FLAG_STORED_LEVELDB) | had;
        return -1;
    }
    return 0;
}

int qe_db_save_staged(connector_t *connector, QE *qe, vbuf_t *work, qe_db_ticket_t *ticket)
{
    if (qe == nullptr || (qe->flags & QE_FLAG_NOSAVE) || qe_db_backend_save == nullptr) {
        *ticket = 0;
        return 0;
    }
    qe_stage_func_t stage = qe_db_stage_func();
    if (stage == nullptr) {
        if (qe_db_save_now(connector, qe, work) != 0)
            return -1;
        *ticket = 0;
        return 0;
    }
    qe_db_ticket_t staged = 0;
    if (qe_db_stage_with(stage, connector, qe, work, &staged) != 0)
        return -1;
    *ticket = staged;
    return 0;
}

int qe_db_save_wait(qe_db_ticket_t ticket)
{
    if (ticket == 0)
        return 0;
    uint64_t number = ticket & QE_DB_TICKET_NUMBER;
    switch (ticket & ~QE_DB_TICKET_NUMBER) {
    case QE_DB_TICKET_LEVELDB:
        return ldb_wait_record(qe_ldb, number);
    case QE_DB_TICKET_TC:
        return qe_tc_wait(number);
    default:
        return -1;
    }
}

int qe_db_remove(QE *qe, int flag)
{
    if (qe == nullptr ||
        !(qe->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_STORED_SERVICE)))
        return 0;
    return qe_db_backend_remove != nullptr ? qe_db_backend_remove(qe, flag) : 0;
}

void qe_db_release(QE *qe)
{
    if (qe_db_backend_release != nullptr)
        qe_db_backend_release(qe);
}

QE *qe_db_next(connectorchild_t *cc, qe_match_t *match)
{
    return qe_db_backend_next != nullptr ? qe_db_backend_next(cc, match) : nullptr;
}

int qe_db_queuesize(connector_t *connector)
{
    return qe_db_backend_queuesize != nullptr ? qe_db_backend_queuesize(connector) : 0;
}

int qe_db_queuesize_cc(connectorchild_t *cc)
{
    return qe_db_backend_queuesize_cc != nullptr ? qe_db_backend_queuesize_cc(cc) : 0;
}

int qe_db_collect(connectorchild_t *cc, qe_collect_func_t func, const char *connector,
                  const char *username, qe_match_t *match)
{
    return qe_db_backend_collect != nullptr
               ? qe_db_backend_collect(cc, func, connector, username, match)
               : 0;
}

QE *qe_db_extractid(connector_t *connector, void *node)
{
    return qe_db_backend_extractid != nullptr ? qe_db_backend_extractid(connector, node)
                                              : nullptr;
}

QE *qe_db_find(qe_match_t *match)
{
    return qe_db_backend_find != nullptr ? qe_db_backend_find(match) : nullptr;
}

int qe_db_move(connectorchild_t *cc, void *arg)
{
    return qe_db_backend_move != nullptr ? qe_db_backend_move(cc, arg) : 0;
}

int qe_db_clear(void)
{
    return qe_db_backend_clear != nullptr ? qe_db_backend_clear() : 0;
}

int qe_db_expire(void)
{
    return qe_db_backend_expire != nullptr ? qe_db_backend_expire() : 0;
}

int qe_db_reroute(reroute_arg_t *arg)
{
    return qe_db_backend_reroute != nullptr ? qe_db_backend_reroute(arg) : 0;
}

// ---- Records -------------------------------------------------------------------------------

int qe_db_getid(QE *qe)
{
    if (qe == nullptr)
        return -1;
    if (qe->id_s[0] != '\0')
        return 0;
    int64_t id = 0;
    char text[SEQNO_TEXT_SIZE];
    if (xgetseqno(&id, text) != 0)
        return -1;
    qe_option_addint64(qe, MGP_KEY_ID, id);
    // With UUID ids the text is not the number.
    snprintf(qe->id_s, sizeof qe->id_s, "%s", text);
    return 0;
}

// Builds the record value; -1 when the message has no id.
static int qe_db_pack(connector_t *connector, QE *qe, vbuf_t *value)
{
    static const char fn[] = "qe_db_pack_and_store";
    if (qe == nullptr || qe->id_s[0] == '\0')
        return -1;
    vbuf_init(value);
    if (connector != nullptr && connector->name != nullptr)
        vbuf_append(value, connector->name);
    vbuf_appendbyte(value, 0);
    storage_pack_qe(value, qe);
    int keylen = (int)strlen(qe->id_s);
    if (connector != nullptr)
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n", fn,
                connector->name, vbuf_length(value), keylen);
    else
        xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", fn, vbuf_length(value),
             keylen);
    return 0;
}

int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *value, qe_store_func_t store)
{
    if (qe_db_pack(connector, qe, value) != 0)
        return -1;
    return store(connector, qe, value);
}

QE *qe_db_unpack_qe(const char *value, int len, const char **name)
{
    if (value == nullptr || len <= 0)
        return nullptr;
    const char *nul = static_cast<const char *>(memchr(value, 0, (size_t)len));
    if (nul == nullptr)
        return nullptr;
    int rest = len - (int)(nul - value); // the NUL and what follows
    if (rest < 1 + QE_RECORD_HEAD)
        return nullptr;
    QE *qe = qe_create();
    const char *options = nul + 1 + QE_RECORD_HEAD;
    if (qe_unpack_options(qe, options, rest - 1 - QE_RECORD_HEAD) != 0) {
        qe_free0(qe);
        return nullptr;
    }
    if (name != nullptr)
        *name = value;
    return qe;
}

static bool qe_db_key_is_number(const char *key, int keylen)
{
    for (int i = 0; i < keylen; i++)
        if (key[i] < '0' || key[i] > '9')
            return false;
    return keylen > 0;
}

int qe_db_setid(QE *qe, const char *id, int len)
{
    if (qe == nullptr || id == nullptr || len <= 0 || len >= QE_ID_SIZE ||
        memchr(id, 0, (size_t)len) != nullptr)
        return -1;
    qe_option_add2(qe, MGP_KEY_ID, id, len);
    if (!qe_db_key_is_number(id, len)) {
        // A UUID id is no number, and read as one it is 0 for every such message: queues
        // order and find their entries by that number, so two loaded messages would be
        // taken for one. Each gets a number of its own, below all the counter gives.
        static std::atomic<int64_t> loaded{0};
        qe_option_addint64(qe, MGP_KEY_ID, --loaded);
    }
    // A UUID id is no number: the text is what the record is found by.
    memcpy(qe->id_s, id, (size_t)len);
    qe->id_s[len] = '\0';
    return 0;
}

bool qe_db_key_usable(const char *key, int keylen)
{
    // The key is the id text; one that cannot be an id would never be removed again.
    if (key == nullptr || keylen <= 0 || keylen >= QE_ID_SIZE)
        return false;
    // An id is text: with a NUL inside, the id in memory would be shorter than the key.
    if (memchr(key, 0, (size_t)keylen) != nullptr) {
        xlog(XLOG_WARNING, "%s: key of %d bytes holds a NUL byte, record ignored\n",
             "qe_db_add_from_data", keylen);
        return false;
    }
    return true;
}

void qe_db_hand_over(QE *qe, const char *name, const char *key, int keylen,
                     qe_load_func_t func, void *arg, int flags)
{
    qe_db_setid(qe, key, keylen);
    xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", "qe_db_add_from_data", keylen, key);
    qe->flags |= flags;
    func(qe, name, arg);
    periodic_log("loaded QE from the database", nullptr);
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int len,
                        qe_load_func_t func, void *arg, int flags)
{
    if (!qe_db_key_usable(key, keylen))
        return -1;
    const char *name = nullptr;
    QE *qe = qe_db_unpack_qe(value, len, &name);
    if (qe == nullptr)
        return -1;
    qe_db_hand_over(qe, name, key, keylen, func, arg, flags);
    return 0;
}

struct save_all_t {
    connector_t *connector;
    int result;
};

static void save_one(void *item, void *arg)
{
    auto *s = static_cast<save_all_t *>(arg);
    int r = qe_db_save(s->connector, static_cast<QE *>(item), nullptr);
    if (r != 0)
        s->result = r;
}

static void collect_list(void *value, void *arg)
{
    static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
}

int qe_db_save_all(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    save_all_t s = {nullptr, 0};
    // Staged under the list locks, waited for once after them.
    qe_db_batch_begin();
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr ||
            (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        s.connector = connector;
        connector_queuelock(connector);
        std::vector<list_t *> lists;
        tree_foreach(connector->queues, collect_list, &lists);
        for (list_t *list : lists) {
            mutex_lock(list->permanentlock);
            list_foreach(list, save_one, &s);
            mutex_unlock(list->permanentlock);
        }
        connector_queueunlock(connector);
    }
    if (qe_db_batch_end() != 0)
        s.result = -1;
    return s.result;
}

// The loader of the daemon: queues the message on its connector, without saving it again.
static void load_into_queues(QE *qe, const char *name, void *arg)
{
    connector_load_one(qe, name, static_cast<int *>(arg));
}

// ---- Tokyo Cabinet -------------------------------------------------------------------------

static TCHDB *qe_tc = nullptr;
static mutex_t *qe_tc_lock = nullptr;
// Under LevelDB the hash file (and qe_tc_lock with it) goes while connector threads may
// be removing messages: this lock, which lives as long as the process, keeps the handle
// from going between a thread's test of it and its use (shared), and is held exclusively
// to close it. Taken before qe_tc_lock.
static std::shared_mutex qe_tc_handle_lock;
// While the hash file is walked it is not closed, even when the walk drains it.
static int qe_tc_walking = 0;

// Opens "qe.hdb"; with existing_only a missing file is no error, but one that is there
// and does not open is: its messages would be lost.
// The message-id limit the hash file carried, taken over by the counter. A file opened
// only to drain it (under LevelDB) gives the limit up once the counter file holds it, so
// that it can run empty.
static int qe_tc_take_limit(int drain)
{
    if (qe_tc == nullptr)
        return 0;
    int size = 0;
    void *limit = tchdbget(qe_tc, SEQNO_CARRY_KEY, (int)sizeof SEQNO_CARRY_KEY - 1, &size);
    if (limit == nullptr)
        return 0;
    int rc = seqno_floor(static_cast<const char *>(limit), (size_t)size);
    tcfree(limit);
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: the message-id limit in `%s.hdb' could not be taken over\n",
             "qe_tc_init", QE_DB_NAME);
        return -1;
    }
    if (drain && !spool_readonly)
        tchdbout(qe_tc, SEQNO_CARRY_KEY, (int)sizeof SEQNO_CARRY_KEY - 1);
    return 0;
}

static int qe_tc_init2(int existing_only)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "qe_tc_init");
    int result = tc_init2(QE_DB_NAME, &qe_tc, 0, TC_INIT_HELD | (existing_only ? TC_INIT_EXISTING : 0));
    if (qe_tc != nullptr && qe_tc_lock == nullptr)
        qe_tc_lock = mutex_create();
    if (result == 0 && qe_tc_take_limit(existing_only) != 0)
        result = -1;
    return result;
}

int qe_tc_init(void)
{
    return qe_tc_init2(0);
}

void qe_tc_shutdown(void)
{
    mutex_destroy(qe_tc_lock);
    qe_tc_lock = nullptr;
    tc_close(qe_tc);
    qe_tc = nullptr;
}

static void log_tc_save_failed(const char *fn, connector_t *connector, const QE *qe,
                               const char *err)
{
    if (connector != nullptr)
        CONNLOG(connector, XLOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", fn,
                connector->name, qe->id_s, err);
    else
        xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", fn, qe->id_s, err);
}

// Syncs the hash file with the message-id counter's limit put in first: one sync makes
// the records put before it and the limit above their ids durable together. Caller holds
// the handle (shared), and qe_tc_lock when locked.
static bool qe_tc_sync_carrying(bool locked)
{
    char limit[SEQNO_TEXT_SIZE];
    uint64_t carry = seqno_carry(limit);
    if (carry != 0) {
        if (!locked)
            mutex_lock(qe_tc_lock);
        bool put = tc_put(qe_tc, SEQNO_CARRY_KEY, (int)sizeof SEQNO_CARRY_KEY - 1, limit,
                          (int)strlen(limit));
        if (!locked)
            mutex_unlock(qe_tc_lock);
        if (!put)
            return false;
    }
    if (!tchdbsync(qe_tc))
        return false;
    if (carry != 0)
        seqno_carried(carry);
    return true;
}

static int qe_tc_put(connector_t *connector, QE *qe, vbuf_t *value)
{
    static const char fn[] = "qe_tc_save";
    std::shared_lock<std::shared_mutex> handle(qe_tc_handle_lock);
    if (qe_tc == nullptr)
        return -1;
    mutex_lock(qe_tc_lock);
    // The peer is told "accepted" once this returns: the record must survive a power cut.
    bool ok = tc_put(qe_tc, qe->id_s, (int)strlen(qe->id_s), vbuf_notnull(value),
                       vbuf_length(value)) &&
              qe_tc_sync_carrying(true);
    const char *err = ok ? nullptr : tchdberrmsg(tchdbecode(qe_tc));
    mutex_unlock(qe_tc_lock);
    if (!ok) {
        log_tc_save_failed(fn, connector, qe, err);
        return -1;
    }
    qe->flags |= QE_FLAG_STORED_TC;
    return 0;
}

int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *work)
{
    // Before qe_db_init there is no store to write to (programs and tests that queue
    // without one); start-up never runs the connectors without it.
    if (qe_tc == nullptr)
        return 0;
    return qe_db_pack_and_store(connector, qe, work, qe_tc_put);
}

// Staged saves of the hash file: the put is made at once and unsynced, numbered in the
// order the puts completed; one sync then covers every put numbered before it began.
static std::mutex qe_tc_sync_lock;
static group_waiters_t qe_tc_waiters;
static uint64_t qe_tc_puts = 0;    // the number of the last completed put
static uint64_t qe_tc_synced = 0;  // every put up to here is decided
static bool qe_tc_syncing = false;
static group_fails_t qe_tc_fails;

static int qe_tc_stage(connector_t *connector, QE *qe, vbuf_t *value, qe_db_ticket_t *ticket)
{
    static const char fn[] = "qe_tc_save";
    if (qe_tc == nullptr) {
        *ticket = 0;
        return 0;
    }
    if (qe_db_pack(connector, qe, value) != 0)
        return -1;
    std::shared_lock<std::shared_mutex> handle(qe_tc_handle_lock);
    if (qe_tc == nullptr)
        return -1;
    mutex_lock(qe_tc_lock);
    bool ok = tc_put(qe_tc, qe->id_s, (int)strlen(qe->id_s), vbuf_notnull(value),
                       vbuf_length(value));
    const char *err = ok ? nullptr : tchdberrmsg(tchdbecode(qe_tc));
    mutex_unlock(qe_tc_lock);
    if (!ok) {
        log_tc_save_failed(fn, connector, qe, err);
        return -1;
    }
    qe->flags |= QE_FLAG_STORED_TC;
    // Numbered after the put returned: a sync that sees the number began after the put.
    std::lock_guard<std::mutex> lk(qe_tc_sync_lock);
    *ticket = QE_DB_TICKET_TC | ++qe_tc_puts;
    return 0;
}

static int qe_tc_wait(uint64_t ticket)
{
    static const char fn[] = "qe_tc_save";
    std::unique_lock<std::mutex> lk(qe_tc_sync_lock);
    for (;;) {
        if (ticket <= qe_tc_synced)
            return qe_tc_fails.failed(ticket) ? -1 : 0;
        if (ticket > qe_tc_puts)
            return -1;
        if (qe_tc_syncing) {
            group_waiter_t w(ticket);
            qe_tc_waiters.add(&w);
            lk.unlock();
            uint32_t state = group_wait(&w);
            if (state != GROUP_LEAD)
                return state == GROUP_SAVED ? 0 : -1;
            lk.lock();
            continue;
        }
        uint64_t upto = qe_tc_puts;
        qe_tc_syncing = true;
        lk.unlock();
        bool ok = false;
        {
            std::shared_lock<std::shared_mutex> handle(qe_tc_handle_lock);
            if (qe_tc != nullptr) {
                ok = qe_tc_sync_carrying(false);
                if (!ok)
                    xlog(XLOG_ERROR, "%s: could not sync `%s.hdb', errmsg='%s'\n", fn, QE_DB_NAME,
                         tchdberrmsg(tchdbecode(qe_tc)));
            }
        }
        lk.lock();
        if (!ok)
            qe_tc_fails.add(qe_tc_synced + 1, upto);
        qe_tc_synced = upto;
        qe_tc_syncing = false;
        static thread_local group_woken_t woken;
        qe_tc_waiters.take(upto, qe_tc_fails, &woken);
        lk.unlock();
        group_wake(&woken);
        // This ticket was put before the sync began.
        return ok ? 0 : -1;
    }
}

int qe_tc_remove(QE *qe, int)
{
    static const char fn[] = "qe_tc_remove";
    std::shared_lock<std::shared_mutex> handle(qe_tc_handle_lock);
    if (qe_tc == nullptr)
        return 0;
    xlog(XLOG_DEBUG2, "%s: enter id %s\n", fn, qe_id_s(qe));
    mutex_lock(qe_tc_lock);
    bool ok = tchdbout(qe_tc, qe->id_s, (int)strlen(qe->id_s));
    mutex_unlock(qe_tc_lock);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", fn, qe->id_s);
        return -1;
    }
    qe->flags &= ~QE_FLAG_STORED_TC;
    return 0;
}

void qe_tc_remove_if_empty(void)
{
    if (qe_tc_walking)
        return;
    std::unique_lock<std::shared_mutex> handle(qe_tc_handle_lock);
    tc_close_and_remove_empty(&qe_tc, &qe_tc_lock, QE_DB_NAME);
}

static void qe_tc_bad_record(const char *key, int keylen, void *caller)
{
    xlog(XLOG_ERROR, "%s: record `%.*s' of `%s.hdb' does not rebuild, left in the file\n",
         static_cast<const char *>(caller), keylen > 64 ? 64 : keylen, key, QE_DB_NAME);
}

struct qe_tc_walk_t {
    TCHDB *hdb;
    uint64_t walked;
    int ecode;
};

// On the loader's walking thread, one record at a time: each step takes the engine's
// locks for itself alone, so that a removal on the thread that hands the records over
// goes between two steps.
static void qe_tc_walk_all(qe_loader_t *loader, void *arg)
{
    auto *w = static_cast<qe_tc_walk_t *>(arg);
    tchdbiterinit(w->hdb);
    // Key and value of each record in one step and into the same two buffers: a separate
    // get would look every key up again and allocate twice per record.
    TCXSTR *key = tcxstrnew();
    TCXSTR *value = tcxstrnew();
    while (tchdbiternext3(w->hdb, key, value)) {
        w->walked++;
        // The counter's limit is no message.
        if (seqno_is_carry_key(TCXSTRPTR(key), (size_t)TCXSTRSIZE(key)))
            continue;
        qe_loader_add(loader, TCXSTRPTR(key), TCXSTRSIZE(key), TCXSTRPTR(value),
                      TCXSTRSIZE(value));
    }
    // The engine keeps its error code per thread: read here, not once the walk is over.
    w->ecode = tchdbecode(w->hdb);
    tcxstrdel(value);
    tcxstrdel(key);
}

// Hands every record of the hash file that rebuilds to func; a record that does not is
// logged with its key and left where it is. The number of records that did not reach
// func: those that do not rebuild, and those the walk could not reach (a damaged file
// stops the engine's walk short of the count in its header), and 1 when the file could
// not be opened again around the walk.
//   The walk reads every record once; past the engine's usual map each read is a system
// call, so the file is mapped whole for the walk and opened again with the usual map
// after it, which gives the memory of the big map back.
static int qe_tc_walk(const char *caller, qe_load_func_t func, void *arg, int flags)
{
    if (qe_tc == nullptr)
        return 0;
    bool whole = false;
    {
        std::unique_lock<std::shared_mutex> handle(qe_tc_handle_lock);
        if (tc_map_whole(QE_DB_NAME, &qe_tc, 0, &whole) != 0)
            return 1;
    }
    int bad = 0;
    qe_tc_walk_t w = {qe_tc, 0, TCESUCCESS};
    uint64_t stored = tchdbrnum(qe_tc);
    // The loader may remove records (a dropped login) on this thread while the walk goes
    // on: only records the walk has passed, which the engine allows, also when the
    // removals make it defragment the file. The walk runs at start before any connector
    // thread works.
    qe_tc_walking++;
    qe_loader_t *loader = qe_loader_create(func, arg, flags, qe_tc_bad_record,
                                           const_cast<char *>(caller));
    qe_loader_walk(loader, qe_tc_walk_all, &w);
    bad += qe_loader_finish(loader);
    qe_tc_walking--;
    uint64_t walked = w.walked;
    int ecode = w.ecode;
    // One short after a kill is the put or removal the kill cut in two, not damage.
    uint64_t cut = tc_left_open(qe_tc) ? 1 : 0;
    if (walked + cut < stored || (ecode != TCESUCCESS && ecode != TCENOREC)) {
        vbuf_t path;
        vbuf_init0(&path);
        tc_getdbpath(QE_DB_NAME, &path);
        xlog(XLOG_ERROR, "%s: `%s' holds %llu records but only %llu could be read: %s\n", caller,
             vbuf_notnull(&path), (unsigned long long)stored, (unsigned long long)walked,
             tcerrmsg(ecode));
        vbuf_freeptr(&path);
        if (walked < stored)
            bad += (int)(stored - walked > (uint64_t)INT32_MAX ? INT32_MAX : stored - walked);
        if (bad == 0)
            bad = 1;
    } else if (walked < stored) {
        xlog(XLOG_WARNING, "%s: `%s.hdb' counts %llu records and holds %llu: the last write "
             "before an unclean stop was cut short\n", caller, QE_DB_NAME,
             (unsigned long long)stored, (unsigned long long)walked);
    }
    if (whole) {
        std::unique_lock<std::shared_mutex> handle(qe_tc_handle_lock);
        if (tc_map_back(QE_DB_NAME, &qe_tc, 0) != 0 && bad == 0)
            bad = 1;
    }
    return bad;
}

// A store that does not read whole refuses the start: started, the daemon would go on
// without the messages it could not read and, saving over them, lose them for good.
static int qe_tc_loadall2(void)
{
    int bad = qe_tc_walk("qe_tc_loadall", load_into_queues, nullptr, QE_FLAG_STORED_TC);
    if (bad > 0) {
        xlog(XLOG_ERROR, "%s: %d records of `%s.hdb' could not be read; the file is left as "
             "it is\n", "qe_tc_loadall", bad, QE_DB_NAME);
        return -1;
    }
    return 0;
}

int qe_tc_loadall(void)
{
    return qe_tc_loadall2();
}

static void export_one(QE *qe, const char *, void *arg)
{
    queue_printxml(static_cast<FILE *>(arg), qe);
    qe_free0(qe);
}

int qe_tc_export(FILE *file)
{
    qe_tc_walk("qe_tc_export", export_one, file, QE_FLAG_STORED_TC);
    return 0;
}

// ---- LevelDB -------------------------------------------------------------------------------

int qe_leveldb_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (qe_tc_init2(1) != 0)
        return -1;
    qe_ldb = ldb_open_held(QE_DB_NAME);
    if (qe_ldb == nullptr)
        return -1;
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_shutdown(void)
{
    qe_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)qe_ldb);
    ldb_close(qe_ldb);
    qe_ldb = nullptr;
}

// Removals made on a thread between qe_db_removals_begin and qe_db_removals_end: written
// together, one write for many messages (a read's worth of submit responses each ends
// one). Until then the records are still read back.
struct qe_ldb_removals_t {
    int depth = 0;
    std::vector<std::string> ids;
};
static thread_local qe_ldb_removals_t qe_ldb_removals;
static const size_t QE_REMOVALS_MAX = 64;

static void qe_ldb_removals_write(void)
{
    std::vector<std::string> ids;
    ids.swap(qe_ldb_removals.ids);
    if (ids.empty() || qe_ldb == nullptr)
        return;
    // A record left behind is loaded again at the next start and sent once more: logged.
    if (ldb_delete_keys(qe_ldb, ids) != 0)
        xlog(XLOG_ERROR, "%s: %zu stored messages were not removed\n", "qe_leveldb_remove",
             ids.size());
}

// A message saved again under an id whose removal waits in the thread's batch: the
// removal goes first, or it would remove the new record.
static void qe_ldb_removals_before_save(const char *id)
{
    for (const std::string &waiting : qe_ldb_removals.ids) {
        if (waiting == id) {
            qe_ldb_removals_write();
            return;
        }
    }
}

static int qe_leveldb_put(connector_t *, QE *qe, vbuf_t *value)
{
    qe_ldb_removals_before_save(qe->id_s);
    // The peer is told "accepted" once this returns: the record must survive a power cut.
    int result = ldb_update_record_synced(qe_ldb, qe->id_s, -1, value);
    if (result != 0)
        return result;
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    // One copy only: an old hash-file copy would load as a second message next start.
    if (qe->flags & QE_FLAG_STORED_TC) {
        qe_tc_remove(qe, 0);
        qe_tc_remove_if_empty();
    }
    return 0;
}

int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *work)
{
    if (qe_ldb == nullptr)
        return 0;
    return qe_db_pack_and_store(connector, qe, work, qe_leveldb_put);
}

static int qe_leveldb_stage(connector_t *connector, QE *qe, vbuf_t *value,
                            qe_db_ticket_t *ticket)
{
    if (qe_ldb == nullptr) {
        *ticket = 0;
        return 0;
    }
    if (qe_db_pack(connector, qe, value) != 0)
        return -1;
    qe_ldb_removals_before_save(qe->id_s);
    ldb_ticket_t staged = 0;
    if (ldb_stage_record(qe_ldb, qe->id_s, -1, value, &staged) != 0)
        return -1;
    int had = qe->flags & QE_FLAG_STORED_LEVELDB;
    // Set now, so that a removal goes to the database, behind the staged put.
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    if (qe->flags & QE_FLAG_STORED_TC) {
        // One copy only, but the old one goes only once the new one is durable.
        if (ldb_wait_record(qe_ldb, staged) != 0) {
            qe->flags = (qe->flags & ~QE_FLAG_STORED_LEVELDB) | had;
            return -1;
        }
        qe_tc_remove(qe, 0);
        qe_tc_remove_if_empty();
        *ticket = 0;
        return 0;
    }
    *ticket = staged != 0 ? (QE_DB_TICKET_LEVELDB | staged) : 0;
    return 0;
}

int qe_leveldb_remove(QE *qe, int flag)
{
    if (qe_ldb == nullptr || qe == nullptr || qe->id_s[0] == '\0')
        return -1;
    xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", __func__, qe->id_s);
    if (qe->flags & QE_FLAG_STORED_TC) {
        qe_tc_remove(qe, flag);
        qe_tc_remove_if_empty();
    }
    int result = 0;
    if (qe_ldb_removals.depth > 0) {
        qe_ldb_removals.ids.emplace_back(qe->id_s);
        if (qe_ldb_removals.ids.size() >= QE_REMOVALS_MAX)
            qe_ldb_removals_write();
    } else {
        result = ldb_update_record3(qe_ldb, qe->id_s, -1, nullptr, 0);
    }
    if (result == 0)
        qe->flags &= ~QE_FLAG_STORED_LEVELDB;
    return result;
}

void qe_db_removals_begin(void)
{
    qe_ldb_removals.depth++;
}

void qe_db_removals_end(void)
{
    if (qe_ldb_removals.depth > 0 && --qe_ldb_removals.depth == 0)
        qe_ldb_removals_write();
}

struct ldb_walk_t {
    const char *caller;
    qe_loader_t *loader;
    int bad;
};

static void ldb_bad_record(const char *key, int keylen, void *caller)
{
    xlog(XLOG_ERROR, "%s: record `%.*s' does not rebuild, left in the database\n",
         static_cast<const char *>(caller), keylen > 64 ? 64 : keylen, key);
}

static int ldb_walk_one(const char *key, size_t keylen, const char *value, size_t valuelen,
                        time_t, void *arg)
{
    auto *w = static_cast<ldb_walk_t *>(arg);
    if (keylen > (size_t)INT32_MAX || valuelen > (size_t)INT32_MAX) {
        ldb_bad_record(key, keylen > 64 ? 64 : (int)keylen, const_cast<char *>(w->caller));
        w->bad++;
        return 1;
    }
    qe_loader_add(w->loader, key, (int)keylen, value, (int)valuelen);
    return 1;
}

// Walks the whole database into func; false when the walk stopped short. The records that
// do not rebuild are counted in *bad.
static bool ldb_walk_into(const char *caller, qe_load_func_t func, void *arg, bool all, int *bad)
{
    ldb_walk_t w = {caller,
                    qe_loader_create(func, arg, QE_FLAG_STORED_LEVELDB, ldb_bad_record,
                                     const_cast<char *>(caller)),
                    0};
    bool whole = (all ? ldb_foreach_all(qe_ldb, ldb_walk_one, &w)
                      : ldb_foreach(qe_ldb, ldb_walk_one, &w)) >= 0;
    *bad = w.bad + qe_loader_finish(w.loader);
    return whole;
}

int qe_leveldb_loadall(void)
{
    if (qe_tc_loadall2() != 0)
        return -1;
    // Drained by the load (dropped logins) or emptied before: gone now.
    qe_tc_remove_if_empty();
    int bad = 0;
    bool whole = ldb_walk_into("qe_leveldb_loadall", load_into_queues, nullptr, true, &bad);
    if (!whole || bad > 0) {
        vbuf_t path;
        vbuf_init0(&path);
        ldb_build_path(&path, QE_DB_NAME);
        xlog(XLOG_ERROR, "%s: `%s' could not be read whole (%s); the database is left as it "
             "is\n", __func__, vbuf_notnull(&path),
             whole ? "records that do not rebuild" : "the walk stopped");
        vbuf_freeptr(&path);
        return -1;
    }
    return 0;
}

int qe_leveldb_export(FILE *file)
{
    int bad = 0;
    ldb_walk_into("qe_leveldb_export", export_one, file, false, &bad);
    return qe_tc_export(file);
}
