// The saved connector state in its Tokyo Cabinet or LevelDB store.
#include "routing/connectorstate.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/tc.h"

// Keeps one small record per connector name in up to two stores, whose handles are file statics
// shared by all callers. Opening decides which handles are set; saving and loading then go by the
// handles, not by the backend. A save packs the connector's flag and writes it to both stores,
// while a load asks LevelDB first and falls back to the hash file. Opening comes before either of
// them, and shutdown sets the handles back to null.
#define CONNECTORSTATE_NAME "connectorstate"

static TCHDB *state_tc = nullptr;
static mutex_t *state_tc_lock = nullptr;
// Under LevelDB the hash file and its lock go once empty while other administration
// threads may save: this lock, living as long as the process, keeps the handle from going
// between a save's test of it and its use. Taken before state_tc_lock.
static std::mutex state_tc_handle_lock;
static leveldb_t *state_ldb = nullptr;

int connectorstate_init(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return -1;
    int leveldb = backend == BACKEND_LEVELDB;
    // Under LevelDB only an older hash file is read; one that cannot be opened has been
    // moved aside and is ignored.
    int result = tc_init2(CONNECTORSTATE_NAME, &state_tc, 0, leveldb ? TC_INIT_EXISTING : 0);
    if (state_tc != nullptr && state_tc_lock == nullptr)
        state_tc_lock = mutex_create();
    // Under LevelDB the hash file's result is dropped, so a missing older file is no failure and
    // only the LevelDB handle decides.
    if (!leveldb)
        return result;
    tc_close_and_remove_empty(&state_tc, &state_tc_lock, CONNECTORSTATE_NAME);
    state_ldb = ldb_open(CONNECTORSTATE_NAME);
    return state_ldb != nullptr ? 0 : -1;
}

void connectorstate_shutdown(void)
{
    tc_close(state_tc);
    state_tc = nullptr;
    mutex_destroy(state_tc_lock);
    state_tc_lock = nullptr;
    ldb_close(state_ldb);
    state_ldb = nullptr;
}

int connectorstate_save(connector_t *connector)
{
    static const char fn[] = "connectorstate_save";
    if (connector == nullptr || connector->name == nullptr)
        return 0;
    connectorstate_t state = {0};
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE)
        state.flags |= CONNECTORSTATE_FORCED_CLOSE;
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_connectorstate(&value, &state);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", fn, connector->name,
            vbuf_length(&value));
    ldb_update_record2(state_ldb, connector->name, -1, &value);
    std::lock_guard<std::mutex> handle(state_tc_handle_lock);
    // The older hash file has to follow each save too: if a reopened connector lost only its
    // LevelDB record, the next load would fall back to the stale hash record and force it closed
    // again.
    if (state_tc != nullptr) {
        int keylen = (int)strlen(connector->name);
        mutex_lock(state_tc_lock);
        // An empty packing deletes the record instead of storing an empty value, which lets an
        // older hash file run empty.
        if (vbuf_length(&value) == 0) {
            tchdbout(state_tc, connector->name, keylen); // a missing key is no error
        } else if (!tchdbput(state_tc, connector->name, keylen, vbuf_notnull(&value),
                             vbuf_length(&value))) {
            // Read before the unlock, so that another thread's operation cannot replace the error
            // first.
            int ecode = tchdbecode(state_tc);
            CONNLOG(connector, XLOG_ERROR, "%s: %s could not save connector state: error %d: %s\n",
                    fn, connector->name, ecode, tchdberrmsg(ecode));
        }
        mutex_unlock(state_tc_lock);
        // Only with LevelDB open: under BACKEND_TC an empty hash file is still the live store.
        // state_tc_lock is released first because this call may do away with it.
        if (state_ldb != nullptr)
            tc_close_and_remove_empty(&state_tc, &state_tc_lock, CONNECTORSTATE_NAME);
    }
    vbuf_freeptr(&value);
    return 0;
}

void connectorstate_load(connector_t *connector)
{
    static const char fn[] = "connectorstate_load";
    if (connector == nullptr || connector->name == nullptr)
        return;
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", fn, connector->name);
    vbuf_t value;
    vbuf_init0(&value);
    ldb_read_vbuf2(state_ldb, connector->name, -1, &value);
    std::unique_lock<std::mutex> handle(state_tc_handle_lock);
    if (vbuf_length(&value) == 0 && state_tc != nullptr) {
        mutex_lock(state_tc_lock);
        int size = 0;
        // tchdbget returns a malloc'd copy, or null for a missing key, so the bytes stay valid
        // after the unlock and are freed here.
        void *bytes = tchdbget(state_tc, connector->name, (int)strlen(connector->name), &size);
        mutex_unlock(state_tc_lock);
        if (bytes != nullptr)
            vbuf_append2(&value, bytes, size);
        free(bytes);
    }
    // Neither store is needed from here on, so decoding and flag setting run without the handle
    // lock.
    handle.unlock();
    if (vbuf_length(&value) > 0) {
        CONNLOG(connector, XLOG_DEBUG, "%s: %s found %d bytes\n", fn, connector->name,
                vbuf_length(&value));
        connectorstate_t state = {0};
        if (storage_unpack_connectorstate(&value, &state) != 0)
            CONNLOG(connector, XLOG_ERROR, "%s: %s saved state does not read, ignored\n", fn,
                    connector->name);
        else if (state.flags & CONNECTORSTATE_FORCED_CLOSE)
            connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    }
    vbuf_freeptr(&value);
}
