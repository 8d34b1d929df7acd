#include "store/kwsession.h"

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "routing/routetarget.h"
#include "runtime/log.h"
#include "store/backend.h"

namespace {

using kwsession_key_t = std::pair<std::string, std::string>;

// The session list, one session per pair. A session replaced or expired while a routing
// search holds it is parked in detached and freed when the last holder gives it back: the
// search is still reading its target.
std::mutex sessions_lock;
std::map<kwsession_key_t, kwsession_t *> *sessions;
std::set<kwsession_t *> detached;

// REQUIRES: sessions_lock held.
void kwsession_drop_locked(kwsession_t *session)
{
    if (session->busy > 0)
        detached.insert(session);
    else
        kwsession_free2(session, 1);
}

// REQUIRES: sessions_lock held.
void kwsession_giveback_locked(kwsession_t *session)
{
    if (session->busy > 0)
        session->busy--;
    if (session->busy == 0 && detached.erase(session) > 0)
        kwsession_free2(session, 1);
}

} // namespace

int kwsessions_init(void)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        sessions = new std::map<kwsession_key_t, kwsession_t *>();
    return 0;
}

void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime)
{
    if (sourceaddr == nullptr || destaddr == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s\n", __func__, sourceaddr, destaddr);
    kwsession_t *session = kwsession_create0();
    vbuf_append(&session->sourceaddr, sourceaddr);
    vbuf_append(&session->destaddr, destaddr);
    session->lifetime = lifetime;
    session->expires = time(nullptr) + lifetime;
    session->target = routetarget_dup(target);
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        sessions = new std::map<kwsession_key_t, kwsession_t *>();
    auto [it, inserted] = sessions->try_emplace(kwsession_key_t(sourceaddr, destaddr), session);
    if (inserted) {
        xlog(XLOG_DEBUG, "%s: Creating a new session for %s/%s\n", __func__, sourceaddr, destaddr);
        return;
    }
    xlog(XLOG_DEBUG, "%s: Update an existing session for %s/%s\n", __func__, sourceaddr, destaddr);
    // A fresh record takes the old one's place, so that a search still holding the old one
    // keeps a target that is not freed under it.
    kwsession_drop_locked(it->second);
    it->second = session;
}

kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr)
{
    if (sourceaddr == nullptr || destaddr == nullptr)
        return nullptr;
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
    if (session->expires < time(nullptr)) {
        xlog(XLOG_INFO, "%s: expired source=%s\n", __func__, sourceaddr);
        sessions->erase(it);
        kwsession_drop_locked(session);
        return nullptr;
    }
    session->busy++;
    xlog(XLOG_DEBUG, "%s: found valid session\n", __func__);
    return session;
}

void kwsession_update(kwsession_t *session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(sessions_lock);
    session->expires = time(nullptr) + session->lifetime;
    kwsession_giveback_locked(session);
}

void kwsession_release(kwsession_t *session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(sessions_lock);
    kwsession_giveback_locked(session);
}

void kwsessions_expire(void)
{
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        return;
    time_t now = time(nullptr);
    int expired = 0;
    for (auto it = sessions->begin(); it != sessions->end();) {
        kwsession_t *session = it->second;
        if (session->busy <= 0 && session->expires < now) {
            it = sessions->erase(it);
            kwsession_free2(session, 1);
            expired++;
        } else {
            ++it;
        }
    }
    if (expired > 0)
        xlog(XLOG_INFO, "%s: %d expired\n", __func__, expired);
}

void kwsessions_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    std::lock_guard<std::mutex> guard(sessions_lock);
    if (sessions == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", __func__);
    for (auto &entry : *sessions)
        kwsession_free2(entry.second, 0);
    delete sessions;
    sessions = nullptr;
    for (kwsession_t *session : detached)
        kwsession_free2(session, 0);
    detached.clear();
}

int kwsessions_load(void)
{
    // STAND-IN: loading the sessions from the keywords store and the legacy file.
    return 0;
}

void kwsession_db_cleanup(void)
{
    // STAND-IN: the store backend's clean-up of old session records.
}

int kwsession_save(kwsession_t *)
{
    // STAND-IN: the session store's save (kwsession_db_save); no store keeps sessions yet,
    // so nothing can be saved.
    return -1;
}

int kwsession_db_remove(kwsession_t *)
{
    // STAND-IN: deleting the stored copies of a session; no store holds any yet.
    return 0;
}

void kwsession_db_setbackend(backend_t)
{
    // STAND-IN: the keyword-session store backends.
}

void kwsession_load(const char *, dirinfo_t *)
{
    // STAND-IN: reading a session spool file; until then the file stays.
}

void kwsession_export(FILE *)
{
    // STAND-IN: the <keywordsession> elements of the XML export; no store keeps sessions yet.
}
