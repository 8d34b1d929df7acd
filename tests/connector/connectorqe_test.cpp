// The entry lock and its after-unlock action.
#include "connector/connectorqe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "message/qe.h"
#include "runtime/mutex.h"

static bool lock_is_free(QE *e)
{
    if (pthread_mutex_trylock(&e->lock->mutex) != 0)
        return false;
    pthread_mutex_unlock(&e->lock->mutex);
    return true;
}

TEST(QeLock, UnlockRunsTheAfterUnlockActionOnce)
{
    connectorthread_t ct = {};
    QE *qe = qe_create();

    qe_lock(qe);
    EXPECT_FALSE(lock_is_free(qe));
    qe_unlock(qe, &ct); // QE_OP_NONE
    EXPECT_TRUE(lock_is_free(qe));

    qe_lock(qe);
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    qe_unlock(qe, &ct);
    EXPECT_TRUE(lock_is_free(qe));
    EXPECT_EQ(qe->op_after_unlock, QE_OP_NONE); // not run again by the next unlock

    // A response that completes the entry while its sender holds the lock defers the free
    // to the sender's unlock (leak checking tells whether it happened).
    QE *e = qe_create();
    qe_lock(e);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *arg) -> void * {
                      QE *x = (QE *)arg;
                      x->op_after_unlock = QE_OP_FREE; // in place of freeing a held entry
                      return nullptr;
                  },
                  e),
              0);
    pthread_join(t, nullptr);
    qe_unlock(e, &ct);
    qe_unlock(nullptr, &ct);
    qe_lock(nullptr);
    qe_free(qe);
}
