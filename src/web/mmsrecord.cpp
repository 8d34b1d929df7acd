// The MMS record, the MM1 header field tables, MMS addresses and the option dump of the
// PDU logs.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "web/mms.h"

// Names for one-byte MM1 values, which start at 0x80: this table and the status, priority and
// class tables are indexed by the value minus 0x80, so 0x84 here is M-Retrieve.conf. The tables
// check nothing themselves; mms_dump tests the range before it indexes.
const char *const mms_type[7] = {"M-Send.req",       "M-Send.conf",        "M-Notification.ind",
                                 "M-NotifyResp.ind", "M-Retrieve.conf",    "M-Acknowledge.ind",
                                 "M-Delivery.ind"};
// Same order as the cases of mms_status_to_mgp, from 0x80 for expired to 0x84 for unrecognized,
// which counts as failed there.
const char *const mms_status[5] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
// Low comes first as in the MM1 values, unlike the MGP numbering that mms_setpriority translates
// to.
const char *const mms_priority[3] = {"low", "normal", "high"};
// The spelling is the one MM7 peers have always been sent.
const char *const mms_class[4] = {"personal", "advertisment", "informational", "auto"};

// Position carries the meaning: the index is the WSP well-known media code, such as 0x03 for
// text/plain and 0x1E for image/jpeg, so an entry may not be moved or dropped.
const char *const mms_wellknown_media[MMS_MEDIA_MAX + 1] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.channel",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byteranges",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
};

// Indexed by the MM1 field code without its top bit, so the byte 0x89 of a PDU is entry 9, FROM.
// Entry 0 stands for no field.
static const char *const mms_fieldnames[MMS_FN_MAX + 1] = {
    "UNKNOWN",         "BCC",           "CC",
    "CONTENT_LOCATION", "CONTENT_TYPE", "DATE",
    "DELIVERY_REPORT", "DELIVERY_TIME", "EXPIRY",
    "FROM",            "MESSAGE_CLASS", "MESSAGE_ID",
    "MESSAGE_TYPE",    "MMS_VERSION",   "MESSAGE_SIZE",
    "PRIORITY",        "READ_REPLY",    "REPORT_ALLOWED",
    "RESPONSE_STATUS", "RESPONSE_TEXT", "SENDER_VISIBILITY",
    "STATUS",          "SUBJECT",       "TO",
    "TRANSACTION_ID",
};

// A code outside 1 to MMS_FN_MAX gives a printable name and not a null, so mms_pdudump_oh can
// append the result unchecked.
const char *mms_getfield(int code)
{
    return code > 0 && code <= MMS_FN_MAX ? mms_fieldnames[code] : "UNKNOWN";
}

// Takes the raw status byte with its top bit set. Deferred maps to queued, as the message may
// still be fetched, and a byte outside the five known values gives -1 instead of a status.
int mms_status_to_mgp(int b)
{
    switch (b) {
    case 0x80: return MGP_STATUS_EXPIRED;
    case 0x81: return MGP_STATUS_DELIVERED;
    case 0x82: return MGP_STATUS_REJECTED;
    case 0x83: return MGP_STATUS_QUEUED;
    case 0x84: return MGP_STATUS_FAILED;
    default: return -1;
    }
}

// The -1 fields mean "not given": plain zeroed memory would not do, since 0 is a real answer for
// flags such as the delivery report or read reply, and mms_dump prints those from 0 up. Version
// and priority start with real values instead, 1.0 and normal.
mms_t *mms_create(void)
{
    mms_t *mms = (mms_t *)kax_calloc(1, sizeof(mms_t));
    mms->dlr = -1;
    mms->mmsversion = 0x90;
    mms->priority = 0x81;
    mms->readreply = -1;
    mms->respstatus = -1;
    mms->sendervisibility = -1;
    mms->status = -1;
    mms->date = -1;
    mms->messagesize = -1;
    pbuf_init(&mms->to, 4, 4, nullptr);
    pbuf_init(&mms->cc, 4, 4, nullptr);
    pbuf_init(&mms->bcc, 4, 4, nullptr);
    return mms;
}

// The body is a member of the record and not an allocation of its own, so its fields are freed one
// by one and the part itself is not. The entry in qe is only borrowed and stays alive. An owned
// string added to the record needs its release here.
void mms_destroy(mms_t *mms)
{
    if (mms == nullptr)
        return;
    kax_free(mms->contentlocation);
    kax_free(mms->from);
    kax_free(mms->messageid);
    kax_free(mms->resptext);
    kax_free(mms->transactionid);
    kax_free(mms->expirydate);
    kax_free(mms->pushid);
    kax_free(mms->replacepushid);
    pbuf_destroy(&mms->to);
    pbuf_destroy(&mms->cc);
    pbuf_destroy(&mms->bcc);
    mimepart_t *b = &mms->body;
    kax_free(b->content_type);
    kax_free(b->id);
    kax_free(b->name);
    kax_free(b->related_type);
    kax_free(b->related_start);
    kax_free(b->charsetname);
    vbuf_destroy(b->body);
    pbuf_free(b->headers);
    pbuf_free(b->parts);
    kax_free(mms);
}

// Clears the caller's pointer, so a second call merely passes a null on, which mms_destroy
// accepts.
void mms_destroy_ptr(mms_t **mms)
{
    if (mms == nullptr)
        return;
    mms_destroy(*mms);
    *mms = nullptr;
}

void mms_add_name(pbuf_t *list, const char *text, int len)
{
    if (list == nullptr || len < 0)
        return;
    // The length alone sets the end, so text need not be terminated; a length of 0 stores an empty
    // string and never reads text.
    char *copy = (char *)kax_malloc((size_t)len + 1);
    if (len > 0)
        memcpy(copy, text, (size_t)len);
    copy[len] = 0;
    pbuf_append(list, copy);
}

// Splits an address without changing it: for +15550100/TYPE=PLMN the type is a phone number and
// len is 9, the characters before the suffix. With no slash the whole text counts, and an @ tells
// a mail address from a phone number.
void mms_getaddrtype(const char *address, int *type, int *len)
{
    static const char fn[] = "mms_getaddrtype";
    *type = MGP_ADDRTYPE_NONE;
    *len = address != nullptr ? (int)strlen(address) : 0;
    if (address == nullptr)
        return;
    // The last slash is the one that counts, so an address with a slash of its own survives when a
    // type suffix follows it.
    const char *slash = strrchr(address, '/');
    if (slash == nullptr) {
        *type = strchr(address, '@') != nullptr ? MGP_ADDRTYPE_EMAIL : MGP_ADDRTYPE_PN;
        return;
    }
    // Other text behind the slash is cut off too, but the type stays MGP_ADDRTYPE_NONE, so
    // mms_fixaddress writes no type option for it.
    if (strncasecmp(slash, "/TYPE=", 6) != 0) {
        *len = (int)(slash - address);
        return;
    }
    const char *word = slash + 6;
    if (strncasecmp(word, "PLMN", 4) == 0)
        *type = MGP_ADDRTYPE_PN;
    else if (strncasecmp(word, "IPV4", 4) == 0)
        *type = MGP_ADDRTYPE_IPV4;
    else if (strncasecmp(word, "IPV6", 4) == 0)
        *type = MGP_ADDRTYPE_IPV6;
    else {
        // The length still covers the full text here, so an address with an unknown type word
        // keeps its suffix.
        xlog(XLOG_ERROR, "%s: Unrecognized address format: `%s'\n", fn, address);
        return;
    }
    *len = (int)(slash - address);
}

// One address option of the entry without its suffix, its type in typekey.
static void mms_fixaddress(connectorchild_t *cc, QE *qe, int key, int typekey, const char *what)
{
    int olen = 0;
    const char *addr = qe_option_get2(qe, key, &olen);
    if (addr == nullptr)
        return;
    int type = MGP_ADDRTYPE_NONE, len = 0;
    mms_getaddrtype(addr, &type, &len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s %s %.*s, type %d\n", "mms_fixaddresstypes",
          cc != nullptr ? cc->nameno : "", what, len, addr, type);
    // The option is rewritten only when something was cut off. The short form is built in a
    // separate buffer first, since addr was read from the very option being replaced.
    if (len < olen) {
        vbuf_t bare;
        vbuf_init0(&bare);
        vbuf_append2(&bare, addr, len);
        qe_option_replace_vbuf(qe, key, &bare);
        vbuf_freeptr(&bare);
    }
    // When no type was recognized, a type option already on the entry stays as it is.
    if (type != MGP_ADDRTYPE_NONE)
        qe_option_replaceint(qe, typekey, type);
}

// Meant to run once per entry: the suffix is gone afterwards, so a second pass would take an IPv4
// address without an @ or a slash for a phone number and overwrite its type.
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe)
{
    if (qe == nullptr)
        return;
    mms_fixaddress(cc, qe, MGP_KEY_SOURCEADDR, MGP_KEY_SOURCEADDRTYPE, "source");
    mms_fixaddress(cc, qe, MGP_KEY_DESTADDR, MGP_KEY_DESTADDRTYPE, "dest");
}

// Adds the two-byte HEADER option of a one-byte field to the bound entry.
static void mms_addheader2(mms_t *mms, int code, int b)
{
    // Without a bound entry the value lives in the record alone.
    if (mms->qe == nullptr)
        return;
    // The code gets its top bit back as in a PDU, so a read-reply field, code 0x10, with the value
    // 0x80 is stored as the bytes 90 80.
    char field[2] = {(char)(0x80 | code), (char)b};
    qe_option_add2(mms->qe, MGP_KEY_HEADER, field, 2);
}

// Unlike read reply and message class, the priority goes to the entry as an option of its own and
// not as a HEADER field. A byte outside 0x80 to 0x82 is kept in the record but leaves the option
// untouched.
void mms_setpriority(mms_t *mms, int b)
{
    if (mms == nullptr)
        return;
    mms->priority = b;
    static const char *const names[3] = {"Low", "Normal", "High"};
    xlog(XLOG_DEBUG, "X-MMS-Priority: %s\n", b >= 0x80 && b <= 0x82 ? names[b - 0x80] : "Unknown");
    if (mms->qe == nullptr)
        return;
    // MGP priority: 0 normal, 1 high, 2 low.
    if (b == 0x80)
        qe_option_replaceint(mms->qe, MGP_KEY_PRIORITY, 2);
    else if (b == 0x81)
        qe_option_replaceint(mms->qe, MGP_KEY_PRIORITY, 0);
    else if (b == 0x82)
        qe_option_replaceint(mms->qe, MGP_KEY_PRIORITY, 1);
}

// The record keeps the answer as 1 or 0, while the HEADER option gets the raw byte.
void mms_setreadreply(mms_t *mms, int b)
{
    if (mms == nullptr)
        return;
    mms->readreply = b == 0x80 ? 1 : 0;
    xlog(XLOG_DEBUG, "X-MMS-Read-Reply: %s\n", b == 0x80 ? "Yes" : "No");
    mms_addheader2(mms, MMS_FN_READ_REPLY, b);
}

// Kept as the raw byte, the form that mms_dump expects when it looks the name up.
void mms_setmessageclass(mms_t *mms, int b)
{
    if (mms == nullptr)
        return;
    mms->messageclass = b;
    xlog(XLOG_DEBUG, "X-MMS-Message-Class: %d\n", b);
    mms_addheader2(mms, MMS_FN_MESSAGE_CLASS, b);
}

// Each live option becomes a space, its name, a colon and its value. HEADER fields and HTTP
// headers are written in hex, other values as they are.
void mms_pdudump_oh(connectorchild_t *cc, const mgp_oh_t *oh, vbuf_t *out)
{
    static const char fn[] = "mms_pdudump_oh";
    if (oh == nullptr || out == nullptr)
        return;
    const char *nameno = cc != nullptr ? cc->nameno : "";
    for (int i = 0; i < mgp_oh_noptions(oh); i++) {
        auto *o = mgp_oh_at(oh, i);
        // Deleted options can still sit in the list, so they are passed over here.
        if (o == nullptr || mgp_option_isdeleted(o) || o->key <= 0)
            continue;
        int len = 0;
        const char *value = mgp_option_get2(o, &len);
        if (value == nullptr)
            continue;
        if (o->key == MGP_KEY_HEADER) {
            // The first byte of a HEADER value is the field code with its top bit set, as
            // mms_addheader2 writes it. An empty value gives 0.
            int code = len > 0 ? ((unsigned char)value[0] & 0x7F) : 0;
            // The class is written on its own by the callers' record dumps.
            if (code == MMS_FN_MESSAGE_CLASS)
                continue;
            // This only warns: the field still goes into the dump as UNKNOWN with its bytes in
            // hex.
            if (code == 0 || code > MMS_FN_MAX)
                CCLOG(cc, XLOG_WARNING, "%s: %s unknown MMS key %d\n", fn, nameno, code);
            vbuf_appendbyte(out, ' ');
            vbuf_append(out, mms_getfield(code));
            vbuf_appendbyte(out, ':');
            vbuf_appendhex2(out, value, len);
            continue;
        }
        const char *keyword = mgp_getkeyword(o->key);
        // An option without a keyword, by contrast, is left out of the dump and appears in the log
        // alone.
        if (keyword == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s unknown key %d: %.*s\n", fn, nameno, o->key, len,
                  value);
            continue;
        }
        vbuf_appendbyte(out, ' ');
        vbuf_append(out, keyword);
        vbuf_appendbyte(out, ':');
        if (o->key == MGP_KEY_HTTP_HEADERS)
            vbuf_appendhex2(out, value, len);
        else
            vbuf_append2(out, value, len);
    }
}

// Prints to standard output and leaves out what was not given, judged by the null and -1 defaults
// of mms_create and by the ranges of the name tables.
void mms_dump(const mms_t *mms, int level)
{
    if (mms == nullptr)
        return;
    if (level < 0)
        level = 0;
    // The indent buffer holds 51 spaces and the terminator, so a deeper level is cut to 51.
    if (level > 51)
        level = 51;
    char ind[52];
    memset(ind, ' ', (size_t)level);
    ind[level] = 0;
    if (mms->messagetype >= 0x80 && mms->messagetype <= 0x86)
        printf("%sX-Mms-Message-Type: %s\n", ind, mms_type[mms->messagetype - 0x80]);
    if (mms->transactionid != nullptr)
        printf("%sX-Mms-Transaction-ID: %s\n", ind, mms->transactionid);
    // Version byte 0x90 is shown as 1; another one appears as its plain decimal value, 0x91 as
    // 145.
    if (mms->mmsversion > 0)
        printf("%sX-Mms-MMS-Version: %d\n", ind,
               mms->mmsversion == 0x90 ? 1 : mms->mmsversion);
    if (mms->from != nullptr)
        printf("%sFrom: %s\n", ind, mms->from);
    const pbuf_t *lists[3] = {&mms->to, &mms->cc, &mms->bcc};
    static const char *const prefixes[3] = {"To", "Cc", "Bcc"};
    for (int l = 0; l < 3; l++)
        for (int i = 0; i < pbuf_size(lists[l]); i++)
            printf("%s%s: %s\n", ind, prefixes[l], (const char *)pbuf_getat(lists[l], i));
    if (mms->priority >= 0x80 && mms->priority <= 0x82)
        printf("%sX-Mms-Priority: %s\n", ind, mms_priority[mms->priority - 0x80]);
    if (mms->sendervisibility >= 0)
        printf("%sX-Mms-Sender-Visibility: %d\n", ind, mms->sendervisibility);
    if (mms->dlr >= 0)
        printf("%sX-Mms-Delivery-Report: %d\n", ind, mms->dlr);
    if (mms->readreply >= 0)
        printf("%sX-Mms-Read-Reply: %d\n", ind, mms->readreply);
    if (mms->respstatus >= 0)
        printf("%sX-Mms-Response-Status: %x\n", ind, mms->respstatus);
    if (mms->status >= 0x80 && mms->status <= 0x84)
        printf("%sX-Mms-Status: %s\n", ind, mms_status[mms->status - 0x80]);
    if (mms->messageid != nullptr)
        printf("%sMessage-ID: %s\n", ind, mms->messageid);
    if (mms->messageclass >= 0x80 && mms->messageclass <= 0x83)
        printf("%sX-Mms-Message-Class: %s\n", ind, mms_class[mms->messageclass - 0x80]);
    if (mms->contentlocation != nullptr)
        printf("%sContent-Location: %s\n", ind, mms->contentlocation);
    printf("\n");
}
