// Multimedia message records. For now only the parse state of an XML document: the
// dateTime matcher that the time readers (xml_parse_time2, xml_parse_date) use.
#pragma once
#include "runtime/regexp.h"

struct QE;

// The parse state of one MM7, PAP, SI or SL document.
struct parseinfo_t {
    regexp_matcher_t date_matcher; // ISO 8601 dateTime, compiled by parseinfo_init
};

// Clears the state, binds the entry (may be NULL) and compiles the dateTime pattern.
// 0, or -1 when the pattern could not be prepared.
int parseinfo_init(parseinfo_t *state, QE *qe);
// Frees what the state owns; NULL is ignored.
void parseinfo_cleanup(parseinfo_t *state);
