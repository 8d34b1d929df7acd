// Operations on queue entries (QE, message/queuetypedefs.h): creation and release, option
// access by key wherever the key lives, iteration in the one order every serialised form
// of a message uses, the queue order, the text dump, and the status record
// qeinfo_t. Every operation accepts a NULL entry and then does nothing or returns the
// default. Deleting an option keeps a tombstone (or the deleted state of a member) so that
// the stores learn of the deletion.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "message/mgp.h"
#include "message/queuetypedefs.h"
#include "runtime/vbuftype.h"

struct mms_t;
struct proxyentryinfo_t;

// Called for each visited option; the option belongs to the entry (or is a temporary one
// made for the call) and must not be kept.
typedef void (*qe_option_func_t)(mgp_option_t *option, void *arg);

// ---- Creation and release -------------------------------------------------------------

// Never NULL. MSGTYPE 1, STATUS 8 (queued), MESSAGEMODE -1, PRIORITY 0 and QPRIORITY 3
// are live from the start; every other member is deleted; holduntil is the given time on
// the clock of holds, or now on it (qe_create).
QE *qe_create_at2(time_t now, long now_usec);
QE *qe_create_at(time_t now);
QE *qe_create(void);
// Releases the option list, the header, the members and the two buffers.
void qe_clear(QE *qe);
// Frees the entry and everything it owns, the multimedia body and the proxy entry
// information through the functions registered for them.
void qe_free0(QE *qe);
void qe_free_ptr(QE **qe);

// The multimedia code and the proxy sessions free the records they hang on an entry. The
// daemon and the programs register both functions at start-up, before any entry carries
// such a record; NULL keeps the record's memory (nothing made one).
typedef void (*qe_mms_free_t)(mms_t *mms);
typedef void (*qe_entryinfo_free_t)(proxyentryinfo_t *entryinfo);
void qe_set_free_functions(qe_mms_free_t mms_free, qe_entryinfo_free_t entryinfo_free);

// Gives copy, a byte copy of qe, its own member texts. Every member keeps its type, value
// and deleted mark and becomes NEW: the copy was never saved.
void qe_copy_members(QE *copy, const QE *qe);

// The rare members (qe_rare_t). qe_rare reads them: the entry's block, or a block of NULLs
// when it has none (borrowed, never NULL, never written). qe_rare_get is for setting one:
// it makes the entry's block when it has none (borrowed, never NULL).
const qe_rare_t *qe_rare(const QE *qe);
qe_rare_t *qe_rare_get(QE *qe);

// The entry's option list for adding to (QE.oh), made when it has none (borrowed, never
// NULL). Reading needs none: the mgp_oh_ lookups take QE.oh's NULL as an empty list.
mgp_oh_t *qe_oh_make(QE *qe);

// Gives back the use of its mail domain that the entry holds, if any (before freeing an
// entry that leaves its queue).
void qe_release_domain(QE *qe);

const char *qe_id_s(const QE *qe); // "" for NULL
int64_t qe_id_i(const QE *qe);     // 0 for NULL

// The entry's lock, held by the thread that sends it (not recursive). A word inside the
// entry rather than a mutex of its own: it costs no allocation per queued message.
void qe_mutex_lock(QE *qe);
void qe_mutex_unlock(QE *qe);

void qe_setmerging(QE *qe, int on);
int qe_ismerging(const QE *qe);

// ---- Reading --------------------------------------------------------------------------

// Text and length of a text option; NULL and 0 when absent or deleted. ID gives the id
// text, MESSAGE the body of qe_get_message. Integer members and header fields are read
// with qe_option_getint only.
const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
// Empties buf and copies the text into it; 0, or -1 when there is no text.
int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *buf);
// Appends the text to buf; 0, or -1 (buf unchanged) when there is no text.
int qe_option_append_vbuf(const QE *qe, int key, vbuf_t *buf);
// MESSAGE_NOT_PERSISTED (212) when the entry has it (bit 0 of *flags set), else MESSAGE.
const char *qe_get_message(const QE *qe, int *len, int *flags);
// MESSAGEMODE defaults to -1 whatever the caller passes.
int32_t qe_option_getint(const QE *qe, int key, int32_t defval);
int64_t qe_option_getint64(const QE *qe, int key, int64_t defval);
time_t qe_option_gettime(const QE *qe, int key, time_t defval);
// MGP_TYPE_STRING or MGP_TYPE_INT for keys held outside the list, else the type of the
// first live list entry; MGP_TYPE_NONE when there is none or the entry is NULL.
int qe_option_gettype(const QE *qe, int key);
int qe_gettries(const QE *qe);
int qe_statusok(int status); // DELIVERED or RELAYED
// STARTSECS + VP when VP is positive and STARTSECS set; 0: never expires.
time_t qe_expire_at(const QE *qe);

// ---- Writing --------------------------------------------------------------------------
// Results: 0, or -1 when nothing was stored.

// Sets an option from text. Numbers (ID, integer members, header fields, DELTIME,
// INSTANCE, ENDSECS, ENDMSECS) are read as C integers ("0x" hex, leading "0" octal);
// a text without a number leaves them deleted. MESSAGELEN cannot be set. A key of the
// list reuses a tombstone of the key or appends, so repeatable keys gain one entry per
// call. CUSTOM_OPTION text must already be in its length-byte form.
int qe_option_add2(QE *qe, int key, const char *text, int len);
int qe_option_add(QE *qe, int key, const char *text);
int qe_option_addvbuf(QE *qe, int key, const vbuf_t *buf);
int qe_option_addint(QE *qe, int key, int32_t value);
int qe_option_addint64(QE *qe, int key, int64_t value);
int qe_option_addtime(QE *qe, int key, time_t value);
// Takes ownership of option and files it by its key.
int qe_option_add0(QE *qe, mgp_option_t *option);

// Delete the key, then add (a NULL text or buffer, or an empty buffer for set_vbuf, only
// deletes).
int qe_option_replace2(QE *qe, int key, const char *text, int len);
int qe_option_replace(QE *qe, int key, const char *text);
int qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *buf);
int qe_option_set_vbuf(QE *qe, int key, const vbuf_t *buf);
int qe_option_replace0(QE *qe, mgp_option_t *option);
// Store in place, or set the first list entry of the key (live or tombstone).
int qe_option_replaceint(QE *qe, int key, int32_t value);
int qe_option_replaceint64(QE *qe, int key, int64_t value);
int qe_option_replacetime(QE *qe, int key, time_t value);

// MESSAGE from hexadecimal text; -1 (message unchanged) for odd or negative lengths.
int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen);
// Appends a CUSTOM_OPTION: a byte with namelen (at most 254), the name, the value.
int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len);
// The same named "0x" and the key in lower-case hexadecimal; nothing when len <= 0.
int qe_option_add_int_custom(QE *qe, int key, const char *value, int len);

// ---- Deleting -------------------------------------------------------------------------

// MSGTYPE goes back to 1 instead; DELTIME, ENDSECS, ENDMSECS and header fields become
// unset; list keys (INSTANCE too, which keeps its cached field) get tombstones.
void qe_option_delete(QE *qe, int key);
// Deletes the message content and every non-system list option, for a plug-in that fills
// the entry anew.
void qe_delete_nonsystem(QE *qe);

// ---- Iteration and copies -------------------------------------------------------------

// Visits the options in the order MGP sends, the stores save and the dump prints them:
// with deleted 0 the present ones, with deleted 1 exactly the others (deleted members,
// empty fields, values that are skipped, tombstones).
void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg);
// The option list only, in list order.
void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg);
void qe_foreach_oh_option2(QE *qe, qe_option_func_t func, void *arg, int deleted);
void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg);
// Appends a copy of every present option, in iteration order.
int qe_copy_to_oh(QE *qe, mgp_oh_t *oh);
// Parses a received header into the entry's header: the GSM form replaces all of it (no
// element of an earlier header stays), the CDMA port form adds the first part's ports to
// it. On failure the entry has no header any more; 0 or -1.
int qe_update_udh(QE *qe, const unsigned char *buf, int *xlen, int maxlen, int cdma);

// Queue order, negative when a comes first: QPRIORITY, hold-until, retry offset, id.
// Takes two QE pointers; the same id compares equal.
int queuecompare(const void *a, const void *b);
// "<qe>", one line per present option, holduntil and tries when set, "</qe>".
int queue_printxml(FILE *file, QE *qe);

// ---- Status records -------------------------------------------------------------------

void qeinfo_init(qeinfo_t *info);
qeinfo_t *qeinfo_create(void);
void qeinfo_destroy(qeinfo_t *info);
void qeinfo_free(qeinfo_t *info);
// Sets the status; with an entry also the start time (only while 0) and the user name
// (XUSERNAME, else USERNAME; unchanged when it has neither).
void qeinfo_update(qeinfo_t *info, int status, const QE *qe);
// Record keys: the shorter first, equal lengths bytewise.
int qeinfo_compare(const char *a, int alen, const char *b, int blen);
