// The spool directory: record files of messages, reports, pool entries and keyword
// sessions left by older installations, loaded at start and cleared away once a day when
// they are too old (persist.cpp); the lines of those files and the element lines of the XML
// export, written and read by the record modules; and the import of the XML export
// "zov.xml" (persistxml.cpp). The tree of spool directories is store/dirinfo.h.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "runtime/vbuftype.h"

struct _xmlNode;
struct dirinfo_t;
struct satpool_t;

// Reads "zov.xml" from the current working directory into the stores: its messages are
// queued, its reports saved, its pool entries and keyword sessions stored. The file comes
// from outside: a file that cannot be opened or parsed, or an element that is malformed or
// cannot be imported, is logged and ends the import; what came before stays imported.
// 0 when the whole file was imported, -1 otherwise. REQUIRES: the report engine, the
// connectors and the routing lists are up (the daemon's import run mode).
int persist_importxml(void);
// One <dlr> element of the export: a new report record with every field that dlr_export
// writes (dlrpid is not read back), saved through dlr_save. 0, or -1 (logged) when the
// element is malformed or the record could not be saved.
int persist_parsexml_dlr(_xmlNode *node);

// The record type of the tree being walked.
enum persist_file_t {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4,
};

struct persistinfo_t;
typedef void (*persist_dir_func_t)(persistinfo_t *pi, const char *path);
typedef void (*persist_file_func_t)(persistinfo_t *pi, const char *path, const char *name);

// The walker's state over the spool directory.
struct persistinfo_t {
    persist_file_t filetype; // PI_NONE outside a typed tree
    int level;               // depth inside the typed tree, 1 at its top
    int nentries;            // messages loaded
    int nfound;              // entries found in the directory just walked (after-directory)
    int facility;            // log facility of the clean-up walk
    time_t now;              // wall-clock second when the walk started
    time_t stalefileage;     // clean-up: files older than this many seconds go
    satpool_t *satpool;      // pool of the current SAT directory, borrowed; may be NULL
    dirinfo_t *dirinfo;      // current node of the spool picture, borrowed; may be NULL
    struct stat st;          // the last status read
    persist_dir_func_t pre;  // before a directory
    persist_file_func_t file; // per regular file below the spool directory itself
    persist_dir_func_t post; // after a directory
    std::string name;        // the spool directory
};

// Walks path: every regular file below it (not those directly in pi->name) goes to the
// file callback, subdirectories are walked after the files of their parent, a "kwsession"
// directory first and "leveldb" directories never. Symbolic links are not followed.
void persist_recurse(persistinfo_t *pi, const char *path);

// Loads the record files of the spool directory: messages into the queues (the files are
// then deleted), report files queued for the report engine and read at once, pool entries
// and keyword sessions into their stores. REQUIRES: start-up, with the connectors, the
// stores and the spool picture (dirinfo_init) in place, before any connector thread works.
void persist_load(void);
// Removes record files and empty directories that are too old, at most once a day and only
// when PERSISTFILES is on. A message file whose message is still on hold or still within
// its validity period stays, whatever its age, and so does the body file of a kept one.
void persist_cleanup(void);
// Makes the next persist_cleanup run whatever the time of the last one (tests).
void persist_cleanup_reset(void);

// One line of a spool record file: key, ": ", the value and a newline.
// Nothing when text is NULL or len is 0; a negative len takes the whole text.
void persist_appendstring(vbuf_t *out, const char *key, const char *text, int len);
// Nothing when value is NULL or empty.
void persist_appendvbuf(vbuf_t *out, const char *key, const vbuf_t *value);
void persist_appendint(vbuf_t *out, const char *key, int value);
void persist_appendtime(vbuf_t *out, const char *key, time_t value);
// True when line starts with key and ": "; out gets the rest of the line (its line end
// removed).
bool persist_parsestring(const char *line, const char *key, vbuf_t *out);
// True when line starts with key and ":", and after one more character a number follows
// that fits the type (0x: hexadecimal, a leading 0: octal, else decimal); *value is then
// set, otherwise left alone.
bool persist_parseint(const char *line, const char *key, int *value);
bool persist_parseint64(const char *line, const char *key, int64_t *value);
bool persist_parsetime(const char *line, const char *key, time_t *value);

// Element lines of the XML export: a blank, <name>, the value, </name> and a newline.
// Numbers in decimal, nothing for 0.
void persist_appendxml_int(vbuf_t *out, const char *name, int value);
void persist_appendxml_time(vbuf_t *out, const char *name, time_t value);
// The text escaped as XML character data (bytes as Latin-1); nothing when NULL or empty.
void persist_appendxml_string(vbuf_t *out, const char *name, const char *value);
void persist_appendxml_vbuf(vbuf_t *out, const char *name, const vbuf_t *value);
// <name encoding='hex'> and the bytes in upper-case hexadecimal; nothing when empty.
void persist_appendxml_vbuf_hex(vbuf_t *out, const char *name, const vbuf_t *value);
// The same element lines written straight to a file; nothing for 0, NULL or "".
void persist_export_int(FILE *fp, const char *tag, int value);
void persist_export_int64(FILE *fp, const char *tag, int64_t value);
void persist_export_time(FILE *fp, const char *tag, time_t value);
void persist_export_string(FILE *fp, const char *tag, const char *value);
