// The queue file, freeing and copying queued messages, and the shutdown flush.
#include "connector/connectorqueue.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/cccharset.h"
#include "connector/ccdlr.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/tree.h"
#include "runtime/vbufappend.h"
#include "store/qedb.h"

// ---- Freeing --------------------------------------------------------------------------

void qe_unlink(QE *qe, int flag)
{
    qe_db_remove(qe, flag);
}

// The order matters: the store and the domain release both take the message, so they run while it
// still exists, and qe_free0 comes last. With dounlink 0 the stored copy stays, so the next start
// can load the message again.
void qe_free2(QE *qe, int dounlink)
{
    if (qe == nullptr)
        return;
    if (dounlink)
        qe_unlink(qe, 0);
    qe_release_domain(qe);
    qe_free0(qe);
}

// For a message that is finished for good. Code that only drops the copy in memory, as queue_clear
// does, must call qe_free2 with 0, or the message would be missing at the next start.
void qe_free(QE *qe)
{
    qe_free2(qe, 1);
}

void qe_addendtime(QE *qe)
{
    struct timeval now;
    // One clock reading gives both values, so seconds and milliseconds belong to the same instant.
    // The division cuts off: 999999 microseconds become 999, never 1000.
    gettimeofday(&now, nullptr);
    qe_option_replacetime(qe, MGP_KEY_ENDSECS, now.tv_sec);
    qe_option_replaceint(qe, MGP_KEY_ENDMSECS, (int32_t)(now.tv_usec / 1000));
}

// ---- Copying --------------------------------------------------------------------------

QE *qe_duplicate(QE *qe)
{
    if (qe == nullptr)
        return nullptr;
    QE *copy = (QE *)kax_malloc(sizeof(QE));
    if (copy == nullptr)
        return nullptr;
    // After this every pointer in the copy still points at the source's records. Each one that the
    // source owns has to be cleared or replaced below before the copy is handed out, or both
    // messages would free the same memory.
    memcpy(copy, qe, sizeof(QE));
    // The copy is a new message: it gets an id of its own when it is queued.
    copy->id_private = 0;
    copy->id_s[0] = '\0';
    // Records that the source frees when it is freed: the copy gets its own or none, so
    // that nothing is freed twice. The domain, body, URL, preferred connectors, parts, proxy
    // data, entry information and the delayed answers belong to the source's sending and
    // its front end, not to a copy. Of the rare members only the operation's functions go
    // with the copied operation, and the proxy data's free function, as the copy always
    // kept it.
    copy->rare = nullptr;
    // The source's record is only read. The copy's own pointer was cleared first, so qe_rare_get
    // below makes a new record and does not hand back the one shared through memcpy.
    const qe_rare_t *rare = qe_rare(qe);
    if (rare->op_free != nullptr || rare->op_dup != nullptr) {
        // qe_rare_get also leaves the record in copy->rare, which the next lines use directly. A
        // message without operation functions skips this and needs no record for them.
        qe_rare_get(copy)->op_free = rare->op_free;
        copy->rare->op_dup = rare->op_dup;
        // The operation is copied only through its own op_dup. Without that function the copy has
        // op_free but no operation, so the source's operation is not freed a second time.
        if (rare->op != nullptr && rare->op_dup != nullptr)
            copy->rare->op = rare->op_dup(rare->op);
    }
    if (rare->proxydata_free != nullptr)
        qe_rare_get(copy)->proxydata_free = rare->proxydata_free;
    copy->op_after_unlock = QE_OP_NONE;
    qe_copy_members(copy, qe);
    copy->udh = qe->udh != nullptr ? udh_duplicate(qe->udh) : nullptr;
    copy->oh = nullptr;
    // Options go over one by one as duplicates into a new list; qe->oh itself is not shared.
    // Entries marked deleted and keys of 0 or below are left behind, so the copy can hold fewer
    // entries than the source.
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        const mgp_option_t *o = mgp_oh_at(qe->oh, i);
        if (o != nullptr && o->key > 0 && !(o->flags & MGP_OPTION_DELETED))
            mgp_oh_add0(qe_oh_make(copy), mgp_option_dup(o));
    }
    // The source may be locked by its sender; the copy starts free.
    copy->lockword = 0;
    profiling_init(&copy->profdata);
    return copy;
}

// ---- Text block for external programs ------------------------------------------------

void qe_appendnotnull(vbuf_t *out, int key, const char *text)
{
    if (text == nullptr || *text == '\0')
        return;
    vbuf_append(out, "\n");
    vbuf_appendint(out, key);
    vbuf_append(out, "\t");
    vbuf_append(out, text);
}

// Callers that have already decided to write pass INT64_MIN as defval: an int value can't equal
// it, so the line is always written. With defval -1, as for the address types, -1 is left out but
// 0 is written.
void qe_appendnotdefault(vbuf_t *out, int key, int64_t value, int64_t defval)
{
    if (value == defval)
        return;
    vbuf_append(out, "\n");
    vbuf_appendint(out, key);
    vbuf_append(out, "\t");
    vbuf_appendint(out, value);
}

// The newline goes before the key, not after the value. The block therefore starts with its id
// line without one, and qe_print adds the last newline itself. A key printed here stays in the
// block even if no value follows.
static void print_key(vbuf_t *out, int key)
{
    vbuf_append(out, "\n");
    vbuf_appendint(out, key);
    vbuf_append(out, "\t");
}

// Keys the block writes in fixed places, not from the option list.
static int print_fixed_key(int key)
{
    // print_listoption skips these keys, so one of them reaches the block only if qe_print writes
    // it by itself. Adding a key here without a matching line there drops it from the block.
    switch (key) {
    case 2: case 3: case 4: case 8: case 9: case 10: case 14: case 19: case 28: case 43:
        return 1;
    default:
        return 0;
    }
}

static int print_hex_key(int key)
{
    // This list serves the text block only. The queue file has its own, queuefile_hexkey, with
    // different members, so a change to one format does not carry over to the other.
    switch (key) {
    case 5: case 11: case 115: case 155: case 156: case 171: case 181: case 198: case 210:
        return 1;
    default:
        return 0;
    }
}

static void print_listoption(connector_t *connector, QE *qe, const mgp_option_t *o,
                             int flags, int flags2, vbuf_t *out)
{
    int key = o->key;
    if (key <= 0 || (o->flags & MGP_OPTION_DELETED) || print_fixed_key(key))
        return;
    // A key without a keyword entry is not treated as a system option and is printed. Known system
    // options need CONNECTOR_FLAG_SYSTEM_OPTIONS.
    const mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
    if (kwh != nullptr && mgp_issystemkwh(kwh) && !(flags & CONNECTOR_FLAG_SYSTEM_OPTIONS))
        return;
    if ((key == MGP_KEY_SMPPOPTION || key == MGP_KEY_CUSTOM_OPTION) &&
        !(flags2 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT))
        return;
    const char *text = vbuf_notnull(&o->vbuf);
    int len = vbuf_length(&o->vbuf);
    if (key == MGP_KEY_KEYWORD) {
        int klen = 0;
        // The option's own text is not used: its presence only causes the line, and the value is
        // what connector_getkeyword works out for this connector. The result is freed here. When
        // there is none, the key is still written with an empty value.
        char *keyword = connector_getkeyword(connector, qe, &klen);
        print_key(out, key);
        if (keyword != nullptr)
            vbuf_appendhex2(out, keyword, klen);
        kax_free(keyword);
    } else if (key == MGP_KEY_CUSTOM_OPTION) {
        // Held as a length byte, the name, then the value.
        int namelen = len > 0 ? (unsigned char)text[0] : 0;
        // Checked before print_key, so a damaged option leaves no half-written line. Bytes 3, f,
        // o, o, b, a, r have length 7 and give name foo and value bar; with length 3 the option is
        // dropped, since 3 is below 1 + 3. An empty option is dropped too, as 0 is below 1.
        if (len < 1 + namelen)
            return;
        print_key(out, key);
        vbuf_append2(out, text + 1, namelen);
        vbuf_append(out, "=");
        vbuf_appendurldata2(out, text + 1 + namelen, len - 1 - namelen);
    } else {
        print_key(out, key);
        if (print_hex_key(key))
            vbuf_appendhex2(out, text, len);
        else
            vbuf_append2(out, text, len);
    }
}

static int option_keyorder(const mgp_option_t *a, const mgp_option_t *b)
{
    return a->key < b->key;
}

// The block is built in a fixed order: id and type, then the stored options sorted by key, then
// addresses and other values as the connector's settings make them, and the message body last.
// Values computed here can differ from the options stored in the message.
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *out, vbuf_t *source, vbuf_t *dest)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int flags = ct->connector_flags[CONNECTOR_FLAGS];
    int flags2 = ct->connector_flags[CONNECTOR_FLAGS2];
    const char *src = source != nullptr ? vbuf_notnull(source) : "";
    const char *dst = dest != nullptr ? vbuf_notnull(dest) : "";
    vbuf_init(out);
    vbuf_append(out, "1\t");
    vbuf_append(out, qe_id_s(qe));
    print_key(out, MGP_KEY_MSGTYPE);
    vbuf_appendint(out, qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL));
    int mode = qe_option_getint(qe, MGP_KEY_MESSAGEMODE, -1);
    if (mode > 0)
        qe_appendnotdefault(out, MGP_KEY_MESSAGEMODE, mode, INT64_MIN);
    qe_appendnotnull(out, MGP_KEY_CONNECTOR, qe_option_get(qe, MGP_KEY_CONNECTOR));

    std::vector<const mgp_option_t *> list;
    // The vector borrows pointers into the message's option list, so no option may be added or
    // removed until the printing loop has ended.
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++)
        if (const mgp_option_t *o = mgp_oh_at(qe->oh, i))
            list.push_back(o);
    // The stable sort keeps options with the same key in their stored order, so repeated options
    // come out in a predictable sequence.
    std::stable_sort(list.begin(), list.end(), option_keyorder);
    for (const mgp_option_t *o : list)
        print_listoption(connector, qe, o, flags, flags2, out);

    qe_appendnotnull(out, MGP_KEY_SOURCEADDR, src);
    int v = connector_getaddrton(connector, qe, 0, 1, src);
    qe_appendnotdefault(out, MGP_KEY_SOURCEADDRTON, v, -1);
    v = connector_getaddrnpi(connector, qe, 0, 1, src);
    qe_appendnotdefault(out, MGP_KEY_SOURCEADDRNPI, v, -1);
    qe_appendnotnull(out, MGP_KEY_DESTADDR, dst);
    v = connector_getaddrton(connector, qe, 1, 1, dst);
    qe_appendnotdefault(out, MGP_KEY_DESTADDRTON, v, -1);
    v = connector_getaddrnpi(connector, qe, 1, 1, dst);
    qe_appendnotdefault(out, MGP_KEY_DESTADDRNPI, v, -1);
    // The option only decides whether the line appears. The number written comes from
    // connector_dlrvalue, not from the option.
    if (qe_option_getint(qe, MGP_KEY_DLR, 0) > 0)
        qe_appendnotdefault(out, MGP_KEY_DLR, (int64_t)connector_dlrvalue(cc, qe, source, dest),
                            INT64_MIN);
    v = connector_getprotocolid(connector, qe, 0);
    if (v > 0)
        qe_appendnotdefault(out, MGP_KEY_PROTOCOLID, v, INT64_MIN);
    if (qe->udh != nullptr) {
        // Works on a duplicate because the concatenation flag is meant for this block only.
        // Setting it on qe->udh would change the message itself.
        udh_t *udh = udh_duplicate(qe->udh);
        if (udh != nullptr && (flags & CONNECTOR_FLAG_PRESERVESAR))
            udh->flags |= UDH_FLAG_CONCAT_ALWAYS;
        vbuf_t hex;
        vbuf_init0(&hex);
        // The key is written only when hexadecimal text was produced, so a header that yields
        // nothing leaves no line.
        if (udh != nullptr && udh_generatehex(udh, &hex) > 0)
            qe_appendnotnull(out, MGP_KEY_UDH, vbuf_notnull(&hex));
        vbuf_freeptr(&hex);
        udh_free(udh);
    }
    int len = 0;
    // Tested for null, not for emptiness: a subaddress that is present but empty still gives a
    // line with an empty value, unlike the options written through qe_appendnotnull.
    const char *sub = qe_option_get2(qe, MGP_KEY_SOURCESUBADDRESS, &len);
    if (sub != nullptr) {
        print_key(out, MGP_KEY_SOURCESUBADDRESS);
        vbuf_appendhex2(out, sub, len);
    }
    static const int raw_keys[] = {MGP_KEY_REMOTEIP, MGP_KEY_ROUTE, MGP_KEY_SMSCID,
                                   MGP_KEY_USERNAME, MGP_KEY_XUSERNAME};
    for (int key : raw_keys)
        qe_appendnotnull(out, key, qe_option_get(qe, key));
    int vp = connector_get_vp(connector, qe);
    if (vp != CONNECTOR_VP_NOT_SET)
        qe_appendnotdefault(out, MGP_KEY_VP, vp, INT64_MIN);
    // Integer members are set when they have a type; their text is not readable by key.
    if (qe_option_gettype(qe, MGP_KEY_SMSCOP) != MGP_TYPE_NONE)
        qe_appendnotdefault(out, MGP_KEY_SMSCOP, qe_option_getint(qe, MGP_KEY_SMSCOP, 0),
                            INT64_MIN);
    if (qe_option_gettype(qe, MGP_KEY_MSGCLASS) != MGP_TYPE_NONE)
        qe_appendnotdefault(out, MGP_KEY_MSGCLASS, qe_option_getint(qe, MGP_KEY_MSGCLASS, 0),
                            INT64_MIN);
    int status = qe_option_getint(qe, MGP_KEY_STATUS, 0);
    if (status > 0)
        qe_appendnotdefault(out, MGP_KEY_STATUS, status, INT64_MIN);
    // The default of -1 stands for an absent option, so a stored 0 is still written. The
    // milliseconds below and the end times follow the same rule.
    int start = qe_option_getint(qe, MGP_KEY_STARTSECS, -1);
    if (start >= 0)
        qe_appendnotdefault(out, MGP_KEY_STARTSECS, start, INT64_MIN);
    int startms = qe_option_getint(qe, MGP_KEY_STARTMSECS, -1);
    if (startms >= 0)
        qe_appendnotdefault(out, MGP_KEY_STARTMSECS, startms, INT64_MIN);
    if (qe->endsecs >= 0)
        qe_appendnotdefault(out, MGP_KEY_ENDSECS, (int64_t)qe->endsecs, INT64_MIN);
    if (qe->endmsecs >= 0)
        qe_appendnotdefault(out, MGP_KEY_ENDMSECS, qe->endmsecs, INT64_MIN);
    if (qe_option_gettype(qe, MGP_KEY_QPRIORITY) != MGP_TYPE_NONE)
        qe_appendnotdefault(out, MGP_KEY_QPRIORITY, qe_option_getint(qe, MGP_KEY_QPRIORITY, 0),
                            INT64_MIN);
    static const int raw_keys2[] = {MGP_KEY_ORIGSOURCEADDR, MGP_KEY_ORIGDESTADDR};
    for (int key : raw_keys2)
        qe_appendnotnull(out, key, qe_option_get(qe, key));
    if (qe_option_get(qe, MGP_KEY_MESSAGE) != nullptr) {
        vbuf_t body;
        vbuf_init0(&body);
        // The formatter returns the character code of the body it produced. That returned code,
        // not the one asked for, is written and used for the DCS, so that CHARCODE, DCS and the
        // bytes describe the same text.
        int code = connector_formatmessage_out(cc, qe, connector_getcharcode(connector, qe),
                                               nullptr, &body);
        qe_appendnotdefault(out, MGP_KEY_CHARCODE, code, INT64_MIN);
        int dcs = qe_calculate_dcs(ct, qe, code);
        if (dcs >= 0)
            qe_appendnotdefault(out, MGP_KEY_DCS, dcs, INT64_MIN);
        print_key(out, MGP_KEY_MESSAGE);
        // The body goes out as hexadecimal, so tabs, newlines or zero bytes in it can't break the
        // block's line structure.
        vbuf_append_vbuf_hex(out, &body);
        vbuf_freeptr(&body);
    }
    vbuf_append(out, "\n");
    CCLOG(cc, XLOG_DEBUG, "%s: %s QE block: `%s'\n", __func__, cc->nameno, vbuf_notnull(out));
}

// ---- Queue file -----------------------------------------------------------------------

// Keys whose value is bytes, held in the file as hexadecimal.
static int queuefile_hexkey(int key)
{
    switch (key) {
    case MGP_KEY_SOURCESUBADDRESS:
    case MGP_KEY_DESTSUBADDRESS:
    case MGP_KEY_UDH:
    case MGP_KEY_MESSAGE:
    case MGP_KEY_HEADER:
    case MGP_KEY_KEYWORD:
    case MGP_KEY_ITSSESSIONINFO:
        return 1;
    default:
        return 0;
    }
}

// Wholly a decimal number within the 32-bit range, its two ends excluded.
static int queuefile_int(const char *text, int32_t *value)
{
    // On failure *value is left untouched, so the result may be used only after a return of 1.
    if (*text == '\0')
        return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // strtoll alone would also take leading blanks or a plus sign; the first-character test leaves
    // such values as text. The end test refuses 12a, and also a lone minus, where nothing is
    // converted and end stays at the start.
    if (errno != 0 || *end != '\0' || !(isdigit((unsigned char)*text) || *text == '-'))
        return 0;
    // The range is checked on the wide value before the cast: 2147483646 passes, while 2147483647
    // does not and is kept as text by queuefile_addoption.
    if (v <= INT_MIN || v >= INT_MAX)
        return 0;
    *value = (int32_t)v;
    return 1;
}

static void queuefile_addoption(QE *qe, int key, const char *value, int len)
{
    // MESSAGE is also in queuefile_hexkey, so it has to be caught first. Otherwise its bytes would
    // be added as a plain option and not go through qe_set_message_from_hex.
    if (key == MGP_KEY_MESSAGE) {
        qe_set_message_from_hex(qe, value, len);
        return;
    }
    if (queuefile_hexkey(key)) {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        vbuf_init_from_hex(&bytes, value, len);
        // A value that decodes to no bytes adds no option at all.
        if (vbuf_length(&bytes) > 0)
            qe_option_add2(qe, key, (const char *)bytes.ptr, (int)bytes.len);
        vbuf_freeptr(&bytes);
        return;
    }
    if (key == MGP_KEY_ID) {
        if (qe_db_setid(qe, value, len) != 0)
            xlog(XLOG_ERROR, "%s: id `%.*s' is no message id, the message gets a new one\n",
                 __func__, len, value);
        return;
    }
    int32_t number = 0;
    // Addresses stay text even when they are all digits, because a number would lose leading
    // zeros: 0049123 would become 49123. Other values that are not plain numbers take this path as
    // well.
    if (key == MGP_KEY_SOURCEADDR || key == MGP_KEY_DESTADDR ||
        !queuefile_int(value, &number)) {
        if (key == MGP_KEY_MSGTYPE || key == MGP_KEY_STATUS || key == MGP_KEY_QPRIORITY)
            qe_option_replace(qe, key, value);
        else
            qe_option_add2(qe, key, value, len);
        return;
    }
    // A new message has defaults for these; the file's value replaces them.
    if (key == MGP_KEY_MSGTYPE || key == MGP_KEY_STATUS || key == MGP_KEY_QPRIORITY)
        qe_option_replaceint(qe, key, number);
    else
        qe_option_addint(qe, key, number);
}

int queues_insert(QE *qe)
{
    const char *name = qe_option_get(qe, MGP_KEY_CONNECTOR);
    xlog(XLOG_DEBUG, "%s: id=%s connector=%s\n", __func__, qe_id_s(qe),
         name != nullptr ? name : "(none)");
    // A message of a hand-written file may have no id, and one without cannot be stored.
    int saveit = 1;
    // Without an id the message is still queued and delivered from memory; only the save is
    // switched off.
    if (qe_db_getid(qe) != 0) {
        xlog(XLOG_ERROR, "%s: no id for a loaded message, queued without saving\n", __func__);
        saveit = 0;
    }
    // A missing or unknown connector name gives a null starting point, and routing is still tried.
    // The message becomes an orphan only when routing finds no target.
    connector_t *from = name != nullptr ? connector_getbyname(name) : nullptr;
    connector_t *target = connector_route2(from, qe, 1);
    if (target != nullptr) {
        // The message passes to the connector here, so nothing below this call may touch it.
        connector_add_to_user(target, qe, saveit, 0);
        return 1;
    }
    xlog(XLOG_WARNING, "%s: orphaned id=%s\n", __func__, qe_id_s(qe));
    // The route log and the status are updated while the message is still held; orphan_add takes
    // it over and must come last.
    connector_routelog_update(nullptr, qe, MGP_STATUS_ORPHANED);
    qe_option_replaceint(qe, MGP_KEY_STATUS, MGP_STATUS_ORPHANED);
    orphan_add(qe, 1);
    return 0;
}

int queues_loadfile(const char *dir, const char *name)
{
    vbuf_t path;
    vbuf_init0(&path);
    if (dir != nullptr) {
        vbuf_append(&path, dir);
        vbuf_append(&path, "/");
    }
    vbuf_append(&path, name);
    regexp_matcher_t matcher = {};
    // The matcher splits a line into two words. A full match gives three results, the whole line
    // and the two words, which is why the loop below asks for at least 3.
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_WORD) != 0) {
        matcher_destroy(&matcher);
        vbuf_freeptr(&path);
        return -1;
    }
    FILE *file = fopen(vbuf_notnull(&path), "r");
    if (file == nullptr) {
        xlog(XLOG_DEBUG, "%s: No queues to load, file %s\n", __func__, vbuf_notnull(&path));
        matcher_destroy(&matcher);
        vbuf_freeptr(&path);
        return 0;
    }
    xlog(XLOG_INFO, "%s: Loading queue from `%s'\n", __func__, vbuf_notnull(&path));
    // The saves of the whole file share one wait, which comes before the file goes.
    qe_db_batch_begin();
    int count = 0;
    QE *qe = nullptr;
    char *line = nullptr;
    size_t size = 0;
    ssize_t got;
    while ((got = getline(&line, &size, file)) >= 0) {
        // Taking off carriage returns as well lets a file with CR LF line ends work: its empty
        // lines are still seen as the end of a message.
        while (got > 0 && (line[got - 1] == '\n' || line[got - 1] == '\r'))
            line[--got] = '\0';
        if (got > INT_MAX) {
            // The matcher takes an int length; a cast would wrap and match a stray prefix.
            xlog(XLOG_WARNING, "%s: over-long line in `%s' skipped\n", __func__,
                 vbuf_notnull(&path));
            continue;
        }
        // A line of nothing but white space counts as blank, and so does one of length 0, because
        // the loop then never runs.
        int blank = 1;
        for (ssize_t i = 0; i < got; i++)
            if (!isspace((unsigned char)line[i]))
                blank = 0;
        if (blank) {
            // Several blank lines in a row are harmless: after the first one there is no open
            // message left to queue.
            if (qe != nullptr)
                count += queues_insert(qe);
            qe = nullptr;
            continue;
        }
        // A line that doesn't fit is skipped alone. The message being read stays open and goes on
        // collecting options from the lines that follow.
        if (matcher_match2(&matcher, line, (int)got) < 3)
            continue; // not "key value"
        int32_t key = 0;
        if (!queuefile_int(matcher_result(&matcher, 1), &key) || key <= 0)
            continue;
        vbuf_t *value = matcher_result_vbuf(&matcher, 2);
        // The message is created at its first usable option, so leading blank or unreadable lines
        // produce no empty messages.
        if (qe == nullptr)
            qe = qe_create();
        queuefile_addoption(qe, key, vbuf_notnull(value), vbuf_length(value));
    }
    // The last message needs no blank line after it; the end of the file closes it.
    if (qe != nullptr)
        count += queues_insert(qe);
    // getline allocates and grows this one buffer with the C library's allocator, so it is
    // released with free, not kax_free.
    free(line);
    fclose(file);
    // Ending the batch reports whether the saves succeeded. Deleting the file before that result
    // is known could lose messages that exist nowhere else.
    if (qe_db_batch_end() != 0)
        xlog(XLOG_ERROR, "%s: not every message of `%s' was saved; the file stays\n", __func__,
             vbuf_notnull(&path));
    else
        kax_unlink(vbuf_notnull(&path));
    // The count leaves out messages that became orphans, since queues_insert returns 0 for them.
    xlog(XLOG_INFO, "%s: loaded %d messages from `%s'\n", __func__, count, vbuf_notnull(&path));
    matcher_destroy(&matcher);
    vbuf_freeptr(&path);
    return count;
}

void queues_load(void)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const char *dir = zovdir != nullptr ? zovdir : ".";
    // The reader removes the file once it has read it; a file it could not open stays for
    // the next start rather than losing the messages in it.
    int count = queues_loadfile(dir, QUEUES_FILE);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Only whole seconds are subtracted, so the figure is rough: from 10.9 to 11.1 it shows 1. The
    // entry count is -1 when the line pattern could not be prepared.
    xlog(XLOG_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__,
         (long)(end.tv_sec - start.tv_sec), count);
}

// Unlike queues_insert this does no new routing: the message goes straight to the named connector
// or to the orphans. Each path takes the message over, so the caller must not use it afterwards.
void connector_load_one(QE *qe, const char *name, int *saveit)
{
    if (qe == nullptr)
        return;
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_LOGIN) {
        xlog(XLOG_WARNING, "%s: qe %s has message type login, which should not be restored\n",
             __func__, qe_id_s(qe));
        // The stored copy goes too, or the same login would be restored again at the next start.
        qe_free2(qe, 1);
        return;
    }
    connector_t *connector =
        name != nullptr && *name != '\0' ? connector_getbyname(name) : nullptr;
    if (connector != nullptr) {
        connector_add_to_user(connector, qe, saveit != nullptr ? *saveit : 0, 0);
        return;
    }
    if (name != nullptr && *name != '\0')
        xlog(XLOG_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n", __func__,
             qe_id_s(qe), name);
    else
        xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", __func__, qe_id_s(qe));
    orphan_add(qe, 0);
}

// ---- Emptying the queues --------------------------------------------------------------

void queue_clear(connectorchild_t *cc, list_t *list, int flush)
{
    if (list == nullptr)
        return;
    // The lock covers only the extraction. Saving and freeing run on the private buffer
    // afterwards, so slow writes to the store don't hold up other users of the list.
    mutex_lock(list->permanentlock);
    if (cc != nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s clear list at %p with %d elements\n", "queue_clear",
              cc->nameno, (void *)list, list_size(list));
    else
        xlog(XLOG_DEBUG, "%s: clear list at %p with %d elements\n", "queue_clear",
             (void *)list, list_size(list));
    pbuf_t *taken = list_extractall(list, nullptr, nullptr);
    mutex_unlock(list->permanentlock);
    // The message store keeps every option whole, and the next start loads it from there;
    // the stored copy is never removed here. All saves are staged and waited for once: a
    // sync per message made a stop with a large queue outlast the supervisor's patience,
    // and its kill then lost what was not yet written.
    if (flush)
        qe_db_batch_begin();
    vbuf_t work;
    // One buffer is passed to every save and freed once after the loop.
    vbuf_init0(&work);
    for (int i = 0; i < pbuf_size(taken); i++) {
        QE *qe = static_cast<QE *>(pbuf_getat(taken, i));
        if (flush && qe_db_save(cc != nullptr ? cc->connector : nullptr, qe, &work) != 0)
            xlog(XLOG_ERROR, "%s: could not save message %s\n", "queue_clear", qe_id_s(qe));
        // The staged record is the store's own copy: the message may go before the wait.
        qe_free2(qe, 0);
    }
    vbuf_freeptr(&work);
    if (flush)
        qe_db_batch_end();
    pbuf_free(taken);
}

static void collect_list(void *value, void *arg)
{
    // Only gathers the list pointers during the tree walk; the lists are emptied and destroyed
    // later, outside the queue lock.
    static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
}

void queues_flush(int flush)
{
    // Removed connectors too: a reload may have taken a connector away while it still
    // held messages, and those were accepted from a peer.
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr)
            continue;
        CONNLOG(connector, XLOG_DEBUG, "%s: %s flushing queues\n", __func__, connector->name);
        connectorchild_t *dummy = connector->dummychild;
        // The unrouted list is emptied but not destroyed, unlike the lists in the tree, which are
        // destroyed below.
        queue_clear(dummy, connector->unrouted, flush);
        std::vector<list_t *> lists;
        // Collecting the lists and clearing the tree happen under one hold of the lock, so no list
        // can be added between the two steps and be lost. The lists are still used after
        // tree_clear, which must therefore drop only the entries.
        connector_queuelock(connector);
        tree_foreach(connector->queues, collect_list, &lists);
        tree_clear(connector->queues);
        connector_queueunlock(connector);
        for (list_t *list : lists) {
            // Must come before list_destroy, while the messages can still be taken out and saved.
            // Each call opens its own batch, so with flush a connector with three queues waits for
            // the store three times, plus once for its unrouted list.
            queue_clear(dummy, list, flush);
            list_destroy(list);
        }
    }
    orphans_flush(flush);
}
