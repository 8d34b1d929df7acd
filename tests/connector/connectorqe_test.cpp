// The entry lock and its after-unlock action.
#include "connector/connectorqe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <vector>

#include "message/qe.h"
#include "runtime/mutex.h"
#include "support/loopproto.h"

namespace {

const int KEY_REASON = 103;
const int KEY_PDUSEQMAX = 133;

std::vector<int> finished; // final statuses

void record_final(connectorchild_t *, QE *, int status) { finished.push_back(status); }

bool lock_is_free(QE *e)
{
    if (pthread_mutex_trylock(&e->lock->mutex) != 0)
        return false;
    pthread_mutex_unlock(&e->lock->mutex);
    return true;
}

// A response that completed the entry while its sender held the lock leaves the after-send
// step to the sender's unlock, which finishes the entry once, by the PDUs that were
// refused meanwhile.
TEST(QeLock, AfterSendAtUnlockTakesTheOutcomeOfThePdus)
{
    struct Case {
        int acked, naked;
        int status;
    };
    const Case cases[] = {{2, 0, MGP_STATUS_DELIVERED}, {1, 1, MGP_STATUS_FAILED}};
    LoopConnector lc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.naked);
        finished.clear();
        QE *qe = qe_create();
        qe->dlr_post_response = record_final;
        qe_option_addint(qe, KEY_PDUSEQMAX, 2);
        qe_lock(qe);
        EXPECT_FALSE(lock_is_free(qe));
        qe->npdusacked = (uint8_t)c.acked;
        qe->npdusnaked = (uint8_t)c.naked;
        if (c.naked > 0)
            qe_option_addint(qe, KEY_REASON, 17);
        qe->op_after_unlock = QE_OP_AFTER_SEND;
        qe_unlock(qe, lc.ct); // finishes and frees it
        EXPECT_EQ(finished, std::vector<int>{c.status});
    }
}

TEST(QeLock, UnlockRunsTheActionOnce)
{
    connectorthread_t ct = {};
    QE *qe = qe_create();
    qe_lock(qe);
    qe_unlock(qe, &ct); // QE_OP_NONE
    EXPECT_TRUE(lock_is_free(qe));

    // A response that completes the entry while its sender holds the lock defers the free
    // to the sender's unlock (leak checking tells whether it happened).
    qe_lock(qe);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *arg) -> void * {
                      QE *x = (QE *)arg;
                      x->op_after_unlock = QE_OP_FREE; // in place of freeing a held entry
                      return nullptr;
                  },
                  qe),
              0);
    pthread_join(t, nullptr);
    qe_unlock(qe, &ct);
    qe_unlock(nullptr, &ct);
    qe_lock(nullptr);
}

} // namespace
