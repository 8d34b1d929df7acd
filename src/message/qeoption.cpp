// Option access on queue entries: every key is routed to the one place it lives (a typed
// member, a header field, a plain field, an embedded buffer, the id, or the option list).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/qe.h"
#include "message/qekeys.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"

// ---- Where a key lives ----------------------------------------------------------------

static mgp_option_t *member_of(QE *qe, int key)
{
    switch (key) {
    case QEK_SOURCEADDR: return &qe->sourceaddr;
    case QEK_SOURCEADDRTON: return &qe->sourceaddrton;
    case QEK_SOURCEADDRNPI: return &qe->sourceaddrnpi;
    case QEK_SOURCESUBADDRESS: return &qe->sourcesubaddr;
    case QEK_DESTADDR: return &qe->destaddr;
    case QEK_DESTADDRTON: return &qe->destaddrton;
    case QEK_DESTADDRNPI: return &qe->destaddrnpi;
    case QEK_MESSAGE: return &qe->message;
    case QEK_VP: return &qe->vp;
    case QEK_DLR: return &qe->dlr;
    case QEK_USERNAME: return &qe->username;
    case QEK_MSGTYPE: return &qe->msgtype;
    case QEK_MSGCLASS: return &qe->msgclass;
    case QEK_CHARCODE: return &qe->charcode;
    case QEK_PRIORITY: return &qe->priority;
    case QEK_SMSCOP: return &qe->smscop;
    case QEK_ROUTE: return &qe->route;
    case QEK_MESSAGEMODE: return &qe->msgmode;
    case QEK_CONNECTOR: return &qe->connector;
    case QEK_STATUS: return &qe->mgpstatus;
    case QEK_SMSCID: return &qe->smscid;
    case QEK_STARTSECS: return &qe->startsecs;
    case QEK_STARTMSECS: return &qe->startmsecs;
    case QEK_DCS: return &qe->dcs;
    case QEK_QPRIORITY: return &qe->qpriority;
    case QEK_PDUSEQMAX: return &qe->npdus;
    case QEK_ORIGSOURCEADDR: return &qe->origsourceaddr;
    case QEK_ORIGDESTADDR: return &qe->origdestaddr;
    case QEK_CHARGE: return &qe->charge;
    case QEK_CHARGE_COST: return &qe->charge_cost;
    case QEK_CHARGE_RESELLER: return &qe->charge_reseller;
    default: return nullptr;
    }
}

static const mgp_option_t *member_of(const QE *qe, int key)
{
    return member_of(const_cast<QE *>(qe), key);
}

static bool is_text_member(int key)
{
    switch (key) {
    case QEK_SOURCEADDR:
    case QEK_SOURCESUBADDRESS:
    case QEK_DESTADDR:
    case QEK_MESSAGE:
    case QEK_USERNAME:
    case QEK_ROUTE:
    case QEK_CONNECTOR:
    case QEK_SMSCID:
    case QEK_ORIGSOURCEADDR:
    case QEK_ORIGDESTADDR:
    case QEK_CHARGE:
    case QEK_CHARGE_COST:
    case QEK_CHARGE_RESELLER:
        return true;
    default:
        return false;
    }
}

static bool is_int_member(int key)
{
    switch (key) {
    case QEK_SOURCEADDRTON:
    case QEK_SOURCEADDRNPI:
    case QEK_DESTADDRTON:
    case QEK_DESTADDRNPI:
    case QEK_VP:
    case QEK_DLR:
    case QEK_MSGTYPE:
    case QEK_MSGCLASS:
    case QEK_CHARCODE:
    case QEK_PRIORITY:
    case QEK_SMSCOP:
    case QEK_MESSAGEMODE:
    case QEK_STATUS:
    case QEK_STARTSECS:
    case QEK_STARTMSECS:
    case QEK_DCS:
    case QEK_QPRIORITY:
    case QEK_PDUSEQMAX:
        return true;
    default:
        return false;
    }
}

static bool is_member(int key) { return is_text_member(key) || is_int_member(key); }

static bool is_header_field(int key)
{
    return key == QEK_SOURCEPORT || key == QEK_DESTPORT || key == QEK_CONCATSMSREF ||
           key == QEK_CONCATSMSSEQ || key == QEK_CONCATSMSMAX;
}

static int32_t *header_field(udh_t *udh, int key)
{
    switch (key) {
    case QEK_SOURCEPORT: return &udh->sourceport;
    case QEK_DESTPORT: return &udh->destport;
    case QEK_CONCATSMSREF: return &udh->concatref;
    case QEK_CONCATSMSSEQ: return &udh->concatseq;
    case QEK_CONCATSMSMAX: return &udh->concatmax;
    default: return nullptr;
    }
}

static vbuf_t *buffer_of(QE *qe, int key)
{
    if (key == QEK_REMOTEIP)
        return &qe->remoteip;
    if (key == QEK_XUSERNAME)
        return &qe->xusername;
    return nullptr;
}

static const vbuf_t *buffer_of(const QE *qe, int key) { return buffer_of(const_cast<QE *>(qe), key); }

// Keys held in the option list alone (DELTIME and INSTANCE are mirrored there too).
static bool is_list_key(int key)
{
    return !is_member(key) && !is_header_field(key) && key != QEK_ID &&
           key != QEK_UDH && key != QEK_MESSAGELEN && key != QEK_REMOTEIP &&
           key != QEK_XUSERNAME && key != QEK_DELTIME && key != QEK_INSTANCE &&
           key != QEK_ENDSECS && key != QEK_ENDMSECS;
}

// ---- Small setters --------------------------------------------------------------------

// A C integer ("0x" hex, leading "0" octal, else decimal); false when the text does not
// start with one.
static bool parse_number(const char *text, int len, int64_t *value)
{
    std::string s(text != nullptr ? text : "", text != nullptr ? (size_t)len : 0);
    const char *p = s.c_str();
    char *end = nullptr;
    long long v = strtoll(p, &end, 0);
    if (end == p)
        return false;
    *value = (int64_t)v;
    return true;
}

static void set_id(QE *qe, int64_t id)
{
    qe->id_private = id;
    snprintf(qe->id_s, sizeof(qe->id_s), "%lld", (long long)id);
}

// A stored header that changes must be written again.
static void udh_changed(QE *qe)
{
    if (qe->udh_state == MGP_STATE_SAVED)
        qe->udh_state = MGP_STATE_UPDATED;
}

static int set_header_field(QE *qe, int key, int32_t value)
{
    if (qe->udh == nullptr) {
        qe->udh = udh_create(0);
        if (qe->udh == nullptr)
            return -1;
    }
    *header_field(qe->udh, key) = value;
    udh_changed(qe);
    return 0;
}

static void option_set_number(mgp_option_t *option, int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
        mgp_option_setint(option, (int32_t)value);
    else
        mgp_option_setint64(option, value);
}

// DELTIME is the field and one list entry, live or tombstone, that follows it.
static void set_deltime(QE *qe, int64_t value)
{
    qe->deltime = (time_t)value;
    mgp_option_t *entry = mgp_option_getraw(&qe->oh, QEK_DELTIME, 1);
    if (entry != nullptr)
        option_set_number(entry, value);
    else if (value >= INT32_MIN && value <= INT32_MAX)
        mgp_option_addint(&qe->oh, QEK_DELTIME, (int32_t)value);
    else
        mgp_option_addint64(&qe->oh, QEK_DELTIME, value);
}

// INSTANCE is cached in the field and listed; a tombstone of the key is reused.
static void set_instance(QE *qe, int32_t value)
{
    qe->instance = value;
    mgp_option_t *entry = mgp_oh_get_deleted(&qe->oh, QEK_INSTANCE);
    if (entry != nullptr)
        mgp_option_setint(entry, value);
    else
        mgp_option_addint(&qe->oh, QEK_INSTANCE, value);
}

static void set_decimal_text(mgp_option_t *option, int64_t value)
{
    char text[32];
    int n = snprintf(text, sizeof(text), "%lld", (long long)value);
    mgp_option_setstring(option, text, n);
}

static void set_buffer_number(vbuf_t *buf, int64_t value)
{
    vbuf_init(buf);
    vbuf_appendint64(buf, value);
}

static void refuse_messagelen(const char *caller, const QE *qe, int64_t value)
{
    xlog(XLOG_ERROR, "%s: Trying to set message len to %d on message %s\n", caller,
         (int)value, qe->id_s);
}

// A list key: a tombstone of the key takes the value, else a new entry is appended.
template <typename Set, typename Add>
static int list_reuse_or_add(QE *qe, int key, Set set, Add add)
{
    mgp_option_t *entry = mgp_oh_get_deleted(&qe->oh, key);
    if (entry != nullptr) {
        set(entry);
        return 0;
    }
    return add();
}

// Stores a number in the place of a key that is not a list key (MESSAGELEN and UDH
// excepted). ID, DELTIME and ENDSECS take 64 bits; the others 32.
static int store_number(QE *qe, int key, int64_t value)
{
    mgp_option_t *member = member_of(qe, key);
    if (member != nullptr && is_text_member(key)) {
        set_decimal_text(member, value);
        return 0;
    }
    vbuf_t *buf = buffer_of(qe, key);
    if (buf != nullptr) {
        set_buffer_number(buf, value);
        return 0;
    }
    switch (key) {
    case QEK_ID:
        set_id(qe, value);
        return 0;
    case QEK_DELTIME:
        set_deltime(qe, value);
        return 0;
    case QEK_ENDSECS:
        qe->endsecs = (time_t)value;
        return 0;
    default:
        break;
    }
    if (value < INT32_MIN || value > INT32_MAX)
        return -1;
    int32_t v = (int32_t)value;
    if (member != nullptr) {
        mgp_option_setint(member, v);
        return 0;
    }
    if (is_header_field(key))
        return set_header_field(qe, key, v);
    if (key == QEK_INSTANCE) {
        set_instance(qe, v);
        return 0;
    }
    if (key == QEK_ENDMSECS) {
        qe->endmsecs = v;
        return 0;
    }
    return -1;
}

// ---- Reading --------------------------------------------------------------------------

const char *qe_get_message(const QE *qe, int *len, int *flags)
{
    if (flags != nullptr)
        *flags = 0;
    if (qe == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    const mgp_option_t *np = mgp_option_get0(&qe->oh, QEK_MESSAGE_NOT_PERSISTED);
    if (np != nullptr) {
        if (flags != nullptr)
            *flags |= 1;
        return mgp_option_get2(np, len);
    }
    return mgp_option_get2(&qe->message, len);
}

const char *qe_option_get2(const QE *qe, int key, int *len)
{
    if (len != nullptr)
        *len = 0;
    if (qe == nullptr)
        return nullptr;
    if (key == QEK_ID) {
        if (len != nullptr)
            *len = (int)strlen(qe->id_s);
        return qe->id_s;
    }
    if (key == QEK_MESSAGE)
        return qe_get_message(qe, len, nullptr);
    const vbuf_t *buf = buffer_of(qe, key);
    if (buf != nullptr) {
        if (buf->len == 0)
            return nullptr;
        if (len != nullptr)
            *len = (int)buf->len;
        return (const char *)buf->ptr;
    }
    if (is_text_member(key))
        return mgp_option_get2(member_of(qe, key), len);
    if (is_int_member(key) || is_header_field(key))
        return nullptr;
    return mgp_oh_get2(&qe->oh, key, len);
}

const char *qe_option_get(const QE *qe, int key) { return qe_option_get2(qe, key, nullptr); }

int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    vbuf_init(buf);
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    if (text == nullptr)
        return -1;
    vbuf_append2(buf, text, len);
    return 0;
}

time_t qe_option_gettime(const QE *qe, int key, time_t defval)
{
    if (qe == nullptr)
        return defval;
    switch (key) {
    case QEK_DELTIME:
        return qe->deltime;
    case QEK_ENDSECS:
        return qe->endsecs < 0 ? defval : qe->endsecs;
    default:
        break;
    }
    const mgp_option_t *member = member_of(qe, key);
    if (member != nullptr)
        return mgp_option_gettime(member, defval);
    return mgp_oh_gettime(&qe->oh, key, defval);
}

int32_t qe_option_getint(const QE *qe, int key, int32_t defval)
{
    if (key == QEK_MESSAGEMODE)
        defval = -1;
    if (qe == nullptr)
        return defval;
    switch (key) {
    case QEK_MESSAGELEN: {
        int len = 0;
        mgp_option_get2(&qe->message, &len);
        return len;
    }
    case QEK_DELTIME:
        return (int32_t)(uint32_t)(uint64_t)qe->deltime;
    case QEK_INSTANCE:
        return qe->instance;
    case QEK_STARTSECS:
    case QEK_ENDSECS:
        return (int32_t)(uint32_t)(uint64_t)qe_option_gettime(qe, key, defval);
    case QEK_ENDMSECS:
        return qe->endmsecs < 0 ? defval : qe->endmsecs;
    default:
        break;
    }
    if (is_header_field(key))
        return qe->udh != nullptr ? *header_field(qe->udh, key) : defval;
    const mgp_option_t *member = member_of(qe, key);
    if (member != nullptr)
        return mgp_option_getint(member, defval);
    return mgp_oh_getint(&qe->oh, key, defval);
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t defval)
{
    if (qe == nullptr)
        return key == QEK_MESSAGEMODE ? -1 : defval;
    if (is_list_key(key))
        return mgp_oh_getint64(&qe->oh, key, defval);
    // The field, whole: -1 when unset, as the 32-bit reader gives it.
    if (key == QEK_DELTIME)
        return (int64_t)qe->deltime;
    if (key == QEK_ENDSECS)
        return (int64_t)qe_option_gettime(qe, key, (time_t)defval);
    const mgp_option_t *member = member_of(qe, key);
    if (member != nullptr && key != QEK_MESSAGEMODE)
        return mgp_option_getint64(member, defval);
    int32_t d32 = defval < INT32_MIN ? INT32_MIN : defval > INT32_MAX ? INT32_MAX : (int32_t)defval;
    return qe_option_getint(qe, key, d32);
}

int qe_option_gettype(const QE *qe, int key)
{
    if (qe == nullptr)
        return MGP_TYPE_NONE;
    if (is_text_member(key) || key == QEK_REMOTEIP || key == QEK_XUSERNAME)
        return MGP_TYPE_STRING;
    switch (key) {
    case QEK_SOURCEADDRTON:
    case QEK_SOURCEADDRNPI:
    case QEK_SOURCEPORT:
    case QEK_DESTADDRTON:
    case QEK_DESTADDRNPI:
    case QEK_DESTPORT:
    case QEK_MESSAGELEN:
    case QEK_VP:
    case QEK_DLR:
    case QEK_DELTIME:
    case QEK_MSGTYPE:
    case QEK_MSGCLASS:
    case QEK_CHARCODE:
    case QEK_PRIORITY:
    case QEK_SMSCOP:
    case QEK_MESSAGEMODE:
    case QEK_STATUS:
    case QEK_CONCATSMSREF:
    case QEK_CONCATSMSSEQ:
    case QEK_CONCATSMSMAX:
    case QEK_INSTANCE:
    case QEK_STARTSECS:
    case QEK_STARTMSECS:
    case QEK_ENDSECS:
    case QEK_ENDMSECS:
    case QEK_DCS:
    case QEK_QPRIORITY:
        return MGP_TYPE_INT;
    default:
        break;
    }
    const mgp_option_t *entry = mgp_option_get0(&qe->oh, key);
    return entry != nullptr ? entry->valuetype : MGP_TYPE_NONE;
}

time_t qe_expire_at(const QE *qe)
{
    int32_t vp = qe_option_getint(qe, QEK_VP, INT_MIN);
    time_t start = qe_option_gettime(qe, QEK_STARTSECS, 0);
    if (vp > 0 && start != 0)
        return start + vp;
    return 0;
}

// ---- Writing --------------------------------------------------------------------------

int qe_option_add2(QE *qe, int key, const char *text, int len)
{
    if (qe == nullptr || len < 0 || key < 1)
        return -1;
    if (text == nullptr)
        len = 0;
    if (key == QEK_MESSAGELEN) {
        int64_t v = 0;
        parse_number(text, len, &v);
        refuse_messagelen(__func__, qe, v);
        return -1;
    }
    if (key == QEK_ID) {
        int64_t v = 0;
        parse_number(text, len, &v);
        set_id(qe, v);
        return 0;
    }
    if (key == QEK_CHARCODE) {
        std::string s(text != nullptr ? text : "", (size_t)len);
        int code = charcode_parse(s.c_str());
        mgp_option_setint(&qe->charcode, code < 0 ? CHARCODE_LATIN1 : code);
        return 0;
    }
    if (key == QEK_UDH) {
        int xlen = 0;
        return qe_update_udh(qe, (const unsigned char *)text, &xlen, len, 0);
    }
    vbuf_t *buf = buffer_of(qe, key);
    if (buf != nullptr) {
        // The text may be the buffer's own bytes, which emptying it would clobber.
        std::string copy(text != nullptr ? text : "", (size_t)len);
        vbuf_init(buf);
        vbuf_append2(buf, copy.data(), len);
        return 0;
    }
    if (is_text_member(key)) {
        mgp_option_setstring(member_of(qe, key), text, len);
        return 0;
    }
    if (!is_list_key(key)) {
        // A number in its place: an empty text or one without a number leaves it deleted.
        qe_option_delete(qe, key);
        if (len == 0)
            return 0;
        int64_t v = 0;
        if (!parse_number(text, len, &v))
            return -1;
        return store_number(qe, key, v);
    }
    return list_reuse_or_add(
        qe, key, [&](mgp_option_t *e) { mgp_option_setstring(e, text, len); },
        [&] { return mgp_oh_add0(&qe->oh, mgp_option_create_string(key, text, len)); });
}

int qe_option_add(QE *qe, int key, const char *text)
{
    if (text == nullptr)
        return -1;
    return qe_option_add2(qe, key, text, (int)strlen(text));
}

int qe_option_addvbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    return qe_option_add2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

// The numeric adders: keys held outside the list take the value in their place when it
// fits there (a second, list copy of them would be sent and saved beside the real one);
// list keys go to add_to_list.
template <typename AddToList>
static int add_number(const char *caller, QE *qe, int key, int64_t value, AddToList add_to_list)
{
    if (qe == nullptr || key < 1 || key == QEK_UDH)
        return -1;
    if (key == QEK_MESSAGELEN) {
        refuse_messagelen(caller, qe, value);
        return -1;
    }
    if (!is_list_key(key))
        return store_number(qe, key, value);
    return add_to_list();
}

int qe_option_addint(QE *qe, int key, int32_t value)
{
    return add_number(__func__, qe, key, value, [&] {
        return list_reuse_or_add(
            qe, key, [&](mgp_option_t *e) { mgp_option_setint(e, value); },
            [&] { return mgp_option_addint(&qe->oh, key, value); });
    });
}

int qe_option_addint64(QE *qe, int key, int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
        return qe_option_addint(qe, key, (int32_t)value);
    return add_number(__func__, qe, key, value,
                      [&] { return mgp_option_addint64(&qe->oh, key, value); });
}

int qe_option_addtime(QE *qe, int key, time_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    if (key == QEK_STARTSECS) {
        mgp_option_setint(&qe->startsecs, (int32_t)value);
        return 0;
    }
    if (key == QEK_ENDSECS) {
        qe->endsecs = value;
        return 0;
    }
    return qe_option_add0(qe, mgp_option_create_time(key, value));
}

int qe_option_add0(QE *qe, mgp_option_t *option)
{
    if (option == nullptr)
        return -1;
    int key = option->key;
    if (qe == nullptr || key < 1) {
        mgp_option_free(option);
        return -1;
    }
    if (is_list_key(key))
        return mgp_oh_add0(&qe->oh, option);
    int rc = -1;
    bool usable = !mgp_option_isdeleted(option) && option->valuetype != MGP_TYPE_NONE;
    if (!usable) {
        // Nothing to file; a tombstone only makes sense inside the list.
    } else if (is_text_member(key)) {
        mgp_option_t *member = member_of(qe, key);
        mgp_option_clear(member);
        mgp_option_init_from(member, option);
        rc = 0;
    } else if (option->valuetype == MGP_TYPE_STRING || key == QEK_UDH ||
               key == QEK_REMOTEIP || key == QEK_XUSERNAME) {
        int len = 0;
        const char *text = mgp_option_get2(option, &len);
        rc = qe_option_add2(qe, key, text, len);
    } else if (key == QEK_MESSAGELEN) {
        refuse_messagelen(__func__, qe, mgp_option_getint64(option, 0));
    } else if (key == QEK_INSTANCE) {
        // The cached field, and the option itself joins the list.
        qe->instance = mgp_option_getint(option, -1);
        return mgp_oh_add0(&qe->oh, option);
    } else {
        rc = store_number(qe, key, mgp_option_getint64(option, 0));
    }
    mgp_option_free(option);
    return rc;
}

int qe_option_replace2(QE *qe, int key, const char *text, int len)
{
    if (qe == nullptr)
        return -1;
    qe_option_delete(qe, key);
    if (text == nullptr)
        return 0;
    return qe_option_add2(qe, key, text, len);
}

int qe_option_replace(QE *qe, int key, const char *text)
{
    return qe_option_replace2(qe, key, text, text != nullptr ? (int)strlen(text) : 0);
}

int qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr)
        return qe_option_replace2(qe, key, nullptr, 0);
    return qe_option_replace2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

int qe_option_set_vbuf(QE *qe, int key, const vbuf_t *buf)
{
    if (buf == nullptr || buf->len == 0)
        return qe_option_replace2(qe, key, nullptr, 0);
    return qe_option_replace2(qe, key, (const char *)buf->ptr, (int)buf->len);
}

int qe_option_replace0(QE *qe, mgp_option_t *option)
{
    if (option == nullptr)
        return -1;
    if (qe == nullptr) {
        mgp_option_free(option);
        return -1;
    }
    qe_option_delete(qe, option->key);
    return qe_option_add0(qe, option);
}

int qe_option_replaceint(QE *qe, int key, int32_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    if (is_list_key(key))
        return mgp_option_replaceint(&qe->oh, key, value);
    if (key == QEK_INSTANCE) {
        qe->instance = value;
        return mgp_option_replaceint(&qe->oh, key, value);
    }
    return qe_option_addint(qe, key, value);
}

int qe_option_replaceint64(QE *qe, int key, int64_t value)
{
    if (qe == nullptr || key < 1)
        return -1;
    if (is_list_key(key))
        return mgp_option_replaceint64(&qe->oh, key, value);
    if (value >= INT32_MIN && value <= INT32_MAX)
        return qe_option_replaceint(qe, key, (int32_t)value);
    return qe_option_addint64(qe, key, value);
}

int qe_option_replacetime(QE *qe, int key, time_t value)
{
    if (qe == nullptr)
        return -1;
    qe_option_delete(qe, key);
    return qe_option_addtime(qe, key, value);
}

int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen)
{
    if (qe == nullptr || hex == nullptr || hexlen < 0 || hexlen % 2 != 0)
        return -1;
    std::string bytes((size_t)hexlen / 2 + 1, '\0');
    int n = hex_decode2(hex, bytes.data(), hexlen);
    if (n < 0)
        return -1;
    mgp_option_setstring(&qe->message, bytes.data(), n);
    return 0;
}

int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len)
{
    // The name length must fit its one byte; a longer name would be read back cut short.
    if (qe == nullptr || name == nullptr || namelen < 0 || namelen > 254 || len < 0 ||
        (value == nullptr && len > 0))
        return -1;
    std::string text;
    text.reserve((size_t)(1 + namelen + len));
    text.push_back((char)(unsigned char)namelen);
    text.append(name, (size_t)namelen);
    if (len > 0)
        text.append(value, (size_t)len);
    return mgp_oh_add0(&qe->oh,
                       mgp_option_create_string(MGP_KEY_CUSTOM_OPTION, text.data(), (int)text.size()));
}

int qe_option_add_int_custom(QE *qe, int key, const char *value, int len)
{
    if (len <= 0)
        return -1;
    char name[32];
    int n = snprintf(name, sizeof(name), "0x%x", (unsigned)key);
    return qe_option_add_custom(qe, name, n, value, len);
}

// ---- Deleting -------------------------------------------------------------------------

// The header goes; a saved one must then be removed from the stores.
static void drop_udh(QE *qe)
{
    if (qe->udh == nullptr)
        return;
    udh_free(qe->udh);
    qe->udh = nullptr;
    qe->udh_flags |= QE_UDH_REMOVED;
}

void qe_option_delete(QE *qe, int key)
{
    if (qe == nullptr)
        return;
    if (key == QEK_MSGTYPE) {
        mgp_option_setint(&qe->msgtype, MGP_MSGTYPE_NORMAL);
        return;
    }
    mgp_option_t *member = member_of(qe, key);
    if (member != nullptr) {
        mgp_option_setdeleted(member, 1);
        return;
    }
    if (is_header_field(key)) {
        // Unset, so that no port or concatenation element is generated for it.
        if (qe->udh != nullptr) {
            *header_field(qe->udh, key) = -1;
            udh_changed(qe);
        }
        return;
    }
    vbuf_t *buf = buffer_of(qe, key);
    if (buf != nullptr) {
        vbuf_init(buf);
        return;
    }
    switch (key) {
    case QEK_ID:
    case QEK_MESSAGELEN:
        return;
    case QEK_UDH:
        drop_udh(qe);
        return;
    case QEK_DELTIME:
        qe->deltime = -1;
        break;
    case QEK_ENDSECS:
        qe->endsecs = -1;
        return;
    case QEK_ENDMSECS:
        qe->endmsecs = INT_MIN;
        return;
    default:
        break;
    }
    mgp_option_delete(&qe->oh, key);
}

void qe_delete_nonsystem(QE *qe)
{
    if (qe == nullptr)
        return;
    static const int content[] = {QEK_DESTADDR, QEK_DLR,    QEK_MESSAGE,     QEK_SOURCEADDR,
                                  QEK_VP,       QEK_CHARGE, QEK_CHARGE_COST, QEK_CHARGE_RESELLER};
    for (int key : content)
        qe_option_delete(qe, key);
    for (int i = 0; i < qe->oh.options.used; i++) {
        mgp_option_t *option = (mgp_option_t *)qe->oh.options.ptr[i];
        if (option == nullptr || mgp_option_isdeleted(option))
            continue;
        if (!mgp_issystemkwh(mgp_getkwhfromkey(option->key)))
            mgp_option_setdeleted(option, 1);
    }
}

// ---- Iteration ------------------------------------------------------------------------

namespace {

struct Visit {
    QE *qe;
    qe_option_func_t func;
    void *arg;
    bool deleted;

    // A member: present when live and the extra rule allows. In the deleted pass a live
    // member that is skipped is passed as a tombstone of its key.
    void member(mgp_option_t *m, bool rule = true)
    {
        bool present = !mgp_option_isdeleted(m) && rule;
        if (present && !deleted) {
            func(m, arg);
        } else if (!present && deleted) {
            if (mgp_option_isdeleted(m)) {
                func(m, arg);
            } else {
                tombstone(m->key);
            }
        }
    }

    // Passes a temporary option of the key, given its value by fill.
    template <typename Fill>
    void temporary(int key, Fill fill)
    {
        mgp_option_t t;
        mgp_option_init_with_key(&t, key);
        fill(&t);
        func(&t, arg);
        mgp_option_clear(&t);
    }

    void tombstone(int key)
    {
        temporary(key, [](mgp_option_t *) {});
    }

    // A field or buffer: a temporary option made by fill when present.
    template <typename Fill>
    void field(int key, bool present, Fill fill)
    {
        if (present == deleted)
            return;
        if (!present) {
            tombstone(key);
            return;
        }
        temporary(key, fill);
    }

    void buffer(int key, const vbuf_t *buf)
    {
        field(key, buf->len > 0,
              [&](mgp_option_t *t) { mgp_option_setstring(t, (const char *)buf->ptr, (int)buf->len); });
    }

    void header()
    {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        if (qe->udh != nullptr)
            udh_generate(qe->udh, &bytes);
        bool present = bytes.len > 0;
        if (present && !deleted) {
            mgp_option_t t;
            mgp_option_init_string(&t, QEK_UDH, (const char *)bytes.ptr, (int)bytes.len);
            if (qe->udh_state != 0)
                t.state = qe->udh_state;
            func(&t, arg);
            // The callback may mark the header saved.
            qe->udh_state = t.state;
            mgp_option_clear(&t);
        } else if (!present && deleted) {
            tombstone(QEK_UDH);
        }
        vbuf_freeptr(&bytes);
    }

    void list(int onlykey = 0)
    {
        for (int i = 0; i < qe->oh.options.used; i++) {
            mgp_option_t *option = (mgp_option_t *)qe->oh.options.ptr[i];
            if (option == nullptr || (onlykey > 0 && option->key != onlykey))
                continue;
            if (mgp_option_isdeleted(option) == (deleted ? 1 : 0))
                func(option, arg);
        }
    }
};

} // namespace

void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted)
{
    if (qe == nullptr || func == nullptr)
        return;
    Visit v{qe, func, arg, deleted != 0};
    v.field(QEK_ID, qe->id_s[0] != '\0', [&](mgp_option_t *t) { mgp_option_setstring(t, qe->id_s, -1); });
    v.member(&qe->sourceaddr);
    v.member(&qe->sourceaddrton);
    v.member(&qe->sourceaddrnpi);
    v.member(&qe->sourcesubaddr);
    v.member(&qe->destaddr);
    v.member(&qe->destaddrton);
    v.member(&qe->destaddrnpi);
    v.header();
    v.member(&qe->message);
    v.member(&qe->vp);
    v.member(&qe->dlr);
    v.member(&qe->username);
    v.member(&qe->msgtype);
    v.member(&qe->msgclass);
    v.member(&qe->charcode);
    int priority = mgp_option_getint(&qe->priority, 0);
    v.member(&qe->priority, priority == MGP_PRIORITY_HIGH || priority == MGP_PRIORITY_LOW);
    v.buffer(QEK_REMOTEIP, &qe->remoteip);
    v.member(&qe->smscop);
    v.member(&qe->route);
    v.member(&qe->msgmode, mgp_option_getint(&qe->msgmode, -1) > 0);
    v.member(&qe->connector);
    v.member(&qe->mgpstatus);
    v.member(&qe->smscid);
    v.member(&qe->startsecs);
    v.member(&qe->startmsecs);
    v.field(QEK_ENDSECS, qe->endsecs > 0, [&](mgp_option_t *t) { mgp_option_settime(t, qe->endsecs); });
    v.field(QEK_ENDMSECS, qe->endmsecs != INT_MIN,
            [&](mgp_option_t *t) { mgp_option_setint(t, qe->endmsecs); });
    v.member(&qe->dcs);
    v.member(&qe->qpriority);
    v.buffer(QEK_XUSERNAME, &qe->xusername);
    v.member(&qe->npdus, mgp_option_getint(&qe->npdus, 0) > 0);
    v.member(&qe->origsourceaddr);
    v.member(&qe->origdestaddr);
    v.member(&qe->charge);
    v.member(&qe->charge_cost);
    v.member(&qe->charge_reseller);
    v.list();
}

void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg)
{
    qe_foreach_option2(qe, func, arg, 0);
}

void qe_foreach_oh_option2(QE *qe, qe_option_func_t func, void *arg, int deleted)
{
    if (qe == nullptr || func == nullptr)
        return;
    Visit v{qe, func, arg, deleted != 0};
    v.list();
}

void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg)
{
    qe_foreach_oh_option2(qe, func, arg, 0);
}

void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg)
{
    if (qe == nullptr || func == nullptr || key < 1)
        return;
    Visit v{qe, func, arg, false};
    v.list(key);
}

int qe_copy_to_oh(QE *qe, mgp_oh_t *oh)
{
    if (qe == nullptr || oh == nullptr)
        return -1;
    qe_foreach_option(
        qe, [](mgp_option_t *option, void *arg) { mgp_oh_add0((mgp_oh_t *)arg, mgp_option_dup(option)); },
        oh);
    return 0;
}

int qe_update_udh(QE *qe, const unsigned char *buf, int *xlen, int maxlen, int cdma)
{
    if (xlen != nullptr)
        *xlen = 0;
    if (qe == nullptr)
        return -1;
    bool existed = qe->udh != nullptr;
    bool was_saved = existed && qe->udh_state == MGP_STATE_SAVED;
    // The parsers free the header they are given when they fail.
    udh_t *udh = cdma ? udh_parse_cdma(qe->udh, buf, xlen, maxlen)
                      : udh_parse(qe->udh, buf, xlen, maxlen);
    qe->udh = udh;
    if (udh == nullptr) {
        if (existed)
            qe->udh_flags |= QE_UDH_REMOVED;
        return -1;
    }
    qe->udh_state = was_saved ? MGP_STATE_UPDATED : MGP_STATE_NEW;
    qe->udh_flags &= (uint8_t)~QE_UDH_REMOVED;
    return 0;
}
