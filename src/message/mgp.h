// Message options and the MGP keyword table. Every attribute of a message and every field
// of an MGP operation is an option: a key number with a typed value that always keeps its
// text form too. Options live in option lists (mgp_oh_t): ordered, a key may occur more
// than once, and deleted entries stay as tombstones so that a store can tell what to
// remove. The keyword table maps keys to their upper-case names; it is built once at
// start (mgp_init_options) and read-only afterwards. Also here: the status, message type,
// address and operation enumerations of MGP, and the printers used for logs.
//
// Options and lists have no lock: they belong to one owner at a time.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/mgpkeys.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

enum mgp_type_t {
    MGP_TYPE_NONE = -1,
    MGP_TYPE_INT = 0,
    MGP_TYPE_STRING = 1,
    MGP_TYPE_TIME = 2,
    MGP_TYPE_INT64 = 3,
};

// Whether a store must write the option: NEW never saved, SAVED unchanged since saved,
// UPDATED changed after it was saved.
enum mgp_state_t {
    MGP_STATE_NEW = 1,
    MGP_STATE_SAVED = 2,
    MGP_STATE_UPDATED = 3,
};

// Bit of mgp_option_t.flags: the entry is a tombstone.
#define MGP_OPTION_DELETED 0x01

// The text may live in the record's own inline area: never copy a record by assignment,
// use mgp_option_dup or mgp_option_init_from.
struct mgp_option_t {
    mgp_type_t valuetype; // NONE until the first set
    mgp_state_t state;
    uint8_t flags;
    int32_t key;
    union {
        int32_t value;
        int64_t value64;
        time_t tm;
    } u;
    vbuf_t vbuf; // the value as text, decimal for numbers
};

// Print and list flags.
enum mgp_option_flag_t {
    MGP_FLAG_PERSISTED = 1,
    MGP_FLAG_SKIP_OPTIONS = 2,
    MGP_FLAG_HEX = 4,
    MGP_FLAG_URLENCODED = 8,
    MGP_FLAG_CDATAENCODED = 16,
    MGP_FLAG_CUSTOM_OPTION = 32,
    MGP_FLAG_CUSTOM_OPTION_FOR_MIME = 64,
};

struct mgp_oh_t {
    pbuf_t options; // owns its mgp_option_t entries
    int32_t flags;  // MGP_FLAG_PERSISTED: the owner has been persisted
};

// Keyword flag bits (mgp_kwh_t.system).
#define MGP_KWFLAG_SYSTEM 0x01   // clients may not set it on a message
#define MGP_KWFLAG_DBCOLUMN 0x08 // a column of the message database tables

// Room for any keyword or the "0x..." form of mgp_getkeyword2, NUL included; longer
// keywords are refused by mgp_addkeyword.
#define MGP_KEYWORD_BUFSIZE 64

struct mgp_kwh_t {
    int32_t key;
    char *keyword; // owned
    int32_t system;
};

// Highest key number of the table.
#define MGP_KEY_MAX 231

enum mgp_status_t {
    MGP_STATUS_NOT_SET = 0,
    MGP_STATUS_DELIVERED = 1,
    MGP_STATUS_INPROCESS = 2,
    MGP_STATUS_FAILED = 3,
    MGP_STATUS_DELETED = 4,
    MGP_STATUS_EXPIRED = 5,
    MGP_STATUS_REJECTED = 6,
    MGP_STATUS_CANCELED = 7,
    MGP_STATUS_QUEUED = 8,
    MGP_STATUS_ORPHANED = 9,
    MGP_STATUS_RELAYED = 10,
    MGP_STATUS_UNKNOWN = 11,
    MGP_STATUS_FIRST = 1,
    MGP_STATUS_LAST = 11,
};

// Values of MSGTYPE (key 25).
enum mgp_msgtype_t {
    MGP_MSGTYPE_NOT_SET = 0,
    MGP_MSGTYPE_NORMAL = 1,
    MGP_MSGTYPE_NUMERIC = 2,
    MGP_MSGTYPE_BINARY = 3,
    MGP_MSGTYPE_NOKIASMART = 4,
    MGP_MSGTYPE_DLR = 5,
    MGP_MSGTYPE_EMAIL = 6,
    MGP_MSGTYPE_MMS = 7,
    MGP_MSGTYPE_FAX = 8,
    MGP_MSGTYPE_WAPPUSH = 9,
    MGP_MSGTYPE_QUERY = 13,
    MGP_MSGTYPE_DELETE = 14,
    MGP_MSGTYPE_QUERY_RESP = 15,
    MGP_MSGTYPE_DELETE_RESP = 16,
    MGP_MSGTYPE_MODIFY = 17,
    MGP_MSGTYPE_LOGIN = 18,
    MGP_MSGTYPE_RAW = 19,
    MGP_MSGTYPE_TUNNEL_DLR = 20,
    MGP_MSGTYPE_HLR_LOOKUP = 21,
};

// Values of PRIORITY (key 32).
enum mgp_priority_t {
    MGP_PRIORITY_NOT_SET = -1,
    MGP_PRIORITY_NORMAL = 0,
    MGP_PRIORITY_HIGH = 1,
    MGP_PRIORITY_LOW = 2,
};

// Values of MESSAGEMODE (key 42).
enum mgp_messagemode_t {
    MGP_MESSAGEMODE_NOT_SET = -1,
    MGP_MESSAGEMODE_DEFAULT = 0,
    MGP_MESSAGEMODE_DATAGRAM = 1,
    MGP_MESSAGEMODE_TRANSACTION = 2,
    MGP_MESSAGEMODE_STOREANDFORWARD = 3,
};

// TON and NPI come from peers and stores as any byte or integer: the types hold every int,
// so that a value beyond the names below is a plain number, never undefined.
enum mgp_addrton_t : int {
    MGP_ADDRTON_NOT_SET = -1,
    MGP_ADDRTON_UNKNOWN = 0,
    MGP_ADDRTON_INTERNATIONAL = 1,
    MGP_ADDRTON_NATIONAL = 2,
    MGP_ADDRTON_NETWORK = 3,
    MGP_ADDRTON_SUBSCRIBER = 4,
    MGP_ADDRTON_ALPHANUMERIC = 5,
    MGP_ADDRTON_SHORTCODE = 6,
};

enum mgp_addrnpi_t : int {
    MGP_ADDRNPI_NOT_SET = -1,
    MGP_ADDRNPI_UNKNOWN = 0,
    MGP_ADDRNPI_ISDN = 1,
    MGP_ADDRNPI_DATA = 3,
    MGP_ADDRNPI_TELEX = 4,
    MGP_ADDRNPI_LANDMOBILE = 6,
    MGP_ADDRNPI_NATIONAL = 8,
    MGP_ADDRNPI_PRIVATE = 9,
    MGP_ADDRNPI_ERMES = 10,
    MGP_ADDRNPI_IP = 14,
    MGP_ADDRNPI_WAP = 18,
};

enum mgp_addrtype_t {
    MGP_ADDRTYPE_NONE = -1,
    MGP_ADDRTYPE_PN = 1,
    MGP_ADDRTYPE_IPV4 = 2,
    MGP_ADDRTYPE_IPV6 = 3,
    MGP_ADDRTYPE_EMAIL = 4,
};

// The operation of a message towards an SMSC (SMSCOP) and the command of a connector
// failure; values beyond NONE are added by the drivers that know them.
enum mgp_operation_t : int32_t {
    MGP_SMSCOP_NONE = 0,
    MGP_SMSCOP_BEFORESEND = 11, // refused by a before-send plug-in
};

// What happens to a message longer than its connector allows (LONGMODE).
enum mgp_longmode_t : int32_t {
    MGP_LONGMODE_TRUNCATE = 0,
    MGP_LONGMODE_REJECT = 1,
};

// Delivery-report request bits of a message: 0x01 final reports, 0x02 intermediate
// reports, 0x04 fake (a record is kept, nothing is forwarded), 0x08, 0x10, 0x20; negative
// means not set.
typedef int32_t dlrvalue_t;

// ---- Single options -------------------------------------------------------------------
// Texts are bytes with a length (values may be binary); a negative length means the
// string length of the text, and a NULL text is the empty text.

// A fresh option is a tombstone of type NONE, state NEW; its first set makes it live.
void mgp_option_init(mgp_option_t *option);
void mgp_option_init_with_key(mgp_option_t *option, int key);
mgp_option_t *mgp_option_create(int key);

// Setters clear the deleted flag; a change marks the option UPDATED (a NEW one stays NEW),
// setting the value it already has changes nothing.
void mgp_option_setint(mgp_option_t *option, int32_t value);
void mgp_option_setint64(mgp_option_t *option, int64_t value);
void mgp_option_settime(mgp_option_t *option, time_t value);
void mgp_option_setstring(mgp_option_t *option, const char *text, int len);
void mgp_option_set_vbuf(mgp_option_t *option, const vbuf_t *buf);

// Create (heap) or initialise (embedded) and set; the result is state NEW.
mgp_option_t *mgp_option_create_int(int key, int32_t value);
mgp_option_t *mgp_option_create_int64(int key, int64_t value);
mgp_option_t *mgp_option_create_time(int key, time_t value);
mgp_option_t *mgp_option_create_string(int key, const char *text, int len);
void mgp_option_init_int(mgp_option_t *option, int key, int32_t value);
void mgp_option_init_time(mgp_option_t *option, int key, time_t value);
void mgp_option_init_string(mgp_option_t *option, int key, const char *text, int len);
void mgp_option_init_vbuf(mgp_option_t *option, int key, const vbuf_t *buf);
// dest takes key, type and value of source (state NEW); a NONE source leaves it deleted.
void mgp_option_init_from(mgp_option_t *dest, const mgp_option_t *source);
// A heap copy with the same type, state, flags, key, value and text.
mgp_option_t *mgp_option_dup(const mgp_option_t *option);

// A CUSTOM_OPTION (key 199) from the text name "=" value: its text is one byte with the
// name length, the name, then the value. NULL when len is 2 or less, there is no "=", or
// the name has 255 bytes or more.
mgp_option_t *mgp_option_create_custom_option(const char *text, int len);

void mgp_option_clear(mgp_option_t *option); // frees the text, the option stays usable
void mgp_option_free(mgp_option_t *option);  // also frees the record

int mgp_option_isdeleted(const mgp_option_t *option); // 0 for NULL
void mgp_option_setdeleted(mgp_option_t *option, int flag);
// A NEW option stays NEW when asked to become UPDATED.
void mgp_option_setstate(mgp_option_t *option, mgp_state_t state);

// Text and length; NULL and 0 for a NULL or deleted option.
const char *mgp_option_get2(const mgp_option_t *option, int *len);
const char *mgp_option_get(const mgp_option_t *option);
// The default for a NULL, deleted or NONE option. getint: TIME gives its low 32 bits,
// INT64 is clamped to the 32-bit range, a text is read as a decimal number.
int32_t mgp_option_getint(const mgp_option_t *option, int32_t defval);
int64_t mgp_option_getint64(const mgp_option_t *option, int64_t defval);
time_t mgp_option_gettime(const mgp_option_t *option, time_t defval);

// Appends the value in the form the flags ask for (tested in this order): MGP_FLAG_HEX,
// MGP_FLAG_URLENCODED, MGP_FLAG_CDATAENCODED, MGP_FLAG_CUSTOM_OPTION (name=urlencoded
// value, or with MGP_FLAG_CUSTOM_OPTION_FOR_MIME "name: value"); otherwise as it is.
// Nothing for a deleted option. Returns the new length of buf.
int mgp_option_print(const mgp_option_t *option, vbuf_t *buf, int flags);

// ---- Option lists ---------------------------------------------------------------------
// Lookups return the first entry in list order. Every add but mgp_oh_add0 ignores a NULL
// list and a key below 1 (result -1); adds always append.

void mgp_oh_init(mgp_oh_t *oh, int size); // at least 8 slots
// As mgp_oh_init with exactly size slots (at least 1), for lists that stay short.
void mgp_oh_init_slots(mgp_oh_t *oh, int size);
// An empty list without slots: the first add makes MGP_OH_FIRST_SLOTS of them. For the
// queue entry, which most often has no list option at all.
#define MGP_OH_FIRST_SLOTS 4
void mgp_oh_init_empty(mgp_oh_t *oh);
mgp_oh_t *mgp_options_alloc(int size);     // NULL for a negative size
void mgp_oh_clear(mgp_oh_t *oh);           // frees every entry, the list stays usable
void mgp_oh_destroy(mgp_oh_t *oh);         // frees the entries and the slots
void mgp_options_free(mgp_oh_t *oh);       // destroy and free the record
void mgp_oh_free_ptr(mgp_oh_t **oh);
int mgp_oh_noptions(const mgp_oh_t *oh); // entries, tombstones included; 0 for NULL
// The entry at index i (0 to mgp_oh_noptions - 1), tombstones included (borrowed).
mgp_option_t *mgp_oh_at(const mgp_oh_t *oh, int i);
int mgp_oh_persisted(const mgp_oh_t *oh);

mgp_option_t *mgp_option_getraw(const mgp_oh_t *oh, int key, int deletedok);
mgp_option_t *mgp_option_get0(const mgp_oh_t *oh, int key);     // first live entry
mgp_option_t *mgp_oh_get_deleted(const mgp_oh_t *oh, int key); // first tombstone
const char *mgp_oh_get2(const mgp_oh_t *oh, int key, int *len);
const char *mgp_oh_get(const mgp_oh_t *oh, int key);
int32_t mgp_oh_getint(const mgp_oh_t *oh, int key, int32_t defval);
int64_t mgp_oh_getint64(const mgp_oh_t *oh, int key, int64_t defval);
time_t mgp_oh_gettime(const mgp_oh_t *oh, int key, time_t defval);
// Appends to array the text (const char *, the option's own) of every live entry with the
// key, in list order; valid while the list is unchanged. Returns the number appended.
int mgp_option_getpbuf(const mgp_oh_t *oh, int key, pbuf_t *array);

// Takes ownership of option (freed when it cannot be added).
int mgp_oh_add0(mgp_oh_t *oh, mgp_option_t *option);
// Key 199 takes the text name "=" value and adds the custom option made from it (nothing
// when that text is not valid).
int mgp_option_add2(mgp_oh_t *oh, int key, const char *text, int len);
int mgp_option_add(mgp_oh_t *oh, int key, const char *text); // NULL: an empty live text
int mgp_option_addbuf(mgp_oh_t *oh, int key, const vbuf_t *buf);
int mgp_option_addint(mgp_oh_t *oh, int key, int32_t value);
int mgp_option_addint64(mgp_oh_t *oh, int key, int64_t value);
int mgp_option_addtime(mgp_oh_t *oh, int key, time_t value);
int mgp_option_addtm(mgp_oh_t *oh, int key, const struct tm *tm); // local time, mktime
// A text option appended to a plain array of options, made with 4 slots on first use.
int mgp_option_add2pbuf2(pbuf_t **array, int key, const char *text, int len);
int mgp_option_add2pbuf(pbuf_t **array, int key, const char *text); // NULL text ignored

// Set the first entry with the key, live or tombstone (reviving it), or append one.
int mgp_option_replace2(mgp_oh_t *oh, int key, const char *text, int len);
int mgp_option_replace(mgp_oh_t *oh, int key, const char *text); // NULL deletes the key
int mgp_option_replace_vbuf(mgp_oh_t *oh, int key, const vbuf_t *buf); // NULL deletes
int mgp_option_replaceint(mgp_oh_t *oh, int key, int32_t value);
int mgp_option_replaceint64(mgp_oh_t *oh, int key, int64_t value);
int mgp_option_replacetime(mgp_oh_t *oh, int key, time_t value);
// Moves a ready option into the place of the first entry with its key (live or
// tombstone), or appends it. Takes ownership of option.
int mgp_oh_replace0(mgp_oh_t *oh, mgp_option_t *option);

// Marks every live entry with the key deleted; returns how many.
int mgp_option_delete(mgp_oh_t *oh, int key);

// A new list with copies of the live entries; NULL when the list has no entries.
mgp_oh_t *mgp_oh_duplicate(const mgp_oh_t *oh);
// Appends an ID option with id, then copies of the live entries of from, to to.
int mgp_oh_copy(int64_t id, const mgp_oh_t *from, mgp_oh_t *to);
void mgp_oh_saved(mgp_oh_t *oh); // every live entry becomes SAVED
void mgp_oh_sort(mgp_oh_t *oh);  // by key, ascending; equal keys keep their order

// ---- Printing for PDU dumps -----------------------------------------------------------
// get_string names a driver's field numbers (NULL: no name).
typedef const char *(*mgp_get_string_t)(int key);

// For every live entry with a key above 0: a space unless buf is empty, name ":" value.
// Unnamed keys are written "?" key with the value in hexadecimal; so are the keys listed
// in binaryfields (ended by -1, may be NULL). Returns the new length of buf.
int mgp_print(const mgp_oh_t *oh, vbuf_t *buf, mgp_get_string_t get_string,
              const int *binaryfields);
int mgp_print_int(vbuf_t *buf, int64_t value, int key, mgp_get_string_t get_string);
// Nothing for an empty value; hexadecimal when the key has no name or flags has
// MGP_FLAG_HEX.
int mgp_print_vbuf(vbuf_t *buf, const vbuf_t *value, int key, mgp_get_string_t get_string,
                   int flags);
// Name or "?" key, then ":"; 1 when the key had no name.
int mgp_print_fieldname(vbuf_t *buf, int key, mgp_get_string_t get_string);

// ---- The keyword table ----------------------------------------------------------------

// Builds the table; called by every program before any option is made. 0 or -1.
int mgp_init_options(void);
void mgp_options_shutdown(void);
// Adds (or replaces) the entry of key; flags are MGP_KWFLAG_* bits. 0 or -1.
int mgp_addkeyword(int key, const char *keyword, int flags);

mgp_kwh_t *mgp_getkwhfromkey(int key);
const char *mgp_getkeyword(int key);
// The keyword, or "0x" and the key in lower-case hexadecimal; buf holds
// MGP_KEYWORD_BUFSIZE bytes. Returns buf.
const char *mgp_getkeyword2(int key, char *buf);
// By exact (case-sensitive) keyword, else by the text read as a number (decimal, "0x"
// hexadecimal, leading "0" octal). NULL when none.
mgp_kwh_t *mgp_getkwh(const char *name);
// The key of name: its entry's key, else the number it reads as, 0 when it is no number,
// -1 when the number overflows.
int mgp_getkey(const char *name);
int mgp_option_key_get(const char *name);
int mgp_issystemkwh(const mgp_kwh_t *kwh);
int mgp_isdbcolumnkwh(const mgp_kwh_t *kwh);
// True for NULL, non-system keywords and the system keywords a client may still set.
int mgp_is_user_settable(const mgp_kwh_t *kwh);

// ---- Status and operation names -------------------------------------------------------

const char *mgp_getstatusstr(int status); // "UNKNOWN" outside 1 to 11
// 11 for NULL; a decimal number as it is; a status name (any case); 0 otherwise.
int mgp_getstatus(const char *text);
// "LOGON" .. "GETCORVANEINFO", responses (op + 100) with "_RESP"; "UNKNOWN" otherwise.
const char *mgp_opname(int op);
