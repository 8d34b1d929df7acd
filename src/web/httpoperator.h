// The operator and lookup formats of the outgoing HTTP connector ("HTTP-MOBILEWAY",
// "HTTP-SWAPCOM", "HTTP-SYNIVERSEHLR", "HTTP-TYNTECHLR") and its keyword batches
// (MESSAGES_PER_REQUEST above 1).
//
// Every value taken from a message goes into these requests so that it cannot add a
// parameter, a line or a section of its own: query and form values are URL-encoded, a
// Mobileway text with a line that opens a section ("[") is refused, and batch texts are
// XML-escaped.
//
// Keyword batches: an instance of a batching connector gathers its entries into keyword
// queues and sends a queue as one request when it holds MESSAGES_PER_REQUEST messages, or
// once its oldest message has waited more than KQ_MAX_AGE_SECS seconds. Each queue belongs
// to one connector: only that connector's instances add to it and send it. kqlock guards
// the list of queues and every queue's flags, first and messages; the sending itself runs
// outside it.
#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <vector>

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct http_response_t;
struct message_t;
struct vbuf_t;
typedef struct _cookiejar_t cookiejar_t;

// Request builders: 0, or the MGP status that refuses the entry (nothing is sent).
// The Mobileway body; refuses (MGP_RETCODE_INVALID_DEST, HTTP_OP_REFUSED_TEXT) a
// destination with a line break and a text with a line that begins with "[".
int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest);
// The Swapcom query appended to target, every value URL-encoded.
int http_gendata_swapcom(vbuf_t *target, connectorchild_t *cc, QE *qe, const vbuf_t *source,
                         const vbuf_t *dest);
// The status that refuses a Mobileway text that would open a section of the body.
#define HTTP_OP_REFUSED_TEXT 11

// Reply readers: 0, or -1 when the reply says the request failed. A code in the body that
// is not a decimal number makes the status 400: an answer that cannot be read is no
// acceptance.
int http_parse_response_mobileway(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_swapcom(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_syniverse_hlr(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *resp);
// Turns a Syniverse lookup reply into a delivery report; nothing for other protocols, for
// a NULL reply, a reply whose status is not 200, or one that did not match the lookup
// pattern (its id is empty): such a reply found nothing, and a report with an empty key
// could match a record that has none.
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *resp);

// ---- Keyword batches ----------------------------------------------------------------

// A queue waits at most this many seconds (its oldest message) before it is sent.
#define KQ_MAX_AGE_SECS 3
#define KQ_FLAG_BUSY 0x1

struct keywordqueue_t {
    int flags;                      // KQ_FLAG_BUSY: a thread is sending from it
    time_t first;                   // when a message entered it while it was empty
    char *keyword;                  // owned; "" for entries without KEYWORD
    connector_t *connector;         // the connector whose instances use it, not owned
    std::deque<message_t *> messages; // owned unpacked messages, oldest first; each
                                      // message's entry belongs to the queue too
};

// The clock of queue ages (wall-clock seconds); NULL reads the thread's view of now.
// Tests set it.
extern time_t (*kq_clock)(void);

// Creates kqlock once (later calls do nothing); kq_cleanup frees the queues (with their
// entries) and the lock.
void kq_init(void);
void kq_cleanup(void);

// Under kqlock: appends m (taken) to the queue of its connector and keyword, created when
// missing. The queue, flagged busy, when it now holds at least maxsize messages and was not
// busy; otherwise NULL.
keywordqueue_t *kq_add(connector_t *connector, message_t *m, int maxsize, time_t now);
// Under kqlock: the first queue of connector whose oldest message has waited more than
// KQ_MAX_AGE_SECS at now and that is not busy, flagged busy; NULL when none.
keywordqueue_t *kq_extractold(connector_t *connector, time_t now);
// Under kqlock: moves the first n messages of q, in order, to the end of list.
void kq_extractfirst(keywordqueue_t *q, std::vector<message_t *> *list, int n);
// REQUIRES: kqlock held.
keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now);
keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now);
// Frees the queue, its messages and their entries (unsent entries are dropped: only for the
// end of the process). NULL is ignored.
void kq_free(keywordqueue_t *q);

// Builds and writes the batch request of list to the connector's ADDRESS. 0, or 13 when
// writing failed.
int http_send_arcor(connectorthread_t *ct, const std::vector<message_t *> &list,
                    cookiejar_t *jar, const std::string &requestid);
// Finishes every message of list through connector_after_send: with resp its status and
// body, else status. The entries are consumed; the message records stay the caller's.
void kq_after_send(connectorthread_t *ct, const std::vector<message_t *> &list, int op,
                   int status, const http_response_t *resp, int flags);
// "-" seconds "-" milliseconds "-" the sending thread "-" the batch count of the process
// (the first batch is 1).
std::string kq_requestid(time_t secs, int msecs);

// The send loop's part: at the start of a pass, sends a queue of the instance's connector
// that is due; 1 when one was sent (the pass is over), else 0.
int http_batch_due(connectorthread_t *ct, cookiejar_t *jar);
// Unpacks the entry (taken) into its keyword queue and sends that queue when it is full;
// an entry that cannot be unpacked is retried or failed with the unpack status.
void http_batch_add(connectorthread_t *ct, QE *qe, cookiejar_t *jar);
// When an instance's loop ends: the messages of its connector's queues that no thread is
// sending go back to the connector's queue unchanged, so that no entry waits in a queue
// that no instance serves.
void http_batch_release(connectorthread_t *ct);
