// The start-up loader: records rebuilt on helper threads reach the loader on the walking
// thread (or the thread that started a walk apart) in the order of the walk, with their
// ids, names and flags, and the records that do not rebuild are reported in that order too,
// over more records than one hand-over holds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "store/qeload.h"

namespace {

struct Seen {
    std::thread::id walker = std::this_thread::get_id();
    std::vector<std::string> order; // "id name" of a message, "bad key" of a failure
    int elsewhere = 0;              // calls off the walking thread
    int unflagged = 0;
};

void take(QE *qe, const char *name, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->elsewhere += std::this_thread::get_id() != s->walker;
    s->unflagged += (qe->flags & QE_FLAG_STORED_LEVELDB) == 0;
    s->order.push_back(std::string(qe_id_s(qe)) + " " + name);
    qe_free0(qe);
}

void bad(const char *key, int keylen, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->elsewhere += std::this_thread::get_id() != s->walker;
    s->order.push_back("bad " + std::string(key, (size_t)keylen));
}

struct Walk {
    int total;
    std::vector<std::string> expected;
    int failures = 0;
    std::thread::id on;
};

// Adds total records, some that do not rebuild, noting what the loader must hand over.
void feed(qe_loader_t *loader, void *arg)
{
    auto *w = static_cast<Walk *>(arg);
    w->on = std::this_thread::get_id();
    for (int i = 0; i < w->total; i++) {
        std::string key = std::to_string(1000 + i);
        std::string name = "c" + std::to_string(i % 7);
        std::string value = name + std::string("\0\0\0\0\0", 5);
        if (i % 97 == 13) {
            value = name; // no NUL: does not rebuild
        } else if (i % 101 == 7) {
            key += std::string("\0x", 2); // a key with a NUL: cannot be an id
        }
        bool rebuilds = i % 97 != 13 && i % 101 != 7;
        w->failures += !rebuilds;
        w->expected.push_back(rebuilds ? key + " " + name : "bad " + key);
        qe_loader_add(loader, key.data(), (int)key.size(), value.data(), (int)value.size());
    }
}

// Walked here, or on a thread of its own (qe_loader_walk) while this thread hands over:
// either way the messages and failures reach this thread in the walk's order.
TEST(QeLoader, MessagesAndFailuresComeInTheWalksOrderOnTheWalkingThread)
{
    for (bool apart : {false, true}) {
        for (int total : {0, 1, 5000}) {
            SCOPED_TRACE(std::to_string(total) + (apart ? " walked apart" : " walked here"));
            Seen seen;
            Walk walk{total, {}, 0, {}};
            qe_loader_t *loader =
                qe_loader_create(take, &seen, QE_FLAG_STORED_LEVELDB, bad, &seen);
            if (apart)
                qe_loader_walk(loader, feed, &walk);
            else
                feed(loader, &walk);
            EXPECT_EQ(walk.on != seen.walker, apart);
            EXPECT_EQ(qe_loader_finish(loader), walk.failures);
            EXPECT_EQ(seen.order, walk.expected);
            EXPECT_EQ(seen.elsewhere, 0);
            EXPECT_EQ(seen.unflagged, 0);
        }
    }
}

} // namespace
