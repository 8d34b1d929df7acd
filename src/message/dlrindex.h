// The report engine's in-memory state, shared by its modules (records and indexes, matching,
// expiry and export). Everything here is guarded by busy_lock unless said otherwise.
#pragma once
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message/dlr.h"
#include "runtime/mutex.h"

// Where a record stands in the ordered indexes. The keys are kept as the record was
// entered, so that a record whose times or SMSC id changed since is still found and taken
// out of the right place.
struct dlr_orderkey_t {
    int32_t t;       // low 32 bits of the time; compared as a signed difference
    std::string id;
    dlr_t *dlr;
};
struct dlr_ordercmp_t {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A &a, const B &b) const
    {
        int32_t d = (int32_t)((uint32_t)a.t - (uint32_t)b.t);
        if (d != 0)
            return d < 0;
        int c = std::string_view(a.id).compare(std::string_view(b.id));
        if (c != 0)
            return c < 0;
        return a.dlr < b.dlr;
    }
};
typedef std::set<dlr_orderkey_t, dlr_ordercmp_t> dlr_orderlist_t;

// The index entries of one cached record. Where it is in an ordered list, its entry there
// is kept too: taking it out needs no search of the tree.
struct dlr_slot_t {
    std::string id;        // its key in idmap
    std::string kw;        // its key in kwmap; empty: not there
    bool in_trim = false, in_expires = false, in_expired = false;
    int32_t created = 0, expires = 0, expired = 0;
    dlr_orderlist_t::iterator at_trim, at_expires, at_expired; // valid while in_*
};

// A receipt waiting for the submit response of its message (dlrreport.cpp).
struct dlr_parked_t;

// Hashes a string key and a view of one alike, so that a lookup by a record's id or SMSC
// id makes no copy of it under the engine's lock.
struct dlr_strhash_t {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using dlr_strmap_t = std::unordered_map<std::string, V, dlr_strhash_t, std::equal_to<>>;

struct dlr_engine_t {
    int started = 0;
    mutex_t *busy_lock = nullptr;
    // Signalled (under busy_lock) whenever a hold ends, so that a report waiting for a held
    // record looks again.
    pthread_cond_t released;
    dlr_strmap_t<dlr_t *> idmap;
    dlr_strmap_t<std::vector<dlr_t *>> kwmap;
    std::unordered_map<dlr_t *, dlr_slot_t> slots;
    dlr_orderlist_t trimlist;     // by created: not expired
    dlr_orderlist_t list_expires; // by expires: not expired; its size is the record count
    dlr_orderlist_t list_expired; // by expired
    // Records of messages sent whose submit response has not been handled yet, with the
    // time of the send: a receipt that finds no record waits while one of these is recent.
    std::unordered_map<dlr_t *, time_t> awaiting;
    // Receipts waiting for their record to take its SMSC id; owned.
    std::vector<dlr_parked_t *> parked;
    // Sessions whose waiting receipts the expiry pass is finishing now: a session that ends
    // waits for it (under busy_lock, signalled through released), since the finish reads it.
    std::vector<connectorchild_t *> finishing;
    // Sessions that are ending: their waiting receipts are finished by the end itself.
    std::vector<connectorchild_t *> ending;
};

extern dlr_engine_t dlr_engine;

// Settings read by dlr_refresh.
extern int dlrs_maxsize;
extern int dlrssize_reject;
extern int dlrvp;
extern int dlr_expires_status;
extern int dlr_expires_error;
extern int dlr_persist; // PERSISTDLRS

// Reads and deletes the legacy file "dlrs.dat" of dir, when there is one; at start.
void dlr_import_dlrsdat(const char *dir);

// Wall-clock seconds of expiry; NULL reads the gateway's clock (tests set it).
extern time_t (*dlr_clock)(void);
// The engine's clock: dlr_clock, else the gateway's.
time_t dlr_now(void);

// How long a receipt that came before its submit response waits for its record to take the
// SMSC id, and how long after a send such a receipt is waited for, in seconds; and how
// many receipts wait at most.
#define DLR_PARK_SECS 30
#define DLR_PARK_MAX 10000
// EXPIRE_INTERVAL: main-loop passes (about a second each) between expiry passes, which
// finish the waiting receipts; an entrance that waits for one allows for it.
extern int dlr_expire_interval;
// How long an entrance waits for the answer to a receipt that waits, in milliseconds; 0:
// DLR_PARK_SECS, two expiry intervals and 10 s. Tests set it.
extern int dlr_answer_wait_msecs;
// After a record took its SMSC id (keyword, as the SMSC gave it): the receipts that waited
// for it are matched at the next expiry pass, in the main loop, and not by the thread
// that handles the submit response, which holds the sent message's lock.
void dlr_parked_replay(const char *keyword);
// With cc NULL (the expiry pass), the receipts whose record took its SMSC id or whose
// DLR_PARK_SECS are over at now; with cc, those that came on cc. Each is searched for once
// more and forwarded, or goes the way of a receipt that matches nothing.
void dlr_parked_finish(connectorchild_t *cc, time_t now);
// The start of a session's end: waits for another thread finishing its receipts, then keeps
// them for dlr_parked_finish (cc) at the end.
void dlr_parked_detach(connectorchild_t *cc);
// Frees every waiting receipt; at shutdown.
void dlr_parked_drop(void);

// How long a lookup waits for a record that another thread holds, in milliseconds.
#define DLR_HOLD_WAIT_MSECS 5000

// busy_lock for a change that may save records: a batch of the store that fills while it
// is held is written after it is let go (dlr_db_defer_flush).
void dlr_engine_lock(void);
void dlr_engine_unlock(void);
// REQUIRES: busy_lock, taken with dlr_engine_lock (let go during a save that is not kept
// in the thread's batch). dlr_release and dlr_save inside a change that holds the lock.
void dlr_release_locked(dlr_t *dlr);
int dlr_save_locked(dlr_t *dlr);
// REQUIRES: busy_lock (let go while waiting). The cached record of id, held, waited for
// as dlr_extractbyid does; NULL when it is not cached (*timedout: it stayed held).
dlr_t *dlr_hold_cached_locked(const char *id, int *timedout);
// REQUIRES: busy_lock, taken with dlr_engine_lock. The record of qe, held, found as
// dlr_extractbyqe finds it, so that the change that follows needs no second taking of the
// lock; NULL when there is none (*timedout: it stayed held).
dlr_t *dlr_extractbyqe_locked(QE *qe, int *timedout);

// REQUIRES: busy_lock (let go while waiting). Waits until a hold ends or the deadline
// passes; -1 when it had passed already.
int dlr_wait_release_locked(deadline_t *deadline);
// REQUIRES: busy_lock. Enters a changed expired time into list_expired (taking it out of
// trimlist and list_expires); used by expiry.
void dlr_index_expired_locked(dlr_t *dlr);
// REQUIRES: busy_lock. Takes the record out of one of the three ordered lists, or puts it
// back under the key its slot remembers (when it is not there); a record not cached is
// left alone. Expiry and trimming set records aside with these while they work.
void dlr_ordered_take_locked(dlr_orderlist_t &list, dlr_t *dlr);
void dlr_ordered_put_back_locked(dlr_orderlist_t &list, dlr_t *dlr);
// REQUIRES: busy_lock. Holds dlr (busy + 1) when it is cached, unheld and not marked
// freeit; 1 when held.
int dlr_hold_locked(dlr_t *dlr);
// REQUIRES: busy_lock. Takes every entry of dlr out of its keyword array.
void dlr_kwmap_take_locked(dlr_t *dlr);
// An SMSC id as a number, for the keyword search's numeric comparison; 0 when the text
// is not a whole decimal number from 1 to INT64_MAX - 1.
int64_t dlr_keyword_number(const char *s);
// Replaces the heap string *dst by a copy of src (NULL clears it).
void dlr_replace_text(char **dst, const char *src);
// A connector's flag word (CONNECTOR_FLAGS, _FLAGS2 or _FLAGS3) read under its flaglock,
// since a close or a reload writes them while reports are matched; 0 without a connector.
int dlr_connector_flags(connector_t *connector, int index);
// REQUIRES: busy_lock. Records the number of engine records (list_expires).
int dlr_count_locked(void);
