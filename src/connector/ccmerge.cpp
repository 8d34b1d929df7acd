// Merging message parts for sending.
#include "connector/ccmerge.h"

#include <cstdio>
#include <set>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/vbuftype.h"

void qe_mergeinfo_free(qe_mergeinfo_t *)
{
    // STAND-IN: the merge entries of parts waiting to be sent are freed here.
}

QE *connector_merge_expired(connectorchild_t *)
{
    // STAND-IN: parts whose siblings did not come are released for sending one by one.
    return nullptr;
}

QE *connector_merge(connectorchild_t *, QE *qe)
{
    // STAND-IN: fetched parts wait here for their siblings and are sent joined.
    return qe;
}

void connector_build_mergekey(connectorchild_t *, QE *qe, vbuf_t *key)
{
    vbuf_init(key);
    const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%d/%d", qe->udh != nullptr ? qe->udh->concatref : -1,
             qe->udh != nullptr ? qe->udh->concatmax : -1);
    vbuf_append(key, source != nullptr ? source : "");
    vbuf_append(key, "/");
    vbuf_append(key, dest != nullptr ? dest : "");
    vbuf_append(key, "/");
    vbuf_append(key, numbers);
}

struct copy_arg_t {
    QE *qe;
    std::set<int> seen;
};

static void copy_one(mgp_option_t *option, void *arg)
{
    auto *c = static_cast<copy_arg_t *>(arg);
    switch (option->key) {
    case MGP_KEY_ID:
    case MGP_KEY_MESSAGE:
    case MGP_KEY_CONCATSMSREF:
    case MGP_KEY_CONCATSMSSEQ:
    case MGP_KEY_CONCATSMSMAX:
        return;
    default:
        break;
    }
    // A repeatable option keeps all its copies: the target's own go before the first.
    if (c->seen.insert(option->key).second)
        qe_option_delete(c->qe, option->key);
    qe_option_add0(c->qe, mgp_option_dup(option));
}

void connector_copyfrompart(QE *qe, QE *part)
{
    if (qe == nullptr || part == nullptr)
        return;
    copy_arg_t c{qe, {}};
    qe_foreach_option(part, copy_one, &c);
}
