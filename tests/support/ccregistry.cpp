#include "support/ccregistry.h"

#include <gtest/gtest.h>

#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"

ConnectorRegistry::ConnectorRegistry()
{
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
