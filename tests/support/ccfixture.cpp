/*
 * Builds an outgoing connector with one child for tests, filling its option fields by hand instead
 * of reading a configuration. The constructor registers the list types, sets the connector up and
 * then creates the child from it. The helpers hang addresses, prefix replacements and
 * substitutions on the connector or on a given list, and the destructor releases the connector.
 */
#include "support/ccfixture.h"

#include <climits>

#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/regexp.h"
#include "runtime/vbuftype.h"

TestConnector::TestConnector(protocol_t protocol, const char *name)
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    conn = connector_create(name);
    conn->protocol = protocol;
    conn->type = CONNECTOR_TYPE_OUT;
    conn->default_msgtype = MGP_MSGTYPE_NORMAL;
    conn->default_vp = INT_MIN;
    conn->force_vp = INT_MIN;
    conn->max_vp = -1;
    conn->force_dcs = -1;
    conn->force_dcs_text = -1;
    conn->force_charcode = INT_MIN;
    conn->default_charcode_text_in = INT_MIN;
    conn->default_charcode_text_in_soft = INT_MIN;
    conn->default_charcode_text_out = INT_MIN;
    conn->dcs_for_ia5 = 1;
    conn->dcs_for_latin1 = 3;
    const int tonnpi[6] = {3, 0, 5, 0, -1, -1};
    for (int i = 0; i < 6; i++)
        conn->tonnpi_values[i] = tonnpi[i];
    // Covers each forced, dest and outgoing combination, so set_address() can fill in a text and
    // leave ton and npi unset.
    for (auto &forced : conn->addressinfo)
        for (auto &kind : forced)
            for (typed_address_t &a : kind) {
                a.ton = MGP_ADDRTON_NOT_SET;
                a.npi = MGP_ADDRNPI_NOT_SET;
            }
    cc = connector_createchild(conn);
}

TestConnector::~TestConnector()
{
    connector_free(conn);
}

void TestConnector::set_address(int forced, int dest, int outgoing, const char *text)
{
    vbuf_setvbuf(&conn->addressinfo[forced][dest][outgoing].address, text, -1);
}

void TestConnector::add_replacement(list_t **list, const char *oldp, const char *newp)
{
    // Created on first use, with replace_destroy as the function that frees its entries.
    if (*list == nullptr)
        *list = list_create(LISTTYPE_LL, nullptr, (list_destroy_func_t)replace_destroy);
    auto *r = static_cast<replace_t *>(kax_calloc(1, sizeof(replace_t)));
    // Both prefixes are copied, so the caller's strings need not outlive the call.
    r->old_prefix = xstrdup(oldp);
    r->new_prefix = xstrdup(newp);
    list_insertx(*list, r); // in the order given, as the section reader keeps them
}

void TestConnector::add_sub(sublist_t **list, const char *cmd)
{
    sublist_append(list, cmd, -1);
}
