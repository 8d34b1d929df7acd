// The parse state of one MM7, PAP, SI or SL document, shared by the document readers and
// the time readers (xml_parse_time2, xml_parse_date) that use its dateTime matcher.
#pragma once
#include <ctime>

#include "runtime/pbuf.h"
#include "runtime/regexp.h"

struct QE;
struct mms_t;

struct parseinfo_t {
    int messagetype; // document read: MM7 128 SubmitReq, 135 DeliverReq, 129 reply; PAP kinds
    int papstatus;   // PAP status code
    int mm7status;   // written on failure and from replies only: callers preset it
    int papmajor, papminor; // PAP version of the document type declaration
    time_t now;      // when the reading began
    mms_t *mms;      // record made for a request; the caller's
    QE *qe;          // entry the record is bound to; may be NULL for replies
    pbuf_t *recipients; // the address list being filled
    char *dlrurl;
    char *href;
    char *transactionid;
    char *messageid;
    char *contentid;
    char *contentname;
    char *statustext;
    char *pushid;
    char *mm7version;
    regexp_matcher_t date_matcher; // ISO 8601 dateTime, compiled by parseinfo_init
};

// Clears the state, binds the entry (may be NULL) and compiles the dateTime pattern.
// 0, or -1 when the pattern could not be prepared.
int parseinfo_init(parseinfo_t *state, QE *qe);
// Frees contentid, contentname, statustext, transactionid, dlrurl, pushid and the
// matcher; href, messageid, mm7version and the record stay the caller's. NULL is ignored.
void parseinfo_cleanup(parseinfo_t *state);
