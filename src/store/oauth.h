// OAuth 2.0: the token server on the HTTP server connectors (authorization code, refresh
// token and client credentials grants under "/oauth/2.0/"), logins with its tokens, and the
// token a connector loads from its file in the spool directory to present to its peer.
// Clients, grants and tokens live in three tables of the global database profile; codes,
// tokens and client secrets are kept there only as upper-case hex SHA-256 digests, and no
// log line carries them in clear.
#pragma once
#include <ctime>

struct mutex_t;
struct connectorchild_t;
struct accessuser_t;
struct http_request_t;

enum oauth_scope_t {
    OAUTH_SCOPE_NOT_SET = 0,
    OAUTH_SCOPE_SMTP = 1,
    OAUTH_SCOPE_SMPP = 2,
    OAUTH_SCOPE_HTTP = 3,
};

enum oauth_token_type_t {
    OAUTH_TOKEN_TYPE_NOT_SET = 0,
    OAUTH_TOKEN_TYPE_SMTP = 1,
    OAUTH_TOKEN_TYPE_SMPP = 2,
    OAUTH_TOKEN_TYPE_BEARER = 3,
};

enum oauth_response_type_t {
    OAUTH_RESPONSE_TYPE_NOT_SET = 0,
    OAUTH_RESPONSE_TYPE_CODE = 1,
    OAUTH_RESPONSE_TYPE_TOKEN = 2,
};

enum oauth_grant_type_t {
    OAUTH_GRANT_TYPE_NOT_SET = 0,
    OAUTH_GRANT_TYPE_AUTHORIZATION_CODE = 1,
    OAUTH_GRANT_TYPE_REFRESH_TOKEN = 2,
    OAUTH_GRANT_TYPE_CLIENT_CREDENTIALS = 3,
};

enum oauth_error_code_t {
    OAUTH_ERROR_ACCESS_DENIED = 0,
    OAUTH_ERROR_INVALID_REQUEST = 1,
    OAUTH_ERROR_INVALID_SCOPE = 2,
    OAUTH_ERROR_SERVER_ERROR = 3,
    OAUTH_ERROR_TEMPORARILY_UNAVAILABLE = 4,
    OAUTH_ERROR_UNAUTHORIZED_CLIENT = 5,
    OAUTH_ERROR_UNSUPPORTED_RESPONSE_TYPE = 6,
    OAUTH_ERROR_INVALID_CLIENT = 7,
    OAUTH_ERROR_INVALID_GRANT = 8,
    OAUTH_ERROR_UNSUPPORTED_GRANT_TYPE = 9,
};

// Lifetimes in seconds; refresh tokens do not expire.
#define OAUTH_CODE_LIFETIME 600
#define OAUTH_TOKEN_LIFETIME 3600

// The address every code and error is redirected to; no request parameter changes it.
#define OAUTH_REDIRECT_URI "http://127.0.0.1/oauth/2.0/redirect"

struct oauth_token_t {
    int id;
    int scope_type;       // oauth_scope_t
    int token_type;       // oauth_token_type_t
    char *access_token;   // owned
    time_t access_expires_at; // wall-clock second
    char *refresh_token;  // owned; NULL for none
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

// The wall clock of codes and tokens; NULL reads the clock with the configured offset
// (tests set it).
extern time_t (*oauth_clock)(void);

// Answers a request to "/oauth/2.0/authorize" or "/oauth/2.0/token" (status, content type,
// body or redirect target in the request): true when the request was for the OAuth server
// and carried parameters, false when the caller should serve it as it would otherwise.
bool oauth_handle_http_request(http_request_t *req);

// The user owning the unexpired access token of that scope (oauth_scope_t of the protocol
// logging in), limited to the user named when name is not NULL: a new record, the caller's,
// loaded from the connector's user table as a password login would load it, so that the
// token is checked for credit and charged alike. NULL for none, another scope, an owner
// missing from the user table, or on a database failure.
accessuser_t *oauth_find_user_by_token(connectorchild_t *cc, const char *name,
                                       const char *token, int scope);

// The user of the smpp token formed by name, "-" and password on a TLS connection (a new
// user record, the caller's), or NULL; a plain connection never logs in by token, nor an
// HTTP or SMTP connector, whose tokens have scopes of their own.
accessuser_t *oauth_find_user(connectorchild_t *cc, const char *name, const char *password);

// Before a login on a TLS connection: (re)loads the connector's token from its file in the
// spool directory when the file changed, and drops a missing, unreadable or expired one.
// REQUIRES: the connector's token lock is not held.
void oauth_load_access_token(connectorchild_t *cc);

// A new code: 64 letters and digits and a NUL into out; 0. -1 (out empty) when the random
// generator fails: a code made any other way could be guessed, so none is made.
int oauth_generate_code(char out[65]);
