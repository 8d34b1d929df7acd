#include "store/oauth.h"

#include "runtime/memory.h"
#include "runtime/mutex.h"

void oauth_token_free(oauth_token_t *token)
{
    if (token == nullptr)
        return;
    kax_free(token->id);
    kax_free(token->token_type);
    kax_free(token->access_token);
    kax_free(token->refresh_token);
    kax_free(token);
}

void oauth_token_info_init(oauth_token_info_t *info)
{
    if (info == nullptr)
        return;
    info->loaded_at = 0;
    info->lock = mutex_create();
    info->token = nullptr;
}

void oauth_token_info_destroy(oauth_token_info_t *info)
{
    if (info == nullptr)
        return;
    oauth_token_free(info->token);
    info->token = nullptr;
    mutex_destroy(info->lock);
    info->lock = nullptr;
}

void oauth_load_access_token(connectorchild_t *)
{
    // STAND-IN: the OAuth token loader replaces this; until then no token is loaded and
    // logins use the connector's own credentials.
}

accessuser_t *oauth_find_user(connectorchild_t *, const char *, const char *)
{
    // STAND-IN: token logins of the OAuth server; until then no token names a user.
    return nullptr;
}
