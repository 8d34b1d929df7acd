// Connectors from configuration: one reading walks the CONNECTOR sections, refills the
// connector of each name in place or creates and registers a new one, and leaves the
// connectors whose section has gone registered but removed.
#include "routing/connectorsetup.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connector/ccfailure.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/orphans.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"

char *routedlr_name = nullptr;
int connectorlogdb = 0;

#define PROTOCOL_BIT(p) (1u << (p))

// Connector log lines of the reader: the connector's own level decides.
static int setup_logcheck(void *connector, int level)
{
    return connector_logcheck(static_cast<connector_t *>(connector), level);
}

#define SETUP_LOG(c, level, ...) \
    xlog_cb(setup_logcheck, (c), (c)->rotate_params, (level), __VA_ARGS__)

// ---- registry -------------------------------------------------------------------------

static void free_connector(void *connector)
{
    connector_free(static_cast<connector_t *>(connector));
}

void connector_reset_instances(connector_t *connector)
{
    if (connector == nullptr)
        return;
    mutex_lock(connector->flaglock);
    connector->instances = 0;
    connector->flags2 |= CONNECTOR_FLAG2_REMOVED;
    mutex_unlock(connector->flaglock);
}

static void reset_instances_cb(void *connector, void *)
{
    connector_reset_instances(static_cast<connector_t *>(connector));
}

// ---- reading helpers ------------------------------------------------------------------

static int64_t key_long(conf_section_t *section, conf_name_t key, int64_t defval)
{
    return dynconf3_section_get_long_value(section, key, defval);
}

static int key_found(conf_section_t *section, conf_name_t key)
{
    int found = 0;
    dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    return found;
}

// The key's text in the context's scratch buffer, or NULL when the key is absent.
static const char *key_text(creation_t *ctx, conf_section_t *section, conf_name_t key)
{
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &ctx->vbuf, &found);
    return found ? vbuf_notnull(ctx->vbuf) : nullptr;
}

static const char *keyname(conf_name_t key)
{
    const char *name = dynconf3_get_keyname(key);
    return name != nullptr ? name : "";
}

// The names of the protocols in a mask that the option messages name.
static void protocol_list(uint32_t protocols, char *out, size_t size)
{
    static const protocol_t named[] = {PROTOCOL_CIMD2, PROTOCOL_DLL,  PROTOCOL_EBE,
                                       PROTOCOL_GSM,   PROTOCOL_HTTP, PROTOCOL_MM7,
                                       PROTOCOL_SMPP,  PROTOCOL_SMTP, PROTOCOL_UCP};
    out[0] = '\0';
    for (protocol_t p : named) {
        if ((protocols & PROTOCOL_BIT(p)) == 0)
            continue;
        if (out[0] != '\0')
            strncat(out, " and ", size - strlen(out) - 1);
        strncat(out, connector_getprotocolstr(p), size - strlen(out) - 1);
    }
}

// A present key that only some connectors may carry: 1 when this one may. A misplaced
// key is ignored, and fails the check run.
static int connector_valid_option(creation_t *ctx, conf_name_t key, int dir, uint32_t protocols)
{
    static const char fn[] = "connector_valid_option";
    connector_t *c = ctx->connector;
    int valid = 1;
    char list[128];
    if (dir == CONNECTOR_TYPE_OUT && c->type == CONNECTOR_TYPE_IN) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: connector `%s' has option `%s', which can only be used with outgoing "
                  "connectors\n",
                  fn, c->name, keyname(key));
        valid = 0;
    } else if (dir == CONNECTOR_TYPE_IN && c->type == CONNECTOR_TYPE_OUT) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: connector `%s' has option `%s', which can only be used with incoming "
                  "connectors\n",
                  fn, c->name, keyname(key));
        valid = 0;
    } else if (protocols != 0 && (protocols & PROTOCOL_BIT(c->protocol)) == 0) {
        protocol_list(protocols, list, sizeof list);
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: connector `%s' has option `%s', which can only be used with the "
                  "protocols %s\n",
                  fn, c->name, keyname(key), list);
        valid = 0;
    }
    if (!valid && ctx->test)
        ctx->rc = -1;
    return valid;
}

// A key with a direction or protocol restriction counts only when present and allowed.
static int restricted_key(creation_t *ctx, conf_section_t *section, conf_name_t key, int dir,
                          uint32_t protocols)
{
    return key_found(section, key) && connector_valid_option(ctx, key, dir, protocols);
}

static void set_bits(int *word, uint32_t bits, int on)
{
    if (on)
        *word |= (int)bits;
    else
        *word &= ~(int)bits;
}

static int *flag_word(connector_t *c, int index)
{
    if (index == CONNECTOR_FLAGS2)
        return &c->flags2;
    return index == CONNECTOR_FLAGS3 ? &c->flags3 : &c->flags;
}

// ---- the key tables -------------------------------------------------------------------

// A boolean key that carries one or more bits of a flag word. Without a restriction the
// key sets or clears the bits and an absent key leaves them as the defaults before made
// them; with one, only a present and allowed key changes them.
struct flag_key_t {
    conf_name_t key;
    int word;
    uint32_t bits;
    int dir; // 0, CONNECTOR_TYPE_IN or CONNECTOR_TYPE_OUT
    uint32_t protocols; // 0: every protocol
};

#define P(p) PROTOCOL_BIT(PROTOCOL_##p)

// In reading order: where two keys share bits, the later one wins.
static const flag_key_t flag_keys[] = {
    {CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, CONNECTOR_FLAGS, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE, 0, 0},
    {CONF_CONNECTOR_PRESERVESAR, CONNECTOR_FLAGS, CONNECTOR_FLAG_PRESERVESAR, 0, 0},
    {CONF_CONNECTOR_UDHVIAOPTIONAL, CONNECTOR_FLAGS, CONNECTOR_FLAG_UDHVIAOPTIONAL, 0, P(HTTP) | P(SMPP)},
    {CONF_CONNECTOR_CDMA, CONNECTOR_FLAGS, CONNECTOR_FLAG_CDMA, 0, P(SMPP)},
    {CONF_CONNECTOR_SUPPRESS_ZOVHEADERS, CONNECTOR_FLAGS, CONNECTOR_FLAG_SUPPRESS_ZOVHEADERS, 0, P(SMTP)},
    {CONF_CONNECTOR_MTBILLING, CONNECTOR_FLAGS, CONNECTOR_FLAG_MTBILLING, 0, P(UCP)},
    {CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, CONNECTOR_FLAGS, CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE, 0, P(SMPP)},
    {CONF_CONNECTOR_DLRIGNOREKEYWORD, CONNECTOR_FLAGS, CONNECTOR_FLAG_DLRIGNOREKEYWORD, 0, 0},
    {CONF_CONNECTOR_STATIC, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC, CONNECTOR_TYPE_OUT, 0},
    {CONF_CONNECTOR_NOBINARYMAPPING, CONNECTOR_FLAGS, CONNECTOR_FLAG_NOBINARYMAPPING, 0, 0},
    {CONF_CONNECTOR_NOUCS2MAPPING, CONNECTOR_FLAGS, CONNECTOR_FLAG_NOUCS2MAPPING, 0, 0},
    {CONF_CONNECTOR_USESENDER, CONNECTOR_FLAGS, CONNECTOR_FLAG_USESENDER, CONNECTOR_TYPE_IN, P(SMTP)},
    {CONF_CONNECTOR_USESUBJECT, CONNECTOR_FLAGS, CONNECTOR_FLAG_USESUBJECT, CONNECTOR_TYPE_IN, P(SMTP)},
    {CONF_CONNECTOR_USEPRIORITY, CONNECTOR_FLAGS, CONNECTOR_FLAG_USEPRIORITY, CONNECTOR_TYPE_IN, P(SMTP)},
    {CONF_CONNECTOR_USEDELTIME, CONNECTOR_FLAGS, CONNECTOR_FLAG_USEDELTIME, 0, 0},
    {CONF_CONNECTOR_NODLR, CONNECTOR_FLAGS, CONNECTOR_FLAG_NODLR, 0, 0},
    {CONF_CONNECTOR_CMR, CONNECTOR_FLAGS, CONNECTOR_FLAG_CMR, 0, 0},
    {CONF_CONNECTOR_FORCECLOSE, CONNECTOR_FLAGS, CONNECTOR_FLAG_FORCECLOSE, 0, P(HTTP) | P(DLL)},
    {CONF_CONNECTOR_GSMNOSCA, CONNECTOR_FLAGS, CONNECTOR_FLAG_GSMNOSCA, 0, P(GSM)},
    {CONF_CONNECTOR_HEXID, CONNECTOR_FLAGS, CONNECTOR_FLAG_HEXID, 0, P(SMPP)},
    {CONF_CONNECTOR_ALLOWROUTE, CONNECTOR_FLAGS, CONNECTOR_FLAG_ALLOWROUTE, CONNECTOR_TYPE_IN, 0},
    {CONF_CONNECTOR_AUTOMATICTONNPI, CONNECTOR_FLAGS, CONNECTOR_FLAG_AUTOMATICTONNPI, 0, 0},
    {CONF_CONNECTOR_USESUBUNIT, CONNECTOR_FLAGS, CONNECTOR_FLAG_USESUBUNIT, 0, P(SMPP)},
    {CONF_CONNECTOR_SOURCEADDR_GSM, CONNECTOR_FLAGS, CONNECTOR_FLAG_SOURCEADDR_GSM, 0, P(SMPP)},
    {CONF_CONNECTOR_REJECT_EMPTY, CONNECTOR_FLAGS, CONNECTOR_FLAG_REJECT_EMPTY, 0, 0},
    {CONF_CONNECTOR_REVDLR, CONNECTOR_FLAGS, CONNECTOR_FLAG_REVDLR, 0, 0},
    {CONF_CONNECTOR_REVDLR_IN, CONNECTOR_FLAGS, CONNECTOR_FLAG_REVDLR_IN, 0, 0},
    {CONF_CONNECTOR_DSN, CONNECTOR_FLAGS, CONNECTOR_FLAG_DSN, CONNECTOR_TYPE_OUT, P(SMTP)},
    {CONF_CONNECTOR_SYSTEM_OPTIONS, CONNECTOR_FLAGS, CONNECTOR_FLAG_SYSTEM_OPTIONS, 0, P(EBE)},
    {CONF_CONNECTOR_USE_RESPONSE, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_USE_RESPONSE, 0, 0},
    {CONF_CONNECTOR_DLR_ERR_HEX, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_ERR_HEX, 0, P(SMPP)},
    {CONF_CONNECTOR_USE_DCS4_FOR_8BIT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, 0, 0},
    {CONF_CONNECTOR_RELATIVE_VP, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_RELATIVE_VP, 0, P(CIMD2) | P(SMPP)},
    {CONF_CONNECTOR_NOCHARGEFAILED, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_NOCHARGEFAILED, CONNECTOR_TYPE_OUT, 0},
    {CONF_CONNECTOR_CHARCODE_CONVERT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_CHARCODE_CONVERT, 0, 0},
    {CONF_CONNECTOR_MERGE, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_MERGE, 0, 0},
    {CONF_CONNECTOR_SPLIT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SPLIT, 0, 0},
    {CONF_CONNECTOR_SAVE_SMSCIDS_IN, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, 0},
    {CONF_CONNECTOR_ACISIONMODE, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ACISIONMODE, 0, P(UCP)},
    {CONF_CONNECTOR_PRE_SPLIT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_PRE_SPLIT, CONNECTOR_TYPE_IN, P(HTTP) | P(SMTP)},
    {CONF_CONNECTOR_CDMA_NO_PORTS, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_CDMA_NO_PORTS, 0, P(SMPP)},
    {CONF_CONNECTOR_DLR_SUPPORT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT, 0, 0},
    {CONF_CONNECTOR_SET_DLR_TEXT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SET_DLR_TEXT, 0, 0},
    {CONF_CONNECTOR_SAVE_SMSCIDS_OUT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS, 0, 0},
    {CONF_CONNECTOR_SAVE_SMSCIDS, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS, 0, 0},
    {CONF_CONNECTOR_SUPPRESS_FAKE_DLR, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR, 0, 0},
    {CONF_CONNECTOR_SOURCEADDR_IN_DLR, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SOURCEADDR_IN_DLR, 0, P(CIMD2)},
    {CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN, 0, 0},
    {CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT, 0, 0},
    {CONF_CONNECTOR_REROUTE_ON_FAIL, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REROUTE_ON_FAIL, 0, 0},
    {CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF, 0, 0},
    {CONF_CONNECTOR_ALLOW_INJECT_DLR, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ALLOW_INJECT_DLR, 0, P(MGP) | P(HTTP) | P(DLL)},
    {CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE, 0, 0},
    {CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 0, 0},
    {CONF_CONNECTOR_CHARGE_SENT_PDUS, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_CHARGE_SENT_PDUS, 0, 0},
    {CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS, 0, 0},
    {CONF_CONNECTOR_ENABLE_MESSAGEOPTION, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION, 0, 0},
    {CONF_CONNECTOR_GSMNOSCA_IN, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_GSMNOSCA_IN, 0, P(GSM)},
    {CONF_CONNECTOR_ALLOW_QPRIORITY, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_ALLOW_QPRIORITY, CONNECTOR_TYPE_IN, P(HTTP)},
    {CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE, 0, 0},
    {CONF_CONNECTOR_MERGE_IN, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_MERGE_IN, 0, 0},
    {CONF_CONNECTOR_DLR_TO_SAME_IP, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_DLR_TO_SAME_IP, 0, 0},
    {CONF_CONNECTOR_ENABLE_MESSAGEBODY, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_ENABLE_MESSAGEBODY, 0, 0},
    {CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE, 0, 0},
    {CONF_CONNECTOR_RELATIVE_DELTIME, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_RELATIVE_DELTIME, 0, P(CIMD2) | P(SMPP)},
    {CONF_CONNECTOR_REJECT_UNMATCHED_FRAGMENTS, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS, 0, 0},
};

// An integer key that fills one member. Without a restriction an absent key gives
// defval, or leaves the member as the defaults before made it (keep); with one, only a
// present and allowed key changes the member.
struct int_key_t {
    conf_name_t key;
    int connector_t::*member;
    int defval;
    int keep;
    int dir;
    uint32_t protocols;
};

static const int_key_t int_keys[] = {
    {CONF_CONNECTOR_LOGMESSAGE, &connector_t::logmessage, 0, 0, 0, 0},
    {CONF_CONNECTOR_MAXTRIES, &connector_t::qemaxtries, 0, 0, 0, 0},
    {CONF_CONNECTOR_RETRYTIME, &connector_t::retrytime, 30, 0, 0, 0},
    {CONF_CONNECTOR_MAXFAILEDCONNECTS, &connector_t::maxfailedconnects, 3, 0, 0, 0},
    {CONF_CONNECTOR_MAXFAILEDSLEEP, &connector_t::maxfailedsleep, 60, 0, 0, 0},
    {CONF_CONNECTOR_OPSENTEXPIRES, &connector_t::opsentexpires, 30, 0, 0, 0},
    {CONF_CONNECTOR_OPS_MAXEXPIRED, &connector_t::opsmaxexpired, 0, 1, 0, P(UCP) | P(CIMD2) | P(SMPP) | P(OIS)},
    {CONF_CONNECTOR_FIRST_TRN, &connector_t::first_trn, 1, 0, 0, 0},
    {CONF_CONNECTOR_MESSAGELENGTH, &connector_t::messagelength, 0, 1, 0, 0},
    {CONF_CONNECTOR_DEFAULT_VP, &connector_t::default_vp, INT_MIN, 0, 0, 0},
    {CONF_CONNECTOR_MAX_VP, &connector_t::max_vp, -1, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_QPRIORITY, &connector_t::qpriority, 3, 0, 0, 0},
    {CONF_CONNECTOR_DELAYFIRSTMESSAGE, &connector_t::delayfirstmessage, 0, 0, 0, 0},
    {CONF_CONNECTOR_WAITDELAY, &connector_t::waitdelay, 0, 0, 0, 0},
    {CONF_CONNECTOR_WAITBEFORECONNECT, &connector_t::waitbeforeconnect, 0, 0, 0, 0},
    {CONF_CONNECTOR_POLLRECEIVE, &connector_t::pollreceive, 0, 0, 0, 0},
    {CONF_CONNECTOR_DLRMINMATCHLENGTH, &connector_t::dlrminmatchlength, 0, 1, 0, 0},
    {CONF_CONNECTOR_DLR_IDSTRIP, &connector_t::dlr_idstrip, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_CHARCODE, &connector_t::force_charcode, INT_MIN, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_DCS, &connector_t::force_dcs, -1, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_DCS_TEXT, &connector_t::force_dcs_text, -1, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_DESTPORT_IN, &connector_t::destport_in, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &connector_t::sourceport_in, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, &connector_t::replace_if_present, 0, 1, CONNECTOR_TYPE_OUT, P(SMPP)},
    {CONF_CONNECTOR_MAXQUEUESIZE, &connector_t::maxqueuesize, 0, 1, 0, 0},
    {CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &connector_t::maxqueuesize_soft, 0, 1, 0, 0},
    {CONF_CONNECTOR_MMS_TEXT_CHARSET, &connector_t::mms_charcode, 0, 0, 0, 0},
    {CONF_CONNECTOR_DCS_FOR_GSM7, &connector_t::dcs_for_ia5, 0, 1, 0, 0},
    {CONF_CONNECTOR_DCS_FOR_LATIN1, &connector_t::dcs_for_latin1, 0, 1, 0, 0},
    {CONF_CONNECTOR_ESMCLASS_CLEARMASK, &connector_t::esmclass_clearmask, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MNC, &connector_t::smpp_key_for_mnc, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MCC, &connector_t::smpp_key_for_mcc, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, &connector_t::smpp_key_for_mncmcc, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MSC, &connector_t::smpp_key_for_msc, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, &connector_t::smpp_key_for_imsi, 0, 1, 0, P(SMPP)},
    {CONF_CONNECTOR_DEFAULT_NT, &connector_t::ucp_default_nt, 0, 1, 0, P(UCP)},
};

#undef P

// ---- protocols ------------------------------------------------------------------------

struct protocol_entry_t {
    const char *value;
    protocol_t protocol;
    subprotocol_t subprotocol;
};

// The values of PROTOCOL. The forms ending in S ask for TLS, which the TLS settings of
// the connector take up; here they name the same protocol.
static const protocol_entry_t protocol_table[] = {
    {"EBE", PROTOCOL_EBE, SUBPROTOCOL_DEFAULT},
    {"MGP", PROTOCOL_MGP, SUBPROTOCOL_DEFAULT},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT},
};

static const protocol_entry_t *protocol_lookup(const char *value)
{
    for (const protocol_entry_t &e : protocol_table)
        if (strcasecmp(e.value, value) == 0)
            return &e;
    return nullptr;
}

static int is_mms_protocol(int protocol)
{
    return protocol == PROTOCOL_MM1 || protocol == PROTOCOL_EAIF || protocol == PROTOCOL_MM7 ||
           protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP;
}

// The output encodings a protocol can carry: bits 0x1 GSM default alphabet, 0x2 packed
// GSM, 0x8 UTF-8, 0x10 UTF-16, 0x20 Latin-1, 0x40 UTF-8 for JSON, 0x100 hexadecimal.
static uint32_t protocol_output_encodings(const connector_t *c)
{
    switch (c->protocol) {
    case PROTOCOL_HTTP:
        return c->subprotocol == SUBPROTOCOL_JSON ? 0x140 : 0x28;
    case PROTOCOL_SMTP:
    case PROTOCOL_DLL:
        return 0x28;
    case PROTOCOL_UCP:
    case PROTOCOL_OIS:
        return 0x11;
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return 0x31;
    case PROTOCOL_GSM:
        return 0x12;
    case PROTOCOL_ROUTE:
        return c->supported_output_encodings;
    default:
        return is_mms_protocol(c->protocol) ? 0x30 : 0x138;
    }
}

// ---- one section ----------------------------------------------------------------------

// The events of LOGDB_EVENTS as a mask of connector-log events; 0 when it names none.
static int logdb_events_mask(const char *text)
{
    int mask = 0;
    const char *p = text;
    while (*p != '\0') {
        p += strspn(p, " \t");
        if (strncmp(p, "CONNECT", 7) == 0)
            mask |= 0x3;
        else if (strncmp(p, "LOGIN", 5) == 0)
            mask |= 0xC;
        else if (strncmp(p, "MESSAGE", 7) == 0)
            mask |= 0x3FF0;
        else if (strncmp(p, "ALL", 3) == 0)
            mask = -1;
        const char *comma = strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return mask;
}

// Levels, rotation and what goes to the database log. 0, or -1 to abort.
static int setup_logging(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    mutex_lock(c->log_lock);
    c->loglevel = (int)key_long(section, CONF_CONNECTOR_LOGLEVEL, log_get_connector_level());
    c->dlr_loglevel = (int)key_long(section, CONF_CONNECTOR_DLR_LOGLEVEL, log_get_dlr_level());
    mutex_unlock(c->log_lock);

    if (c->rotate_params != nullptr) {
        *c->rotate_params = rotate_params_t{0, 0, 0};
        const char *rotate = key_text(ctx, section, CONF_CONNECTOR_ROTATELOGS);
        if (rotate != nullptr && *rotate != '\0' &&
            log_parse_rotate_values("ROTATELOGS", rotate, c->rotate_params) == 0) {
            SETUP_LOG(c, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", fn,
                      c->name, rotate);
            if (ctx->test)
                return -1;
        }
    }

    c->logdb_mask = key_long(section, CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) > 0 ? -1 : 0;
    int lognames = dynconf3_get_long_value(ctx->dc3, CONF_CONNECTORLOG_NAMES, 0) > 0;
    set_bits(&c->flags3, CONNECTOR_FLAG3_LOG_NAMES,
             key_long(section, CONF_CONNECTOR_LOG_NAMES, lognames) > 0);

    // The events only narrow a database log that is on.
    const char *events = key_text(ctx, section, CONF_CONNECTOR_LOGDB_EVENTS);
    if (events == nullptr)
        events = vbuf_notnull(ctx->logdb_events);
    if (c->logdb_mask != 0 && *events != '\0') {
        int mask = logdb_events_mask(events);
        if (mask != 0) {
            c->logdb_mask = mask;
            SETUP_LOG(c, XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", fn,
                      c->name, (unsigned)mask);
        } else {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n", fn,
                      c->name, events);
            if (ctx->test)
                return -1;
            c->logdb_mask = -1;
        }
    }
    return 0;
}

// The protocol and the direction of a new connector. 0, or -1 to abort.
static int setup_protocol(creation_t *ctx, conf_section_t *section, const char *name)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *value = key_text(ctx, section, CONF_CONNECTOR_PROTOCOL);
    if (value == nullptr || *value == '\0') {
        SETUP_LOG(c, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", fn, name);
        return -1;
    }
    if (strcasecmp(value, "HTTP-WS") == 0) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. "
                  "Consider using PROTOCOL=DLL instead.\n",
                  fn, name);
        return -1;
    }
    const protocol_entry_t *e = protocol_lookup(value);
    if (e == nullptr) {
        SETUP_LOG(c, XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n", fn, value,
                  name);
        return -1;
    }
    c->protocol = e->protocol;
    c->subprotocol = e->subprotocol;
    if (c->protocol == PROTOCOL_ROUTE) {
        c->type = CONNECTOR_TYPE_OUT;
        return 0;
    }
    const char *type = key_text(ctx, section, CONF_CONNECTOR_TYPE);
    if (type == nullptr || *type == '\0') {
        // A connector without instances needs no direction.
        if (c->instances > 0) {
            SETUP_LOG(c, XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n", fn, name);
            return -1;
        }
        c->type = 0;
    } else if (strcasecmp(type, "INCOMING") == 0) {
        c->type = CONNECTOR_TYPE_IN;
    } else if (strcasecmp(type, "OUTGOING") == 0) {
        c->type = CONNECTOR_TYPE_OUT;
    } else {
        SETUP_LOG(c, XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n", fn, type,
                  name);
        return -1;
    }
    return 0;
}

// What the protocol and the direction give before the keys are read. 0, or -1 to abort.
static int setup_protocol_defaults(connector_t *c)
{
    static const char fn[] = "connector_createone";
    const char *protoname = connector_getprotocolstr(c->protocol);
    c->supported_output_encodings = protocol_output_encodings(c);
    if (c->protocol == PROTOCOL_HTTP && (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR ||
                                         c->subprotocol == SUBPROTOCOL_TYNTEC_HLR))
        c->flags |= CONNECTOR_FLAG_NODLR;

    if (c->type == CONNECTOR_TYPE_OUT) {
        if (c->protocol == PROTOCOL_HTTP)
            c->smscop = (mgp_operation_t)3;
        if (c->protocol == PROTOCOL_SMTP) {
            c->default_charcode_text_out = CHARCODE_LATIN1;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        }
        if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI) {
            kax_free(c->waitfor);
            c->waitfor = xstrdup(">");
        }
        if (c->protocol == PROTOCOL_MGP) {
            SETUP_LOG(c, XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", fn,
                      protoname, c->name);
            return -1;
        }
    } else if (c->type == CONNECTOR_TYPE_IN) {
        c->idletimeout = 60;
        if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI) {
            vbuf_destroy(c->prompt);
            c->prompt = vbuf_createbuf(">\n");
        }
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_EBE ||
            c->protocol == PROTOCOL_FAX || c->protocol == PROTOCOL_DLL) {
            SETUP_LOG(c, XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n", fn,
                      protoname, c->name);
            return -1;
        }
    }
    SETUP_LOG(c, XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", fn, c->name,
              c->type == CONNECTOR_TYPE_IN ? "incoming" : "outgoing", protoname);

    // Short codes and alphanumeric senders; the pair for other addresses comes with the
    // address settings.
    c->tonnpi_values[0] = 3;
    c->tonnpi_values[1] = 0;
    c->tonnpi_values[2] = 5;
    c->tonnpi_values[3] = 0;

    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        c->default_charcode_text_in_soft = CHARCODE_GSM7;
        c->default_charcode_text_out = CHARCODE_GSM7;
        break;
    case PROTOCOL_MGP:
        c->flags |= CONNECTOR_FLAG_ALLOWROUTE;
        break;
    case PROTOCOL_HTTP:
        c->idletimeout = 30;
        if (c->type == CONNECTOR_TYPE_OUT)
            c->messagelength = INT_MAX;
        break;
    case PROTOCOL_GSM:
        c->flags3 &= ~CONNECTOR_FLAG3_GSMNOSCA_IN;
        break;
    case PROTOCOL_EBE:
        c->idletimeout = 30;
        c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    default:
        break;
    }
    if (c->protocol == PROTOCOL_CIMD2)
        c->flags2 |= CONNECTOR_FLAG2_RELATIVE_VP;
    if (c->protocol == PROTOCOL_SMPP) {
        c->interfaceversion = 34;
        c->flags2 |=
            CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    }
    if (is_mms_protocol(c->protocol))
        c->default_msgtype = MGP_MSGTYPE_MMS;
    if (c->protocol == PROTOCOL_MM7) {
        kax_free(c->interfaceversion_str);
        c->interfaceversion_str =
            xstrdup(c->subprotocol == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    }
    return 0;
}

static void read_flag_keys(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    // Defaults that depend on the global settings.
    set_bits(&c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEBODY, !ctx->disable_messagebody);
    set_bits(&c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION, !ctx->disable_messageoption);

    for (const flag_key_t &k : flag_keys) {
        int *word = flag_word(c, k.word);
        if (k.dir != 0 || k.protocols != 0) {
            if (restricted_key(ctx, section, k.key, k.dir, k.protocols))
                set_bits(word, k.bits, key_long(section, k.key, 0) > 0);
        } else {
            set_bits(word, k.bits, key_long(section, k.key, (*word & (int)k.bits) != 0) > 0);
        }
    }
    if (key_long(section, CONF_CONNECTOR_BINARYMAPPING, 0) > 0)
        c->flags &= ~CONNECTOR_FLAG_NOBINARYMAPPING;
    // A given HEXID decides the ids whatever the interface version says.
    if (c->protocol == PROTOCOL_SMPP && key_found(section, CONF_CONNECTOR_HEXID))
        c->flags2 |= CONNECTOR_FLAG2_HEXID_GIVEN;
    // The key cannot turn a global PDU log off.
    set_bits(&c->flags, CONNECTOR_FLAG_PDULOG,
             ctx->pdulog || key_long(section, CONF_CONNECTOR_PDULOG, 0) > 0);
    set_bits(&c->flags2, CONNECTOR_FLAG2_PDULOGDB,
             ctx->pdulogdb || key_long(section, CONF_CONNECTOR_PDULOGDB, 0) > 0);
    if ((c->flags3 & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS) != 0 &&
        (c->flags2 & CONNECTOR_FLAG2_MERGE) == 0 && (c->flags3 & CONNECTOR_FLAG3_MERGE_IN) == 0) {
        SETUP_LOG(c, XLOG_INFO,
                  "%s: REJECT_UNMATCHED_FRAGMENTS is only meaningful with either MERGE or "
                  "MERGE_IN\n",
                  "connector_createone");
        c->flags3 &= ~CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS;
    }
}

static void read_int_keys(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    for (const int_key_t &k : int_keys) {
        if (k.dir != 0 || k.protocols != 0) {
            if (restricted_key(ctx, section, k.key, k.dir, k.protocols))
                c->*k.member = (int)key_long(section, k.key, c->*k.member);
        } else {
            c->*k.member = (int)key_long(section, k.key, k.keep ? c->*k.member : k.defval);
        }
    }
}

static void free_vbuf(void *vbuf) { vbuf_destroy(static_cast<vbuf_t *>(vbuf)); }

// The retry rules of every RETRYSCHEME file of the section, in order.
static void read_retryscheme(connector_t *c, conf_section_t *section)
{
    pbuf_t *values = pbuf_create(2, 2, free_vbuf);
    dynconf3_section_append_pbuf(section, CONF_CONNECTOR_RETRYSCHEME, CONF_TYPE_STRING, values);
    if (pbuf_size(values) > 0) {
        pbuf_t *names = pbuf_create(pbuf_size(values), 2, PBUF_NOFREE);
        for (int i = 0; i < pbuf_size(values); i++)
            pbuf_append(names, (void *)vbuf_tostring((vbuf_t *)pbuf_getat(values, i)));
        c->retryscheme = connector_retryscheme_loadlist(names);
        pbuf_free(names);
    }
    pbuf_free(values);
}

// The keys with a rule of their own. 0, or -1 to abort.
static int read_other_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;

    int dlr = (int)key_long(section, CONF_CONNECTOR_DEFAULT_DLR, 0);
    c->default_dlr_in = (dlrvalue_t)key_long(section, CONF_CONNECTOR_DEFAULT_DLR_IN, dlr);
    c->default_dlr_out = (dlrvalue_t)key_long(section, CONF_CONNECTOR_DEFAULT_DLR_OUT, dlr);
    int force = (int)key_long(section, CONF_CONNECTOR_FORCE_DLR, -1);
    c->force_dlr_in = (dlrvalue_t)key_long(section, CONF_CONNECTOR_FORCE_DLR_IN, force);
    c->force_dlr_out = (dlrvalue_t)key_long(section, CONF_CONNECTOR_FORCE_DLR_OUT, force);
    c->dlr_expires_status = (mgp_status_t)key_long(section, CONF_CONNECTOR_DLR_EXPIRES_STATUS, 0);
    c->smscop = (mgp_operation_t)key_long(section, CONF_CONNECTOR_DEFAULT_SMSCOP, c->smscop);
    c->msgdelay = (int)key_long(section, CONF_CONNECTOR_MSGDELAY, 0) * 100;
    c->simulate = key_long(section, CONF_CONNECTOR_SIMULATE, 0) > 0 ? 1 : 0;

    c->persistent_instances =
        (int)key_long(section, CONF_CONNECTOR_PERSISTENT_INSTANCES, c->instances);
    SETUP_LOG(c, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", fn,
              c->name, c->persistent_instances);

    int longmessage = (int)key_long(section, CONF_CONNECTOR_LONGMESSAGE, 4);
    if (longmessage < 1)
        longmessage = 1;
    if (longmessage > 255) {
        SETUP_LOG(c, XLOG_DEBUG,
                  "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n", fn,
                  longmessage, c->name);
        longmessage = 255;
    }
    c->longmessage = longmessage;

    // Empty: the messages lose their validity period.
    const char *vp = key_text(ctx, section, CONF_CONNECTOR_FORCE_VP);
    if (vp != nullptr) {
        char *end = nullptr;
        long v = strtol(vp, &end, 10);
        if (*vp == '\0')
            c->force_vp = -2;
        else if (*end == '\0' && v >= INT_MIN && v <= INT_MAX)
            c->force_vp = (int)v;
        else
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: Connector %s has non-numeric parameter `%s': `%s'\n", fn, c->name,
                      "FORCE_VP", vp);
    }

    const uint32_t smpp = PROTOCOL_BIT(PROTOCOL_SMPP);
    if (restricted_key(ctx, section, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, smpp)) {
        int64_t format = key_long(section, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0);
        if (format < 0 || format > 7) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: %s Value %lld for DLR_TEXT_FORMAT is invalid, must be between 0 and "
                      "7.\n",
                      fn, c->name, (long long)format);
            if (ctx->test)
                return -1;
            format = 0;
        }
        c->dlr_text_format = (int)format;
    }

    const char *limit = key_text(ctx, section, CONF_CONNECTOR_ERROR_LIMIT);
    if (limit != nullptr) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        if (dynconf_parse_rotate_values("ERROR_LIMIT", limit, vals, &nvals, &unit) != 0) {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", fn, c->name,
                      limit);
            if (ctx->test)
                return -1;
        } else if (nvals != 2) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n", fn,
                      c->name, limit);
            if (ctx->test)
                return -1;
        } else {
            c->error_limit_interval = (int)(vals[0] * dynconf_time_unit(unit));
            c->error_limit_maxcount = (int)vals[1];
        }
    }

    read_retryscheme(c, section);

    const char *waitfor = key_text(ctx, section, CONF_CONNECTOR_WAITFOR);
    if (waitfor != nullptr) {
        kax_free(c->waitfor);
        c->waitfor = xstrdup(waitfor);
    }
    // The SMPP time zone; other protocols have none.
    if (c->protocol == PROTOCOL_SMPP) {
        const char *tz = key_text(ctx, section, CONF_CONNECTOR_SMPPTZ);
        if (tz == nullptr)
            tz = vbuf_notnull(ctx->smpptz);
        if (*tz != '\0')
            c->tz = xstrdup(tz);
    }
    return 0;
}

// The reading's defaults of everything it recomputes; the held, forced-closed,
// state-machine and implicit-TLS bits stay.
static void reset_connector(creation_t *ctx, connector_t *c)
{
    c->flags = (c->flags & CONNECTOR_FLAG_HOLD) | CONNECTOR_FLAG_NOBINARYMAPPING |
               CONNECTOR_FLAG_NOUCS2MAPPING;
    // This also clears the removed bit: the connector is configured.
    c->flags2 = (c->flags2 & CONNECTOR_FLAG2_FORCED_CLOSE) | CONNECTOR_FLAG2_SOURCEADDR_IN_DLR;
    c->flags3 = (c->flags3 & (CONNECTOR_FLAG3_CSM | CONNECTOR_FLAG3_IMPLICIT_TLS |
                              CONNECTOR_FLAG3_STARTTLS)) |
                CONNECTOR_FLAG3_GSMNOSCA_IN;
    c->billing_prefix = (char)0x80;
    c->default_msgtype = MGP_MSGTYPE_NORMAL;
    c->dlrminmatchlength = 0;
    c->dlr_text_format = 0;
    c->error_limit_interval = 0;
    c->error_limit_maxcount = 0;
    c->idletimeout = 10;
    c->keepalive = 0;
    c->longmode = MGP_LONGMODE_TRUNCATE;
    c->maxmessagelength = -1;
    c->messagelength = 160;
    c->messages_per_request = 1;
    c->mode = BINDTYPE_TRX;
    c->modem_bps = 9600;
    c->opsmaxexpired = 0;
    c->opsmaxoutstanding = 1;
    c->opsmaxpending = 1;
    c->prefixlength = 0;
    c->refreshat = ctx->now;
    c->ucp_default_nt = 0;
    c->force_vp = INT_MIN;
    c->smscop = (mgp_operation_t)1;
    c->smpp_ussd_service_op = -1;
    c->esmclass_clearmask = 0;
    c->maxqueuesize = -1;
    c->maxqueuesize_soft = -1;
    c->default_charcode_text_in = INT_MIN;
    c->default_charcode_text_in_soft = INT_MIN;
    c->default_charcode_text_out = INT_MIN;
    c->replace_if_present = -1;
    c->smpp_key_for_mnc = 0;
    c->smpp_key_for_mcc = 0;
    c->smpp_key_for_mncmcc = 0;
    c->smpp_key_for_msc = 0;
    c->smpp_key_for_imsi = 0;
    c->routelist = nullptr;
    c->redirect_routelist = nullptr;
    c->tls = 0;
    connector_clear(c, 0);
    // The port chosen for STARTTLS makes the protocol start TLS itself; raising the TLS
    // request for both bits comes with the TLS settings.
    if (c->flags3 & CONNECTOR_FLAG3_STARTTLS)
        c->tls = 1;
    c->separator = xstrdup(" ");
}

// The failure path: a new connector is dropped unregistered, an existing one stays as far
// as it got.
static int setup_abort(creation_t *ctx, connector_t *c, int isnew)
{
    mutex_unlock(c->flaglock);
    if (isnew) {
        SETUP_LOG(c, XLOG_WARNING, "%s: removing incorrect connector `%s'\n",
                  "connector_createone", c->name);
        connector_free(c);
    }
    ctx->connector = nullptr;
    ctx->rc = -1;
    return -1;
}

int connector_createone(const char *name, conf_section_t *section, creation_t *ctx)
{
    if (name == nullptr || section == nullptr || ctx == nullptr)
        return -1;
    // A template for INHERIT, however its own parent says.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >=
        1)
        return 0;

    connector_t *c = connector_getbyname2(name, 1);
    int isnew = c == nullptr;
    if (isnew)
        c = connector_create(name);
    if (c == nullptr) {
        ctx->rc = -1;
        return -1;
    }
    ctx->connector = c;

    mutex_lock(c->reroutelock);
    c->holduntil = timeval{0, 0};
    mutex_unlock(c->reroutelock);
    mutex_lock(c->flaglock);
    reset_connector(ctx, c);
    if (setup_logging(ctx, section) != 0)
        return setup_abort(ctx, c, isnew);
    c->instances = (int)key_long(section, CONF_CONNECTOR_INSTANCES, 0);
    // Protocol and direction are fixed for the life of the connector.
    if (isnew && setup_protocol(ctx, section, name) != 0)
        return setup_abort(ctx, c, isnew);
    if (setup_protocol_defaults(c) != 0)
        return setup_abort(ctx, c, isnew);

    read_flag_keys(ctx, section);
    read_int_keys(ctx, section);
    if (read_other_keys(ctx, section) != 0)
        return setup_abort(ctx, c, isnew);
    // The check run reports every section, but a failed run ends each one here.
    if (ctx->test && ctx->rc == -1)
        return setup_abort(ctx, c, isnew);

    if (c->maxmessagelength == -1) {
        // Outgoing HTTP parts are unlimited already.
        int64_t total = (int64_t)c->longmessage * c->messagelength;
        c->maxmessagelength = total > INT_MAX ? INT_MAX : (int)total;
    }
    mutex_unlock(c->flaglock);

    if (isnew)
        connector_add(c);
    ctx->connector = nullptr;
    return 0;
}

// ---- all sections ---------------------------------------------------------------------

static void createone_cb(const char *name, conf_section_t *section, void *arg)
{
    connector_createone(name, section, static_cast<creation_t *>(arg));
}

static char *string_setting(dynconf3_t *dc3, conf_name_t name)
{
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, name, &value);
    char *text = vbuf_length(value) > 0 ? xstrdup(vbuf_notnull(value)) : nullptr;
    vbuf_destroy(value);
    return text;
}

int connector_createall(dynconf3_t *dc3, int update, int test)
{
    static const char fn[] = "connector_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    creation_t ctx = {};
    ctx.update = update;
    ctx.test = test;
    ctx.now = xgetsecs2(fn);
    ctx.dc3 = dc3;

    if (connectors == nullptr)
        connectors = pbuf_create(16, 16, free_connector);
    if (connector_tree != nullptr)
        tree_foreach(connector_tree, reset_instances_cb, nullptr);
    else
        connector_tree = tree_create(TREE_NOFREE);

    kax_free(routedlr_name);
    routedlr_name = string_setting(dc3, CONF_ROUTEDLR);
    connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &ctx.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &ctx.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &ctx.ucp_merr_to_mers_map);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &ctx.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &ctx.ssl_password);
    ctx.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
    ctx.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
    ctx.disable_messagebody = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0) > 0;
    if (ctx.disable_messagebody)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", fn);
    ctx.disable_messageoption = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0) > 0;
    if (ctx.disable_messageoption)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", fn);
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", fn,
         routedlr_name ? routedlr_name : "", connectorlogdb ? "yes" : "no");

    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, createone_cb, &ctx);
    connector_reroute_if_needed();
    // Connector groups and the check that the failover and copy targets exist follow
    // with the groups.

    vbuf_destroy(ctx.logdb_events);
    vbuf_destroy(ctx.smpptz);
    vbuf_destroy(ctx.ucp_merr_to_mers_map);
    vbuf_destroy(ctx.ssl_keyfile);
    vbuf_destroy(ctx.ssl_password);
    vbuf_destroy(ctx.vbuf);
    if (ctx.rc == -1 && test) {
        if (update)
            xlog(XLOG_ERROR, "Could not create one or more connectors.\nCheck your configuration "
                             "for errors, \"zovd -verify\".\n");
        else
            xlog(XLOG_ERROR, "Could not create one or more connectors.\nServer not started.\nCheck "
                             "your configuration for errors, \"zovd -verify\".\nCould it be that "
                             "zovd is already running?\n");
        xlog(XLOG_CRITICAL, "zovd: Not able to create connectors.\n");
        return 1;
    }
    orphans_reroute();
    return 0;
}

void connector_reroute_if_needed(void)
{
    // STAND-IN: rerouting the queues of removed and forced-closed connectors, built with
    // the queue failover.
}

void connector_start_threads(void)
{
    // STAND-IN: the instance threads of incoming and outgoing connectors, built with the
    // instance runtime.
}

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
    static const char fn[] = "connector_parse_charcode";
    int charcode = charcode_parse(text);
    if (charcode >= 0)
        return charcode;
    if (connector != nullptr)
        xlog(XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n", fn,
             connector_name(connector), key != nullptr ? key : "", text != nullptr ? text : "");
    else
        xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", fn, key != nullptr ? key : "",
             text != nullptr ? text : "");
    return charcode;
}
