/*
 * Converts message text between character codes and settles the values that travel with it: data
 * coding scheme, validity period, address TON and NPI, priority, protocol id and keyword. On the
 * way in, qe_parsedcs stores the code that a DCS names on the message, and
 * connector_formatmessage_in then reads that code, converts the text and writes both back. On the
 * way out, connector_formatmessage_out leaves the message alone and returns the text with the code
 * it ended up in, the kind of code that qe_calculate_dcs turns into a DCS. Both directions share
 * connector_formatmessage2, where the connector's mapping and patterns are applied while a
 * reference to its settings is held. Most values are settled by precedence: what the connector
 * forces, then what the message carries, then a default.
 */
#include "connector/cccharset.h"

#include <climits>
#include <cstring>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charmap.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/regexp.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmseptet.h"
#include "store/accessuser.h"

// force_vp of a FORCE_VP given without a value: received messages lose their VP.
static const int FORCE_VP_CLEAR = -2;
// The settings of a connector that hold a character code use this for "not set".
static const int CHARCODE_NOT_SET = INT_MIN;

// Encodings that can carry any Unicode text.
static const int ENCODINGS_UNICODE = 0x1D8;
// Received text is always read into one of these.
static const int ENCODINGS_IN = MGP_ENCODING_GSM_DEFAULT | MGP_ENCODING_UTF8 |
                                MGP_ENCODING_UTF16 | MGP_ENCODING_LATIN1;

static const char QUOTEDREPLY_DEFAULT_SEPARATOR[] = "--- Original message below ---";

static int connector_log_cb(void *connector, int level)
{
    return connector_logcheck(static_cast<connector_t *>(connector), level);
}

// The result goes straight into %s log arguments, so a connector without a name must give an empty
// string rather than NULL.
static const char *nonnull_name(const connector_t *connector)
{
    const char *name = connector_name(connector);
    return name != nullptr ? name : "";
}

static int general_default_charcode_text(void)
{
    return (int)dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0);
}

// Substitutions work on NUL-terminated text: a text with NUL bytes in it (UCS-2, binary)
// would lose everything after the first one, so it is left alone.
static void apply_sublist(const sublist_t *sublist, vbuf_t *text)
{
    // The length comes from the buffer and not from a terminator, so a NUL anywhere in the text is
    // found, even as its last byte.
    if (sublist == nullptr || memchr(vbuf_notnull(text), 0, (size_t)vbuf_length(text)) != nullptr)
        return;
    vbuf_t out;
    vbuf_init0(&out);
    // The patterns read text while they write, so the result needs a buffer of its own. It
    // replaces the text only when the call returns more than 0; otherwise text stays exactly as it
    // was.
    if (sublist_exec(sublist, vbuf_notnull(text), &out) > 0) {
        vbuf_init(text);
        vbuf_appendbuf(text, &out);
    }
    vbuf_freeptr(&out);
}

// A mapping entry may expand one byte to many, so the result goes to a buffer that grows
// with it rather than to one sized from the input.
static void apply_mapping(const mapping_t *mapping, int mappingtype, vbuf_t *text)
{
    if (mapping == nullptr)
        return;
    int len = vbuf_length(text);
    vbuf_t mapped;
    // This is only the starting size: 600 bytes of input start with 1200, anything up to 512 bytes
    // with 1024.
    vbuf_init3(&mapped, len > 512 ? 2 * len : 1024, 0);
    // Zero counts as success here, unlike in apply_sublist; only a negative result leaves the text
    // unmapped.
    if (mapping_apply(mapping, mappingtype, text, &mapped) >= 0) {
        vbuf_init(text);
        vbuf_appendbuf(text, &mapped);
    }
    vbuf_freeptr(&mapped);
}

// ---- Text conversion ------------------------------------------------------------------

int recode_keep_it(int src_charcode, int allowed_encodings, int mappingtype)
{
    if (src_charcode == CHARCODE_8BIT && (allowed_encodings & MGP_ENCODING_HEX))
        return 1;
    if (allowed_encodings & (MGP_ENCODING_UTF8_JSON | MGP_ENCODING_HEX))
        return 0;
    if (src_charcode == CHARCODE_8BIT)
        return 1;
    // These compare the whole mask, not one bit: GSM text is kept here only when GSM is the sole
    // encoding allowed. With GSM and Latin-1 both allowed, an outgoing GSM text falls through to
    // the next test and is recoded, while an incoming one is kept by the switch.
    if ((src_charcode == CHARCODE_LATIN1 && allowed_encodings == MGP_ENCODING_LATIN1) ||
        (src_charcode == CHARCODE_GSM7 && allowed_encodings == MGP_ENCODING_GSM_DEFAULT))
        return 1;
    if (mappingtype == MAPPINGTYPE_OUT)
        return 0;
    switch (src_charcode) {
    case CHARCODE_GSM7:
        return (allowed_encodings & MGP_ENCODING_GSM_DEFAULT) ? 1 : 0;
    case CHARCODE_LATIN1:
        return (allowed_encodings & MGP_ENCODING_LATIN1) ? 1 : 0;
    case CHARCODE_UCS2:
        return (allowed_encodings & MGP_ENCODING_UTF16) ? 1 : 0;
    case CHARCODE_UTF8:
        return (allowed_encodings & MGP_ENCODING_UTF8) ? 1 : 0;
    default:
        // A negative code is kept untouched; any other code not listed above is converted.
        return src_charcode < 0 ? 1 : 0;
    }
}

// Picks the code a text should have, given a default. A positive default replaces an unknown, GSM
// or Latin-1 code. The two Unicode codes give way only to each other: UCS-2 with a UTF-8 default
// becomes UTF-8, but UCS-2 with a Latin-1 default stays UCS-2, so the default cannot narrow
// Unicode text. Binary is returned unchanged.
int charcode_other(int charcode, int default_charcode)
{
    static const char fn[] = "charcode_other";
    if ((charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM7 ||
         charcode == CHARCODE_LATIN1) &&
        default_charcode > 0) {
        xlog(XLOG_DEBUG, "%s: text_charcode is %d (%s), returning that\n", fn, default_charcode,
             charset_name(default_charcode));
        return default_charcode;
    }
    if (charcode == CHARCODE_UCS2 && default_charcode == CHARCODE_UTF8)
        return CHARCODE_UTF8;
    if (charcode == CHARCODE_UTF8 && default_charcode == CHARCODE_UCS2)
        return CHARCODE_UCS2;
    xlog(XLOG_DEBUG, "%s: incoming charcode is %d (%s), returning that\n", fn, charcode,
         charset_name(charcode));
    return charcode;
}

// The connector is not consulted: the message's own code counts, even when it is 0 or negative,
// and only a message without one gets the general default.
int connector_getcharcode(connector_t *, QE *qe)
{
    int charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, CHARCODE_NOT_SET);
    return charcode != CHARCODE_NOT_SET ? charcode : general_default_charcode_text();
}

// Appends the quoted original of a reply: two line feeds, the separator and a line feed,
// then the original, all in the code of the text they follow.
static void append_quotedreply(connector_t *connector, QE *qe, int charcode, vbuf_t *out)
{
    int qlen = 0;
    const char *quoted = qe_option_get2(qe, MGP_KEY_QUOTEDREPLY, &qlen);
    if (quoted == nullptr)
        return;
    const char *separator = connector_option_get(connector, MGP_KEY_QUOTEDREPLY_SEPARATOR);
    vbuf_t head;
    vbuf_init0(&head);
    vbuf_append(&head, "\n\n");
    vbuf_append(&head, separator != nullptr ? separator : QUOTEDREPLY_DEFAULT_SEPARATOR);
    vbuf_append(&head, "\n");
    // The separator is taken as Latin-1 and the original as UTF-8, and each is converted on its
    // own. Appending the raw bytes would mix two codes in one text, and in UCS-2 it would also
    // break the two-byte pairing.
    xstrcharset2(head.ptr, (int)head.len, CHARCODE_LATIN1, charcode, out);
    vbuf_freeptr(&head);
    xstrcharset2(quoted, qlen, CHARCODE_UTF8, charcode, out);
}

// Writes the text to out, whose former content is dropped, and returns the code that out is really
// in. That code follows from allowed_encodings; dest_charcode is only logged, or returned for a
// forced message. Callers must therefore label the text with the result and not with the code they
// asked for. A NULL text or a negative length counts as empty.
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed_encodings, int mappingtype, const char *text, int len,
                             vbuf_t *out)
{
    static const char fn[] = "connector_formatmessage2";
    const char *name = nonnull_name(connector);
    int words[3] = {0, 0, 0};
    connector_get_all_flags(connector, words);
    if (text == nullptr || len < 0)
        len = 0;
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
            "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n", fn, name,
            src_charcode, charset_name(src_charcode), qe_option_getint(qe, MGP_KEY_CHARCODE, 0),
            dest_charcode, (words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no");
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
            "%s: %s from charcode %d (%s) to one of 0x%02x\n", fn, name, src_charcode,
            charset_name(src_charcode), allowed_encodings);

    // The code the message arrived in, as qe_parsedcs stored it. connector_formatmessage_in
    // overwrites CHARCODE but not this option, so a text that came as UCS-2 is still recognized as
    // such after it was converted to something else.
    int arrival = qe_option_getint(qe, MGP_KEY_ORIGINAL_CHARCODE, CHARCODE_NOT_SET);
    if (arrival != CHARCODE_NOT_SET)
        xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
                "%s: %s original charcode is %d (%s)\n", fn, name, arrival, charset_name(arrival));
    else
        arrival = src_charcode;
    if ((arrival == CHARCODE_UCS2 || arrival == CHARCODE_UTF8) &&
        (words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE)) {
        // Non-Unicode encodings are struck out, and then the other Unicode form where the arrival
        // form is allowed. A message that arrived as UCS-2, with UTF-16, UTF-8 and Latin-1
        // allowed, is left with UTF-16 only.
        allowed_encodings &= ENCODINGS_UNICODE;
        if (arrival == CHARCODE_UCS2 && (allowed_encodings & MGP_ENCODING_UTF16))
            allowed_encodings &= ~MGP_ENCODING_UTF8;
        if (arrival == CHARCODE_UTF8 && (allowed_encodings & MGP_ENCODING_UTF8))
            allowed_encodings &= ~MGP_ENCODING_UTF16;
        xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
                "%s: %s restricting original unicode to to one of 0x%02x\n", fn, name,
                allowed_encodings);
    }

    vbuf_init(out);
    int result;
    int forcedlen = 0;
    // A message text set on the connector replaces the real one. It is not converted but taken to
    // be in dest_charcode already, yet it still passes the quoting, mapping and pattern steps
    // below.
    const char *forced = connector_foption_get2(connector, MGP_KEY_MESSAGE, &forcedlen);
    if (forced != nullptr) {
        vbuf_append2(out, forced, forcedlen);
        result = dest_charcode;
    } else if (recode_keep_it(src_charcode, allowed_encodings, mappingtype)) {
        // UCS-2 is read in pairs: a stray last byte is no character.
        vbuf_append2(out, text, src_charcode == CHARCODE_UCS2 ? len & ~1 : len);
        result = src_charcode;
    } else {
        result = recode(text, len, src_charcode, out, allowed_encodings);
    }
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
            "%s: %s encoded %d bytes into %d bytes in charset %d (%s)\n", fn, name, len,
            vbuf_length(out), result, charset_name(result));

    // This return skips everything that follows, so with these flags the quoted original, the
    // patterns and FORCE_CHARCODE are left out along with the mapping. The test looks at the
    // source code, not at the code the text was converted to.
    if (((src_charcode == CHARCODE_UCS2 || src_charcode == CHARCODE_UTF8) &&
         (words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_NOUCS2MAPPING)) ||
        (src_charcode == CHARCODE_8BIT && (words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_NOBINARYMAPPING)))
        return result;
    // Appended before the mapping and the patterns run, so that both also work on the quoted part.
    if (mappingtype == MAPPINGTYPE_OUT)
        append_quotedreply(connector, qe, result, out);
    {
        // Held while they run: a reading may replace the connector's mapping and patterns.
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        // The mapping goes first, so the patterns must be written for the text as it looks after
        // mapping. Both see the text in its converted code.
        apply_mapping(settings != nullptr ? settings->mapping : nullptr, mappingtype, out);
        apply_sublist(settings != nullptr ? settings->regexp_message : nullptr, out);
        refobj_release(held);
    }
    if (mappingtype == MAPPINGTYPE_OUT && connector != nullptr &&
        connector->force_charcode != CHARCODE_NOT_SET) {
        // Only the reported code changes; the bytes in out stay in the code they were converted
        // to.
        result = connector->force_charcode;
        xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
                "%s: %s overriding with FORCE_CHARCODE %d\n", fn, name, result);
    }
    return result;
}

// Replaces the message's MESSAGE and CHARCODE with the converted text and its code, and returns
// the new length in bytes. The converted text is built in a separate buffer first, so text may
// point into the message's own option.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *text, int len)
{
    static const char fn[] = "connector_formatmessage_in";
    connector_t *connector = cc->connector;
    int general = general_default_charcode_text();
    int src_charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, 0);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s qe-charcode %d connector default in %d global default %d\n", fn, cc->nameno,
            src_charcode, connector->default_charcode_text_in, general);
    // The connector's default stands in for a missing code before the target is chosen. A default
    // that is set but not positive becomes 0.
    if (src_charcode == CHARCODE_UNKNOWN && connector->default_charcode_text_in != CHARCODE_NOT_SET)
        src_charcode = connector->default_charcode_text_in > 0 ? connector->default_charcode_text_in
                                                               : 0;
    // The target is settled before the soft default is looked at. The soft default thus changes
    // only how the bytes are read, not the target, and it applies only if the code is still
    // unknown after the connector's first default.
    int dest_charcode = charcode_other(src_charcode, general);
    if (src_charcode == CHARCODE_UNKNOWN && connector->default_charcode_text_in_soft > 0) {
        src_charcode = connector->default_charcode_text_in_soft;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s interpreting input as %d (%s)\n", fn, cc->nameno, src_charcode,
                charset_name(src_charcode));
    }
    vbuf_t out;
    vbuf_init0(&out);
    int result = connector_formatmessage2(connector, qe, src_charcode, dest_charcode, ENCODINGS_IN,
                                          MAPPINGTYPE_IN, text, len, &out);
    // Code and text must be replaced together, since later readers of MESSAGE rely on CHARCODE to
    // decode it.
    qe_option_replaceint(qe, MGP_KEY_CHARCODE, result);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, (const char *)out.ptr, (int)out.len);
    int outlen = (int)out.len;
    vbuf_freeptr(&out);
    return outlen;
}

// Reads the message without changing it: the text goes to out and its code to the result, and also
// to *dest_charcode when that is given. A message without text gives an empty one, to which a
// forced text or a quoted original may still be added.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode,
                                int *dest_charcode, vbuf_t *out)
{
    static const char fn[] = "connector_formatmessage_out";
    connector_t *connector = cc->connector;
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s src_charcode %d default out %d\n",
            fn, cc->nameno, src_charcode, connector->default_charcode_text_out);
    int target = charcode_other(src_charcode, connector->default_charcode_text_out);
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    int result = connector_formatmessage2(connector, qe, src_charcode, target,
                                          (int)connector->supported_output_encodings,
                                          MAPPINGTYPE_OUT, text, len, out);
    if (dest_charcode != nullptr)
        *dest_charcode = result;
    return result;
}

// ---- Data coding scheme ---------------------------------------------------------------

int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode)
{
    static const char fn[] = "qe_calculate_dcs";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (qe == nullptr) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s no qe, return -1\n", fn,
                cc->nameno);
        return -1;
    }
    if (connector->force_dcs >= 0) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s connector force_dcs, return %d\n", fn, cc->nameno, connector->force_dcs);
        return connector->force_dcs;
    }
    int dcs = qe_option_getint(qe, MGP_KEY_DCS, -1);
    if (dcs >= 0) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s qe->dcs, return %d\n",
                fn, cc->nameno, dcs);
        return dcs;
    }
    int flags = ct->connector_flags[CONNECTOR_FLAGS];
    int usesubunit = flags & CONNECTOR_FLAG_USESUBUNIT;
    // A connector with the subunit flag ignores the message's class altogether. Only the two low
    // bits of a class count.
    int msgclass = qe_option_getint(qe, MGP_KEY_MSGCLASS, INT_MIN);
    // Class 1 stands for "no class" here: the data-coding groups without a class.
    int cls = msgclass == INT_MIN || usesubunit ? 1 : msgclass & 3;
    int base = 0;
    // Other protocols keep base 0. The value is used only for text without a class, and only when
    // force_dcs_text is not set.
    if (connector->protocol == PROTOCOL_CIMD2 || connector->protocol == PROTOCOL_SMPP) {
        if (charcode == CHARCODE_GSM7)
            base = connector->dcs_for_ia5;
        else if (charcode == CHARCODE_LATIN1)
            base = connector->dcs_for_latin1;
    }
    // Binary then goes out as plain 4, which has no room for a class. The CDMA test demands every
    // bit of its flag, not just one of them.
    int dcs4 = usesubunit || (flags & CONNECTOR_FLAG_CDMA) == CONNECTOR_FLAG_CDMA ||
               (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT);
    switch (charcode) {
    case CHARCODE_8BIT:
        dcs = dcs4 ? 4 : cls == 1 ? 0xF5 : 0xF4 + cls;
        break;
    case CHARCODE_UCS2:
        dcs = cls == 1 ? 8 : 0x18 + cls;
        break;
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM7:
    case CHARCODE_LATIN1:
        if (cls != 1)
            dcs = 0xF0 + cls;
        else
            dcs = connector->force_dcs_text >= 0 ? connector->force_dcs_text : base;
        break;
    default:
        dcs = 0;
        break;
    }
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s normal return for charcode %d, return %d\n", fn, cc->nameno, charcode, dcs);
    return dcs;
}

// Splits a received DCS into class and code and stores what it finds on the message. 0x18 has the
// class bit and low half 8, so it gives class 0 and UCS-2, from which qe_calculate_dcs makes 0x18
// again. 0xF6 gives class 2 and binary. A DCS stored for a message-waiting indication is what
// qe_calculate_dcs later returns ahead of any computed value, unless the connector forces one.
int qe_parsedcs(QE *qe, int dcs)
{
    static const char fn[] = "qe_parsedcs";
    int cls;
    int charcode = CHARCODE_UNKNOWN;
    if (dcs >= 128) {
        cls = dcs & 3;
        charcode = (dcs & 0x04) ? CHARCODE_8BIT : CHARCODE_UNKNOWN;
        // Message-waiting indications go on as they came.
        if ((dcs & 0xF0) == 0xC0 || (dcs & 0xF0) == 0xD0)
            qe_option_replaceint(qe, MGP_KEY_DCS, dcs);
    } else {
        // Below 128 the two low bits are a class only when bit 0x10 is set; otherwise 1 is used,
        // which means no class here.
        cls = (dcs & 0x10) ? dcs & 3 : 1;
        switch (dcs & 0x0F) {
        case 1:
            charcode = CHARCODE_GSM7;
            break;
        case 3:
            charcode = CHARCODE_LATIN1;
            break;
        case 2:
        case 4:
            charcode = CHARCODE_8BIT;
            break;
        case 8:
            charcode = CHARCODE_UCS2;
            break;
        default:
            break;
        }
    }
    xlog(XLOG_DEBUG, "%s: Converted dcs %d to msgclass %d / charcode %d\n", fn, dcs, cls,
         charcode);
    // Class 1 is not stored, matching qe_calculate_dcs, which treats a missing class as 1.
    if (cls != 1)
        qe_option_replaceint(qe, MGP_KEY_MSGCLASS, cls);
    // An unknown code is not stored, so for a DCS of 0 the message keeps the CHARCODE it had, or
    // none, and connector_formatmessage_in can apply the connector's defaults.
    if (charcode != CHARCODE_UNKNOWN)
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, charcode);
    qe_option_replaceint(qe, MGP_KEY_ORIGINAL_DCS, dcs);
    if (charcode != CHARCODE_UNKNOWN)
        qe_option_replaceint(qe, MGP_KEY_ORIGINAL_CHARCODE, charcode);
    return charcode;
}

// ---- Validity period ------------------------------------------------------------------

const char *cc_get_inbound_vp(connectorchild_t *cc, int msgvp, int *vp)
{
    connector_t *connector = cc->connector;
    if (connector->force_vp >= 0) {
        // A forced value is the connector's word: the user's bounds do not apply.
        *vp = connector->force_vp;
        return "forced";
    }
    const char *rule = nullptr;
    int value = CONNECTOR_VP_NOT_SET;
    if (msgvp != CONNECTOR_VP_NOT_SET) {
        value = msgvp;
        rule = "message";
    } else if (connector->default_vp >= 0) {
        value = connector->default_vp;
        rule = "default";
    }
    if (value != CONNECTOR_VP_NOT_SET) {
        int min_vp = 0;
        int max_vp = 0;
        // The instance's userlock keeps cc->au in place while it is used, and the user's own lock
        // covers its fields. Take them in this order; the bounds are copied so that both locks are
        // free again before they are applied.
        mutex_lock(cc->userlock);
        if (cc->au != nullptr) {
            mutex_lock(cc->au->lock);
            min_vp = cc->au->min_vp;
            max_vp = cc->au->max_vp;
            mutex_unlock(cc->au->lock);
        }
        mutex_unlock(cc->userlock);
        // A bound of 0 or less means no bound. The maximum is applied last and wins when the two
        // conflict: a value of 10 with minimum 20 and maximum 15 becomes 20 and then 15.
        if (min_vp > 0 && value < min_vp) {
            value = min_vp;
            rule = "user min";
        }
        if (max_vp > 0 && value > max_vp) {
            value = max_vp;
            rule = "user max";
        }
    }
    *vp = value;
    return rule;
}

void connector_checkvp(connectorchild_t *cc, QE *qe, int vp)
{
    static const char fn[] = "connector_checkvp";
    // Must come before cc_get_inbound_vp, which takes any negative force_vp for "not forced" and
    // would go on to the message's value.
    if (cc->connector->force_vp == FORCE_VP_CLEAR) {
        qe_option_delete(qe, MGP_KEY_VP);
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s Clearing the VP\n", fn,
                cc->nameno);
        return;
    }
    int value = CONNECTOR_VP_NOT_SET;
    const char *rule = cc_get_inbound_vp(cc, vp, &value);
    // Nothing to apply: a VP already on the message stays as it is.
    if (rule == nullptr || value < 0)
        return;
    qe_option_replaceint(qe, MGP_KEY_VP, value);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s Using %s vp = %d\n", fn,
            cc->nameno, rule, value);
}

// Gives the VP to send, without changing the message. max_vp only cuts down a VP that is set: a
// missing one comes back as CONNECTOR_VP_NOT_SET, and a negative max_vp means no limit.
int connector_get_vp(connector_t *connector, QE *qe)
{
    static const char fn[] = "connector_get_vp";
    int vp = qe_option_getint(qe, MGP_KEY_VP, CONNECTOR_VP_NOT_SET);
    if (vp != CONNECTOR_VP_NOT_SET && connector->max_vp >= 0 && vp > connector->max_vp)
        vp = connector->max_vp;
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG, "%s: %s qe `%s' is sent with vp %d\n",
            fn, nonnull_name(connector), qe_id_s(qe), vp);
    return vp;
}

// ---- TON and NPI ----------------------------------------------------------------------

int connector_automatictype(const char *address, int len)
{
    if (address == nullptr || len < 0)
        len = 0;
    for (int i = 0; i < len; i++)
        if ((address[i] < '0' || address[i] > '9') && address[i] != '+')
            return MGP_ADDRTON_ALPHANUMERIC;
    return len < 6 ? MGP_ADDRTON_SHORTCODE : MGP_ADDRTON_UNKNOWN;
}

// ton 1 for TON, 0 for NPI.
static int connector_getaddrtonnpi(connector_t *connector, QE *qe, int isdest, int outgoing,
                                   const char *address, int ton)
{
    static const char *const fn[] = {"connector_getaddrnpi", "connector_getaddrton"};
    // Both flags index arrays of two below, so any nonzero value has to become 1.
    isdest = isdest ? 1 : 0;
    outgoing = outgoing ? 1 : 0;
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG, "%s: %s %s %s address `%s'\n", fn[ton],
            nonnull_name(connector), outgoing ? "outgoing" : "incoming",
            isdest ? "dest" : "source", address != nullptr ? address : "");
    // In addressinfo the first index is 1 for forced values and 0 for defaults; -1 means not set.
    const typed_address_t *forced = &connector->addressinfo[1][isdest][outgoing];
    int value = ton ? (int)forced->ton : (int)forced->npi;
    if (value != -1)
        return value;
    static const int keys[2][2] = {{MGP_KEY_SOURCEADDRNPI, MGP_KEY_SOURCEADDRTON},
                                   {MGP_KEY_DESTADDRNPI, MGP_KEY_DESTADDRTON}};
    value = qe_option_getint(qe, keys[isdest][ton], -1);
    if (value != -1)
        return value;
    const typed_address_t *defaults = &connector->addressinfo[0][isdest][outgoing];
    // Only a source address is typed by its content, and only when the connector's flag asks for
    // it. The table then takes the place of the configured defaults.
    if (isdest || !(connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_AUTOMATICTONNPI))
        return ton ? (int)defaults->ton : (int)defaults->npi;
    // tonnpi_values: short code TON and NPI, alphanumeric TON and NPI, everything else.
    int row;
    switch (connector_automatictype(address, address != nullptr ? (int)strlen(address) : 0)) {
    case MGP_ADDRTON_SHORTCODE:
        row = 0;
        break;
    case MGP_ADDRTON_ALPHANUMERIC:
        row = 1;
        break;
    default:
        row = 2;
        break;
    }
    // Each row holds a TON followed by its NPI: the NPI of an alphanumeric address is at 2 * 1 + 1
    // = 3.
    return connector->tonnpi_values[2 * row + (ton ? 0 : 1)];
}

int connector_getaddrton(connector_t *connector, QE *qe, int isdest, int outgoing,
                         const char *address)
{
    return connector_getaddrtonnpi(connector, qe, isdest, outgoing, address, 1);
}

int connector_getaddrnpi(connector_t *connector, QE *qe, int isdest, int outgoing,
                         const char *address)
{
    return connector_getaddrtonnpi(connector, qe, isdest, outgoing, address, 0);
}

// -1 means not set in all three, so it is returned only when none of them gives a value.
static int settled_value(int forced, int value, int defval)
{
    return forced != -1 ? forced : value != -1 ? value : defval;
}

// Stores the TON on the message, where connector_getaddrton looks after the forced value. With
// neither a forced value, a given value nor a default, the option is left as it was.
void connector_setaddrton(connector_t *connector, QE *qe, int isdest, int outgoing, int value)
{
    static const char fn[] = "connector_setaddrton";
    isdest = isdest ? 1 : 0;
    outgoing = outgoing ? 1 : 0;
    int forced = connector->addressinfo[1][isdest][outgoing].ton;
    int defval = connector->addressinfo[0][isdest][outgoing].ton;
    int newval = settled_value(forced, value, defval);
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG,
            "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n", fn, nonnull_name(connector),
            isdest ? "dest" : "source", outgoing ? "out" : "in", forced, defval, value, newval);
    if (newval != -1)
        qe_option_replaceint(qe, isdest ? MGP_KEY_DESTADDRTON : MGP_KEY_SOURCEADDRTON, newval);
}

void connector_setaddrnpi(connector_t *connector, QE *qe, int isdest, int outgoing, int value)
{
    isdest = isdest ? 1 : 0;
    outgoing = outgoing ? 1 : 0;
    int newval = settled_value(connector->addressinfo[1][isdest][outgoing].npi, value,
                               connector->addressinfo[0][isdest][outgoing].npi);
    if (newval != -1)
        qe_option_replaceint(qe, isdest ? MGP_KEY_DESTADDRNPI : MGP_KEY_SOURCEADDRNPI, newval);
}

// ---- Small lookups --------------------------------------------------------------------

int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high)
{
    int forced = connector_foption_getint(cc->connector, MGP_KEY_PRIORITY, INT_MIN);
    if (forced != INT_MIN)
        return forced;
    int xpriority = qe_option_getint(qe, MGP_KEY_XPRIORITY, INT_MIN);
    if (xpriority != INT_MIN)
        return xpriority;
    return qe_option_getint(qe, MGP_KEY_PRIORITY, 0) == 1 ? high : low;
}

int connector_getprotocolid(connector_t *connector, QE *qe, int defval)
{
    return connector_fqeoption_getint(connector, qe, MGP_KEY_PROTOCOLID, defval);
}

const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len)
{
    return connector_fqeoption_get2(connector, qe, MGP_KEY_PROTOCOLID, len);
}

// Returns a keyword buffer that belongs to the caller, or NULL with *len 0 when the message has
// none. The work is done on a copy, so the message's own KEYWORD is unchanged.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len)
{
    int klen = 0;
    const char *keyword = qe_option_get2(qe, MGP_KEY_KEYWORD, &klen);
    if (keyword == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    vbuf_t buf;
    vbuf_init0(&buf);
    vbuf_append2(&buf, keyword, klen);
    if (connector != nullptr) {
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        // The patterns run before the mapping here, the reverse of connector_formatmessage2, so
        // keyword patterns see the keyword as the message holds it.
        apply_sublist(settings->regexp_keyword, &buf);
        apply_mapping(settings->mapping, MAPPINGTYPE_OUT, &buf);
        refobj_release(held);
    }
    // The length is read before vbuf_steal takes the bytes out of the buffer.
    if (len != nullptr)
        *len = (int)buf.len;
    char *result = vbuf_steal(&buf);
    vbuf_freeptr(&buf);
    return result;
}

// Appends the address packed by gsm_encode, preceded by the count that call returns, cut to one
// byte and written as two hex digits: a count of 18 becomes "12". The count must come first, hence
// the separate buffer for the packed part. The result is the whole length of out, including
// anything it held before the call.
int encode_alphanumeric_address(const char *address, vbuf_t *out)
{
    vbuf_t packed;
    vbuf_init0(&packed);
    int semioctets = gsm_encode(address, &packed, address != nullptr ? (int)strlen(address) : 0, 0);
    vbuf_append_int_hex(out, (uint64_t)(semioctets & 0xFF), 2);
    vbuf_appendbuf(out, &packed);
    vbuf_freeptr(&packed);
    return vbuf_length(out);
}
