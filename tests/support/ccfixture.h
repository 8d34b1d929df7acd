// A connector with one instance, as the connector section reader leaves it before any
// option is read: every forced and default value unset, no lists, no user. Tests set the
// members and options they need; the connector frees what they hang on it.
#pragma once

#include "connector/connector.h"

struct TestConnector {
    connector_t *conn;
    connectorchild_t *cc;

    explicit TestConnector(protocol_t protocol = PROTOCOL_SMPP, const char *name = "smsc1");
    ~TestConnector();
    TestConnector(const TestConnector &) = delete;
    TestConnector &operator=(const TestConnector &) = delete;

    // addressinfo[forced][dest][outgoing].address := text.
    void set_address(int forced, int dest, int outgoing, const char *text);
    // Appends the prefix replacement old -> new to *list, creating it.
    void add_replacement(list_t **list, const char *oldp, const char *newp);
    // Appends a substitution command ("s/a/b/") to *list.
    void add_sub(sublist_t **list, const char *cmd);
};
