// The built-in HTTP transport of library drivers that bring no transport of their own:
// every encoded operation goes to the connector's URL as one HTTP request, and the reply
// body goes back to the driver. Its state (a cookie jar carried from one exchange to the
// next) hangs on the instance from connect to disconnect; only the instance's thread uses
// it.
#pragma once

struct connectorchild_t;
struct dll_encoder_arg_t;
typedef struct _cookiejar_t cookiejar_t;

// The transport state of an instance (connectorchild_t.transportinfo).
struct httptransportinfo_t {
    cookiejar_t *jar;
};

// Results of the write and the read: 0 success, 2 failure (the driver's dialog stops; after
// a failed read the connection closes).
#define HTTPTRANSPORT_OK 0
#define HTTPTRANSPORT_FAILED 2

// Gives the instance a transport state with an empty cookie jar.
void httptransport_init(connectorchild_t *cc);
// Frees the instance's transport state; nothing when it has none.
void httptransport_free(connectorchild_t *cc);
// Sends arg->vbuf as one request to the connector's URL: smscop 2 a raw POST, 3 a form
// POST, anything else a GET with the bytes as the query. Nothing is sent (0) when there
// are neither bytes nor a request description.
int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg);
// Reads the reply within arg->timeout seconds (25 when 0) and appends its body to
// arg->vbuf; arg->error gets the status (or the negative read result), arg->forceclose the
// reply's wish to close. 0 for a 2xx status or with DLL_ARG_FLAG_IGNORE_STATUS, else 2.
int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg);
