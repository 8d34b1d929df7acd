// EEI: the messages between zovd and an external plug-in server, and the client that
// starts such a server and exchanges requests and replies with it.
//
// A message (eei_data_t) is one CBOR map of named fields; structured arguments travel as
// trees of named values (eei_named_value_t). eei_serialize/eei_deserialize convert both
// ways and build the message's one-line log text on the way. Everything read from a server
// is untrusted: lengths, counts and nesting are bounded before anything is allocated.
//
// An eei_client_t owns one nng pair socket on a private abstract address, forks and execs
// the server on demand, tests its greeting and runs one request-reply exchange at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include <nng/nng.h>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct QE;
struct cbor_item_t;

// ---- Messages -------------------------------------------------------------------------

// A reply carries its request's number plus one.
enum eei_cmd_t : int {
    EEI_CMD_NOOP = 0, // a freshly decoded message before its "cmd" entry is read
    EEI_CMD_ALIVE = 1, // the server's greeting
    EEI_CMD_EXIT = 2, // no reply
    EEI_CMD_HELLO_WORLD = 3,
    EEI_CMD_CALL = 4,
    EEI_CMD_CALL_RESP = 5,
    EEI_CMD_CALL_URL_HANDLER = 6,
    EEI_CMD_CALL_URL_HANDLER_RESP = 7,
    EEI_CMD_CALL_CREATE_CONFIG = 8,
    EEI_CMD_CALL_CREATE_CONFIG_RESP = 9,
    EEI_CMD_CALL_DRIVER_INIT = 10,
    EEI_CMD_CALL_DRIVER_INIT_RESP = 11,
    EEI_CMD_CALL_DLL_FUNC = 12,
    EEI_CMD_CALL_DLL_FUNC_RESP = 13,
};

enum eei_type_t {
    EEI_TYPE_NONE = 0,
    EEI_TYPE_STRING = 1,
    EEI_TYPE_INT64 = 2,
    EEI_TYPE_ARRAY = 3,
    EEI_TYPE_MAP = 4,
};

// A node of a value tree. A MAP's children carry their keys; an ARRAY's children are its
// elements in order (empty keys).
struct eei_named_value_t {
    eei_type_t valuetype;
    vbuf_t key;
    int64_t int64value; // INT64
    vbuf_t strvalue;    // STRING; any bytes
    pbuf_t *values;     // ARRAY and MAP: eei_named_value_t, owned
};

// One message. Empty text buffers and empty or absent lists are "not set". Every list is
// owned (eei_named_value_t entries) except qe_client.
struct eei_data_t {
    eei_cmd_t cmd;
    int status; // in a reply: 0 handled, else the command's failure code
    vbuf_t filename;
    vbuf_t function_name;
    uint64_t function_mask; // bit n: the server implements plug-in function n
    int32_t result;
    int error_code;
    vbuf_t error_message;
    pbuf_t *connectors;
    vbuf_t plugin_arg;
    vbuf_t route;
    vbuf_t route_data;
    vbuf_t tpdu;
    eei_named_value_t *dbprofile;
    pbuf_t *connector;
    QE *qe_client;     // borrowed: encoded as the request's "qe", never freed here
    pbuf_t *qe_server; // a reply's "qe"
    pbuf_t *dlrinfo;
    pbuf_t *groups;
    pbuf_t *args;
    vbuf_t *logmsg; // always present: the log text, built while encoding or decoding
};

// Limits on what is decoded from a server: bytes of one message, nesting of arrays and maps,
#define EEI_MAX_MESSAGE_SIZE (16 * 1024 * 1024)
#define EEI_MAX_DEPTH 32
// and named values in one message (each costs far more memory than its one byte).
#define EEI_MAX_VALUES 100000
// Bytes of a message's log text; the rest is left out.
#define EEI_MAX_LOGTEXT (64 * 1024)

// A new message (caller frees) with cmd set and an empty logmsg.
eei_data_t *eei_data_create(eei_cmd_t cmd);
// Frees every buffer, list and value except the borrowed QE; NULL is accepted.
void eei_data_free(eei_data_t *msg);
void eei_data_free_ptr(eei_data_t **msg);

// Value constructors; every result is the caller's (or the list's once appended).
eei_named_value_t *eei_named_value_create(void);
// NULL, creating nothing, when value is NULL or its first byte is zero; len < 0: up to the
// first zero byte.
eei_named_value_t *eei_named_value_create_string(const char *key, const char *value, int len);
eei_named_value_t *eei_named_value_create_int(const char *key, int64_t value);
// A STRING of d printed with "%.2lf".
eei_named_value_t *eei_named_value_create_decimal(const char *key, double d);
// The key is the first keylen bytes of key.
eei_named_value_t *eei_named_value_create_array(const char *key, int keylen);
// keylen < 0: the whole zero-terminated key.
eei_named_value_t *eei_named_value_create_map(const char *key, int keylen);
// The first entry of list with that key becomes INT64 value; nothing when none has it.
void eei_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value);
// INT64: the value; STRING: its leading decimal number, or def; other types: def.
int64_t eei_named_value_get_int(const eei_named_value_t *v, int64_t def);
void eei_named_value_free(eei_named_value_t *v);

// Appends v to *list, creating the list on first use; the list owns v.
void eei_append_pair(pbuf_t **list, eei_named_value_t *v);
// Appends v when it has at least one child, else frees it.
void eei_append_list(pbuf_t **list, eei_named_value_t *v);
void eei_append_int(pbuf_t **list, const char *key, int keylen, int64_t value);
// The bytes are copied exactly, zero bytes included.
void eei_append_string(pbuf_t **list, const char *key, int keylen, const char *bytes, int len);
// For every member of a connector group (pbuf_t of connectoritem_t) appends a MAP named
// after the group holding "name" (the connector's name) and "weight".
void eei_add_group(const vbuf_t *name, pbuf_t *members, pbuf_t **list);

// A new empty log text buffer (caller frees).
vbuf_t *eei_create_logmsg(void);

// The CBOR bytes of msg (heap, caller frees with free()) and their size; NULL when the
// message cannot be encoded. loglevel decides what the log text shows.
unsigned char *eei_serialize(eei_data_t *msg, size_t *size, int loglevel);
// A new message (caller frees) decoded from bytes; NULL when they are not one CBOR map.
eei_data_t *eei_deserialize(const unsigned char *bytes, size_t len);
// Encodes msg and sends it, blocking, as one message; nothing is sent when it cannot be
// encoded. 0 when sent, -1 otherwise.
int eei_send(nng_socket socket, eei_data_t *msg, int loglevel);
// Adds the "qe" entry for qe to an open indefinite CBOR map; false when it cannot be built.
bool eei_cbor_add_qe(QE *qe, cbor_item_t *map, vbuf_t *logmsg);

// ---- Client ---------------------------------------------------------------------------

// How long a reply (and the greeting) is awaited before the server is killed, and how long
// a server is given to exit after EXIT before it is killed. Only tests change them.
extern std::atomic<int> eei_reply_timeout_ms;
extern std::atomic<int> eei_exit_timeout_ms;
// Creates the server process; fork, which tests replace to see a failure handled.
extern pid_t (*eei_fork)(void);

// Used by one thread at a time; only the socket's pipe callback runs elsewhere, and it
// touches only the atomics.
struct eei_client_t {
    int loglevel; // highest level written to this client's "eei." log
    vbuf_t *server;
    vbuf_t *name; // "/" replaced by "-"; names the log file and is passed to the server
    vbuf_t *url;  // "abstract://" and a decimal number
    nng_socket socket;
    std::atomic<pid_t> pid; // the running server, 0 when none
    uint64_t function_mask;
    nng_aio *read_aio;
    nng_msg *read_msg;
    vbuf_t *filename;
    std::atomic<uint32_t> pipe_id; // the accepted connection of the running server
};

// A new client (caller frees), or NULL when the socket, the listener or the receive
// operation cannot be set up.
eei_client_t *eei_client_create(const char *server, const char *name, const char *filename);
// Closes the socket and frees the client; neither stops nor waits for a running server
// (send EEI_CMD_EXIT first). NULL is accepted.
void eei_client_free(eei_client_t *client);
// 0 when a server is running and greeted; 1 for a NULL client; else the start failure code.
int eei_start(eei_client_t *client);
// Runs one exchange: the command's status (0 success). When reply is not NULL it receives
// the reply (caller frees; NULL when there was none).
int eei_cmd(eei_client_t *client, eei_data_t *request, eei_data_t **reply);
