// Keyword sessions: the session list, its backend vector and dispatchers, the Tokyo Cabinet
// and LevelDB backends, the legacy sessions file, session spool files and the XML export.
#include "store/kwsession.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "daemon/zovd.h"
#include "message/mgp.h"
#include "message/storage.h"
#include "routing/routetarget.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/backend.h"
#include "store/dirinfo.h"
#include "store/ldb.h"
#include "store/tc.h"

// Serves both stores: it is the base name of the hash file `kwsession.hdb' and the name handed to
// ldb_open, so changing it cuts the program off from what either one already holds.
#define KWSESSION_DB_NAME "kwsession"
#define KWSESSION_LEGACY_FILE "kwsessions.dat"
// A typical session packs without a heap block.
#define KWSESSION_DB_INLINE 1024
// What a session spool file or the legacy file leaves unsaid.
#define KWSESSION_DEFAULT_LIFETIME 3600

// When set, this replaces the system clock for expiry, renewal and loading; the times in this file
// are read through kwsession_now, so one assignment moves them all together.
time_t (*kwsession_clock)(void) = nullptr;

static time_t kwsession_now(void)
{
    return kwsession_clock != nullptr ? kwsession_clock() : time(nullptr);
}

// ---- The vector ----------------------------------------------------------------------------

int (*kwsession_db_backend_init)(void) = kwsession_tc_init;
// The slots start out on the Tokyo Cabinet functions, so the dispatchers work even if
// kwsession_db_setbackend is never called. The *_internal entries are the in-memory half and are
// the same for both backends.
void (*kwsession_db_backend_shutdown)(void) = kwsession_tc_shutdown;
void (*kwsession_db_backend_add)(const char *, const char *, const routetarget_t *, int) =
    kwsession_add_internal;
int (*kwsession_db_backend_save)(kwsession_t *) = kwsession_tc_save;
kwsession_t *(*kwsession_db_backend_find)(const char *, const char *) = kwsession_find_internal;
void (*kwsession_db_backend_update)(kwsession_t *) = kwsession_update_internal;
void (*kwsession_db_backend_release)(kwsession_t *) = kwsession_release_internal;
int (*kwsession_db_backend_remove)(kwsession_t *) = kwsession_tc_remove;
int (*kwsession_db_backend_loadall)(void) = kwsession_tc_loadall;
int (*kwsession_db_backend_expire)(time_t) = kwsession_expire_internal;
// A null slot means the operation does not exist for the backend; the dispatcher of that name then
// does nothing.
void (*kwsession_db_backend_cleanup)(void) = nullptr;
void (*kwsession_db_backend_clear)(void) = nullptr;

// Fills the whole vector at once, so that no slot of the former backend stays behind. Only init,
// shutdown, save, remove and loadall differ between the two. It belongs before kwsessions_init:
// the handle that one backend's init opens is not the one the other backend's save and load work
// on.
void kwsession_db_setbackend(backend_t backend)
{
    // Any other backend value leaves the vector as it was instead of clearing it.
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return;
    bool tc = backend == BACKEND_TC;
    kwsession_db_backend_init = tc ? kwsession_tc_init : kwsession_leveldb_init;
    kwsession_db_backend_shutdown = tc ? kwsession_tc_shutdown : kwsession_leveldb_shutdown;
    kwsession_db_backend_add = kwsession_add_internal;
    kwsession_db_backend_save = tc ? kwsession_tc_save : kwsession_leveldb_save;
    kwsession_db_backend_find = kwsession_find_internal;
    kwsession_db_backend_update = kwsession_update_internal;
    kwsession_db_backend_release = kwsession_release_internal;
    kwsession_db_backend_remove = tc ? kwsession_tc_remove : kwsession_leveldb_remove;
    kwsession_db_backend_loadall = tc ? kwsession_tc_loadall : kwsession_leveldb_loadall;
    kwsession_db_backend_expire = kwsession_expire_internal;
    kwsession_db_backend_cleanup = nullptr;
    kwsession_db_backend_clear = nullptr;
}

// ---- Dispatchers ---------------------------------------------------------------------------

int kwsession_db_init(void)
{
    // An empty slot counts as success here and in the other dispatchers that return a status;
    // kwsession_db_find answers a null pointer instead, which its callers read as "no session".
    return kwsession_db_backend_init != nullptr ? kwsession_db_backend_init() : 0;
}

void kwsession_db_shutdown(void)
{
    if (kwsession_db_backend_shutdown != nullptr)
        kwsession_db_backend_shutdown();
}

int kwsession_db_loadall(void)
{
    return kwsession_db_backend_loadall != nullptr ? kwsession_db_backend_loadall() : 0;
}

void kwsession_db_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                      int lifetime)
{
    if (kwsession_db_backend_add != nullptr)
        kwsession_db_backend_add(sourceaddr, destaddr, target, lifetime);
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr)
{
    return kwsession_db_backend_find != nullptr ? kwsession_db_backend_find(sourceaddr, destaddr)
                                                : nullptr;
}

int kwsession_db_save(kwsession_t *session)
{
    return kwsession_db_backend_save != nullptr ? kwsession_db_backend_save(session) : 0;
}

void kwsession_db_update(kwsession_t *session)
{
    if (kwsession_db_backend_update != nullptr)
        kwsession_db_backend_update(session);
}

void kwsession_db_release(kwsession_t *session)
{
    if (kwsession_db_backend_release != nullptr)
        kwsession_db_backend_release(session);
}

int kwsession_db_expire(time_t now)
{
    return kwsession_db_backend_expire != nullptr ? kwsession_db_backend_expire(now) : 0;
}

void kwsession_db_cleanup(void)
{
    if (kwsession_db_backend_cleanup != nullptr)
        kwsession_db_backend_cleanup();
}

void kwsession_db_clear(void)
{
    if (kwsession_db_backend_clear != nullptr)
        kwsession_db_backend_clear();
}

// Writes nothing and ignores its argument; the export that walks the sessions is kwsession_export,
// which needs no backend because the list is in memory.
void kwsession_db_export(FILE *)
{
}

// Deletes what is stored of a session, not the session itself: first its spool file, then its
// database record. The flags tell which copies exist, so a session that was never stored costs no
// database call and yields 0.
int kwsession_db_remove(kwsession_t *session)
{
    if (session == nullptr)
        return 0;
    // Only a session whose save failed while its spool file was loaded has this flag and a
    // filename. Clearing the flag keeps a second removal from unlinking the same path again.
    if ((session->flags & KWSESSION_IN_SPOOL) && session->filename != nullptr) {
        dirinfo_unlink(session->dirinfo, session->filename);
        session->flags &= ~KWSESSION_IN_SPOOL;
    }
    // Both store flags are tested, not just the one of the current backend, because under LevelDB
    // a session may still have its record in the old hash file.
    if (!(session->flags & (KWSESSION_IN_TC | KWSESSION_IN_LEVELDB)) ||
        kwsession_db_backend_remove == nullptr)
        return 0;
    return kwsession_db_backend_remove(session);
}

// ---- The session list ----------------------------------------------------------------------

namespace {

using kwsession_key_t = std::pair<std::string, std::string>;

// Guards the list, every busy count, every change of a listed session and saving during add
// and update. Taken before the hash file's lock.
std::mutex sessions_lock;
// Null until the first session or kwsessions_init creates it, and null again after shutdown, so
// users test it under the lock. The key holds copies of the two addresses: the addresses of a
// listed session must not change, or it would be filed under the wrong pair.
std::map<kwsession_key_t, kwsession_t *> *sessions;
// Targets swapped out of a session while searches held it: they may still be reading them,
// so each goes when its session's last holder gives it back.
std::vector<std::pair<kwsession_t *, routetarget_t *>> retired_targets;

// The strings are built from the buffers' lengths, so the key covers each address in full. Source
// comes first, which also makes it the leading sort order of the list.
kwsession_key_t kwsession_key(const kwsession_t *session)
{
    return {std::string(vbuf_notnull(&session->sourceaddr), vbuf_length(&session->sourceaddr)),
            std::string(vbuf_notnull(&session->destaddr), vbuf_length(&session->destaddr))};
}

// REQUIRES: sessions_lock.
void kwsession_list_create_locked(void)
{
    if (sessions == nullptr)
        sessions = new std::map<kwsession_key_t, kwsession_t *>();
}

// REQUIRES: sessions_lock.
void kwsession_retire_locked(kwsession_t *session, routetarget_t *target)
{
    // A session without a target has nothing to retire; this is what lets the caller pass the old
    // pointer unchecked.
    if (target == nullptr)
        return;
    // With holders present the target is only parked. The caller must put the new target into the
    // session itself, under the same lock, so that later searches no longer see the old one.
    if (session->busy > 0)
        retired_targets.emplace_back(session, target);
    else
        routetarget_free(target);
}

// REQUIRES: sessions_lock.
void kwsession_free_retired_locked(kwsession_t *session)
{
    // One session can have several entries: two adds for the same pair while a search holds it
    // retire two targets. That is why the walk goes on after the first match. erase returns the
    // next position, so the iterator moves on only when nothing was erased.
    for (auto it = retired_targets.begin(); it != retired_targets.end();) {
        if (it->first == session) {
            routetarget_free(it->second);
            it = retired_targets.erase(it);
        } else {
            ++it;
        }
    }
}

// REQUIRES: sessions_lock.
void kwsession_giveback_locked(kwsession_t *session)
{
    // The count stops at zero, so a surplus release cannot make it negative and upset the later
    // tests for holders.
    if (session->busy > 0)
        session->busy--;
    // Only the last holder frees the retired targets. With busy at 2, the first giveback leaves 1
    // and frees nothing, as the other holder may have read the target before it was swapped; the
    // second reaches 0 and frees them.
    if (session->busy == 0 && !retired_targets.empty())
        kwsession_free_retired_locked(session);
}

// Puts a loaded session into the list. The list holds one session per pair: of two loaded
// for one pair (a copy left in the old hash file by a crash, the legacy file) the one that
// lasts longer stays and the other goes with its stored copies, so that it does not come
// back at the next start. REQUIRES: sessions_lock.
void kwsession_insert_locked(kwsession_t *session)
{
    kwsession_list_create_locked();
    // try_emplace leaves an existing entry alone and returns its position, so one lookup serves
    // both the insertion and the comparison below.
    auto [it, inserted] = sessions->try_emplace(kwsession_key(session), session);
    if (inserted)
        return;
    kwsession_t *old = it->second;
    // A held session is never replaced, even by one that lasts longer, since its holder still uses
    // the pointer. On equal expiry times the listed one stays too: with 5000 listed and 5000
    // loaded, the loaded one goes.
    if (old->busy <= 0 && session->expires > old->expires) {
        // The map entry is switched before the old session is freed, so the list has no pointer to
        // freed memory. The key can stay, because both sessions have the same pair.
        it->second = session;
        kwsession_free2(old, 1);
    } else {
        kwsession_free2(session, 1);
    }
}

// A session with no target at all passes. One with a target needs at least one connector in outs
// or a group: an empty outs and a null group mean there is nowhere to send to.
bool kwsession_has_route(const kwsession_t *session)
{
    const routetarget_t *target = session->target;
    return target == nullptr || pbuf_size(target->outs) > 0 || target->group != nullptr;
}

} // namespace

// Creates the list and opens the store but loads nothing; kwsessions_load comes afterwards, as the
// loaders read through the handles opened here.
int kwsessions_init(void)
{
    {
        std::lock_guard<std::mutex> guard(sessions_lock);
        kwsession_list_create_locked();
    }
    return kwsession_db_init();
}

// Creates the session for the pair or, if there is one, gives it the new target and lifetime. The
// caller keeps its target, because the session gets a duplicate.
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime)
{
    if (sourceaddr == nullptr || destaddr == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s\n", __func__, sourceaddr, destaddr);
    kwsession_db_add(sourceaddr, destaddr, target, lifetime);
}

// A session returned from here is held: its busy count was raised, which keeps it from being freed
// by expiry. The caller must give it back exactly once, with kwsession_update to renew it or
// kwsession_release to leave its expiry as it is.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr)
{
    if (sourceaddr == nullptr || destaddr == nullptr)
        return nullptr;
    return kwsession_db_find(sourceaddr, destaddr);
}

// The lock is needed because kwsession_add may swap the target at the same moment. The pointer
// stays good after the lock is dropped only while the caller holds the session: a target swapped
// out meanwhile is parked until the last holder gives the session back.
routetarget_t *kwsession_target(kwsession_t *session)
{
    if (session == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(sessions_lock);
    return session->target;
}

// Renews the session and ends the caller's hold in one step, so no kwsession_release may follow
// for the same find.
void kwsession_update(kwsession_t *session)
{
    if (session != nullptr)
        kwsession_db_update(session);
}

void kwsession_release(kwsession_t *session)
{
    if (session != nullptr)
        kwsession_db_release(session);
}

void kwsessions_expire(void)
{
    int expired = kwsession_db_expire(kwsession_now());
    if (expired > 0)
        xlog(XLOG_INFO, "%s: %d expired\n", __func__, expired);
}

// Saves if needed, frees the list and the parked targets, then closes the store. The close must
// come last, as the saves need the open handle. Sessions are freed whatever their busy count, so
// the users of found sessions have to be finished by now.
void kwsessions_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    {
        std::lock_guard<std::mutex> guard(sessions_lock);
        if (sessions != nullptr) {
            // With PERSISTFILES every change was saved when it was made.
            if (!persistfiles) {
                xlog(XLOG_DEBUG, "%s: Flushing %d sessions.\n", __func__, (int)sessions->size());
                for (auto &entry : *sessions)
                    kwsession_db_save(entry.second);
            }
            xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", __func__);
            // Freed with 0, unlike the expiry path with its 1: the stored records must outlive the
            // process so that the next start can load them.
            for (auto &entry : *sessions)
                kwsession_free2(entry.second, 0);
            delete sessions;
            // Resetting the pointer makes later finds and expiry passes see "no sessions" rather
            // than a deleted map.
            sessions = nullptr;
        }
        // The sessions these belonged to are gone already; only the targets are touched here, not
        // the session pointers paired with them.
        for (auto &retired : retired_targets)
            routetarget_free(retired.second);
        retired_targets.clear();
    }
    kwsession_db_shutdown();
}

// Takes over the session whatever the result. On -1 for a missing route it has been freed, and on
// 0 it may have been freed as well, if another session for the same pair won. The caller must
// therefore not touch the pointer afterwards.
int kwsessions_add_entry(kwsession_t *session)
{
    if (session == nullptr)
        return -1;
    if (!kwsession_has_route(session)) {
        xlog(XLOG_WARNING, "%s: No connectors found, session %s -> %s discarded\n", __func__,
             vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
        // Only the memory goes. A stored record is left alone, so the session can come back at a
        // later start when its connectors exist again.
        kwsession_free2(session, 0);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: storing session %s -> %s\n", __func__,
         vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
    std::lock_guard<std::mutex> guard(sessions_lock);
    kwsession_insert_locked(session);
    return 0;
}

// Takes no lock of its own, so for a listed session the caller has to make sure that nobody
// changes it meanwhile.
int kwsession_save(kwsession_t *session)
{
    return kwsession_db_save(session);
}

// One failure does not stop the pass. The result is the last nonzero one: results of 0, -1 and 0
// give -1. It tells that something failed, not which session or how many.
int kwsessions_save_all(void)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    int result = 0;
    if (sessions != nullptr)
        for (auto &entry : *sessions) {
            int r = kwsession_db_save(entry.second);
            if (r != 0)
                result = r;
        }
    return result;
}

// ---- Memory functions of both backends -------------------------------------------------------

void kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                            const routetarget_t *target, int lifetime)
{
    if (sourceaddr == nullptr || destaddr == nullptr)
        return;
    // The session and the copy of the target are made before the lock is taken, which keeps the
    // allocations out of the locked part. The price is a session made in vain when the pair is
    // already listed.
    kwsession_t *fresh = kwsession_create(sourceaddr, destaddr);
    routetarget_t *copy = routetarget_dup(target);
    std::lock_guard<std::mutex> guard(sessions_lock);
    kwsession_list_create_locked();
    auto [it, inserted] = sessions->try_emplace(kwsession_key(fresh), fresh);
    kwsession_t *session = it->second;
    if (inserted) {
        xlog(XLOG_DEBUG, "%s: Creating a new session for %s/%s\n", __func__, sourceaddr, destaddr);
    } else {
        xlog(XLOG_DEBUG, "%s: Update an existing session for %s/%s\n", __func__, sourceaddr,
             destaddr);
        // The listed session is kept and the new one dropped, because searches may hold a pointer
        // to the listed one, and because its uuid makes the save below overwrite the same record
        // instead of adding a second.
        kwsession_free2(fresh, 0);
        // A search holding the session may be reading the old target.
        kwsession_retire_locked(session, session->target);
    }
    session->target = copy;
    session->lifetime = lifetime;
    // Counted from now, not from the old expiry. Added at 1000 with a lifetime of 3600, the
    // session expires at 4600, whatever was left of an earlier one.
    session->expires = kwsession_now() + lifetime;
    // Still under sessions_lock, so what is written is a consistent state and no other add or
    // update can get between the change and its record. The save takes the hash file's lock inside
    // this one, which is the permitted order.
    if (persistfiles)
        kwsession_db_save(session);
}

// Looks up the exact pair and returns it held, or null if it is unknown or expired. The arguments
// must not be null, as strings are built from them; kwsession_find checks that.
kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr) {
        xlog(XLOG_DEBUG, "%s: We have no sessions at all yet!\n", __func__);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s %d sessions active\n", __func__, sourceaddr, destaddr,
         (int)sessions->size());
    auto it = sessions->find(kwsession_key_t(sourceaddr, destaddr));
    if (it == sessions->end()) {
        xlog(XLOG_DEBUG, "%s: no valid session\n", __func__);
        return nullptr;
    }
    kwsession_t *session = it->second;
    // The comparison is strict: a session with expires 4600 is still found at 4600 and is gone at
    // 4601. The expiry pass compares the same way, so the two agree on the same second.
    if (session->expires < kwsession_now()) {
        xlog(XLOG_INFO, "%s: expired source=%s\n", __func__, sourceaddr);
        // Another search may hold it and read its target; the expiry pass takes it out
        // once nobody does (unless a holder renews it first).
        if (session->busy <= 0) {
            // Out of the list first, then freed along with its stored copies, so that the expired
            // session is not loaded again.
            sessions->erase(it);
            kwsession_free2(session, 1);
        }
        return nullptr;
    }
    // Raised under the same lock as the lookup; in between, an expiry pass could otherwise free
    // the session just found.
    session->busy++;
    xlog(XLOG_DEBUG, "%s: found valid session\n", __func__);
    return session;
}

// Expects a session obtained from find and not yet given back. Being held, it cannot have been
// freed in the meantime.
void kwsession_update_internal(kwsession_t *session)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    // A full lifetime from now, not added to what is left: a session expiring at 4600 with a
    // lifetime of 3600 and updated at 2000 expires at 5600. One that ran out while it was held
    // becomes valid again this way.
    session->expires = kwsession_now() + session->lifetime;
    if (persistfiles)
        kwsession_db_save(session);
    // The hold ends only after the last access to the session in this function.
    kwsession_giveback_locked(session);
}

void kwsession_release_internal(kwsession_t *session)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    kwsession_giveback_locked(session);
}

// Removes the sessions that have run out and that nobody holds, and returns their number. A held
// one is passed over and looked at again in the next pass, by which time it may have been renewed.
int kwsession_expire_internal(time_t now)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        return 0;
    int expired = 0;
    for (auto it = sessions->begin(); it != sessions->end();) {
        kwsession_t *session = it->second;
        if (session->busy <= 0 && session->expires < now) {
            // erase yields the next entry, so the walk goes on without using the removed one. It
            // comes before the free, so the list does not point to a dead session.
            it = sessions->erase(it);
            kwsession_free2(session, 1);
            expired++;
        } else {
            ++it;
        }
    }
    return expired;
}

// ---- Backend records -------------------------------------------------------------------------

int kwsession_db_add_from_data(const char *key, size_t keylen, const char *value, size_t len,
                               int flags)
{
    static const char fn[] = "kwsession_db_add_from_data";
    // The key becomes the session's 16-byte uuid: any other length is no key of ours.
    if (key == nullptr || keylen != KWSESSION_UUID_SIZE) {
        xlog(XLOG_ERROR, "%s: record with a key of %zu bytes is no session, skipped\n", fn,
             keylen);
        return -1;
    }
    // The unpacker takes an int length, so anything above INT_MAX is refused before the cast could
    // cut it.
    if (value == nullptr || len > (size_t)INT_MAX)
        return -1;
    kwsession_t *session = storage_unpack_kwsession(value, (int)len);
    if (session == nullptr) {
        xlog(XLOG_ERROR, "%s: record of %zu bytes does not decode, skipped\n", fn, len);
        return -1;
    }
    session->uuid = (unsigned char *)kax_malloc(KWSESSION_UUID_SIZE);
    // Keeping the record's key as the uuid makes a later save overwrite this same record and a
    // later removal find it.
    memcpy(session->uuid, key, KWSESSION_UUID_SIZE);
    // Notes which store the record came from; without the flag, removing the session would leave
    // the record behind.
    session->flags |= flags;
    // The result is not passed on: a record that decodes but has no route is discarded without
    // counting as damaged. The session may be freed in here, so it is not used below.
    kwsessions_add_entry(session);
    periodic_log("loaded kwsession entry from the database", nullptr);
    return 0;
}

// A session gets its random uuid at its first save and keeps it from then on. A new one at each
// save would add a record each time instead of replacing the old one.
static void kwsession_ensure_uuid(kwsession_t *session)
{
    if (session->uuid != nullptr)
        return;
    uuid_t u;
    uuid_generate_random(u);
    session->uuid = (unsigned char *)kax_malloc(KWSESSION_UUID_SIZE);
    memcpy(session->uuid, u, KWSESSION_UUID_SIZE);
}

static std::string kwsession_uuid_hex(const kwsession_t *session)
{
    // Two digits per byte and a terminator, 33 characters for the 16 bytes. The conversion to
    // std::string on return relies on that terminator.
    char hex[2 * KWSESSION_UUID_SIZE + 1];
    hex_encode2(hex, session->uuid, KWSESSION_UUID_SIZE);
    return hex;
}

// ---- Tokyo Cabinet -------------------------------------------------------------------------

// The hash file's lock guards its handle too: under LevelDB the drained file goes while
// connector threads may save and remove sessions.
static std::mutex kwsession_tc_lock;
static TCHDB *kwsession_tc = nullptr;

// Opens "kwsession.hdb"; with existing_only a missing file is no error, but one that is
// there and does not open is.
static int kwsession_tc_init2(int existing_only)
{
    std::lock_guard<std::mutex> guard(kwsession_tc_lock);
    // Already open counts as success, so a repeated init does not replace the handle in use.
    if (kwsession_tc != nullptr)
        return 0;
    return tc_init2(KWSESSION_DB_NAME, &kwsession_tc, 0, existing_only ? TC_INIT_EXISTING : 0);
}

int kwsession_tc_init(void)
{
    xlog(XLOG_DEBUG2, "%s: enter db at %p\n", __func__, (void *)kwsession_tc);
    return kwsession_tc_init2(0);
}

void kwsession_tc_shutdown(void)
{
    std::lock_guard<std::mutex> guard(kwsession_tc_lock);
    tc_close(kwsession_tc);
    kwsession_tc = nullptr;
}

// Packs the session and writes it under its uuid. The file's lock is held only for the check and
// for the write, not while packing. The session must not change during the call, which is why add
// and update call it under sessions_lock.
int kwsession_tc_save(kwsession_t *session)
{
    if (session == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> guard(kwsession_tc_lock);
        // Checked ahead of the uuid and the packing, so that with no open file the session stays
        // as it was and the call is no error.
        if (kwsession_tc == nullptr)
            return 0;
    }
    kwsession_ensure_uuid(session);
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", __func__,
         vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
    char inline_buf[KWSESSION_DB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    storage_pack_kwsession(&value, session);
    bool ok;
    {
        std::lock_guard<std::mutex> guard(kwsession_tc_lock);
        // The handle is tested a second time because the lock was released for the packing, and
        // the file may have been closed since.
        ok = kwsession_tc != nullptr &&
             tc_put(kwsession_tc, session->uuid, KWSESSION_UUID_SIZE, vbuf_notnull(&value),
                      vbuf_length(&value));
    }
    vbuf_freeptr(&value);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not save kwsession %s\n", __func__,
             kwsession_uuid_hex(session).c_str());
        return -1;
    }
    // Set only after the write has succeeded, since kwsession_tc_remove goes by this flag.
    session->flags |= KWSESSION_IN_TC;
    return 0;
}

int kwsession_tc_remove(kwsession_t *session)
{
    if (session == nullptr || session->uuid == nullptr || !(session->flags & KWSESSION_IN_TC))
        return 0;
    std::lock_guard<std::mutex> guard(kwsession_tc_lock);
    if (kwsession_tc == nullptr)
        return 0;
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, (void *)session->uuid);
    // A record that is not there counts as removed, as the wanted state is reached. On a real
    // failure the flag stays, so the removal can be tried again.
    if (!tchdbout(kwsession_tc, session->uuid, KWSESSION_UUID_SIZE) &&
        tchdbecode(kwsession_tc) != TCENOREC) {
        xlog(XLOG_ERROR, "%s: could not remove kwsession\n", __func__);
        return -1;
    }
    session->flags &= ~KWSESSION_IN_TC;
    return 0;
}

// Passes the handle's address, as the file may be closed here. The other functions for the hash
// file test the handle under the same lock and do nothing once it is null.
void kwsession_tc_remove_if_empty(void)
{
    std::lock_guard<std::mutex> guard(kwsession_tc_lock);
    tc_close_and_remove_empty(&kwsession_tc, nullptr, KWSESSION_DB_NAME);
}

// Loads the hash file's records into the list; a record that cannot be read makes the file
// start afresh from the list. 0, or the failure of that.
int kwsession_tc_loadall(void)
{
    static const char fn[] = "kwsession_tc_loadall";
    // Copied out first: putting a session into the list takes the list lock, which comes
    // before the file's.
    std::vector<std::pair<std::string, std::string>> records;
    bool unreadable = false;
    {
        std::lock_guard<std::mutex> guard(kwsession_tc_lock);
        if (kwsession_tc == nullptr)
            return 0;
        xlog(XLOG_DEBUG2, "%s: enter\n", fn);
        uint64_t stored = tchdbrnum(kwsession_tc);
        tchdbiterinit(kwsession_tc);
        int ksiz = 0;
        while (char *key = static_cast<char *>(tchdbiternext(kwsession_tc, &ksiz))) {
            // Counts down from the number of records in the header. The test keeps the unsigned
            // value at 0 instead of wrapping if the walk yields more keys than that. With 5 in the
            // header and 3 keys walked, 2 remain, and the file is taken as damaged.
            stored = stored > 0 ? stored - 1 : 0;
            int vsiz = 0;
            char *value = static_cast<char *>(tchdbget(kwsession_tc, key, ksiz, &vsiz));
            if (value == nullptr)
                unreadable = true;
            else
                records.emplace_back(std::string(key, (size_t)ksiz), std::string(value, (size_t)vsiz));
            // Tokyo Cabinet returns the key and the value as malloc'd blocks that belong to the
            // caller; both were copied with their lengths above, because the bytes may contain
            // zeros.
            free(value);
            free(key);
        }
        // The walk stopped short of the count in the header: a damaged file.
        if (stored > 0)
            unreadable = true;
    }
    // Damage found during the walk counts as one failure, however many records it hit. The records
    // that could be read are still loaded, so the list is as full as it can be before the result
    // is decided.
    int failed = unreadable ? 1 : 0;
    for (const auto &record : records)
        if (kwsession_db_add_from_data(record.first.data(), record.first.size(),
                                       record.second.data(), record.second.size(),
                                       KWSESSION_IN_TC) != 0)
            failed++;
    if (failed == 0)
        return 0;
    // A read-only run goes on with what it could read; it does not write the file, so the unread
    // records are not lost by that.
    if (spool_readonly) {
        xlog(XLOG_WARNING, "%s: %d records could not be read; they stay in `%s.hdb'\n", fn,
             failed, KWSESSION_DB_NAME);
        return 0;
    }
    // Written anew, the file would lose the sessions it could not read: it is left as it
    // is and the start refused.
    xlog(XLOG_ERROR, "%s: %d records of `%s.hdb' could not be read; the file is left as it is\n",
         fn, failed, KWSESSION_DB_NAME);
    return -1;
}

// ---- LevelDB -------------------------------------------------------------------------------

static leveldb_t *kwsession_ldb = nullptr;

// Also opens the old hash file if there is one, but does not create it: its records are loaded
// once more and move to LevelDB as their sessions are saved. A hash file that is there but does
// not open makes the start fail rather than pass over its sessions.
int kwsession_leveldb_init(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    if (kwsession_tc_init2(1) != 0)
        return -1;
    if (kwsession_ldb == nullptr)
        kwsession_ldb = ldb_open(KWSESSION_DB_NAME);
    return kwsession_ldb != nullptr ? 0 : -1;
}

// Closes both stores, as init may have opened both.
void kwsession_leveldb_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)kwsession_ldb);
    kwsession_tc_shutdown();
    ldb_close(kwsession_ldb);
    kwsession_ldb = nullptr;
}

// One copy only: the old hash file's would come back at the next start.
static void kwsession_leveldb_drop_tc_copy(kwsession_t *session)
{
    // A read-only run changes no files, so the flag stays as well and still says where the record
    // is.
    if (!(session->flags & KWSESSION_IN_TC) || spool_readonly)
        return;
    kwsession_tc_remove(session);
    // Tried after each record taken out, so the hash file goes with the last session that moved.
    kwsession_tc_remove_if_empty();
    session->flags &= ~KWSESSION_IN_TC;
}

// Writes the session to LevelDB and only then drops its copy from the hash file.
int kwsession_leveldb_save(kwsession_t *session)
{
    // A closed database is a failure here, so kwsession_load keeps the spool file of a session it
    // could not store.
    if (kwsession_ldb == nullptr)
        return -1;
    if (session == nullptr)
        return 0;
    kwsession_ensure_uuid(session);
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", __func__,
         vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
    char inline_buf[KWSESSION_DB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    storage_pack_kwsession(&value, session);
    int result = ldb_update_record2(kwsession_ldb, (const char *)session->uuid,
                                    KWSESSION_UUID_SIZE, &value);
    vbuf_freeptr(&value);
    if (result != 0)
        return result;
    // Comes after the successful write: the other way round, a crash in between would leave the
    // session in neither store. With this order the worst case is two copies, which the next load
    // settles in kwsession_insert_locked.
    kwsession_leveldb_drop_tc_copy(session);
    session->flags |= KWSESSION_IN_LEVELDB;
    return 0;
}

// Removes the session from whichever stores hold it. The hash file comes first and does not depend
// on the LevelDB flag, so a session loaded from there and not yet moved is removed too.
int kwsession_leveldb_remove(kwsession_t *session)
{
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__,
         session != nullptr ? (void *)session->uuid : nullptr);
    if (session == nullptr || session->uuid == nullptr)
        return 0;
    kwsession_leveldb_drop_tc_copy(session);
    if (kwsession_ldb == nullptr || !(session->flags & KWSESSION_IN_LEVELDB))
        return 0;
    // A null value of length 0 is what asks for the deletion of the key.
    int result = ldb_update_record3(kwsession_ldb, (const char *)session->uuid,
                                    KWSESSION_UUID_SIZE, nullptr, 0);
    if (result == 0)
        session->flags &= ~KWSESSION_IN_LEVELDB;
    return result;
}

// Returns 1 for bad records as well; the failures are counted through arg, where
// kwsession_leveldb_loadall picks them up.
static int kwsession_leveldb_load_one(const char *key, size_t keylen, const char *value,
                                      size_t valuelen, time_t, void *arg)
{
    if (kwsession_db_add_from_data(key, keylen, value, valuelen, KWSESSION_IN_LEVELDB) != 0)
        ++*static_cast<int *>(arg);
    return 1;
}

int kwsession_leveldb_loadall(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    // The old hash file is read first. If a pair is in both stores, the LevelDB session replaces
    // the listed one only if it expires later.
    if (kwsession_tc_loadall() != 0)
        return -1;
    // After loading, a hash file without records has no more use; one that still has some stays
    // until its sessions are saved or removed.
    kwsession_tc_remove_if_empty();
    int bad = 0;
    // Either the walk itself failed or single records did not decode. Both refuse the start,
    // except in a read-only run, which carries on with the sessions it has.
    if ((ldb_foreach_all(kwsession_ldb, kwsession_leveldb_load_one, &bad) < 0 || bad > 0) &&
        !spool_readonly) {
        vbuf_t path;
        vbuf_init0(&path);
        ldb_build_path(&path, KWSESSION_DB_NAME);
        xlog(XLOG_ERROR, "%s: `%s' could not be read whole; the database is left as it is\n",
             __func__, vbuf_notnull(&path));
        vbuf_freeptr(&path);
        return -1;
    }
    return 0;
}

// ---- The legacy sessions file ----------------------------------------------------------------

namespace {

// Reads one line without its line end; false at the end of the file.
bool read_line(FILE *fp, std::string *line)
{
    char *buf = nullptr;
    size_t cap = 0;
    // getline allocates the buffer and may do so even when it fails, so it is freed on both paths.
    ssize_t n = getline(&buf, &cap, fp);
    if (n < 0) {
        free(buf);
        return false;
    }
    line->assign(buf, (size_t)n);
    free(buf);
    // Strips line ends of both kinds: "abc\r\n" becomes "abc". A blank line thus comes back as an
    // empty string with true, which the callers can tell from the end of the file.
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return true;
}

// Reads the digits at the start and ignores the rest: "12abc" gives 12, and an empty line gives 0.
long long leading_number(const std::string &text)
{
    return strtoll(text.c_str(), nullptr, 10);
}

// The lines of one record before its connector names.
enum {
    LEGACY_SOURCE = 0,
    LEGACY_DEST = 1,
    LEGACY_EXPIRES = 2,
    LEGACY_LB = 4,
    LEGACY_LASTOUT = 5,
    LEGACY_USERNAME = 9,
    LEGACY_LIFETIME = 10,
    LEGACY_HEAD_LINES = 11,
};

// One record of the legacy file, or NULL at its end (a record cut short included); *dropped
// tells a record that is not to be listed (expired, or without connector).
kwsession_t *legacy_record(FILE *fp, const char *path, time_t started, bool *dropped)
{
    static const char fn[] = "kwsessions_load";
    *dropped = false;
    std::vector<std::string> head;
    std::string line;
    while (head.size() < LEGACY_HEAD_LINES) {
        if (!read_line(fp, &line))
            return nullptr;
        // Only blank lines before the first field are skipped. Further on, an empty line is an
        // empty field, such as a missing username, and has to keep its place.
        if (head.empty() && line.empty())
            continue; // blank lines between records
        head.push_back(line);
    }
    kwsession_t *session = kwsession_create(head[LEGACY_SOURCE].c_str(), head[LEGACY_DEST].c_str());
    routetarget_t *target = routetarget_create();
    session->target = target;
    session->expires = (time_t)leading_number(head[LEGACY_EXPIRES]);
    target->lb = leading_number(head[LEGACY_LB]) != 0;
    target->indexlastout = (int32_t)leading_number(head[LEGACY_LASTOUT]);
    vbuf_append(&target->username, head[LEGACY_USERNAME].c_str());
    session->lifetime = (int32_t)leading_number(head[LEGACY_LIFETIME]);
    bool expired = session->expires < started;
    // The connector names end at a blank line or at the end of the file. They are read for an
    // expired record too, so that the next call starts at the next record and not in the middle of
    // this one.
    while (read_line(fp, &line) && !line.empty())
        if (!expired)
            rle_addout(target, line.c_str(), path);
    if (expired) {
        xlog(XLOG_DEBUG, "%s: expired %s -> %s, skipping\n", fn, head[LEGACY_SOURCE].c_str(),
             head[LEGACY_DEST].c_str());
        *dropped = true;
    } else if (!kwsession_has_route(session)) {
        xlog(XLOG_WARNING,
             "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n", fn,
             head[LEGACY_SOURCE].c_str(), head[LEGACY_DEST].c_str());
        *dropped = true;
    }
    return session;
}

void kwsessions_load_legacy(void)
{
    static const char fn[] = "kwsessions_load";
    if (zovdir == nullptr)
        return;
    std::string path = std::string(zovdir) + "/" KWSESSION_LEGACY_FILE;
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: Loading sessions from %s.\n", fn, path.c_str());
    // Taken once, so that all records are measured against the same moment, however long the
    // reading takes.
    time_t started = kwsession_now();
    bool dropped = false;
    while (kwsession_t *session = legacy_record(fp, path.c_str(), started, &dropped)) {
        if (dropped) {
            // A dropped record still came back as a session, so that the loop can tell it from the
            // end of the file; it is freed here.
            kwsession_free2(session, 0);
            continue;
        }
        // Locked for each insertion only; reading and parsing the next record goes on without the
        // lock.
        std::lock_guard<std::mutex> guard(sessions_lock);
        kwsession_insert_locked(session);
    }
    fclose(fp);
    // A read-only run leaves the file for the start that converts it.
    if (!spool_readonly)
        kax_unlink(path.c_str());
}

} // namespace

// The stored sessions are listed before the legacy ones, so a legacy session takes over a pair
// only if it expires later. The result is that of the store alone.
int kwsessions_load(void)
{
    int result = kwsession_db_loadall();
    kwsessions_load_legacy();
    return result;
}

// ---- Session spool files ---------------------------------------------------------------------

namespace {

// The value of a "key: value" line when it has that key.
bool spool_value(const std::string &line, const char *key, std::string *value)
{
    // The first comparison also proves that the line has at least n characters, without which the
    // second could throw for a start beyond the end. For "lifetime: 60" and the key "lifetime", n
    // is 8 and the value is "60"; "lifetimes: 60" fails at the colon.
    size_t n = strlen(key);
    if (line.compare(0, n, key) != 0 || line.compare(n, 2, ": ") != 0)
        return false;
    *value = line.substr(n + 2);
    return true;
}

// A number with the base of its prefix (0x hexadecimal, leading 0 octal, else decimal).
long long spool_number(const std::string &value)
{
    return strtoll(value.c_str(), nullptr, 0);
}

// "set: <key>=<hex value>": one option of the target. False when malformed.
bool spool_option(kwsession_t *session, const std::string &value)
{
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    char *end = nullptr;
    long key = strtol(value.c_str(), &end, 10);
    // The number must end right at the equals sign. "12=6162" gives eq 2, key 12 and the bytes
    // "ab", while "12x=6162" stops at the x and is refused. The upper limit makes the casts to int
    // below lossless.
    if (end != value.c_str() + eq || key <= 0 || key > INT32_MAX)
        return false;
    std::string bytes;
    if (!hex_decode_exact(std::string_view(value).substr(eq + 1), &bytes))
        return false;
    xlog(XLOG_DEBUG2, "%s: session %s -> %s sets key %d to %.*s\n", "kwsession_load",
         vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr), (int)key,
         (int)bytes.size(), bytes.c_str());
    pbuf_append(session->target->options,
                mgp_option_create_string((int)key, bytes.data(), (int)bytes.size()));
    return true;
}

} // namespace

// Turns one spool file into a listed session: defaults first, then the lines in any order, then
// the store, and the list last. Until that last step no other thread can see the session, so it is
// filled and saved without the list's lock.
void kwsession_load(const char *path, dirinfo_t *dirinfo)
{
    static const char fn[] = "kwsession_load";
    if (path == nullptr)
        return;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        xlog(XLOG_DEBUG, "%s: could not open kwsession entry file %s\n", fn, path);
        return;
    }
    time_t now = kwsession_now();
    kwsession_t *session = kwsession_create0();
    routetarget_t *target = routetarget_create();
    session->target = target;
    session->lifetime = KWSESSION_DEFAULT_LIFETIME;
    // The expiry is not recomputed from a lifetime in the file. With "lifetime: 60" and no
    // "expires" line, the session first lasts 3600 seconds from now, and 60 seconds from each
    // renewal after that.
    session->expires = now + KWSESSION_DEFAULT_LIFETIME;
    // Kept because kwsession_db_remove needs it to unlink the spool file later.
    session->dirinfo = dirinfo;
    std::string line, value;
    while (read_line(fp, &line)) {
        if (spool_value(line, "sourceaddr", &value)) {
            vbuf_init(&session->sourceaddr);
            vbuf_append2(&session->sourceaddr, value.data(), (int)value.size());
        } else if (spool_value(line, "destaddr", &value)) {
            vbuf_init(&session->destaddr);
            vbuf_append2(&session->destaddr, value.data(), (int)value.size());
        } else if (spool_value(line, "username", &value)) {
            vbuf_init(&target->username);
            vbuf_append2(&target->username, value.data(), (int)value.size());
        } else if (spool_value(line, "expires", &value)) {
            session->expires = (time_t)spool_number(value);
        } else if (spool_value(line, "lifetime", &value)) {
            session->lifetime = (int32_t)spool_number(value);
        } else if (spool_value(line, "lb", &value)) {
            target->lb = spool_number(value) != 0;
        } else if (spool_value(line, "out", &value)) {
            // May occur several times; each line names one more connector for the target. An
            // unknown key matches no branch and is passed over.
            rle_addout(target, value.c_str(), path);
        } else if (spool_value(line, "set", &value)) {
            if (!spool_option(session, value))
                xlog(XLOG_WARNING, "%s: bad option `%s' in %s, ignored\n", fn, value.c_str(), path);
        }
    }
    fclose(fp);
    if (vbuf_length(&session->sourceaddr) == 0 || vbuf_length(&session->destaddr) == 0) {
        xlog(XLOG_WARNING, "%s: %s names no address pair, discarded\n", fn, path);
        kwsession_free2(session, 0);
        // The file goes as well, so that it is not read and refused again.
        dirinfo_unlink(dirinfo, path);
        return;
    }
    // The file goes only once the session is in the store: a crash in between must not
    // lose it. A session that could not be stored keeps its file, which removal deletes.
    bool keep_file = false;
    // A session without a route is not stored; its file is unlinked below and kwsessions_add_entry
    // then discards it.
    if (kwsession_has_route(session) && kwsession_db_save(session) != 0) {
        keep_file = true;
        session->filename = xstrdup(path);
        session->flags |= KWSESSION_IN_SPOOL;
    }
    if (!keep_file)
        dirinfo_unlink(dirinfo, path);
    // Has to be the last use of the session, as it may be freed in there.
    kwsessions_add_entry(session);
    periodic_log("loaded keyword session", nullptr);
}

// ---- The XML export --------------------------------------------------------------------------

namespace {

// XML 1.0 cannot carry control bytes other than tab and line ends: such a text goes out
// hex-encoded, as the import reads it.
bool needs_hex(const char *bytes, int len)
{
    for (int i = 0; i < len; i++) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // hence below 0x20, and force ordinary text into hex.
        unsigned char c = (unsigned char)bytes[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    }
    return false;
}

void export_hex(vbuf_t *out, const char *bytes, int len)
{
    // One byte more than the digits, for the terminator of hex_encode2; only the len * 2 digits
    // are appended. Two bytes need a buffer of 5 and add 4 characters.
    std::string hex((size_t)len * 2 + 1, '\0');
    hex_encode2(hex.data(), bytes, len);
    vbuf_append2(out, hex.data(), len * 2);
}

void export_text(vbuf_t *out, const char *tag, const char *bytes, int len)
{
    // An empty value writes no element at all, so the output has no empty tags.
    if (bytes == nullptr || len <= 0)
        return;
    vbuf_append(out, " <");
    vbuf_append(out, tag);
    if (needs_hex(bytes, len)) {
        vbuf_append(out, " encoding='hex'>");
        export_hex(out, bytes, len);
    } else {
        vbuf_append(out, ">");
        vbuf_appendcdata2(out, bytes, len);
    }
    vbuf_append(out, "</");
    vbuf_append(out, tag);
    vbuf_append(out, ">\n");
}

void export_vbuf(vbuf_t *out, const char *tag, const vbuf_t *value)
{
    export_text(out, tag, vbuf_notnull(value), vbuf_length(value));
}

void export_number(vbuf_t *out, const char *tag, long long value)
{
    // Zero is left out, so in the output a missing number and a zero are the same.
    if (value == 0)
        return;
    vbuf_append(out, " <");
    vbuf_append(out, tag);
    vbuf_append(out, ">");
    vbuf_appendint64(out, value);
    vbuf_append(out, "</");
    vbuf_append(out, tag);
    vbuf_append(out, ">\n");
}

// REQUIRES: sessions_lock (no change of the session meanwhile).
void export_one(vbuf_t *out, const kwsession_t *session)
{
    const routetarget_t *target = session->target;
    vbuf_append(out, "<keywordsession>\n");
    export_number(out, "id", session->id);
    export_number(out, "lifetime", session->lifetime);
    export_number(out, "expires", session->expires);
    export_vbuf(out, "sourceaddr", &session->sourceaddr);
    export_vbuf(out, "destaddr", &session->destaddr);
    if (target != nullptr) {
        export_vbuf(out, "username", &target->username);
        for (int i = 0; i < pbuf_size(target->outs); i++) {
            const connector_t *connector = (const connector_t *)pbuf_getat(target->outs, i);
            const char *name = connector != nullptr ? connector_name(connector) : nullptr;
            // Connectors are exported by name, the same form in which the spool file's "out" lines
            // give them; one without a name is left out.
            if (name != nullptr)
                export_text(out, "out", name, (int)strlen(name));
        }
        for (int i = 0; i < pbuf_size(target->options); i++) {
            const mgp_option_t *option = (const mgp_option_t *)pbuf_getat(target->options, i);
            if (option == nullptr)
                continue;
            vbuf_append(out, " <set>\n");
            vbuf_append(out, " <key>");
            vbuf_appendint(out, option->key);
            vbuf_append(out, "</key>\n");
            // Option values go out in hex without asking needs_hex, since they are raw bytes that
            // need not be text.
            vbuf_append(out, " <value encoding='hex'>");
            export_hex(out, vbuf_notnull(&option->vbuf), vbuf_length(&option->vbuf));
            vbuf_append(out, "</value>\n");
            vbuf_append(out, " </set>\n");
        }
    }
    vbuf_append(out, "</keywordsession>\n");
}

} // namespace

// Writes the sessions ordered by source and then by destination address, as the map keeps them.
// The lock is held to the end, so adds, finds and updates wait while the file is written.
void kwsession_export(FILE *fp)
{
    if (fp == nullptr)
        return;
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        return;
    for (auto &entry : *sessions) {
        // One buffer per session, freed once written, so memory use follows the largest session
        // and not the whole list.
        vbuf_t out;
        vbuf_init0(&out);
        export_one(&out, entry.second);
        fwrite(vbuf_notnull(&out), 1, (size_t)vbuf_length(&out), fp);
        vbuf_freeptr(&out);
    }
}
