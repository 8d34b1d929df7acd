#include "support/rawstore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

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
        if (tc_init2(name, &hdb, 0, TC_INIT_EXISTING) != 0 || hdb == nullptr)
            return false;
        int size = 0;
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
