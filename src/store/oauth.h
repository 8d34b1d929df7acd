// OAuth 2.0 tokens that connectors load and present to their peers. The token server, the
// token store and the loading of a connector's token come with the OAuth server; here is
// the record every connector carries.
#pragma once
#include <ctime>

struct mutex_t;

#define OAUTH_SCOPE_SMTP 1
#define OAUTH_SCOPE_SMPP 2
#define OAUTH_SCOPE_HTTP 3

struct oauth_token_t {
    char *id;
    int scope_type;
    char *token_type;
    char *access_token;
    time_t access_expires_at; // wall-clock second
    char *refresh_token;
};

// The token a connector loaded from its file, with the lock that guards it.
struct oauth_token_info_t {
    time_t loaded_at; // wall-clock second of the last successful load; 0 never
    mutex_t *lock;
    oauth_token_t *token; // owned; NULL when none is loaded
};

// Creates the lock; no token, never loaded.
void oauth_token_info_init(oauth_token_info_t *info);
// Frees the token and destroys the lock; NULL is ignored.
void oauth_token_info_destroy(oauth_token_info_t *info);
void oauth_token_free(oauth_token_t *token);

struct connectorchild_t;
// Before a login on a TLS connection: (re)loads the connector's token from its file in the
// spool directory when the file changed, and drops a missing, unreadable or expired one.
void oauth_load_access_token(connectorchild_t *cc);

struct accessuser_t;
// The user of the token formed by name, "-" and password on a TLS connection (a new user
// record, the caller's), or NULL.
accessuser_t *oauth_find_user(connectorchild_t *cc, const char *name, const char *password);
