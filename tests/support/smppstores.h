// The stores that SMPP query_sm, cancel_sm and replace_sm look in, for tests: a route log on
// a temporary database and spool, and helpers that log or queue a user's message.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "connector/ccqueue.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelog.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/backend.h"
#include "store/qeinfodb.h"
#include "support/dbconf.h"
#include "support/testutil.h"

class SmppStores {
public:
    // Opens the route log under base; call from SetUp (ASSERT_NO_FATAL_FAILURE).
    void start(const std::string &base)
    {
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        qeinfo_db_setbackend(BACKEND_TC);
        db_.init();
        ASSERT_EQ(db_.create(base, "ROUTELOGSIZE=20\n"), "");
        ASSERT_EQ(routelog_init(db_.conf), 0);
        routelog_load();
        started_ = true;
    }
    void stop()
    {
        if (!started_)
            return;
        routelog_destroy();
        db_.destroy();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
        started_ = false;
    }
    // A message of user in the route log with status.
    static void logged(const char *id, const char *user, int status)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_USERNAME, user);
        routelog_add(nullptr, qe, status, "out", 0, 1);
        qe_free(qe);
    }
    // A message of user from source queued on connector.
    static QE *queued(connector_t *connector, const char *id, const char *user,
                      const char *source, const char *text)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_USERNAME, user);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, source);
        qe_option_add(qe, MGP_KEY_DESTADDR, "4670000");
        qe_option_add(qe, MGP_KEY_MESSAGE, text);
        EXPECT_EQ(connector_addqe(connector, qe), 0);
        return qe;
    }

private:
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    DbConf db_;
    bool started_ = false;
};
