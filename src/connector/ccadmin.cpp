// STAND-IN: queue administration (query, delete, move, reschedule, listings, the message
// store's share of them); until then a message is taken out by id from the in-memory
// queues only.
#include "connector/ccadmin.h"

#include <cstring>

#include "connector/ccstate.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"

struct extractid_t {
    const char *id;
    const vbuf_t *username;
    int isadmin;
    QE *qe;
};

static int qe_is_sought(void *element, const void *arg)
{
    QE *qe = (QE *)element;
    const extractid_t *x = (const extractid_t *)arg;
    if (x->id != nullptr && strcmp(qe_id_s(qe), x->id) != 0)
        return 0;
    if (x->isadmin)
        return 1;
    const char *user = x->username != nullptr ? vbuf_tostring(x->username) : nullptr;
    if (user == nullptr || *user == '\0')
        return 0;
    const char *owner = qe_option_get(qe, MGP_KEY_USERNAME);
    return (owner != nullptr && strcmp(owner, user) == 0) ||
           vbuf_strcmp(&qe->xusername, user) == 0;
}

static void extract_from_list(void *element, void *arg)
{
    extractid_t *x = (extractid_t *)arg;
    if (x->qe == nullptr)
        x->qe = (QE *)list_extractbyfunc((list_t *)element, qe_is_sought, x);
}

static QE *extract_on(connector_t *connector, extractid_t *x)
{
    connector_queuelock(connector);
    tree_foreach(connector->queues, extract_from_list, x);
    connector_queueunlock(connector);
    return x->qe;
}

QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connectorname)
{
    extractid_t x = {id, username, isadmin, nullptr};
    if (target != nullptr)
        *target = nullptr;
    if (connectorname != nullptr) {
        connector_t *connector = connector_getbyname(connectorname);
        if (connector == nullptr) {
            if (status != nullptr)
                *status = 5;
            return nullptr;
        }
        if (extract_on(connector, &x) != nullptr && target != nullptr)
            *target = connector;
        return x.qe;
    }
    for (int i = 0; i < pbuf_size(connectors) && x.qe == nullptr; i++) {
        connector_t *connector = (connector_t *)pbuf_getat(connectors, i);
        if (connector == nullptr ||
            (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        if (extract_on(connector, &x) != nullptr && target != nullptr)
            *target = connector;
    }
    return x.qe;
}
