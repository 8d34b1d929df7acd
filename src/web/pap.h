// WAP PAP documents: the push and result-notification requests the relay client sends,
// the responses the relay server writes, and the reading of PAP, SI and SL documents
// (entered through mms_parse_xml). Values written into documents are XML-escaped.
#pragma once
#include <libxml/tree.h>

#include "runtime/vbuftype.h"
#include "web/mmstype.h"

struct connectorchild_t;
struct mms_t;

// PAP document kinds (parseinfo_t.messagetype and the response writer's kind).
#define PAP_PUSH_MESSAGE 144
#define PAP_PUSH_RESPONSE 145
#define PAP_CANCEL_MESSAGE 146
#define PAP_CANCEL_RESPONSE 147
#define PAP_RESULTNOTIFICATION_MESSAGE 148
#define PAP_RESULTNOTIFICATION_RESPONSE 149
#define PAP_STATUSQUERY_MESSAGE 150
#define PAP_STATUSQUERY_RESPONSE 151
#define PAP_CCQ_MESSAGE 152
#define PAP_CCQ_RESPONSE 153
#define PAP_BADMESSAGE_RESPONSE 154

// A PAP request for the record's entry: a result notification for a delivery report,
// else a multipart/related push (with the MMS entity for an MMS). headers gets the
// Content-Type line, body the HTTP body. The record's parts are borrowed.
void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                   const char *defaultboundary, const char *source, const char *dest);
// A PAP response of the given kind and version.
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *body, int kind, int status, int major,
                         int minor, const char *pushid, const char *messageid);
// The status text into text (room for 40 bytes).
void pap_getstatustext(int status, char *text);
// Appends the address with its type suffix when it has none.
void mms_ensureaddrtype(vbuf_t *out, const char *address);

// The document reader (libxml2, no network, no external DTD, no entity declarations, at
// most MMS_XML_MAXSIZE bytes); NULL when refused. The caller frees it with xmlFreeDoc.
xmlDoc *mms_xml_readdoc(const char *bytes, int len);
// Readers behind mms_parse_xml.
void pap_readversion(xmlDoc *doc, parseinfo_t *state);
int pap_parse(const xmlNode *root, parseinfo_t *state);
int pap_parse_si(const xmlNode *root, parseinfo_t *state);
int pap_parse_sl(const xmlNode *root, parseinfo_t *state);
