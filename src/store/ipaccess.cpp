// STAND-IN: the global IP access lists.
#include "store/ipaccess.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/memory.h"
#include "runtime/pbuf.h"

void ipaccess_refresh(dynconf3_t *) {}

pbuf_t *access_list_create(pbuf_t *)
{
    return nullptr;
}

int ipaccess_add(pbuf_t *list, const char *host, int width)
{
    // STAND-IN: address entries resolved by the access lists; until then the numeric
    // address text itself is kept, and only a numeric address is accepted.
    unsigned char addr[16];
    if (list == nullptr || host == nullptr)
        return -1;
    int v6 = inet_pton(AF_INET6, host, addr) == 1;
    if (!v6 && inet_pton(AF_INET, host, addr) != 1)
        return -1;
    if (width > (v6 ? 128 : 32))
        return -1;
    pbuf_append(list, xstrdup(host));
    return 0;
}

void ipaccess_entry_free(void *entry)
{
    // STAND-IN: the entries of the access lists.
    kax_free(entry);
}

int ipaccess_globally_denied(const char *)
{
    return 0;
}

int ipaccess_globally_allowed(const char *)
{
    return 0;
}

int ipaccess_isok(const pbuf_t *list, const char *remoteip)
{
    // STAND-IN: address matching with prefix widths; until then an entry matches its own
    // numeric text only.
    // Without a list only a local peer that PERMIT_LOCALHOST admits passes; that setting
    // is off until the global lists exist.
    if (list == nullptr || remoteip == nullptr)
        return 0;
    for (int i = 0; i < pbuf_size(list); i++) {
        const char *entry = (const char *)pbuf_getat(list, i);
        if (entry != nullptr && strcmp(entry, remoteip) == 0)
            return 1;
    }
    return 0;
}

int ipaccess_ok_for_anybody(dbprofile_t *, const char *, const char *)
{
    // STAND-IN: the anybody test over the user table (h-acl); until then every address may
    // try to log in.
    return 1;
}
