/*
 * Sets up the global connector list and name tree for the lifetime of one object, then frees them.
 * add() enters a connector in both, and empty_queues() walks the list to free what is still
 * queued.
 */
#include "support/ccregistry.h"

#include <gtest/gtest.h>

#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"

ConnectorRegistry::ConnectorRegistry()
{
    // Both are globals, so one registry can exist at a time; the destructor resets them to null,
    // which lets the next one pass these checks.
    EXPECT_EQ(connectors, nullptr) << "a registry is already in use";
    EXPECT_EQ(connector_tree, nullptr) << "a registry is already in use";
    connectors = pbuf_create(8, 8, PBUF_NOFREE);
    connector_tree = tree_create(TREE_NOFREE);
}

ConnectorRegistry::~ConnectorRegistry()
{
    pbuf_free(connectors);
    connectors = nullptr;
    tree_free(connector_tree);
    connector_tree = nullptr;
}

void ConnectorRegistry::add(connector_t *connector)
{
    pbuf_append(connectors, connector);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, connector->name);
    tree_setvalue(connector_tree, &key, connector);
    vbuf_freeptr(&key);
}

void ConnectorRegistry::empty_queues()
{
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *connector = static_cast<connector_t *>(pbuf_getat(connectors, i));
        tree_foreach(
            connector->queues,
            [](void *value, void *) {
                auto *list = static_cast<list_t *>(value);
                // Messages go before their list, and the tree is cleared last so that no key leads
                // to a destroyed list.
                while (QE *qe = static_cast<QE *>(list_extractfirst(list)))
                    qe_free0(qe);
                list_destroy(list);
            },
            nullptr);
        tree_clear(connector->queues);
    }
}
