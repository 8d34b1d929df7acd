// Queue entries: creation and release, ids, the queue order and the text dump.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "message/qe.h"
#include "message/mgpkeys.h"
#include "message/qemember.h"
#include "message/udh.h"
#include "runtime/dns.h"
#include "runtime/log.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

// ---- Creation and release -------------------------------------------------------------

QE *qe_create_at2(time_t now, long now_usec)
{
    // The zeroed block already means a free lock, no option list, no header and no rare block. The
    // fields set below are those whose "not set" is not 0; they must match the unset column of
    // qe_keys.
    QE *qe = (QE *)kax_calloc(1, sizeof(QE));
    if (qe == nullptr) {
        xlog(XLOG_FATAL, "%s: out of memory for a queue entry\n", __func__);
        abort();
    }
    qe->endmsecs = INT_MIN;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    qe->holduntil.tv_sec = now;
    qe->holduntil.tv_usec = (suseconds_t)now_usec;
    qe_members_init(qe);
    profiling_init(&qe->profdata);
    profiling_start(&qe->profdata);
    return qe;
}

QE *qe_create_at(time_t now) { return qe_create_at2(now, 0); }

QE *qe_create(void)
{
    struct timeval now;
    xgettime_hold(&now);
    return qe_create_at2(now.tv_sec, (long)now.tv_usec);
}

// Leaves the entry itself usable for qe_free0, which calls this first. Unlike deleting the UDH
// option, it does not mark the header as removed for the stores.
void qe_clear(QE *qe)
{
    if (qe == nullptr)
        return;
    mgp_oh_free_ptr(&qe->oh);
    udh_free(qe->udh);
    qe->udh = nullptr;
    qe_members_clear(qe);
}

// Set at start-up before any thread runs, read-only afterwards.
static qe_mms_free_t g_mms_free;
static qe_entryinfo_free_t g_entryinfo_free;

void qe_set_free_functions(qe_mms_free_t mms_free, qe_entryinfo_free_t entryinfo_free)
{
    g_mms_free = mms_free;
    g_entryinfo_free = entryinfo_free;
}

// The use of a mail domain is not given back here; qe_release_domain must have run before, while
// the rare block still exists.
void qe_free0(QE *qe)
{
    if (qe == nullptr)
        return;
    qe_clear(qe);
    const qe_rare_t *rare = qe_rare(qe);
    kax_free(rare->fetched_for);
    if (rare->mms != nullptr && g_mms_free != nullptr)
        g_mms_free(rare->mms);
    // The arrays release their elements only when they own them (their free function).
    pbuf_free(rare->preferredroute);
    pbuf_free(rare->parts);
    pbuf_free(rare->merged_parts);
    url_free(rare->url);
    kax_free(rare->dlr_proxydata);
    // A record that came with its own free function is released through it, any other as one plain
    // heap block.
    if (rare->proxydata != nullptr) {
        if (rare->proxydata_free != nullptr)
            rare->proxydata_free(rare->proxydata);
        else
            kax_free(rare->proxydata);
    }
    if (rare->entryinfo != nullptr && g_entryinfo_free != nullptr)
        g_entryinfo_free((proxyentryinfo_t *)rare->entryinfo);
    if (rare->op != nullptr && rare->op_free != nullptr)
        rare->op_free(rare->op);
    // Must come after the releases above, because rare points into this block.
    kax_free(qe->rare);
    profiling_release(&qe->profdata);
    kax_free(qe);
}

const qe_rare_t *qe_rare(const QE *qe)
{
    static const qe_rare_t none = {};
    return qe != nullptr && qe->rare != nullptr ? qe->rare : &none;
}

// A pointer taken from qe_rare before the block existed is the shared empty one and does not see
// what is set through this one.
qe_rare_t *qe_rare_get(QE *qe)
{
    if (qe->rare == nullptr) {
        qe->rare = (qe_rare_t *)kax_calloc(1, sizeof(qe_rare_t));
        if (qe->rare == nullptr) {
            xlog(XLOG_FATAL, "%s: out of memory for a queue entry\n", __func__);
            abort();
        }
    }
    return qe->rare;
}

mgp_oh_t *qe_oh_make(QE *qe)
{
    if (qe->oh == nullptr) {
        qe->oh = (mgp_oh_t *)kax_malloc(sizeof(mgp_oh_t));
        if (qe->oh == nullptr) {
            xlog(XLOG_FATAL, "%s: out of memory for a queue entry\n", __func__);
            abort();
        }
        // The slots come with the option being added: an SMPP receipt's two (a remote port
        // and an instance) fit the first of them.
        mgp_oh_init_empty(qe->oh);
    }
    return qe->oh;
}

void qe_release_domain(QE *qe)
{
    if (qe == nullptr || qe->rare == nullptr)
        return;
    // Clearing the pointer keeps a second call from giving the same use back twice.
    dns_releasedomain(qe->rare->domaininfo);
    qe->rare->domaininfo = nullptr;
}

void qe_free_ptr(QE **qe)
{
    if (qe == nullptr)
        return;
    qe_free0(*qe);
    *qe = nullptr;
}

// Three states: 0 free, 1 held, 2 held with waiters possible. Only a release from 2 pays
// for a wake-up.
void qe_mutex_lock(QE *qe)
{
    if (qe == nullptr)
        return;
    std::atomic_ref<uint32_t> word(qe->lockword);
    uint32_t c = 0;
    // Without contention one exchange from 0 to 1 is the whole cost. On failure c receives the
    // state found, 1 or 2.
    if (word.compare_exchange_strong(c, 1, std::memory_order_acquire))
        return;
    // Announces a waiter, so that the holder's unlock wakes one. If the lock was released in
    // between, the exchange returns 0 and this thread now holds it.
    if (c != 2)
        c = word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        word.wait(2, std::memory_order_relaxed);
        // Takes the lock as 2 and not 1, since other threads may still be asleep. The price is at
        // most one needless wake-up at the unlock; with 1 a sleeper could be left waiting.
        c = word.exchange(2, std::memory_order_acquire);
    }
}

void qe_mutex_unlock(QE *qe)
{
    if (qe == nullptr)
        return;
    std::atomic_ref<uint32_t> word(qe->lockword);
    // The release pairs with the acquire in qe_mutex_lock, so the next holder sees this one's
    // changes. Waking one thread is enough: it takes the lock as 2 and its own unlock wakes the
    // next.
    if (word.exchange(0, std::memory_order_release) == 2)
        word.notify_one();
}

const char *qe_id_s(const QE *qe) { return qe != nullptr ? qe->id_s : ""; }

int64_t qe_id_i(const QE *qe) { return qe != nullptr ? qe->id_private : 0; }

void qe_setmerging(QE *qe, int on)
{
    if (qe == nullptr)
        return;
    if (on)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE *qe) { return qe != nullptr && (qe->flags & QE_FLAG_MERGING) ? 1 : 0; }

int qe_gettries(const QE *qe) { return qe != nullptr ? qe->tries : 0; }

int qe_statusok(int status) { return status == MGP_STATUS_DELIVERED || status == MGP_STATUS_RELAYED; }

// ---- Queue order ----------------------------------------------------------------------

template <typename T>
static int order(T a, T b)
{
    // Compares instead of subtracting, which could overflow for values far apart.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Changing any of the compared values while an entry sits in a structure sorted by this function
// breaks that structure's order.
int queuecompare(const void *a, const void *b)
{
    const QE *x = (const QE *)a;
    const QE *y = (const QE *)b;
    if (x == y)
        return 0;
    // A NULL sorts behind every entry.
    if (x == nullptr || y == nullptr)
        return x == nullptr ? 1 : -1;
    // The id decides identity before the order is looked at, so an entry equals another of its id
    // even when priority or hold time differ. Two entries that both still have id 0 are equal too.
    if (x->id_private == y->id_private)
        return 0;
    // The lower number goes first and outweighs the time: QPRIORITY 1 held until 500 comes before
    // QPRIORITY 3 held until 100. A deleted QPRIORITY counts as 3, the value new entries start
    // with.
    int c = order(qe_option_getint(x, MGP_KEY_QPRIORITY, 3), qe_option_getint(y, MGP_KEY_QPRIORITY, 3));
    if (c == 0)
        c = order((int64_t)x->holduntil.tv_sec, (int64_t)y->holduntil.tv_sec);
    if (c == 0)
        c = order((int64_t)x->holduntil.tv_usec, (int64_t)y->holduntil.tv_usec);
    if (c == 0)
        c = order(x->retry_offset, y->retry_offset);
    // The ids differ at this point, so the result is never 0 and ties go to the lower id.
    if (c == 0)
        c = order(x->id_private, y->id_private);
    return c;
}

// ---- Text dump ------------------------------------------------------------------------

static bool dumped_as_hex(int key)
{
    // A key whose value can hold arbitrary bytes belongs in this list; values of other keys are
    // printed as CDATA text.
    switch (key) {
    case 5:   // SOURCESUBADDRESS
    case 11:  // DESTSUBADDRESS
    case 14:  // UDH
    case 16:  // MESSAGE
    case 115: // HEADER
    case 116: // KEYWORD
    case 156: // QUOTEDREPLY
    case 171: // ITSSESSIONINFO
    case 181: // XSER_EXTRA
        return true;
    default:
        return false;
    }
}

static void dump_option(mgp_option_t *option, void *arg)
{
    vbuf_t *out = (vbuf_t *)arg;
    char tag[MGP_KEYWORD_BUFSIZE + 8];
    const char *keyword = mgp_getkeyword(option->key);
    if (keyword != nullptr) {
        size_t i = 0;
        // Stops one short of the buffer to leave room for the NUL; a longer keyword would be cut.
        for (; keyword[i] != '\0' && i + 1 < sizeof(tag); i++)
            tag[i] = (char)((keyword[i] >= 'A' && keyword[i] <= 'Z') ? keyword[i] + 32 : keyword[i]);
        tag[i] = '\0';
    } else {
        // A key without a keyword is still dumped, under its number: 300 would become num_300.
        snprintf(tag, sizeof(tag), "num_%d", option->key);
    }
    bool hex = dumped_as_hex(option->key);
    vbuf_append(out, " <");
    vbuf_append(out, tag);
    vbuf_append(out, hex ? " encoding='hex'>" : ">");
    mgp_option_print(option, out, hex ? MGP_FLAG_HEX : MGP_FLAG_CDATAENCODED);
    vbuf_append(out, "</");
    vbuf_append(out, tag);
    vbuf_append(out, ">\n");
}

int queue_printxml(FILE *file, QE *qe)
{
    if (file == nullptr || qe == nullptr)
        return -1;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "<qe>\n");
    qe_foreach_option(qe, dump_option, &out);
    if (qe->holduntil.tv_sec != 0)
        vbuf_append_s_i_s(&out, " <holduntil>", (int64_t)qe->holduntil.tv_sec, "</holduntil>\n");
    if (qe->tries != 0)
        vbuf_append_s_i_s(&out, " <tries>", qe->tries, "</tries>\n");
    vbuf_append(&out, "</qe>\n");
    // The whole dump is built in memory and written in one call. A 0 means that stdio took every
    // byte, not that the file has been flushed.
    size_t n = fwrite(out.ptr, 1, out.len, file);
    int rc = n == out.len ? 0 : -1;
    vbuf_freeptr(&out);
    return rc;
}

// ---- Status records -------------------------------------------------------------------

void qeinfo_init(qeinfo_t *info)
{
    if (info == nullptr)
        return;
    info->status = MGP_STATUS_NOT_SET;
    info->startsecs = 0;
    vbuf_init0(&info->username);
}

qeinfo_t *qeinfo_create(void)
{
    qeinfo_t *info = (qeinfo_t *)kax_malloc(sizeof(qeinfo_t));
    // When the allocation fails this does nothing, and the caller gets NULL.
    qeinfo_init(info);
    return info;
}

void qeinfo_destroy(qeinfo_t *info)
{
    if (info == nullptr)
        return;
    // The record stays usable with an empty name; status and start time are kept.
    vbuf_freeptr(&info->username);
    vbuf_init0(&info->username);
}

void qeinfo_free(qeinfo_t *info)
{
    if (info == nullptr)
        return;
    qeinfo_destroy(info);
    kax_free(info);
}

void qeinfo_update(qeinfo_t *info, int status, const QE *qe)
{
    if (info == nullptr)
        return;
    // A status below queued (a report's: delivered to cancelled) stays against a later
    // relayed, orphaned or unknown, as in the SQL route log: a receipt may be handled
    // before its message's submit response is finished, whose "relayed" would otherwise
    // replace it.
    bool known = info->status >= MGP_STATUS_DELIVERED && info->status < MGP_STATUS_QUEUED;
    // Queued (8) is below orphaned (9), so it does replace a report's status, and after that a 9
    // is accepted again.
    if (!(known && status >= MGP_STATUS_ORPHANED))
        info->status = (mgp_status_t)status;
    if (qe == nullptr)
        return;
    if (info->startsecs == 0)
        info->startsecs = qe_option_gettime(qe, MGP_KEY_STARTSECS, 0);
    int len = 0;
    // An empty XUSERNAME reads as NULL and falls back to USERNAME. A USERNAME that is present but
    // empty is not NULL and empties the recorded name.
    const char *name = qe_option_get2(qe, MGP_KEY_XUSERNAME, &len);
    if (name == nullptr)
        name = qe_option_get2(qe, MGP_KEY_USERNAME, &len);
    if (name != nullptr) {
        vbuf_init(&info->username);
        vbuf_append2(&info->username, name, len);
    }
}

int qeinfo_compare(const char *a, int alen, const char *b, int blen)
{
    // Length first puts decimal ids in numeric order: "99" comes before "100", which a bytewise
    // comparison would reverse.
    if (alen != blen)
        return alen < blen ? -1 : 1;
    // Empty keys are equal, and their pointers, which may be NULL, never reach memcmp.
    if (alen <= 0)
        return 0;
    int c = memcmp(a, b, (size_t)alen);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
