/*
 * Reads and writes records in a store's file below the store layer. The backend picks the library:
 * BACKEND_TC takes the Tokyo Cabinet calls and any other value the LevelDB ones, and each function
 * works on a handle it opens by name itself. all_raw points the global spooldir at the caller's
 * directory while all_raw2 collects the records; put_raw and has_raw leave that global as it is,
 * so the right spool directory must be set before them.
 */
#include "support/rawstore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

// The ASSERT macros return from this function alone, which is why it is void; a caller that must
// stop as well has to wrap the call in ASSERT_NO_FATAL_FAILURE.
void put_raw(backend_t backend, const char *name, const std::string &key, const std::string &value)
{
    if (backend == BACKEND_TC) {
        TCHDB *hdb = nullptr;
        ASSERT_EQ(tc_init(name, &hdb, 0), 0);
        ASSERT_TRUE(tchdbput(hdb, key.data(), (int)key.size(), value.data(), (int)value.size()));
        tc_close(hdb);
    } else {
        leveldb_t *db = ldb_open(name);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(ldb_update_record3(db, key.data(), (int)key.size(), value.data(),
                                     (int)value.size()),
                  0);
        ldb_close(db);
    }
}

bool has_raw(backend_t backend, const char *name, const std::string &key)
{
    if (backend == BACKEND_TC) {
        TCHDB *hdb = nullptr;
        // A store that is not there is an answer here and no test failure, so a failed open gives
        // false.
        if (tc_init2(name, &hdb, 0, TC_INIT_EXISTING) != 0 || hdb == nullptr)
            return false;
        int size = 0;
        // tchdbget hands out a malloc'd copy that the caller frees, or NULL when there is no such
        // record.
        void *v = tchdbget(hdb, key.data(), (int)key.size(), &size);
        free(v);
        tc_close(hdb);
        return v != nullptr;
    }
    leveldb_t *db = ldb_open(name);
    if (db == nullptr)
        return false;
    TestBuf value;
    ldb_read_vbuf2(db, key.data(), (int)key.size(), &value.b);
    ldb_close(db);
    return vbuf_length(&value.b) > 0;
}

static std::vector<std::pair<std::string, std::string>> all_raw2(backend_t backend,
                                                                 const char *name)
{
    std::vector<std::pair<std::string, std::string>> records;
    // The message-id limit a store carries is none of its records.
    auto keep = [&records](std::string key, std::string value) {
        if (key != SEQNO_CARRY_KEY)
            records.emplace_back(std::move(key), std::move(value));
    };
    if (backend == BACKEND_TC) {
        TCHDB *hdb = nullptr;
        if (tc_init2(name, &hdb, 0, TC_INIT_EXISTING) != 0 || hdb == nullptr)
            return records;
        tchdbiterinit(hdb);
        int ksiz = 0;
        while (char *k = static_cast<char *>(tchdbiternext(hdb, &ksiz))) {
            int vsiz = 0;
            // The iterator yields keys only, so each value takes a lookup of its own; key and
            // value are separate allocations, both freed in this turn of the loop.
            char *v = static_cast<char *>(tchdbget(hdb, k, ksiz, &vsiz));
            if (v != nullptr)
                keep(std::string(k, (size_t)ksiz), std::string(v, (size_t)vsiz));
            free(v);
            free(k);
        }
        tc_close(hdb);
        return records;
    }
    leveldb_t *db = ldb_open2(name, nullptr, 0);
    if (db == nullptr)
        return records;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches keep
    // through the arg pointer.
    ldb_foreach(
        db,
        [](const char *key, size_t keylen, const char *value, size_t valuelen, time_t, void *arg) {
            (*static_cast<decltype(keep) *>(arg))(std::string(key, keylen),
                                                   std::string(value, valuelen));
            return 1;
        },
        &keep);
    ldb_close(db);
    return records;
}

std::vector<std::pair<std::string, std::string>> all_raw(const std::string &spool,
                                                         backend_t backend, const char *name)
{
    char *saved = spooldir;
    // The copy made here is what gets freed below; the caller's own pointer goes back untouched.
    spooldir = xstrdup(spool.c_str());
    auto records = all_raw2(backend, name);
    kax_free(spooldir);
    spooldir = saved;
    return records;
}
