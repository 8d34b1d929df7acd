// The reader of MM7 envelopes (and the entry of PAP, SI and SL documents): libxml2 over
// the bytes in memory, with every way for a peer's document to reach beyond itself shut:
// no network, no external DTD, no entity declarations at all, and a size limit.
#include <cctype>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/pap.h"
#include "web/xmltime.h"

namespace {

// Matches by element name alone; the namespace is not looked at. libxml2 keeps a declared prefix
// apart from the name, so both <Envelope> and <env:Envelope> match "Envelope". A null node or one
// that is not an element gives false, so callers can pass any child as it comes.
bool named(const xmlNode *node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, (const xmlChar *)name) == 0;
}

// The text directly inside an element (text and CDATA children only, so no entity is ever
// expanded here), as an owned copy; NULL when there is none.
char *text_of(const xmlNode *node)
{
    // Text can arrive in several nodes, since a comment or a CDATA section splits it: "ab<!-- x
    // -->cd" is two text nodes and yields "abcd". Text inside child elements is not collected.
    std::string s;
    bool any = false;
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
            s += (const char *)c->content;
            any = true;
        }
    }
    // NULL means that no text node was there, as in <To/>. An element holding only white space
    // still gives a string, so a test for NULL alone does not catch blank values.
    return any ? xstrdup(s.c_str()) : nullptr;
}

// The copy with white space removed at both ends.
char *trimmed(const char *text)
{
    // NULL passes through, so the result of text_of can be handed in unchecked. Text of white
    // space only comes back as an empty string, not NULL, which is why the sender code also tests
    // the first character.
    if (text == nullptr)
        return nullptr;
    // The cast matters: isspace is undefined for negative values, which bytes of UTF-8 text are
    // where char is signed.
    while (isspace((unsigned char)*text))
        text++;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1]))
        n--;
    return xstrndup(text, (int)n);
}

// Takes ownership of value and frees what the slot held, so a repeated element replaces the
// earlier one without a leak. A null value clears the slot. The value must not be the pointer
// already in the slot.
void replace(char **slot, char *value)
{
    kax_free(*slot);
    *slot = value;
}

// Sets the status and returns -1 in one step, so that a reader can write "return fail(...)". It
// frees nothing: strings still held by the caller must be released first.
int fail(parseinfo_t *st, int status)
{
    st->mm7status = status;
    return -1;
}

// Number, ShortCode or RFC2822Address of a Sender: the last non-blank one is the sender.
void read_sender(const xmlNode *node, parseinfo_t *st)
{
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        bool number = named(c, "Number"), shortcode = named(c, "ShortCode");
        bool email = named(c, "RFC2822Address");
        if (!number && !shortcode && !email)
            continue;
        char *raw = text_of(c);
        char *t = trimmed(raw);
        kax_free(raw);
        // A blank element is passed over without touching the sender found before it or the
        // entry's options.
        if (t == nullptr || t[0] == '\0') {
            kax_free(t);
            continue;
        }
        // The record takes over t here, so it must not be freed on the way out of this turn of the
        // loop.
        replace(&st->mms->from, t);
        if (st->qe == nullptr)
            continue;
        if (shortcode)
            qe_option_replaceint(st->qe, MGP_KEY_SOURCEADDRTON, 6);
        if (email) {
            qe_option_replaceint(st->qe, MGP_KEY_SOURCEADDRTON, 5);
            qe_option_replaceint(st->qe, MGP_KEY_SOURCEADDRTYPE, MGP_ADDRTYPE_EMAIL);
        }
    }
}

// Fills the record's three address lists in document order. At the first address element without
// text it stops with 2002; the addresses added before that stay in the record, which is freed as a
// whole by its owner.
int read_recipients(const xmlNode *node, parseinfo_t *st)
{
    for (const xmlNode *list = node->children; list != nullptr; list = list->next) {
        pbuf_t *target = named(list, "To")    ? &st->mms->to
                         : named(list, "Cc")  ? &st->mms->cc
                         : named(list, "Bcc") ? &st->mms->bcc
                                              : nullptr;
        if (target == nullptr)
            continue;
        st->recipients = target;
        for (const xmlNode *a = list->children; a != nullptr; a = a->next) {
            bool number = named(a, "Number"), shortcode = named(a, "ShortCode");
            if (!number && !shortcode && !named(a, "RFC2822Address"))
                continue;
            char *t = text_of(a);
            if (t == nullptr)
                return fail(st, 2002);
            std::string addr = t;
            kax_free(t);
            // Numbers and short codes get the type suffix, mail addresses stay as written: Number
            // "123" becomes "123/TYPE=PLMN". On submission mms_fixdestaddr passes this string to
            // mms_getaddrtype to get the type and the length of the bare address.
            if (number || shortcode)
                addr += "/TYPE=PLMN";
            if (shortcode && st->qe != nullptr)
                qe_option_replaceint(st->qe, MGP_KEY_DESTADDRTON, 6);
            mms_add_name(target, addr.c_str(), (int)addr.size());
        }
    }
    return 0;
}

// Builds the record from the children of a SubmitReq or DeliverReq, in whatever order they come.
// Unknown elements are ignored. On -1 the half-filled record remains in st->mms, and the caller
// has to dispose of it.
int read_request(const xmlNode *req, parseinfo_t *st, int kind)
{
    static const char fn[] = "mms_parse_xml";
    // One envelope carries one request: which of two was meant no one can say, and the
    // record of the first would be lost under the second's.
    if (st->mms != nullptr) {
        xlog(XLOG_DEBUG, "%s: a second request in one envelope refused\n", fn);
        return fail(st, 2007);
    }
    mms_t *mms = mms_create();
    mms->qe = st->qe;
    // Stored before anything is read, so that the record can be reached, and freed, when a later
    // element makes the request fail.
    st->mms = mms;
    if (st->qe != nullptr) {
        qe_option_replaceint(st->qe, MGP_KEY_MSGTYPE, 7);
        qe_option_replaceint(st->qe, MGP_KEY_MSGSUBTYPE, kind);
    }
    mms->messagetype = kind;
    xlog(XLOG_DEBUG, "X-MMS-Message-Type: %x\n", kind);
    // The id read from the SOAP header moves into the record. The state's pointer is cleared right
    // after, or parseinfo_cleanup would free the same string a second time.
    replace(&mms->transactionid, st->transactionid);
    st->transactionid = nullptr;

    bool stamp_seen = false, expiry_seen = false;
    time_t stamp = -1;
    struct tm expiry{};
    int relative = 0;
    for (const xmlNode *c = req->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // t is owned by this turn of the loop and freed at its end. A branch that stores the
        // pointer must set t to NULL, or the stored string would be left dangling.
        char *t = text_of(c);
        const char *name = (const char *)c->name;
        int rc = 0;
        if (strcmp(name, "MM7Version") == 0) {
            replace(&st->mm7version, t);
            t = nullptr;
        } else if (strcmp(name, "MMSRelayServerID") == 0) {
            if (t != nullptr && st->qe != nullptr)
                qe_option_replace(st->qe, MGP_KEY_MMS_RELAY_SERVER_ID, t);
        } else if (strcmp(name, "MessageClass") == 0) {
            if (t == nullptr)
                rc = fail(st, 2007);
            else
                mms_setmessageclass_value(mms, t);
        } else if (strcmp(name, "TimeStamp") == 0) {
            if (t == nullptr) {
                rc = fail(st, 2007);
            } else {
                struct tm tm{};
                stamp = xml_parse_time2(t, &tm, st);
                stamp_seen = true;
                // Only a positive time goes onto the entry. A time stamp that does not parse is no
                // reason to refuse the request, whereas one without text is.
                if (stamp > 0 && st->qe != nullptr)
                    qe_option_replacetime(st->qe, MGP_KEY_SENDERTS, stamp);
            }
        } else if (strcmp(name, "EarliestDeliveryTime") == 0) {
            time_t when = t != nullptr ? xml_parse_time(t, st) : -1;
            // Unlike the time stamp, a delivery time that is missing or does not parse refuses the
            // request.
            if (when <= 0) {
                rc = fail(st, 2007);
            } else {
                if (st->qe != nullptr)
                    qe_option_replacetime(st->qe, MGP_KEY_DELTIME, when);
                vbuf_t local;
                vbuf_init0(&local);
                calc_prototime(&local, when, -1, nullptr, 0);
                xlog(XLOG_DEBUG, "%s: Deliver after %s\n", fn, vbuf_tostring(&local));
                vbuf_freeptr(&local);
            }
        } else if (strcmp(name, "ExpiryDate") == 0) {
            int usecs = 0;
            if (t == nullptr || xml_parse_date(t, &expiry, &relative, &usecs, st) < 0) {
                rc = fail(st, 2007);
            } else {
                // The parsed value is only kept here. It may be relative to a TimeStamp that comes
                // later in the document, so the validity period is worked out after the loop.
                expiry_seen = true;
                replace(&mms->expirydate, t);
                t = nullptr;
            }
        } else if (strcmp(name, "DeliveryReport") == 0) {
            if (t == nullptr)
                rc = fail(st, 2007);
            else if (strcasecmp(t, "true") == 0 && st->qe != nullptr)
                qe_option_replaceint(st->qe, MGP_KEY_DLR, 1);
        } else if (strcmp(name, "Priority") == 0) {
            if (t == nullptr)
                rc = fail(st, 2007);
            else if (strcasecmp(t, "high") == 0)
                mms_setpriority(mms, 0x82);
            else if (strcasecmp(t, "medium") == 0 || strcasecmp(t, "normal") == 0)
                mms_setpriority(mms, 0x81);
            else if (strcasecmp(t, "low") == 0)
                mms_setpriority(mms, 0x80);
            else
                xlog(XLOG_DEBUG, "%s: Ignoring unrecognized priority %s\n", fn, t);
        } else if (strcmp(name, "Recipients") == 0) {
            rc = read_recipients(c, st);
        } else if (strcmp(name, "Subject") == 0) {
            if (t != nullptr && st->qe != nullptr)
                qe_option_replace(st->qe, MGP_KEY_SUBJECT, t);
        } else if (strcmp(name, "SenderAddress") == 0) {
            if (t != nullptr) {
                replace(&mms->from, t);
                t = nullptr;
            }
        } else if (strcmp(name, "Content") == 0) {
            // xmlGetProp returns a copy that belongs to libxml2's allocator, hence xmlFree below
            // and not kax_free. The value "cid:abc" gives the content id "abc"; "pic.smil" is kept
            // as a content name and clears any content id.
            xmlChar *href = xmlGetProp(c, (const xmlChar *)"href");
            if (href == nullptr) {
                xlog(XLOG_DEBUG2, "%s: Missing contents!\n", fn);
                rc = fail(st, 2007);
            } else if (strncmp((const char *)href, "cid:", 4) == 0) {
                replace(&st->contentid, xstrdup((const char *)href + 4));
            } else {
                replace(&st->contentname, xstrdup((const char *)href));
                replace(&st->contentid, nullptr);
            }
            xmlFree(href);
        } else if (strcmp(name, "SenderIdentification") == 0) {
            for (const xmlNode *s = c->children; s != nullptr; s = s->next) {
                if (!named(s, "SenderAddress"))
                    continue;
                char *raw = text_of(s);
                // SenderAddress comes in two shapes: with the address as its own text, or with
                // Number, ShortCode or RFC2822Address inside. Indentation around such children
                // counts as text, so it is trimmed first, and an empty result sends the element to
                // read_sender.
                char *v = trimmed(raw);
                kax_free(raw);
                if (v != nullptr && v[0] != '\0')
                    replace(&mms->from, v);
                else {
                    kax_free(v);
                    read_sender(s, st);
                }
            }
        } else if (strcmp(name, "Sender") == 0) {
            read_sender(c, st);
        }
        kax_free(t);
        if (rc < 0)
            return -1;
    }

    // Without an entry there is nowhere to put the validity period, so it is not computed.
    if (expiry_seen && st->qe != nullptr) {
        time_t result;
        if (relative) {
            // A relative expiry counts from the document's TimeStamp when there is one, otherwise
            // from the time the reading began.
            time_t base = stamp_seen ? stamp : st->now;
            struct tm basetm{}, sum{};
            localtime_r(&base, &basetm);
            xml_dateadd(&basetm, &expiry, &sum);
            // Lets the C library decide whether daylight saving applies on the resulting date,
            // which can differ from the start date.
            sum.tm_isdst = -1;
            result = xmktime(&sum);
        } else {
            result = xmktime(&expiry);
        }
        if (result != -1) {
            // The entry holds seconds from now, not from the time stamp. With a stamp of 12:00, an
            // expiry of one hour and reading at 12:10, the result is 13:00 and the period 3000. A
            // time already past gives 0, not a negative number.
            time_t vp = result - st->now;
            qe_option_replaceint(st->qe, MGP_KEY_VP, vp > 0 ? (int32_t)vp : 0);
        }
    }
    return 0;
}

// Takes the peer's status code into mm7status as it stands, so a return of 0 says that the reply
// was readable, not that the peer accepted the message. A StatusCode or MessageID without text
// ends the reading with 2007.
int read_reply(const xmlNode *rsp, parseinfo_t *st)
{
    for (const xmlNode *c = rsp->children; c != nullptr; c = c->next) {
        if (named(c, "Status")) {
            for (const xmlNode *s = c->children; s != nullptr; s = s->next) {
                if (named(s, "StatusCode")) {
                    char *t = text_of(s);
                    if (t == nullptr)
                        return fail(st, 2007);
                    st->mm7status = (int)strtol(t, nullptr, 10);
                    kax_free(t);
                } else if (named(s, "StatusText")) {
                    replace(&st->statustext, text_of(s));
                }
            }
        } else if (named(c, "MessageID")) {
            char *t = text_of(c);
            if (t == nullptr)
                return fail(st, 2007);
            // parseinfo_cleanup does not free messageid; whoever owns the state takes it from
            // there.
            replace(&st->messageid, t);
        }
    }
    return 0;
}

// Turns a SOAP fault into mm7status. A client faultcode gives 2000, and a faultstring starting
// with a digit replaces that when it follows: "4003 Unsupported" gives 4003. With neither, the
// status the caller preset stays.
void read_fault(const xmlNode *fault, parseinfo_t *st)
{
    for (const xmlNode *c = fault->children; c != nullptr; c = c->next) {
        char *t = c->type == XML_ELEMENT_NODE ? text_of(c) : nullptr;
        if (t == nullptr)
            continue;
        if (named(c, "faultcode") &&
            (strcmp(t, "env:Client") == 0 || strcmp(t, "SOAP-ENV:Client") == 0))
            st->mm7status = 2000;
        else if (named(c, "faultstring") && isdigit((unsigned char)t[0]))
            st->mm7status = (int)strtol(t, nullptr, 0);
        kax_free(t);
    }
}

// Children are taken in document order, and the header's TransactionID reaches a record only if it
// was read before the request in the body.
int read_envelope(const xmlNode *root, parseinfo_t *st)
{
    bool known = false;
    for (const xmlNode *part = root->children; part != nullptr; part = part->next) {
        if (named(part, "Header")) {
            for (const xmlNode *h = part->children; h != nullptr; h = h->next) {
                if (!named(h, "TransactionID"))
                    continue;
                char *t = text_of(h);
                if (t == nullptr)
                    return fail(st, 2007);
                replace(&st->transactionid, trimmed(t));
                kax_free(t);
            }
        } else if (named(part, "Body")) {
            for (const xmlNode *b = part->children; b != nullptr; b = b->next) {
                int rc = 0;
                if (named(b, "SubmitReq") || named(b, "DeliverReq")) {
                    int kind = named(b, "SubmitReq") ? 128 : 135;
                    // Set before the request is read, so the caller knows the kind of document
                    // even when read_request refuses it.
                    st->messagetype = kind;
                    rc = read_request(b, st, kind);
                } else if (named(b, "SubmitRsp")) {
                    rc = read_reply(b, st);
                    st->messagetype = 129;
                } else if (named(b, "Fault")) {
                    read_fault(b, st);
                    st->messagetype = 129;
                } else {
                    continue;
                }
                known = true;
                if (rc < 0)
                    return -1;
            }
        }
    }
    // A body without a known element is reported through the status alone: the return value is
    // still 0 and no record exists. Callers therefore have to look at st->mms too.
    if (!known)
        st->mm7status = 4003;
    return 0;
}

} // namespace

// The caller owns the tree returned and frees it with xmlFreeDoc. NULL covers an empty or
// oversized input, a document that does not parse and one that declares entities.
xmlDoc *mms_xml_readdoc(const char *bytes, int len)
{
    static const char fn[] = "mms_xml_readdoc";
    if (bytes == nullptr || len <= 0 || len > MMS_XML_MAXSIZE) {
        xlog(XLOG_DEBUG, "%s: document of %d bytes refused\n", fn, len);
        return nullptr;
    }
    // No XML_PARSE_NOENT, DTDLOAD or HUGE: entities stay unexpanded, no external subset is
    // fetched and libxml2's own depth and text limits apply.
    xmlDoc *doc = xmlReadMemory(bytes, len, "mms.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return nullptr;
    // A declared entity could only serve to pull in a file or to blow up on expansion
    // (attribute values are expanded by libxml2 on reading): no MMS document needs one.
    xmlDtd *dtd = doc->intSubset;
    // Both general and parameter entities are checked. A document type declaration without
    // entities passes, since pap_readversion takes the PAP version from it.
    if (dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr)) {
        xlog(XLOG_DEBUG, "%s: document declaring entities refused\n", fn);
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Picks the reader by the root element. An unknown root returns 0 with no record and leaves
// mm7status as the caller preset it.
int mms_parse_xml(const char *bytes, int len, parseinfo_t *state)
{
    xmlDoc *doc = mms_xml_readdoc(bytes, len);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        // xmlFreeDoc accepts NULL, so this covers both a refused document and one without a root.
        xmlFreeDoc(doc);
        // The kind of document is unknown at this point, so both statuses are set and either kind
        // of caller finds its own.
        state->mm7status = 2007;
        state->papstatus = 2000;
        return -1;
    }
    pap_readversion(doc, state);
    // Must come before the readers run: read_request measures the validity period from this time.
    state->now = xgetsecs2("mms_parse_xml");
    int rc = 0;
    if (named(root, "Envelope"))
        rc = read_envelope(root, state);
    else if (named(root, "pap"))
        rc = pap_parse(root, state);
    else if (named(root, "si"))
        rc = pap_parse_si(root, state);
    else if (named(root, "sl"))
        rc = pap_parse_sl(root, state);
    // The tree can go now because the MM7 readers keep only copies of its text, never pointers
    // into it.
    xmlFreeDoc(doc);
    return rc;
}
