// Failure handling of instances: the retry rules of the retry scheme files, the retry values
// a failure sets on the instance, and what the instance does about a failure (the error
// limit, closing, pausing, holding the connector, the long pause after too many failures).
#pragma once
#include <sys/time.h>

#include "connector/connector.h"

struct pbuf_t;
struct vbuf_t;

// Any-bits of retryinfo_t::flags beside the retry flags.
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

// Retry flags (retryinfo_t::flags, connectorchild_t::retryflags).
#define RETRYFLAG_RETRY 0x1        // a message-level failure requeues the entry
#define RETRYFLAG_DOMAIN 0x2       // pause the mail domain and drop the failing address
#define RETRYFLAG_COUNT 0x4        // the failure counts: close, ERROR, pause
// event_flags bit of connector_handle_failed: close, but do not count the failure.
#define FAILED_FLAG_NOCOUNT 0x2000000

// One line of a retry scheme file.
struct retryinfo_t {
    int32_t level; // 0 connection, 1 message
    int32_t command_low, command_high;
    int32_t error_low, error_high;
    int32_t retrytime;
    int32_t connects;
    int32_t maxsleep;
    int32_t maxconnects; // kept in the record, never set or read
    int32_t flags;
    struct timeval holddelay;
};

// What a failure is looked up with (connector_match_retryinfo's wanted).
struct retrywanted_t {
    int level;
    int command;
    int error;
};

// The clock of the failure path and of the connect path's holds (monotonic; get_timing_tv
// when NULL), which tests fill to control it.
struct connector_failure_ops_t {
    void (*now)(struct timeval *tv);
};
extern connector_failure_ops_t connector_failure_ops;

// The failure path's monotonic clock (connector_failure_ops.now when set).
void connector_failure_now(struct timeval *tv);

// The rules of the files named in names (char * items), in order; a new list (empty when
// nothing loaded), NULL only when no list can be made. Free with
// connector_retryscheme_destroy.
list_t *connector_retryscheme_loadlist(pbuf_t *names);
void connector_retryscheme_destroy(list_t *list);
// Appends the rules of one file to params (a list_t *). The reader's status: 0 read to the
// end, -1 missing, the row's -1 when a line did not parse (earlier rules stay).
int connector_retryscheme_load(const char *name, void *params);
// Parses one line into a rule appended to params (a list_t *); -1 when it does not match.
int connector_retryscheme_load_line(void *params, const char *line);
// "*" sets anybit in *flags and both bounds to 0; otherwise low[-high] numbers (decimal,
// 0x hexadecimal, leading-0 octal). -1 when a number does not parse.
int retryscheme_parse_range(int32_t *flags, int32_t *low, int32_t *high, const char *lowtext,
                            const char *hightext, int anybit);
// List search predicate: item a retryinfo_t, wanted a retrywanted_t.
int connector_match_retryinfo(void *rule, const void *wanted);

// Sets the instance's retry values for a failure of command with status at level (0
// connection, 1 message), and holds the connector or pauses the mail domain.
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
// maxfailedtime = now + seconds; raises the connector's hold to that second.
void connector_pause(connectorchild_t *cc, int seconds);
// Raises connector->holduntil to until when until is later; a hold is never shortened, so
// a retry rule's hold or a long pause outlives later, shorter holds. Takes reroutelock.
void connector_raise_hold(connector_t *connector, const struct timeval *until);
// Acts on a failure of the instance: the error limit, closing, pausing, the long pause.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int rc);
// The long pause after maxfailedconnects failures in a row.
void connector_handle_maxfailed(connectorchild_t *cc);
// Defers a failure met on the reader thread to the instance thread (CC_FLAG_FAILED);
// status 0 does nothing. qe is kept in failedqe (the instance thread takes it over).
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status);
// A connect or login failure: marked when called on the reader thread, else handled at
// connection level at once.
void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int flags,
                             int status);
// A connect failure that strands the entries (QE *) of the array: each goes back for retry
// or to the queue, then the failure is acted on. The array keeps its slots; the entries
// are no longer the caller's.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *entries, connector_event_t event,
                                  int flags, int status);
// Forgets the last failure: lastlevel -1, lastcommand MGP_SMSCOP_NONE, lasterror 0.
void cc_clear_error(connectorchild_t *cc);
// True when the calling thread is the instance's reader thread. Takes readerlock.
int cc_on_readerthread(connectorchild_t *cc);
// The error code to give the instance's peer for an error rc that came from its first
// proxy partner: rc itself between equal protocols, mapped between SMPP and UCP (a UCP
// code also brings its text into errmess), defvalue otherwise or when there is no partner
// or no mapping. errmess is emptied first.
int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess);
