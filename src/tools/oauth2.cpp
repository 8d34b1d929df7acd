// The programs' own OAuth tokens: none is loaded.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/oauth.h"

accessuser_t *oauth_find_user_by_token(connectorchild_t *, const char *, const char *, int)
{
    return nullptr;
}

void oauth_load_access_token(connectorchild_t *) {}

void oauth_token_info_destroy(oauth_token_info_t *) {}

void oauth_token_info_init(oauth_token_info_t *) {}
