// The connectors' queues at start and stop, and the life of a queued message around them:
// the queue file "queues.dat" (written by the shutdown flush, read back and deleted at
// start-up), freeing a message with or without its stored copy, and copying a message.
//
// Queue file format: one line per option, "<key in decimal> <value without white space>";
// an empty line ends a message. Keys 5, 11, 14, 16, 115, 116 and 171 hold hexadecimal
// bytes; other values that are wholly a decimal number are integer options.
#pragma once
#include <cstdint>

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct list_t;
struct vbuf_t;

// The queue file in the configuration directory.
#define QUEUES_FILE "queues.dat"

// Frees the message (NULL allowed); with dounlink its copy in the store goes too. Its mail
// domain is released.
void qe_free2(QE *qe, int dounlink);
// Removes the stored copy of the message; flag is handed to the store.
void qe_unlink(QE *qe, int flag);
// ENDSECS and ENDMSECS become the current wall-clock time.
void qe_addendtime(QE *qe);
// A new message with copies of every option, the header and the operation; the caller's.
// It shares no record with the source: no id, parts, proxy data, entry information,
// multimedia body, URL or preferred routes. NULL for NULL.
QE *qe_duplicate(QE *qe);

// The message as the text block handed to a program run per message: "key<TAB>value"
// lines, ending in a newline, in out (emptied first). source and dest are the addresses as
// formatted for the connector (NULL: none). REQUIRES: ct owns the message.
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *out, vbuf_t *source, vbuf_t *dest);
// Append "\n", key, TAB and the text, when the text is not empty.
void qe_appendnotnull(vbuf_t *out, int key, const char *text);
// Append "\n", key, TAB and the value in decimal, when it differs from defval.
void qe_appendnotdefault(vbuf_t *out, int key, int64_t value, int64_t defval);

// Reads messages from dir/name (name alone when dir is NULL), queues them and deletes the
// file. The number queued; 0 when the file cannot be opened; -1 when the line pattern
// cannot be prepared.
int queues_loadfile(const char *dir, const char *name);
// Loads QUEUES_FILE from the configuration directory at start-up.
void queues_load(void);
// Routes a loaded message again from its CONNECTOR and queues it with saving: 1; 0 when
// it became an orphan. The message is no longer the caller's.
int queues_insert(QE *qe);
// A message restored from a store file for the connector named: queued (saveit NULL: not
// saved again), orphaned when the connector is gone, freed when it is a login.
void connector_load_one(QE *qe, const char *name, int *saveit);

// Takes every message out of list (under its permanent lock) and frees it without its
// stored copy; with flush each is saved to the store first. cc only names the log line.
void queue_clear(connectorchild_t *cc, list_t *list, int flush);
// Empties the queues of every connector, removed ones too, at shutdown, never removing a
// stored copy; with flush their messages are saved to the message store first, so that
// start-up queues them again. The orphans follow (orphans_flush).
void queues_flush(int flush);
