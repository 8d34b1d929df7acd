// Connectors from configuration: one reading walks the CONNECTOR sections, refills the
// connector of each name in place or creates and registers a new one, and leaves the
// connectors whose section has gone registered but removed.
#include "routing/connectorsetup.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "connector/acl.h"
#include "connector/ccdlr.h"
#include "connector/ccfailure.h"
#include "connector/ccplugin.h"
#include "connector/ccretry.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/notify.h"
#include "connector/proxy.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "plugin/ebehelper.h"
#include "plugin/plugin.h"
#include "routing/connectoraddress.h"
#include "routing/connectorgroup.h"
#include "routing/connectorinstances.h"
#include "routing/connectorparse.h"
#include "routing/connectorstate.h"
#include "routing/filterlist.h"
#include "routing/flood.h"
#include "routing/routelist.h"
#include "routing/routelistcheck.h"
#include "routing/throttle.h"
#include "runtime/charmap.h"
#include "runtime/listtype.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "smsc/cimd2.h"
#include "smsc/gsm.h"
#include "smsc/ois.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "smsc/ucpmaps.h"
#include "smsc/ucpmsg.h"
#include "store/accessuser.h"
#include "store/accessuserfile.h"
#include "store/ipaccess.h"
#include "store/numbermap.h"
#include "store/sat.h"
#include "web/http.h"
#include "web/smtp.h"

// Connector setup in three stages that share one creation_t. connector_createall marks the known
// connectors as removed, reads the global settings and walks the sections; connector_createone
// resets one connector under its flaglock, applies protocol defaults, then the key tables and
// special readers, and publishes the result; connector_start_threads later registers instances.
// Order carries meaning throughout: a default must be in place before the key that may override
// it, and a value before the check that uses it. Failures travel as -1 and through ctx->rc, which
// stays set for the rest of a check run. connector_check_files reads the named files without
// touching any connector.
char *routedlr_name = nullptr;
// Global default for the connector log in the database. connector_createall refreshes it before it
// walks the sections, because setup_logging falls back to it for a connector that has no key of
// its own.
int connectorlogdb = 0;

// One bit per protocol in a 32-bit mask, so this works only while the protocol enum values stay
// below 32. A mask of 0 means no restriction in the key tables.
#define PROTOCOL_BIT(p) (1u << (p))

// Connector log lines of the reader: the connector's own level decides.
static int setup_logcheck(void *connector, int level)
{
    // The void pointer comes from SETUP_LOG, which passes its first argument unchanged, so that
    // argument must be a connector_t and not a context or a section.
    return connector_logcheck(static_cast<connector_t *>(connector), level);
}

// The macro evaluates its connector argument twice, once for the level check and once for the
// rotation settings, so pass a plain variable. Levels and rotation are read from the connector
// itself, which is why setup_logging runs before most messages of a reading.
#define SETUP_LOG(c, level, ...) \
    xlog_cb(setup_logcheck, (c), (c)->rotate_params, (level), __VA_ARGS__)

// ---- registry -------------------------------------------------------------------------

static void free_connector(void *connector)
{
    // Destructor of the connectors list, which owns the objects. The name tree is created with
    // TREE_NOFREE and only points at them, so a connector is freed through one of the two
    // containers and not twice.
    connector_free(static_cast<connector_t *>(connector));
}

// First half of a mark and sweep. Each known connector gets zero instances and the removed bit
// before the walk; reset_connector clears the bit again for a connector whose section is still
// there. What keeps the bit after the walk has left the configuration and is picked up by
// connector_reroute_if_needed.
void connector_reset_instances(connector_t *connector)
{
    if (connector == nullptr)
        return;
    // Both changes are made under flaglock, so a thread that takes the same lock cannot see the
    // instances gone while the removed bit is still missing.
    mutex_lock(connector->flaglock);
    connector->instances = 0;
    connector->flags2 |= CONNECTOR_FLAG2_REMOVED;
    mutex_unlock(connector->flaglock);
}

// Adapter to the callback form of tree_foreach; the second argument is unused.
static void reset_instances_cb(void *connector, void *)
{
    connector_reset_instances(static_cast<connector_t *>(connector));
}

// ---- reading helpers ------------------------------------------------------------------

static int64_t key_long(conf_section_t *section, conf_name_t key, int64_t defval)
{
    return dynconf3_section_get_long_value(section, key, defval);
}

// Tells an absent key apart from one whose value equals the default. key_long alone cannot do
// that: a present 0 and a missing key with default 0 look the same, which matters for message
// options and for TON and NPI, where 0 is a real value.
static int key_found(conf_section_t *section, conf_name_t key)
{
    // Starts at 0, so the answer is "absent" unless the lookup says otherwise.
    int found = 0;
    dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    return found;
}

// The key's text in the context's scratch buffer, or NULL when the key is absent.
static const char *key_text(creation_t *ctx, conf_section_t *section, conf_name_t key)
{
    // The returned pointer belongs to ctx->vbuf, which each call of this function hands to the
    // lookup again. Use or copy the text before reading the next text key; read_unlocked_keys
    // duplicates ROUTING for this reason before it asks for REDIRECT_ROUTING. The caller must not
    // free it.
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &ctx->vbuf, &found);
    return found ? vbuf_notnull(ctx->vbuf) : nullptr;
}

// Never returns NULL, so the result can go straight into a %s of the option messages.
static const char *keyname(conf_name_t key)
{
    const char *name = dynconf3_get_keyname(key);
    return name != nullptr ? name : "";
}

// The names of the protocols in a mask that the option messages name.
static void protocol_list(uint32_t protocols, char *out, size_t size)
{
    // Only these protocols are spelled out in messages. The list has no influence on whether a key
    // is accepted; connector_valid_option tests the mask itself.
    static const protocol_t named[] = {PROTOCOL_CIMD2, PROTOCOL_DLL,  PROTOCOL_EBE,
                                       PROTOCOL_GSM,   PROTOCOL_HTTP, PROTOCOL_MM7,
                                       PROTOCOL_SMPP,  PROTOCOL_SMTP, PROTOCOL_UCP};
    out[0] = '\0';
    for (protocol_t p : named) {
        if ((protocols & PROTOCOL_BIT(p)) == 0)
            continue;
        // The separator is added only after a first name, so one match gives "X" and two give "X
        // and Y". The bound passed to strncat is the free space less one byte for the terminator,
        // so a list too long for the buffer is cut short and still terminated.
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
    // Only the result of the run is marked here and the reading goes on, so one check run can
    // report several misplaced keys of a section. connector_createone looks at ctx->rc after the
    // options and the login settings have been read and ends the section there.
    if (!valid && ctx->test)
        ctx->rc = -1;
    return valid;
}

// Presence is tested first: an absent key gives 0 without a message, while a present but misplaced
// one gives 0 and is reported. A result of 1 therefore means that the key is there and may be
// used, and callers read its value only then.
int connector_key_allowed(conf_section_t *section, creation_t *ctx, conf_name_t key, int dir,
                          uint32_t protocols)
{
    return key_found(section, key) && connector_valid_option(ctx, key, dir, protocols);
}

// Each branch is a single atomic read-modify-write, so bits that another thread changes in the
// same word at that moment are not lost. Loading the word, altering it and storing it in separate
// steps would break that.
static void set_bits(std::atomic<int> *word, uint32_t bits, int on)
{
    if (on)
        *word |= (int)bits;
    else
        *word &= ~(int)bits;
}

// Maps the word index of a flag_key_t to the member. An index other than the second or third word
// selects the first one, so a new flag word needs a case here as well as a constant.
static std::atomic<int> *flag_word(connector_t *c, int index)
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
    // Several bits may be given: they are set and cleared together, and for an absent unrestricted
    // key the default counts as on when at least one of them is set.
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
    {CONF_CONNECTOR_CACHE_USER_READS, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_CACHE_USER_READS, CONNECTOR_TYPE_IN, 0},
    {CONF_CONNECTOR_BATCH_USER_UPDATES, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_BATCH_USER_UPDATES, CONNECTOR_TYPE_IN, 0},
    {CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS, CONNECTOR_TYPE_IN, P(MM1)},
};

// DSN is read before the address, which may depend on it. Both directions: the client
// asks for reports with it, the server offers the extension with it.
static const flag_key_t dsn_key = {CONF_CONNECTOR_DSN, CONNECTOR_FLAGS, CONNECTOR_FLAG_DSN, 0,
                                   P(SMTP)};

// An integer key that fills one member. Without a restriction an absent key gives
// defval, or leaves the member as the defaults before made it (keep); with one, only a
// present and allowed key changes the member.
struct int_key_t {
    conf_name_t key;
    // Pointer to member: the table holds no address of a particular connector, so one constant
    // table serves them all.
    int connector_t::*member;
    int defval;
    // Set this for members that reset_connector or setup_protocol_defaults fills with a value
    // depending on protocol or direction. MESSAGELENGTH shows why: it is 160 normally but INT_MAX
    // for outgoing HTTP, and a fixed defval would wipe that out whenever the key is absent.
    int keep;
    int dir;
    uint32_t protocols;
};

// These members are ready only after read_int_keys has run. Later steps rely on it: KEEPALIVE is
// compared with the idle time-out, FIRST_TRN is range-checked for UCP, and MESSAGES_PER_REQUEST
// decides whether the state machine is possible.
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
    {CONF_CONNECTOR_MAXMESSAGELENGTH, &connector_t::maxmessagelength, 0, 1, CONNECTOR_TYPE_IN, P(SMTP)},
    {CONF_CONNECTOR_MESSAGES_PER_REQUEST, &connector_t::messages_per_request, 0, 1, CONNECTOR_TYPE_OUT, P(HTTP)},
    {CONF_CONNECTOR_KEEPALIVE, &connector_t::keepalive, 0, 1, 0, 0},
    {CONF_CONNECTOR_OPS_MAXPERSESSION, &connector_t::opsmaxpersession, 0, 0, 0, 0},
};

// A text key kept as an owned copy. Without a restriction an absent key leaves the member
// empty (the reading cleared it); with one, only a present and allowed key sets it.
struct string_key_t {
    conf_name_t key;
    char *connector_t::*member;
    int dir;
    uint32_t protocols;
};

// MODEM and INITSTRING are checked against each other in read_line_keys, FAILOVER_ALL in
// check_failover, and the failover targets only after all sections have been read, since a target
// may be defined further down in the configuration.
static const string_key_t string_keys[] = {
    {CONF_CONNECTOR_NOTE, &connector_t::note, 0, 0},
    {CONF_CONNECTOR_DBPROFILE, &connector_t::dbprofile_name, 0, 0},
    {CONF_CONNECTOR_MODEM, &connector_t::modem, 0, 0},
    {CONF_CONNECTOR_INITSTRING, &connector_t::initstring, 0, 0},
    {CONF_CONNECTOR_PARSEMESSAGE, &connector_t::parsemessage, 0, 0},
    {CONF_CONNECTOR_MESSAGEID_PREFIX, &connector_t::messageid_prefix, 0, 0},
    {CONF_CONNECTOR_FAILOVER, &connector_t::failover, 0, 0},
    {CONF_CONNECTOR_FAILOVER_ALL, &connector_t::failover_all, 0, 0},
    {CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &connector_t::dynamic_dlr_route, 0, 0},
    {CONF_CONNECTOR_DLR_FAILOVER, &connector_t::dlr_failover, 0, 0},
    {CONF_CONNECTOR_GSMSTORE, &connector_t::gsmstore, 0, P(GSM)},
    {CONF_CONNECTOR_ADDRESSRANGE, &connector_t::addressrange, CONNECTOR_TYPE_OUT, P(SMPP)},
    {CONF_CONNECTOR_MIMEBOUNDARY, &connector_t::mimeboundary, CONNECTOR_TYPE_OUT, P(SMTP) | P(MM7) | P(PAP) | P(CMGPAP)},
    {CONF_CONNECTOR_VASID, &connector_t::vasid, CONNECTOR_TYPE_OUT, P(MM7)},
    {CONF_CONNECTOR_VASPID, &connector_t::vaspid, CONNECTOR_TYPE_OUT, P(MM7)},
    {CONF_CONNECTOR_SEPARATOR, &connector_t::separator, CONNECTOR_TYPE_IN, P(SMTP)},
};

// A key whose value becomes an option of every message the connector handles: a default
// (the message's own value wins) or a forced one. Integer values are stored as numbers;
// positive_only drops values of 0 and below.
struct option_key_t {
    conf_name_t key;
    int mgpkey;
    int forced;
    int integer;
    // Only looked at for integer rows.
    int positive_only;
    int dir;
    uint32_t protocols;
};

// Bits of values that name no protocol are set as well, which does no harm because only the bit of
// the connector's own protocol is ever tested. Such a row still counts as restricted, since its
// mask is not 0.
#define ALL_BUT(p) (0xFFFFFFFFu & ~PROTOCOL_BIT(PROTOCOL_##p))

// USERNAME and SYSTEM_ID fill the same option, but one is for outgoing and the other for incoming
// SMPP connectors, so on a connector with a direction they cannot collide. read_message_keys later
// fetches user name, password and domain from these options, so the table has to be applied before
// it.
static const option_key_t option_keys[] = {
    {CONF_CONNECTOR_TCPSOURCEIP, MGP_KEY_TCPSOURCEIP, 0, 0, 0, CONNECTOR_TYPE_OUT, ALL_BUT(EBE)},
    {CONF_CONNECTOR_TCPSOURCEPORT, MGP_KEY_TCPSOURCEPORT, 0, 1, 0, CONNECTOR_TYPE_OUT, ALL_BUT(EBE)},
    {CONF_CONNECTOR_USERNAME, MGP_KEY_USERNAME, 0, 0, 0, CONNECTOR_TYPE_OUT, 0},
    {CONF_CONNECTOR_PASSWORD, MGP_KEY_PASSWORD, 0, 0, 0, CONNECTOR_TYPE_OUT, 0},
    {CONF_CONNECTOR_SYSTEM_ID, MGP_KEY_USERNAME, 0, 0, 0, CONNECTOR_TYPE_IN, P(SMPP)},
    {CONF_CONNECTOR_SYSTEMTYPE, MGP_KEY_SYSTEMTYPE, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_AUTHCODE, MGP_KEY_AUTHCODE, 0, 0, 0, 0, P(UCP)},
    {CONF_CONNECTOR_AUTHTON, MGP_KEY_AUTHTON, 0, 0, 0, 0, P(UCP) | P(SMPP)},
    {CONF_CONNECTOR_AUTHNPI, MGP_KEY_AUTHNPI, 0, 0, 0, 0, P(UCP) | P(SMPP)},
    {CONF_CONNECTOR_ROUTEDLR, MGP_KEY_ROUTEDLR, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_DLREXPIRES, MGP_KEY_DLREXPIRES, 0, 1, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_DLRADDRESS, MGP_KEY_DLRADDRESS, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_DLRPID, MGP_KEY_DLRPID, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_PRIORITY, MGP_KEY_PRIORITY, 1, 1, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_MESSAGE, MGP_KEY_MESSAGE, 1, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_SERVICETYPE, MGP_KEY_SERVICETYPE, 1, 0, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_SERVICETYPE_IN, MGP_KEY_SERVICETYPEIN, 1, 0, 0, 0, 0},
    {CONF_CONNECTOR_SERVICETYPE, MGP_KEY_SERVICETYPE, 0, 0, 0, 0, P(SMPP)},
    {CONF_CONNECTOR_SUBJECT, MGP_KEY_SUBJECT, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_SOURCEFULLNAME, MGP_KEY_SOURCEFULLNAME, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_DESTFULLNAME, MGP_KEY_DESTFULLNAME, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_SENDERADDRESS, MGP_KEY_SENDERADDRESS, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_ORIGIN, MGP_KEY_ORIGIN, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, MGP_KEY_QUOTEDREPLY_SEPARATOR, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_DOMAIN, MGP_KEY_DOMAIN, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_REQUIREPREFIX, MGP_KEY_REQUIREPREFIX, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, MGP_KEY_REQUIREPREFIX_SOURCEADDR, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_REMOVEPREFIX, MGP_KEY_REMOVEPREFIX, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, MGP_KEY_REMOVEPREFIX_SOURCEADDR, 0, 0, 0, 0, 0},
    {CONF_CONNECTOR_SCAADDR, MGP_KEY_SCAADDR, 0, 0, 0, 0, P(GSM)},
    {CONF_CONNECTOR_SCAADDRTON, MGP_KEY_SCAADDRTON, 0, 1, 1, 0, P(GSM)},
    {CONF_CONNECTOR_SCAADDRNPI, MGP_KEY_SCAADDRNPI, 0, 1, 1, 0, P(GSM)},
    {CONF_CONNECTOR_ARCOR_MOD, MGP_KEY_ARCOR_MOD, 0, 0, 0, CONNECTOR_TYPE_OUT, P(HTTP)},
};

#undef ALL_BUT

// Raw values kept in a buffer of their own.
struct vbuf_key_t {
    conf_name_t key;
    vbuf_t *connector_t::*member;
};

static const vbuf_key_t vbuf_keys[] = {
    {CONF_CONNECTOR_REPLACEPID, &connector_t::default_protocolid},
    {CONF_CONNECTOR_FORCE_PROTOCOLID, &connector_t::force_protocolid},
    {CONF_CONNECTOR_ROUTE, &connector_t::route},
};

// The default and forced addresses with their TON and NPI: addressinfo[forced][dest]
// [outgoing]; field 0 the address, 1 the TON, 2 the NPI.
struct address_key_t {
    conf_name_t key;
    int forced;
    int dest;
    int outgoing;
    int field;
};

// TON and NPI left out of the section keep what reset_connector and the protocol defaults gave
// them, -1 or a protocol value. read_tonnpi uses the pair of addressinfo[0][0][1] afterwards,
// which is why it runs after this table.
static const address_key_t address_keys[] = {
    {CONF_CONNECTOR_DEFAULT_SOURCEADDR, 0, 0, 1, 0},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, 0, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, 0, 0, 1, 1},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, 0, 0, 1, 2},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, 0, 0, 0, 1},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, 0, 0, 0, 2},
    {CONF_CONNECTOR_DEFAULT_DESTADDRTON, 0, 1, 1, 1},
    {CONF_CONNECTOR_DEFAULT_DESTADDRNPI, 0, 1, 1, 2},
    {CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, 0, 1, 0, 1},
    {CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, 0, 1, 0, 2},
    {CONF_CONNECTOR_FORCE_SOURCEADDR, 1, 0, 1, 0},
    {CONF_CONNECTOR_FORCE_SOURCEADDR_IN, 1, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_SOURCEADDRTON, 1, 0, 1, 1},
    {CONF_CONNECTOR_FORCE_SOURCEADDRNPI, 1, 0, 1, 2},
    {CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, 1, 0, 0, 1},
    {CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, 1, 0, 0, 2},
    {CONF_CONNECTOR_FORCE_DESTADDR, 1, 1, 1, 0},
    {CONF_CONNECTOR_FORCE_DESTADDR_IN, 1, 1, 0, 0},
    {CONF_CONNECTOR_FORCE_DESTADDRTON, 1, 1, 1, 1},
    {CONF_CONNECTOR_FORCE_DESTADDRNPI, 1, 1, 1, 2},
    {CONF_CONNECTOR_FORCE_DESTADDRTON_IN, 1, 1, 0, 1},
    {CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, 1, 1, 0, 2},
};

#undef P

// ---- protocols ------------------------------------------------------------------------

struct protocol_entry_t {
    const char *value;
    protocol_t protocol;
    subprotocol_t subprotocol;
    int tls; // the form ending in S: the connection is wrapped in TLS
};

// The values of PROTOCOL.
static const protocol_entry_t protocol_table[] = {
    {"EBE", PROTOCOL_EBE, SUBPROTOCOL_DEFAULT, 0},
    {"MGP", PROTOCOL_MGP, SUBPROTOCOL_DEFAULT, 0},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, 0},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, 1},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, 0},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, 0},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, 0},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, 0},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, 0},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, 0},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, 0},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, 1},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 0},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 1},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 0},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 1},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, 0},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, 1},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, 0},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, 1},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, 0},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, 0},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, 0},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, 0},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, 0},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, 0},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, 0},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, 0},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, 0},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, 0},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, 0},
};

// Compares whole words without regard to case, so "smpps" finds the SMPP row with tls 1 and
// "SMPPX" finds none. The result points into the constant table and must not be freed; NULL means
// an unknown protocol.
static const protocol_entry_t *protocol_lookup(const char *value)
{
    for (const protocol_entry_t &e : protocol_table)
        if (strcasecmp(e.value, value) == 0)
            return &e;
    return nullptr;
}

// Shared by the encoding mask and the default message type, so a protocol added here changes both.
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
        // No encodings of its own: the mask the connector already has is handed back, so the
        // assignment in setup_protocol_defaults leaves it as it was.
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
        // The last word has no comma behind it. After a trailing comma the loop ends instead by
        // finding the end of the text.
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
    // Stored atomically: instance threads check the levels without log_lock.
    __atomic_store_n(&c->loglevel,
                     (int)key_long(section, CONF_CONNECTOR_LOGLEVEL, log_get_connector_level()),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&c->dlr_loglevel,
                     (int)key_long(section, CONF_CONNECTOR_DLR_LOGLEVEL, log_get_dlr_level()),
                     __ATOMIC_RELAXED);
    mutex_unlock(c->log_lock);

    if (c->rotate_params != nullptr) {
        *c->rotate_params = rotate_params_t{0, 0, 0};
        const char *rotate = key_text(ctx, section, CONF_CONNECTOR_ROTATELOGS);
        // This parser returns 0 for bad syntax, the reverse of dynconf_parse_rotate_values used
        // for ERROR_LIMIT. In a normal reading the error is only logged and the connector carries
        // on.
        if (rotate != nullptr && *rotate != '\0' &&
            log_parse_rotate_values("ROTATELOGS", rotate, c->rotate_params) == 0) {
            SETUP_LOG(c, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", fn,
                      c->name, rotate);
            if (ctx->test)
                return -1;
        }
    }

    // The mask is all or nothing at first: -1 has every bit set, 0 none. The connector's own key
    // decides, with the global setting as its default.
    c->logdb_mask = key_long(section, CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) > 0 ? -1 : 0;
    int lognames = dynconf3_get_long_value(ctx->dc3, CONF_CONNECTORLOG_NAMES, 0) > 0;
    set_bits(&c->flags3, CONNECTOR_FLAG3_LOG_NAMES,
             key_long(section, CONF_CONNECTOR_LOG_NAMES, lognames) > 0);

    // The events only narrow a database log that is on.
    const char *events = key_text(ctx, section, CONF_CONNECTOR_LOGDB_EVENTS);
    // A present but empty LOGDB_EVENTS is not NULL, so it does not fall back to the global list.
    // It then fails the test for an empty text below and leaves the mask at -1.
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
static int setup_protocol(creation_t *ctx, conf_section_t *section, const char *name,
                          int *tls_request)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *value = key_text(ctx, section, CONF_CONNECTOR_PROTOCOL);
    if (value == nullptr || *value == '\0') {
        SETUP_LOG(c, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", fn, name);
        return -1;
    }
    // Tested before the table lookup, because the old name would otherwise end in the general
    // message about an invalid protocol and lose the advice.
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
    // Only ever sets the request. The caller may have raised it already from the TLS bits that
    // survive a reset, and a protocol without the S must not take that back.
    if (e->tls)
        *tls_request = 1;
    // A ROUTE connector is outgoing by definition, so TYPE is not even read and a contradicting
    // value goes unnoticed.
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

// The driver of the protocol fills the connector's protocol slots. 0, or -1 to abort.
static int protocol_func_setup(connector_t *c)
{
    switch (c->protocol) {
    case PROTOCOL_EBE:
        return ebe_func_setup(c);
    case PROTOCOL_HTTP:
        return http_func_setup(c);
    case PROTOCOL_SMTP:
        return smtp_func_setup(c);
    case PROTOCOL_CIMD2:
        return cimd2_func_setup(c);
    case PROTOCOL_SMPP:
        return smpp_func_setup(c);
    case PROTOCOL_UCP:
        return ucp_func_setup(c);
    case PROTOCOL_OIS:
        return ois_func_setup(c);
    case PROTOCOL_GSM:
        return gsm_func_setup(c);
    case PROTOCOL_DLL:
        return dll_func_setup(c);
    default:
        return 0;
    }
}

// What the protocol and the direction give before the keys are read. 0, or -1 to abort.
static int setup_protocol_defaults(creation_t *ctx)
{
    connector_t *c = ctx->connector;
    static const char fn[] = "connector_createone";
    const char *protoname = connector_getprotocolstr(c->protocol);
    c->supported_output_encodings = protocol_output_encodings(c);
    if (c->protocol == PROTOCOL_HTTP && (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR ||
                                         c->subprotocol == SUBPROTOCOL_TYNTEC_HLR))
        c->flags |= CONNECTOR_FLAG_NODLR;

    if (c->type == CONNECTOR_TYPE_OUT) {
        // Replaces the 1 set by the reset. It is still only a default, because read_other_keys
        // passes the current value as the default of DEFAULT_SMSCOP.
        if (c->protocol == PROTOCOL_HTTP)
            c->smscop = (mgp_operation_t)3;
        if (c->protocol == PROTOCOL_SMTP) {
            c->default_charcode_text_out = CHARCODE_LATIN1;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        }
        if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI) {
            // The old text is released before the new one is stored because the connector owns it.
            // WAITFOR in the section replaces this prompt later in the same way.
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

    typed_address_t *src_out = &c->addressinfo[0][0][1];
    typed_address_t *dst_out = &c->addressinfo[0][1][1];
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        // Only the soft incoming code is set, so default_charcode_text_in stays INT_MIN until the
        // section names a code. read_charcodes sets both for GSM7 and Latin-1.
        c->default_charcode_text_in_soft = CHARCODE_GSM7;
        c->default_charcode_text_out = CHARCODE_GSM7;
        src_out->ton = (mgp_addrton_t)0;
        src_out->npi = (mgp_addrnpi_t)0;
        dst_out->ton = (mgp_addrton_t)0;
        dst_out->npi = (mgp_addrnpi_t)0;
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
        // The reset has just set this bit for everybody, and GSM starts without it. Only a GSM
        // connector may set it again, since the key is restricted to that protocol.
        c->flags3 &= ~CONNECTOR_FLAG3_GSMNOSCA_IN;
        dst_out->ton = (mgp_addrton_t)0;
        dst_out->npi = (mgp_addrnpi_t)0;
        break;
    case PROTOCOL_SMTP:
        // Any value other than -1 stops connector_createone from deriving the limit from the
        // number and length of the parts.
        c->maxmessagelength = 30000;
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
    // Has to follow the switch, which sets destination TON and NPI to 0 for the whole SMSC group;
    // for SMPP these lines raise them to 1. Moving the block up would silently lose that.
    if (c->protocol == PROTOCOL_SMPP) {
        c->interfaceversion = 34;
        dst_out->ton = (mgp_addrton_t)1;
        dst_out->npi = (mgp_addrnpi_t)1;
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
    return protocol_func_setup(c);
}

// Declared early because connector_createone and the table loop use the same function, which is
// defined below together with the other readers built on connector_key_allowed.
static void read_flag_key(creation_t *ctx, conf_section_t *section, const flag_key_t &k);

static void read_flag_keys(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    // Defaults that depend on the global settings.
    set_bits(&c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEBODY, !ctx->disable_messagebody);
    set_bits(&c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION, !ctx->disable_messageoption);

    for (const flag_key_t &k : flag_keys)
        read_flag_key(ctx, section, k);
    // The reset starts with both "no mapping" bits on. The positive keys are read after the table,
    // so BINARYMAPPING=1 wins over NOBINARYMAPPING=1, while BINARYMAPPING=0 changes nothing.
    // UCS2MAPPING works the same way.
    if (key_long(section, CONF_CONNECTOR_BINARYMAPPING, 0) > 0)
        c->flags &= ~CONNECTOR_FLAG_NOBINARYMAPPING;
    if (key_long(section, CONF_CONNECTOR_UCS2MAPPING, 0) > 0)
        c->flags &= ~CONNECTOR_FLAG_NOUCS2MAPPING;
    // A given HEXID decides the ids whatever the interface version says.
    if (c->protocol == PROTOCOL_SMPP && key_found(section, CONF_CONNECTOR_HEXID))
        c->flags2 |= CONNECTOR_FLAG2_HEXID_GIVEN;
    // The key cannot turn a global PDU log off.
    set_bits(&c->flags, CONNECTOR_FLAG_PDULOG,
             ctx->pdulog || key_long(section, CONF_CONNECTOR_PDULOG, 0) > 0);
    set_bits(&c->flags2, CONNECTOR_FLAG2_PDULOGDB,
             ctx->pdulogdb || key_long(section, CONF_CONNECTOR_PDULOGDB, 0) > 0);
    // Checked after the table because all three bits come from it, and MERGE and MERGE_IN may
    // stand anywhere in the section. Clearing the bit keeps later code from rejecting fragments
    // that nothing tries to join.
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
            // The member itself is the default, so a lookup that yields no number leaves it
            // unchanged.
            if (connector_key_allowed(section, ctx, k.key, k.dir, k.protocols))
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
        // The second list only borrows the texts inside the buffers of the first, hence
        // PBUF_NOFREE. It has to be released before values, and values must live until the files
        // are loaded.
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

    // The general key is the fallback for each direction: DEFAULT_DLR=1 with DEFAULT_DLR_OUT=0
    // gives 1 for incoming and 0 for outgoing. FORCE_DLR works alike, with -1 when nothing is
    // forced, since 0 is a value that can be forced.
    int dlr = (int)key_long(section, CONF_CONNECTOR_DEFAULT_DLR, 0);
    c->default_dlr_in = (dlrvalue_t)key_long(section, CONF_CONNECTOR_DEFAULT_DLR_IN, dlr);
    c->default_dlr_out = (dlrvalue_t)key_long(section, CONF_CONNECTOR_DEFAULT_DLR_OUT, dlr);
    int force = (int)key_long(section, CONF_CONNECTOR_FORCE_DLR, -1);
    c->force_dlr_in = (dlrvalue_t)key_long(section, CONF_CONNECTOR_FORCE_DLR_IN, force);
    c->force_dlr_out = (dlrvalue_t)key_long(section, CONF_CONNECTOR_FORCE_DLR_OUT, force);
    c->dlr_expires_status = (mgp_status_t)key_long(section, CONF_CONNECTOR_DLR_EXPIRES_STATUS, 0);
    c->smscop = (mgp_operation_t)key_long(section, CONF_CONNECTOR_DEFAULT_SMSCOP, c->smscop);
    // The stored delay is a hundred times the configured number: MSGDELAY=5 becomes 500.
    c->msgdelay = (int)key_long(section, CONF_CONNECTOR_MSGDELAY, 0) * 100;
    c->simulate = key_long(section, CONF_CONNECTOR_SIMULATE, 0) > 0 ? 1 : 0;

    c->persistent_instances =
        (int)key_long(section, CONF_CONNECTOR_PERSISTENT_INSTANCES, c->instances);
    SETUP_LOG(c, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", fn,
              c->name, c->persistent_instances);

    int longmessage = (int)key_long(section, CONF_CONNECTOR_LONGMESSAGE, 4);
    // Clamped to 1 to 255: 0 becomes 1 and 300 becomes 255, the latter with a message.
    // connector_createone multiplies the result by the length of one part, so a value below 1
    // would give a useless limit.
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
        // Three outcomes besides an absent key: an empty text gives -2, "60" gives 60, and "60x"
        // or a number that does not fit an int is reported and leaves the INT_MIN of the reset,
        // which means that nothing is forced.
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
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, smpp)) {
        int64_t format = key_long(section, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0);
        if (format < 0 || format > 7) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: %s Value %lld for DLR_TEXT_FORMAT is invalid, must be between 0 and "
                      "7.\n",
                      fn, c->name, (long long)format);
            if (ctx->test)
                return -1;
            // A normal reading goes on with format 0 after the error.
            format = 0;
        }
        c->dlr_text_format = (int)format;
    }

    const char *limit = key_text(ctx, section, CONF_CONNECTOR_ERROR_LIMIT);
    if (limit != nullptr) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        // Here a result other than 0 means failure. The value must have two parts; a single number
        // parses well but gives nvals 1 and is turned down by the next branch. In both cases the
        // limit stays off, with the zeros of the reset.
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
            // The unit belongs to the interval alone. Where dynconf_time_unit gives 60 for the
            // unit, an interval of 5 is stored as 300, and the count is taken as it stands.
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
        // The global SMPPTZ is used only when the key is absent. An empty key in the section is a
        // way to have no time zone on one connector despite the global one, because it is not NULL
        // and then fails the test for an empty text.
        const char *tz = key_text(ctx, section, CONF_CONNECTOR_SMPPTZ);
        if (tz == nullptr)
            tz = vbuf_notnull(ctx->smpptz);
        if (*tz != '\0')
            c->tz = xstrdup(tz);
    }
    return 0;
}

// ---- the keys with rules of their own -------------------------------------------------

// A check that failed: the check run abandons the section, a normal reading takes the
// fallback. -1 to abort.
static int check_failed(const creation_t *ctx)
{
    return ctx->test ? -1 : 0;
}

// Unlike the masks in the key tables, a mask of 0 matches nothing here.
static int protocol_in(const connector_t *c, uint32_t protocols)
{
    return (protocols & PROTOCOL_BIT(c->protocol)) != 0;
}

#define P(p) PROTOCOL_BIT(PROTOCOL_##p)

// Every occurrence of a list key, in order, as texts (vbuf_t); NULL when there is none.
static pbuf_t *key_list(conf_section_t *section, conf_name_t key)
{
    pbuf_t *values = pbuf_create(2, 2, free_vbuf);
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
    if (pbuf_size(values) == 0)
        pbuf_free_ptr(&values);
    return values;
}

// Applies one row. In the unrestricted case the current bit is handed in as the default, so an
// absent key writes back what was there; a restricted key that is absent or misplaced does not
// touch the word at all.
static void read_flag_key(creation_t *ctx, conf_section_t *section, const flag_key_t &k)
{
    connector_t *c = ctx->connector;
    std::atomic<int> *word = flag_word(c, k.word);
    if (k.dir != 0 || k.protocols != 0) {
        if (connector_key_allowed(section, ctx, k.key, k.dir, k.protocols))
            set_bits(word, k.bits, key_long(section, k.key, 0) > 0);
    } else {
        set_bits(word, k.bits, key_long(section, k.key, (*word & (int)k.bits) != 0) > 0);
    }
}

// The text, option, buffer and address tables.
static void read_table_keys(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    for (const string_key_t &k : string_keys) {
        // An unrestricted row skips this test and is covered by the NULL check below, so its text
        // is looked up once and not twice.
        if ((k.dir != 0 || k.protocols != 0) &&
            !connector_key_allowed(section, ctx, k.key, k.dir, k.protocols))
            continue;
        const char *text = key_text(ctx, section, k.key);
        if (text == nullptr)
            continue;
        kax_free(c->*k.member);
        c->*k.member = xstrdup(text);
    }
    // The targets live in the replaceable set: threads that route read them at any time.
    const struct {
        conf_name_t key;
        char *connector_settings_t::*member;
    } target_keys[] = {{CONF_CONNECTOR_REDIRECT, &connector_settings_t::redirect},
                       {CONF_CONNECTOR_COPY_TO, &connector_settings_t::copy_to}};
    for (const auto &k : target_keys) {
        const char *text = key_text(ctx, section, k.key);
        // No free is needed first: reset_connector renewed the set at the start of this reading
        // and each of the two members is written once.
        if (text != nullptr)
            c->settings->*k.member = xstrdup(text);
    }
    // Names apart by commas or blanks.
    if (const char *text = key_text(ctx, section, CONF_CONNECTOR_DLR_CONNECTORS)) {
        pbuf_t *names = pbuf_create(2, 2, nullptr);
        // Splits without empty names: for "a, b" the first word has length 1, strspn then skips
        // the comma and the blank, and "b" follows. A leading separator gives length 0 and is only
        // stepped over. When nothing but separators is found, the list is dropped and the setting
        // stays unset.
        for (const char *p = text; *p != '\0';) {
            size_t n = strcspn(p, ", \t");
            if (n > 0)
                pbuf_append(names, xstrndup(p, (int)n));
            p += n;
            p += strspn(p, ", \t");
        }
        if (pbuf_size(names) > 0)
            c->settings->dlr_connectors = names;
        else
            pbuf_free(names);
    }
    for (const option_key_t &k : option_keys) {
        if ((k.dir != 0 || k.protocols != 0) &&
            !connector_key_allowed(section, ctx, k.key, k.dir, k.protocols))
            continue;
        mgp_oh_t *oh = k.forced ? &c->oh_forced : &c->oh_default;
        if (k.integer) {
            // Presence has to be asked for integers, because 0 is stored as a real option value
            // unless the row is positive_only. Without this test each absent key would add an
            // option 0 to the messages.
            if (!key_found(section, k.key))
                continue;
            int64_t v = key_long(section, k.key, 0);
            if (k.positive_only && v <= 0)
                continue;
            mgp_option_addint(oh, k.mgpkey, (int)v);
        } else {
            const char *text = key_text(ctx, section, k.key);
            if (text != nullptr)
                mgp_option_add(oh, k.mgpkey, text);
        }
    }
    for (const vbuf_key_t &k : vbuf_keys) {
        const char *text = key_text(ctx, section, k.key);
        if (text != nullptr) {
            vbuf_destroy(c->*k.member);
            c->*k.member = vbuf_createbuf(text);
        }
    }
    for (const address_key_t &k : address_keys) {
        typed_address_t *a = &c->addressinfo[k.forced][k.dest][k.outgoing];
        if (k.field == 0) {
            const char *text = key_text(ctx, section, k.key);
            if (text != nullptr) {
                vbuf_destroy(a->address);
                a->address = vbuf_createbuf(text);
            }
        } else if (key_found(section, k.key)) {
            // A key that is present but yields no number falls back to -1, the value the reset
            // uses for an unset TON or NPI.
            int v = (int)key_long(section, k.key, -1);
            if (k.field == 1) // any byte: not only the values the enums name
                a->ton = v;
            else
                a->npi = v;
        }
    }
}

// Line speeds a serial line can be set to.
static int valid_line_speed(int64_t bps)
{
    static const int speeds[] = {300,   600,   1200,   2400,   4800,   9600,
                                 19200, 38400, 57600, 115200, 230400, 460800};
    for (int s : speeds)
        if (s == bps)
            return 1;
    return 0;
}

// The lines of a connector: modem, instances and mode. 0, or -1 to abort.
static int read_line_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    c->conntype = c->modem != nullptr ? 2 : 1;
    // One modem is one line.
    if (c->modem != nullptr && c->instances > 1)
        c->instances = 1;
    if (c->initstring != nullptr && c->modem == nullptr) {
        SETUP_LOG(c, XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", fn,
                  c->name);
        if (check_failed(ctx) != 0)
            return -1;
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_MODEM_BPS, 0, P(GSM))) {
        // 9600 stands for both the missing value and the fallback after an error, and it equals
        // the value set by the reset.
        int64_t bps = key_long(section, CONF_CONNECTOR_MODEM_BPS, 9600);
        if (bps > 0 && valid_line_speed(bps)) {
            c->modem_bps = (int)bps;
        } else {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n",
                      fn, c->name, (int)bps, 9600);
            if (check_failed(ctx) != 0)
                return -1;
            c->modem_bps = 9600;
        }
    }
    const char *mode = key_text(ctx, section, CONF_CONNECTOR_MODE);
    if (mode != nullptr) {
        // An unknown word aborts a normal reading too: the three modes decide which way messages
        // can flow, and no choice would be a harmless guess. LONGMODE below is handled the same
        // way. When the key is absent the reset's TRX and TRUNCATE hold.
        if (strcasecmp(mode, "TRX") == 0)
            c->mode = BINDTYPE_TRX;
        else if (strcasecmp(mode, "TX") == 0)
            c->mode = BINDTYPE_TX;
        else if (strcasecmp(mode, "RX") == 0)
            c->mode = BINDTYPE_RX;
        else {
            SETUP_LOG(c, XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n",
                      fn, mode, c->name);
            return -1;
        }
    }
    const char *longmode = key_text(ctx, section, CONF_CONNECTOR_LONGMODE);
    if (longmode != nullptr) {
        if (strcasecmp(longmode, "TRUNCATE") == 0)
            c->longmode = MGP_LONGMODE_TRUNCATE;
        else if (strcasecmp(longmode, "REJECT") == 0)
            c->longmode = MGP_LONGMODE_REJECT;
        else {
            SETUP_LOG(c, XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n",
                      fn, longmode, c->name);
            return -1;
        }
    }
    return 0;
}

// Protocols whose drivers have a keep-alive operation.
static int has_keepalive(const connector_t *c)
{
    return c->func_keepalive != nullptr ||
           protocol_in(c, P(UCP) | P(CIMD2) | P(SMPP) | P(OIS));
}

// The send window, the session pace and the time-outs. 0, or -1 to abort.
static int read_window_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const uint32_t windowed = P(UCP) | P(CIMD2) | P(SMPP) | P(OIS);
    static const struct {
        conf_name_t key;
        const char *name;
    } obsolete[] = {{CONF_CONNECTOR_OPS_MAXPENDING, "OPS_MAXPENDING"},
                    {CONF_CONNECTOR_OPS_MAXOUTSTANDING, "OPS_MAXOUTSTANDING"}};
    // Both old names set the same pair of members, so the second one wins if both are given.
    // WINDOWSIZE is read afterwards and replaces either of them.
    for (const auto &o : obsolete) {
        if (!connector_key_allowed(section, ctx, o.key, 0, windowed))
            continue;
        c->opsmaxpending = c->opsmaxoutstanding = (int)key_long(section, o.key, 1);
        SETUP_LOG(c, XLOG_WARNING, "%s: %s %s is obsolete. Please use WINDOWSIZE instead.\n", fn,
                  c->name, o.name);
    }

    const char *window = key_text(ctx, section, CONF_CONNECTOR_WINDOWSIZE);
    if (window != nullptr && strcasecmp(window, "auto") == 0) {
        if (protocol_in(c, windowed)) {
            // Only the flag is set; the two window members keep their present value, 1 unless an
            // obsolete key changed it.
            c->flags2 |= CONNECTOR_FLAG2_WINDOWSIZE_AUTO;
        } else {
            // Only a note: an adaptive window elsewhere would change nothing.
            SETUP_LOG(c, XLOG_DEBUG, "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP "
                                     "and UCP\n",
                      fn, c->name);
            if (check_failed(ctx) != 0)
                return -1;
        }
    } else if (window != nullptr) {
        char *end = nullptr;
        long n = strtol(window, &end, 10);
        // The end pointer must reach the terminator, which refuses "10x"; the empty text is tested
        // separately because strtol stops at its end without having read a digit.
        if (*window == '\0' || *end != '\0') {
            SETUP_LOG(c, XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n",
                      fn, c->name, "WINDOWSIZE", window);
            if (check_failed(ctx) != 0)
                return -1;
        } else if (n < 1 || n > INT_MAX) {
            // A window of 0 would never let a message out; a larger one cannot be counted.
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: Connector %s has WINDOWSIZE `%s', outside the range 1 to %d\n", fn,
                      c->name, window, INT_MAX);
            if (check_failed(ctx) != 0)
                return -1;
        } else if (!protocol_in(c, windowed)) {
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", fn,
                      c->name);
            if (check_failed(ctx) != 0)
                return -1;
        } else {
            // A UCP window above the size of the transaction table could not be numbered without
            // reuse. In a normal reading 150 becomes 99 with a warning; the check run stops
            // instead.
            if (c->protocol == PROTOCOL_UCP && n > 99) {
                SETUP_LOG(c, XLOG_WARNING,
                          "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it "
                          "to 99.\n",
                          fn, c->name);
                if (check_failed(ctx) != 0)
                    return -1;
                n = 99;
            }
            c->opsmaxpending = c->opsmaxoutstanding = (int)n;
        }
    }

    if (c->keepalive > 0 && !has_keepalive(c))
        SETUP_LOG(c, XLOG_WARNING,
                  "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n", fn,
                  connector_getprotocolstr(c->protocol), c->name);
    // A mail exchanger connector waits longer for slow peers.
    int idledefault = c->idletimeout;
    // The flag must already be set at this point. An explicit IDLETIMEOUT still wins, since this
    // is merely its default.
    if (c->protocol == PROTOCOL_SMTP && (c->flags & CONNECTOR_FLAG_MX) != 0)
        idledefault = 300;
    c->idletimeout = (int)key_long(section, CONF_CONNECTOR_IDLETIMEOUT, idledefault);
    // With a keep-alive at or above the idle limit the session would time out before the first
    // keep-alive is due. Example: an outgoing SMPP connector with KEEPALIVE=30 and no IDLETIMEOUT
    // has 10 here, so a normal reading raises it to 40. A time-out of 0 or below is left alone.
    if (c->idletimeout > 0 && c->keepalive >= c->idletimeout) {
        SETUP_LOG(c, XLOG_WARNING,
                  "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value "
                  "(%d), idletimeout will be changed to %d\n",
                  fn, c->name, c->idletimeout, c->keepalive, c->keepalive + 10);
        if (check_failed(ctx) != 0)
            return -1;
        c->idletimeout = c->keepalive + 10;
    }
    // A client that connects and never logs in keeps an instance from everybody else.
    c->logintimeout = (int)key_long(section, CONF_CONNECTOR_LOGINTIMEOUT, 10);
    // The UCP driver's transaction table has entries 0 to 99 only.
    if (c->protocol == PROTOCOL_UCP && (c->first_trn < 0 || c->first_trn > 99)) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: Connector %s has FIRST_TRN %d, outside the range 0 to 99 of UCP. Using "
                  "1.\n",
                  fn, c->name, c->first_trn);
        if (check_failed(ctx) != 0)
            return -1;
        c->first_trn = 1;
    }
    const char *prompt = key_text(ctx, section, CONF_CONNECTOR_PROMPT);
    if (prompt != nullptr && connector_key_allowed(section, ctx, CONF_CONNECTOR_PROMPT,
                                            CONNECTOR_TYPE_IN, 0)) {
        vbuf_destroy(c->prompt);
        c->prompt = vbuf_createbuf(prompt);
        // The configured text carries no line end, so it is added here, which matches the built-in
        // prompt of incoming SMSCI connectors.
        vbuf_append(c->prompt, "\n");
    }
    return 0;
}

// The state machine: chosen when the connector is created, kept for its life.
static void read_csm(creation_t *ctx, conf_section_t *section, int isnew)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    int eligible = protocol_in(c, P(UCP) | P(CIMD2) | P(SMPP)) ||
                   (c->protocol == PROTOCOL_HTTP && (c->subprotocol == SUBPROTOCOL_DEFAULT ||
                                                     c->subprotocol == SUBPROTOCOL_DYNAMIC));
    int wanted = key_long(section, CONF_CONNECTOR_CSM, 0) > 0;
    // HTTP with several messages in one request cannot use the state machine, whatever CSM says.
    // The value comes from the integer table, which is why this function runs after read_int_keys.
    if (!eligible || c->messages_per_request > 1) {
        c->flags3 &= ~CONNECTOR_FLAG3_CSM;
    } else if (isnew) {
        set_bits(&c->flags3, CONNECTOR_FLAG3_CSM, wanted);
    } else {
        // The running instances were started in one form, so for an existing connector a changed
        // key is only reported and the bit stays. The reset preserves this bit for the same
        // reason.
        int have = (c->flags3 & CONNECTOR_FLAG3_CSM) != 0;
        if (have != wanted)
            SETUP_LOG(c, XLOG_INFO,
                      have ? "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n"
                           : "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n",
                      fn, c->name);
    }
    if ((c->flags3 & CONNECTOR_FLAG3_DLR_TO_SAME_IP) != 0 &&
        (c->flags3 & CONNECTOR_FLAG3_CSM) == 0) {
        // The bit stays: it takes effect once the state machine runs after a restart.
        if (eligible)
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n",
                      fn, c->name);
        else
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not "
                      "supported for %s\n",
                      fn, c->name, connector_getprotocolstr(c->protocol));
        if (ctx->test)
            ctx->rc = -1;
    }
}

// The default text character codes of both directions and whether texts are converted.
static int read_charcodes(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *proto = connector_getprotocolstr(c->protocol);
    const int utf8_in = protocol_in(c, P(HTTP) | P(DLL) | P(EBE));
    const int json = c->protocol == PROTOCOL_HTTP && c->subprotocol == SUBPROTOCOL_JSON;

    // INT_MIN marks an absent key, so it doubles as the test for whether the general key was
    // given. The directional keys use its value as their default.
    int both = (int)key_long(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, INT_MIN);
    if (key_found(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN) || both != INT_MIN) {
        int in = (int)key_long(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, both);
        if (in == CHARCODE_GSM7 || in == CHARCODE_LATIN1) {
            // GSM7 and Latin-1 fill both the firm and the soft default. UTF-8 in the next branch
            // fills the firm one alone and is allowed just for HTTP, DLL and EBE.
            c->default_charcode_text_in = c->default_charcode_text_in_soft = in;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else if (in == CHARCODE_UTF8 && utf8_in) {
            c->default_charcode_text_in = in;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else {
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The "
                      "only valid values for protocol %s are %s.\n",
                      fn, c->name, in, proto, utf8_in ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            if (check_failed(ctx) != 0)
                return -1;
        }
    }
    int has_out = key_found(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT) || both != INT_MIN;
    if (has_out && !json) {
        int out = (int)key_long(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, both);
        // Choosing a code also narrows the encodings offered. On SMPP, which starts with 0x31,
        // Latin-1 gives 0x30 and GSM7 gives 0x11; on plain HTTP, which starts with 0x28, UTF-8
        // gives 0x08.
        if (out == CHARCODE_LATIN1)
            c->supported_output_encodings = (c->supported_output_encodings & ~0x5u) | 0x20u;
        else if (out == CHARCODE_GSM7)
            c->supported_output_encodings &= ~0x20u;
        else if (out == CHARCODE_UCS2)
            c->supported_output_encodings &= ~0x2Fu;
        else if (out == CHARCODE_UTF8)
            c->supported_output_encodings &= ~0x31u;
        const int dll_ebe = protocol_in(c, P(DLL) | P(EBE));
        int ok = out == CHARCODE_GSM7 || out == CHARCODE_LATIN1 ||
                 (out == CHARCODE_UCS2 && dll_ebe) ||
                 (out == CHARCODE_UTF8 && (dll_ebe || c->protocol == PROTOCOL_HTTP));
        if (ok) {
            c->default_charcode_text_out = out;
            c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
        } else {
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The "
                      "only valid values for protocol %s are %s.\n",
                      fn, c->name, out, proto,
                      dll_ebe ? "GSM7, LATIN1, UTF8 and UCS2"
                      : c->protocol == PROTOCOL_HTTP ? "GSM7, LATIN1 and UTF8"
                                                     : "GSM7 and LATIN1");
            if (check_failed(ctx) != 0)
                return -1;
        }
    } else if (!has_out && c->protocol == PROTOCOL_HTTP &&
               c->subprotocol == SUBPROTOCOL_DYNAMIC) {
        c->default_charcode_text_out = CHARCODE_UTF8;
        c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    }
    // Added at the end, so it applies whatever the keys above did. CHARCODE_CONVERT itself is read
    // later with the flag table, so an explicit 0 there still turns conversion off.
    if (json || dynconf3_get_long_value(ctx->dc3, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0)
        c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    return 0;
}

// INTERFACEVERSION: a number on SMPP, a text on MM7. 0, or -1 to abort.
static int read_interfaceversion(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    if (!connector_key_allowed(section, ctx, CONF_CONNECTOR_INTERFACEVERSION, 0, P(SMPP) | P(MM7)))
        return 0;
    const char *text = key_text(ctx, section, CONF_CONNECTOR_INTERFACEVERSION);
    if (text == nullptr)
        return 0;
    if (c->protocol == PROTOCOL_MM7) {
        kax_free(c->interfaceversion_str);
        c->interfaceversion_str = xstrdup(text);
        return 0;
    }
    char *end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an old value would
    // look like a failure. Base 0 accepts prefixes: "34" is 34, while "0x21" is 33 and would
    // select hexadecimal ids.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < 0 || v > INT_MAX) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the "
                  "quotes)\n",
                  fn, c->name);
        return -1;
    }
    c->interfaceversion = (int)v;
    c->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
    // Old SMSCs give message ids in hexadecimal.
    if (v <= 33) {
        c->flags |= CONNECTOR_FLAG_HEXID;
        c->flags2 |= CONNECTOR_FLAG2_HEXID_GIVEN;
    }
    return 0;
}

// For messages only. Types without a case, including the normal one, read as NORMAL.
static const char *msgtype_name(int type)
{
    switch (type) {
    case MGP_MSGTYPE_EMAIL:
        return "EMAIL";
    case MGP_MSGTYPE_MMS:
        return "MMS";
    case MGP_MSGTYPE_FAX:
        return "FAX";
    default:
        return "NORMAL";
    }
}

// Message type, parsing and the texts of the login. 0, or -1 to abort.
static int read_message_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *type = key_text(ctx, section, CONF_CONNECTOR_DEFAULT_MSGTYPE);
    if (type != nullptr) {
        if (strcasecmp(type, "NORMAL") == 0 || strcasecmp(type, "SMS") == 0)
            c->default_msgtype = MGP_MSGTYPE_NORMAL;
        else if (strcasecmp(type, "EMAIL") == 0)
            c->default_msgtype = MGP_MSGTYPE_EMAIL;
        else if (strcasecmp(type, "MMS") == 0)
            c->default_msgtype = MGP_MSGTYPE_MMS;
        else if (strcasecmp(type, "FAX") == 0)
            c->default_msgtype = MGP_MSGTYPE_FAX;
        else {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", fn, c->name,
                      type);
            if (check_failed(ctx) != 0)
                return -1;
            // Overrides a protocol default as well: an MMS protocol set its connector to MMS, and
            // a normal reading with an unknown word ends with NORMAL.
            c->default_msgtype = MGP_MSGTYPE_NORMAL;
        }
    }
    if (c->parsemessage != nullptr && c->default_msgtype != MGP_MSGTYPE_NORMAL &&
        c->default_msgtype != MGP_MSGTYPE_MMS) {
        SETUP_LOG(c, XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", fn,
                  msgtype_name(c->default_msgtype));
        // The connector stays configured and registered but gets no instances, so it is kept out
        // of work without failing the whole reading.
        c->instances = 0;
    }
    if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_IN &&
        c->default_msgtype == MGP_MSGTYPE_EMAIL &&
        connector_option_get(c, MGP_KEY_DOMAIN) == nullptr)
        SETUP_LOG(c, XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", fn,
                  c->name);
    if (c->protocol == PROTOCOL_SMTP && (c->flags & CONNECTOR_FLAG_MX) != 0 &&
        connector_option_get(c, MGP_KEY_DOMAIN) == nullptr) {
        SETUP_LOG(c, XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", fn,
                  c->name);
        if (check_failed(ctx) != 0)
            return -1;
    }

    const char *user = connector_option_get(c, MGP_KEY_USERNAME);
    if (user != nullptr && c->type == CONNECTOR_TYPE_OUT) {
        // UCP separates the fields of a frame with '/' and CIMD2 with a tab, so such a character
        // inside a user name would split the login message. There is no usable fallback, hence the
        // abort in both kinds of run.
        if (c->protocol == PROTOCOL_UCP && strchr(user, '/') != nullptr) {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", fn,
                      c->name);
            return -1;
        }
        if (c->protocol == PROTOCOL_CIMD2 && strchr(user, '\t') != nullptr) {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", fn,
                      c->name);
            return -1;
        }
    }
    const char *password = connector_option_get(c, MGP_KEY_PASSWORD);
    if (password != nullptr && c->protocol == PROTOCOL_OIS && c->type == CONNECTOR_TYPE_OUT &&
        strlen(password) != 6)
        SETUP_LOG(c, XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
                  fn, c->name);

    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_QUOTEDSUBJECT, CONNECTOR_TYPE_OUT, P(SMTP))) {
        const char *q = key_text(ctx, section, CONF_CONNECTOR_QUOTEDSUBJECT);
        // Exactly two characters are required, so both an empty and a longer value end the
        // section.
        if (q == nullptr || strlen(q) != 2) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n",
                      fn);
            return -1;
        }
        c->quotedsubject = xstrdup(q);
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_USSD_SERVICE_OP, CONNECTOR_TYPE_OUT,
                       P(SMPP))) {
        int64_t op = key_long(section, CONF_CONNECTOR_USSD_SERVICE_OP, -1);
        // The test is made on the 64-bit value, so 256 or a negative number is refused before the
        // cast. After an error a normal reading stores -1, the "not set" value of the reset.
        if (op < 0 || op > 255) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and "
                      "255.\n",
                      fn, c->name, (int)op);
            if (check_failed(ctx) != 0)
                return -1;
            op = -1;
        }
        c->smpp_ussd_service_op = (int)op;
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_BILLING_PREFIX, 0, P(SMPP)))
        c->billing_prefix = (char)key_long(section, CONF_CONNECTOR_BILLING_PREFIX, 0x80);
    return 0;
}

// MASQUERADE: a five-character key, optionally with ":length". 0, or -1 to abort.
static int read_masquerade(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *text = key_text(ctx, section, CONF_CONNECTOR_MASQUERADE);
    if (text == nullptr)
        return 0;
    const char *colon = strchr(text, ':');
    // Only the part before the first colon counts. "abcde:4" gives a key of 5 characters and a
    // length of 4; "abcde" alone gives length 0; "abcd:4" is refused because its key has 4.
    size_t keylen = colon != nullptr ? (size_t)(colon - text) : strlen(text);
    if (keylen != 5) {
        SETUP_LOG(c, XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                  fn, c->name);
        return -1;
    }
    int length = 0;
    if (colon != nullptr) {
        char *end = nullptr;
        long v = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || v < 0 || v > INT_MAX) {
            SETUP_LOG(c, XLOG_ERROR,
                      "%s: Connector %s, MASQUERADE key has invalid length part.\n", fn, c->name);
            return -1;
        }
        length = (int)v;
    }
    // The whole text is copied and then cut at the colon, so the stored key has just its five
    // characters. Without a colon the terminator is written over the existing one.
    c->masqkey = xstrdup(text);
    c->masqkey[keylen] = '\0';
    c->prefixlength = length;
    SETUP_LOG(c, XLOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
              fn, c->name, c->masqkey, c->prefixlength);
    return 0;
}

// Files the section names: character mapping, error-code maps, address lists. 0, or -1.
static int read_file_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    const char *mapping = key_text(ctx, section, CONF_CONNECTOR_MAPPING);
    if (mapping != nullptr && *mapping != '\0') {
        c->settings->mapping = mapping_load(mapping);
        if (c->settings->mapping == nullptr && check_failed(ctx) != 0)
            return -1;
    }
    const char *errmap = key_text(ctx, section, CONF_CONNECTOR_ERRORCODE_MAP);
    if (errmap != nullptr && *errmap != '\0') {
        map_t *map = map_create(MAP_INT);
        if (map_read(map, errmap) != 0) {
            // A half-read map would translate some codes and not others.
            map_free(map);
            if (check_failed(ctx) != 0)
                return -1;
        } else {
            // The connector takes ownership only of a map that was read completely. After a
            // failure in a normal reading errorcode_map is left as it was.
            c->errorcode_map = map;
        }
    }
    const char *white = key_text(ctx, section, CONF_CONNECTOR_WHITELIST);
    if (white != nullptr && *white != '\0')
        c->settings->aclwhite = acl_load(white, ACL_TYPE_WHITE);
    const char *black = key_text(ctx, section, CONF_CONNECTOR_BLACKLIST);
    if (black != nullptr && *black != '\0')
        c->settings->aclblack = acl_load(black, ACL_TYPE_BLACK);

    if (c->protocol == PROTOCOL_UCP) {
        // The global names were read before the walk: the walk holds the configuration
        // lock, which is not taken twice.
        int rc = ucp_load_maps(c, vbuf_notnull(ctx->ucp_merr_to_mers_map),
                               vbuf_notnull(ctx->smpp_esme_to_ucp_map));
        if (connector_key_allowed(section, ctx, CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, 0, P(UCP))) {
            const char *f = key_text(ctx, section, CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP);
            if (f != nullptr && *f != '\0' && ucp_read_esme_to_ec_map(c, f) != 0)
                rc = -1;
        }
        if (connector_key_allowed(section, ctx, CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, 0, P(UCP))) {
            const char *f = key_text(ctx, section, CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP);
            if (f != nullptr && *f != '\0' && ucp_read_smpp_nec_to_ucp_map(c, f) != 0)
                rc = -1;
        }
        if (connector_key_allowed(section, ctx, CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, 0, P(UCP))) {
            const char *f = key_text(ctx, section, CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP);
            if (ucp_read_merr_to_mers_map(c, f) != 0)
                rc = -1;
        }
        if (rc != 0 && check_failed(ctx) != 0)
            return -1;
    } else {
        // The result is ignored on purpose: the call is made for its side effect, the message
        // about a UCP key on a connector of another protocol and the mark on the check run.
        for (conf_name_t k : {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP,
                              CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP,
                              CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP})
            connector_key_allowed(section, ctx, k, 0, P(UCP));
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_UCP_TO_SMPP_MAP, 0, P(SMPP))) {
        const char *file = key_text(ctx, section, CONF_CONNECTOR_UCP_TO_SMPP_MAP);
        if (smpp_read_ucp_to_smpp_map(c, file) != 0 && check_failed(ctx) != 0)
            return -1;
    }

    int autowap = (int)key_long(section, CONF_CONNECTOR_AUTOWAPPUSH_IN, 0);
    if (autowap > 0) {
        // Matches a web address at the start of the text or after white space; group 2 holds the
        // address up to the next white space. It is compiled twice because PCRE2 fixes UTF mode at
        // compile time, and texts may be in a single-byte code or in UTF-8.
        static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
        int errorcode = 0;
        PCRE2_SIZE offset = 0;
        connector_settings_t *settings = c->settings;
        settings->wap_regexp_in = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, 0,
                                                &errorcode, &offset, nullptr);
        if (settings->wap_regexp_in != nullptr)
            settings->wap_regexp_in_utf8 = pcre2_compile((PCRE2_SPTR)pattern,
                                                         PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                                         &errorcode, &offset, nullptr);
        // When the first compilation fails, the second is not tried, so errorcode and offset still
        // describe the failure that gets reported.
        if (settings->wap_regexp_in == nullptr || settings->wap_regexp_in_utf8 == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(errorcode, message, sizeof message);
            SETUP_LOG(c, XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at "
                                     "%ld.\n",
                      fn, (const char *)message, (long)offset);
            return -1;
        }
    }
    return 0;
}

// Throughput, throttles, flood filter, notifiers, charges, pools and access lines. 0, or -1.
static int read_rate_keys(creation_t *ctx, conf_section_t *section)
{
    static const char fn[] = "connector_createone";
    connector_t *c = ctx->connector;
    // Negative means no limit given. THROUGHPUT=10 with THROUGHPUT_OUT=5 gives 10 in and 5 out;
    // THROUGHPUT_IN=3 alone gives 3 and -1. A throttle is created as soon as one direction has a
    // value, and 0 counts as a value.
    int both = (int)key_long(section, CONF_CONNECTOR_THROUGHPUT, -1);
    int in = (int)key_long(section, CONF_CONNECTOR_THROUGHPUT_IN, both);
    int out = (int)key_long(section, CONF_CONNECTOR_THROUGHPUT_OUT, both);
    if (both >= 0)
        SETUP_LOG(c, XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", fn, c->name, both);
    if (key_found(section, CONF_CONNECTOR_THROUGHPUT_IN))
        SETUP_LOG(c, XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", fn, c->name, in);
    if (key_found(section, CONF_CONNECTOR_THROUGHPUT_OUT))
        SETUP_LOG(c, XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", fn, c->name, out);
    if (in >= 0 || out >= 0)
        c->settings->throttle = throttle_create(in, out);

    c->settings->throttle_in = key_list(section, CONF_CONNECTOR_THROTTLE_IN);
    c->settings->throttle_out = key_list(section, CONF_CONNECTOR_THROTTLE_OUT);

    const char *flood = key_text(ctx, section, CONF_CONNECTOR_FLOOD);
    if (flood != nullptr) {
        flood_t *filter = nullptr;
        // A filter that cannot be built aborts a normal reading too, so the connector does not
        // take up its new settings without the protection that was asked for.
        if (flood_create(flood, &filter) != 0)
            return -1;
        c->settings->flood_filter = filter;
    }
    pbuf_t *notify = key_list(section, CONF_CONNECTOR_NOTIFY);
    if (notify != nullptr) {
        c->notifiers = notifier_create_from_list(c, notify);
        pbuf_free(notify);
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_CHARGES, CONNECTOR_TYPE_OUT, 0))
        c->charges = filterlist_findbyname(key_text(ctx, section, CONF_CONNECTOR_CHARGES));
    else
        c->charges = nullptr;
    // TRUSTED_PROXIES is read only together with ACCESS, so on its own it has no effect.
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_ACCESS, CONNECTOR_TYPE_IN, 0)) {
        pbuf_t *lines = key_list(section, CONF_CONNECTOR_ACCESS);
        c->aah = access_list_create(lines);
        pbuf_free(lines);
        lines = key_list(section, CONF_CONNECTOR_TRUSTED_PROXIES);
        c->trusted_proxies = access_list_create(lines);
        pbuf_free(lines);
    }
    static const struct {
        conf_name_t key;
        satpool_t *connector_t::*member;
    } pools[] = {{CONF_CONNECTOR_SATPOOL_CREATE, &connector_t::satpool_create},
                 {CONF_CONNECTOR_SATPOOL_CREATE_IN, &connector_t::satpool_create_in}};
    for (const auto &p : pools) {
        const char *name = key_text(ctx, section, p.key);
        if (name == nullptr)
            continue;
        // The pool is looked up and not created, so it has to exist before the connectors are
        // read. A name that is not found ends the section.
        c->*p.member = satpool_find(name);
        if (c->*p.member == nullptr) {
            SETUP_LOG(c, XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", fn, c->name,
                      name);
            return -1;
        }
    }
    return 0;
}

// The automatic TON/NPI table: short codes, alphanumeric senders, everything else.
static void read_tonnpi(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    static const conf_name_t keys[6] = {
        CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI,
        CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON,
        CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI,
        CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI};
    // Other addresses fall back to the outgoing default source TON and NPI.
    c->tonnpi_values[4] = (int)c->addressinfo[0][0][1].ton;
    c->tonnpi_values[5] = (int)c->addressinfo[0][0][1].npi;
    for (int i = 0; i < 6; i++)
        c->tonnpi_values[i] = (int)key_long(section, keys[i], c->tonnpi_values[i]);
}

// Failover and self-failover exclude each other. 0, or -1 to abort.
static int check_failover(creation_t *ctx)
{
    connector_t *c = ctx->connector;
    if (c->failover_all != nullptr && (c->flags2 & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) != 0) {
        SETUP_LOG(c, XLOG_ERROR,
                  "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, "
                  "and can't both be set. FAILOVER_ALL ignored.\n",
                  "connector_createone", c->name);
        if (check_failed(ctx) != 0)
            return -1;
        kax_free(c->failover_all);
        c->failover_all = nullptr;
    }
    return 0;
}

// The users file and user table that a section names, after the _FORCE forms had their say.
static void users_keys(creation_t *ctx, conf_section_t *section, std::string &users,
                       bool &has_users, std::string &userdb, bool &has_userdb)
{
    const conf_name_t file_keys[2] = {CONF_CONNECTOR_USERS_FORCE, CONF_CONNECTOR_USERS};
    const conf_name_t db_keys[2] = {CONF_CONNECTOR_USERDB_FORCE, CONF_CONNECTOR_USERDB};
    bool force_file = false, force_db = false;
    for (int i = 0; i < 2 && !has_users; i++) {
        const char *text = key_text(ctx, section, file_keys[i]);
        // An empty value counts as absent, so an empty USERS_FORCE falls through to USERS.
        if (text != nullptr && *text != '\0') {
            users = text;
            has_users = true;
            force_file = i == 0;
        }
    }
    for (int i = 0; i < 2 && !has_userdb; i++) {
        const char *text = key_text(ctx, section, db_keys[i]);
        if (text != nullptr && *text != '\0') {
            userdb = text;
            has_userdb = true;
            force_db = i == 0;
        }
    }
    if (force_file && !force_db)
        has_userdb = false;
    else if (force_db && !force_file)
        has_users = false;
}

// The users of an incoming connector: a users file (USERS) or a user table (USERDB), the
// _FORCE forms discarding the other key. Loaded with flaglock released. -1 for both.
static int read_users(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    // The user keys of an outgoing connector are neither read nor reported here.
    if (c->type != CONNECTOR_TYPE_IN)
        return 0;
    std::string users, userdb;
    bool has_users = false, has_userdb = false;
    users_keys(ctx, section, users, has_users, userdb, has_userdb);
    // Refused in both kinds of run: choosing one source silently could let in users who were meant
    // to be shut out.
    if (has_users && has_userdb) {
        SETUP_LOG(c, XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n",
                  "connector_createone", c->name);
        return -1;
    }
    if (!has_users && !has_userdb) {
        if (c->aah != nullptr)
            SETUP_LOG(c, XLOG_INFO,
                      "%s: Connector %s has neither USERS nor USERDB set, access does not "
                      "require authentication.\n",
                      "connector_createone", c->name);
        else
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: Connector %s has neither USERS nor USERDB set, access does not "
                      "require authentication. Consider restricting access using the ACCESS "
                      "option.\n",
                      "connector_createone", c->name);
    }
    // The lock is taken by connector_createone. Every path from here must take it again before
    // returning, because the callers go on to change the connector and setup_abort unlocks it.
    // Another thread may hold flaglock in between, so nothing derived from guarded members should
    // be carried across.
    mutex_unlock(c->flaglock);
    int rc = 0;
    if (has_users)
        rc = accessuser_load(c, users.c_str());
    else if (has_userdb)
        connector_set_userdb(c, userdb.c_str());
    else if (c->auh != nullptr)
        accessuser_load(c, nullptr); // users removed: their sessions end on their own
    mutex_lock(c->flaglock);
    if (rc != 0) {
        SETUP_LOG(c, XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n",
                  "connector_createone", users.c_str(), c->name);
        return check_failed(ctx);
    }
    return 0;
}

// The routing files and the report capability: loading them may take other locks, so the
// connector's flaglock is released around them.
static void read_unlocked_keys(creation_t *ctx, conf_section_t *section)
{
    connector_t *c = ctx->connector;
    // Copies are needed twice over: the second lookup uses the same scratch buffer, and the names
    // must stay valid while the lock is released.
    char *routing = nullptr, *redirect = nullptr;
    const char *text = key_text(ctx, section, CONF_CONNECTOR_ROUTING);
    if (text != nullptr && *text != '\0')
        routing = xstrdup(text);
    text = key_text(ctx, section, CONF_CONNECTOR_REDIRECT_ROUTING);
    if (text != nullptr && *text != '\0')
        redirect = xstrdup(text);
    mutex_unlock(c->flaglock);
    routelist_t *routelist = routing != nullptr ? routelist_load(nullptr, routing) : nullptr;
    routelist_t *redirect_list = redirect != nullptr ? routelist_load(nullptr, redirect) : nullptr;
    // Asks for the capability with flaglock released. DLR_SUPPORT in the section overrides the
    // answer.
    int dlrsupport = connector_dlrsupport(c);
    mutex_lock(c->flaglock);
    kax_free(routing);
    kax_free(redirect);
    // The lists are stored only after the lock is held again. An absent key stores NULL, and the
    // old lists remain with the published set until the new one replaces it.
    c->settings->routelist = routelist;
    c->settings->redirect_routelist = redirect_list;
    set_bits(&c->flags2, CONNECTOR_FLAG2_DLR_SUPPORT,
             key_long(section, CONF_CONNECTOR_DLR_SUPPORT, dlrsupport) > 0);
}

#undef P

// The reading's defaults of everything it recomputes; the held, forced-closed,
// state-machine and implicit-TLS bits stay.
static void reset_connector(creation_t *ctx, connector_t *c)
{
    // Whole words are assigned here, not single bits, so a bit that is to survive a reading must
    // be listed. Both "no mapping" bits begin as set; the keys BINARYMAPPING and UCS2MAPPING turn
    // them off.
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
    // -1 means "to be derived": unless a protocol default or a key replaces it,
    // connector_createone computes the limit at the end.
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
    // INT_MIN marks a character code nobody has chosen, which keeps it apart from all real codes.
    c->default_charcode_text_in = INT_MIN;
    c->default_charcode_text_in_soft = INT_MIN;
    c->default_charcode_text_out = INT_MIN;
    c->replace_if_present = -1;
    c->smpp_key_for_mnc = 0;
    c->smpp_key_for_mcc = 0;
    c->smpp_key_for_mncmcc = 0;
    c->smpp_key_for_msc = 0;
    c->smpp_key_for_imsi = 0;
    c->tls = 0;
    // An incoming connector listens where it was first configured until a restart; the
    // address goes with the other texts, so it is kept across the clear.
    char *address = nullptr, *subaddress = nullptr;
    if (c->type == CONNECTOR_TYPE_IN) {
        // Swapping with NULL pointers takes the texts out of the connector, so connector_clear
        // finds nothing to release there. They are put back after it. For an outgoing connector
        // both stay NULL, and connector_setaddress fills them again.
        std::swap(address, c->address);
        std::swap(subaddress, c->subaddress);
    }
    // Scalars can be reset before this call, but texts must be set after it; the separator at the
    // end of the function is placed there for that reason.
    connector_clear(c, 0);
    // Threads that do not pause for a reading keep the published set until this one is
    // complete.
    connector_settings_renew(c);
    c->address = address;
    c->subaddress = subaddress;
    for (auto &layer : c->addressinfo)
        for (auto &side : layer)
            for (auto &variant : side) {
                variant.ton = (mgp_addrton_t)-1;
                variant.npi = (mgp_addrnpi_t)-1;
            }
    // The port chosen for STARTTLS makes the protocol start TLS itself.
    if (c->flags3 & CONNECTOR_FLAG3_STARTTLS)
        c->tls = 1;
    c->separator = xstrdup(" ");
}

// The failure path: a new connector is dropped unregistered, an existing one stays as far
// as it got.
static int setup_abort(creation_t *ctx, connector_t *c, int isnew)
{
    connector_flags_rewrite(c, 0);
    mutex_unlock(c->flaglock);
    if (!isnew)
        connector_settings_publish(c);
    if (isnew) {
        // The message reads the name and log settings of the connector, so it must come before the
        // connector is freed.
        SETUP_LOG(c, XLOG_WARNING, "%s: removing incorrect connector `%s'\n",
                  "connector_createone", c->name);
        connector_free(c);
    }
    ctx->connector = nullptr;
    ctx->rc = -1;
    return -1;
}

// The port at the end of an address ("host:port" or a bare port); -1 for none.
static long address_port(const char *address)
{
    if (address == nullptr)
        return -1;
    const char *colon = strrchr(address, ':');
    const char *digits = colon != nullptr ? colon + 1 : address;
    char *end = nullptr;
    long port = strtol(digits, &end, 10);
    return end != digits && *end == '\0' ? port : -1;
}

// Every key of the section besides identity, logging and address, in reading order: where
// one key overrides another, the later one is read later. 0, or -1 to abort.
static int read_options(creation_t *ctx, conf_section_t *section, int isnew)
{
    connector_t *c = ctx->connector;
    // These two go first because the flag table can still override what they set: HEXID after the
    // interface version, CHARCODE_CONVERT after the character codes.
    if (read_interfaceversion(ctx, section) != 0 || read_charcodes(ctx, section) != 0)
        return -1;
    read_flag_keys(ctx, section);
    read_int_keys(ctx, section);
    SETUP_LOG(c, XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n",
              "connector_createone", c->name,
              (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no",
              c->default_charcode_text_out, c->force_charcode, c->default_charcode_text_in_soft);
    read_table_keys(ctx, section);
    if (read_other_keys(ctx, section) != 0 || read_line_keys(ctx, section) != 0 ||
        read_window_keys(ctx, section) != 0)
        return -1;
    read_csm(ctx, section, isnew);
    if (read_message_keys(ctx, section) != 0 || read_masquerade(ctx, section) != 0 ||
        read_file_keys(ctx, section) != 0 || read_rate_keys(ctx, section) != 0 ||
        check_failover(ctx) != 0)
        return -1;
    if (connector_read_parsed_options(section, ctx) != 0)
        return -1;
    // Late, since it temporarily gives up flaglock and needs the access list from read_rate_keys.
    if (read_users(ctx, section) != 0)
        return -1;
    read_unlocked_keys(ctx, section);
    read_tonnpi(ctx, section);
    return 0;
}

// Returns 0 for a finished section and for a template, -1 otherwise. From the locking of flaglock
// on, there are two ways out, setup_abort and the regular end, and both close the flag rewrite and
// unlock. A new connector is registered as the last step, so other threads cannot find it half
// filled.
int connector_createone(const char *name, conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_createone";
    if (name == nullptr || section == nullptr || ctx == nullptr)
        return -1;
    // A template for INHERIT, however its own parent says.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >=
        1)
        return 0;

    // Also finds connectors marked as removed, so a section that comes back gets its old object
    // and does not register a second one under the same name.
    connector_t *c = connector_getbyname2(name, 1);
    int isnew = c == nullptr;
    if (isnew)
        c = connector_create(name);
    if (c == nullptr) {
        ctx->rc = -1;
        return -1;
    }
    ctx->connector = c;

    // Taken and released before flaglock, so the two locks are not nested here. A zero time ends a
    // hold left over from before this reading.
    mutex_lock(c->reroutelock);
    c->holduntil = timeval{0, 0};
    mutex_unlock(c->reroutelock);
    mutex_lock(c->flaglock);
    // Opens the rewrite of the flag words; the matching call with 0 is at the regular end and in
    // setup_abort. A new early return between the two must go through setup_abort.
    connector_flags_rewrite(c, 1);
    reset_connector(ctx, c);
    // The TLS bits survive the reset, so an existing connector keeps asking for TLS although its
    // protocol name is not read again.
    int tls_request =
        (c->flags3 & (CONNECTOR_FLAG3_IMPLICIT_TLS | CONNECTOR_FLAG3_STARTTLS)) != 0;
    if (setup_logging(ctx, section) != 0)
        return setup_abort(ctx, c, isnew);
    // Read before setup_protocol, which accepts a missing TYPE only when this is 0.
    c->instances = (int)key_long(section, CONF_CONNECTOR_INSTANCES, 0);
    // Protocol and direction are fixed for the life of the connector.
    if (isnew && setup_protocol(ctx, section, name, &tls_request) != 0)
        return setup_abort(ctx, c, isnew);
    // PROTOCOL is not evaluated again for an existing connector, so the TLS request contained in
    // HTTPS has to be picked up separately.
    if (!isnew && c->protocol == PROTOCOL_HTTP) {
        const char *proto = key_text(ctx, section, CONF_CONNECTOR_PROTOCOL);
        if (proto != nullptr && strcasecmp(proto, "HTTPS") == 0)
            tls_request = 1;
    }
    if (setup_protocol_defaults(ctx) != 0)
        return setup_abort(ctx, c, isnew);

    read_flag_key(ctx, section, dsn_key);
    // An existing incoming connector skips this: its address was carried over by reset_connector,
    // and it goes on listening there.
    if (isnew || c->type == CONNECTOR_TYPE_OUT) {
        if (connector_setaddress(section, ctx, &tls_request) != 0)
            return setup_abort(ctx, c, isnew);
        long port = address_port(c->address);
        // Systems of the Unix kind reserve ports below 1024 for privileged processes. It is only a
        // warning, since the bind itself decides later.
        if (c->type == CONNECTOR_TYPE_IN && port >= 0 && port < 1024 && geteuid() != 0)
            SETUP_LOG(c, XLOG_WARNING,
                      "%s: Only super-user can bind to ports < 1024, connector %s\n", fn,
                      c->name);
    }
    // After the address, because connector_setaddress may have raised tls_request through the
    // pointer.
    if (connector_setup_tls(section, ctx, tls_request) != 0)
        return setup_abort(ctx, c, isnew);
    if (read_options(ctx, section, isnew) != 0)
        return setup_abort(ctx, c, isnew);
    if (connector_read_auth(section, ctx) != 0)
        return setup_abort(ctx, c, isnew);
    // The check run reports every section, but a failed run ends each one here.
    if (ctx->test && ctx->rc == -1)
        return setup_abort(ctx, c, isnew);
    if (connector_check_auth(section, ctx) != 0)
        return setup_abort(ctx, c, isnew);

    if (c->maxmessagelength == -1) {
        // Outgoing HTTP parts are unlimited already.
        int64_t total = (int64_t)c->longmessage * c->messagelength;
        c->maxmessagelength = total > INT_MAX ? INT_MAX : (int)total;
    }
    // Without any of these the server is no open relay only because it then takes
    // recipients from clients on this host alone; the operator should know.
    if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_IN && c->xauth == 0 &&
        c->localdomains == nullptr && c->aah == nullptr)
        SETUP_LOG(c, XLOG_WARNING,
                  "%s: Connector %s has neither XAUTH, LOCALDOMAINS nor ACCESS: it accepts "
                  "recipients only from clients on this host\n",
                  fn, c->name);
    connector_flags_rewrite(c, 0);
    mutex_unlock(c->flaglock);
    // Done after the unlock, as on the failure path. From here on routing threads see the new
    // targets, lists and throttles as one set.
    connector_settings_publish(c);

    if (isnew) {
        // The saved state is loaded before registration, so nobody who finds the connector by name
        // sees it without that state.
        connectorstate_load(c);
        connector_add(c);
    } else {
        connector_resetretry(c);
    }
    ctx->connector = nullptr;
    return 0;
}

// ---- the files a configuration names -----------------------------------------------------

static char *string_setting(dynconf3_t *dc3, conf_name_t name);

namespace {

// Collects what the walk finds and judges it afterwards. ctx.connector stays NULL, so the
// callbacks may use only helpers that touch the scratch buffer, such as key_text and users_keys,
// and none that check or report options through the connector.
struct filecheck_t {
    creation_t ctx = {};
    std::set<std::string> names;   // connectors and groups of the configuration
    std::vector<std::pair<std::string, std::string>> users; // connector, users file
    std::vector<std::pair<std::string, std::string>> routing; // connector, routing file
};

void filecheck_connector(const char *name, conf_section_t *section, void *arg)
{
    filecheck_t *check = static_cast<filecheck_t *>(arg);
    // Templates are left out of the names, so a route that points to one is treated as pointing
    // nowhere, in line with connector_createone, which creates nothing for them.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >=
        1)
        return;
    check->names.insert(name);
    const char *type = key_text(&check->ctx, section, CONF_CONNECTOR_TYPE);
    if (type != nullptr && strcasecmp(type, "INCOMING") == 0) {
        std::string users, userdb;
        bool has_users = false, has_userdb = false;
        users_keys(&check->ctx, section, users, has_users, userdb, has_userdb);
        // When both sources remain, the file is not checked here, because read_users refuses that
        // section anyway.
        if (has_users && !has_userdb)
            check->users.emplace_back(name, users);
    }
    for (conf_name_t key : {CONF_CONNECTOR_ROUTING, CONF_CONNECTOR_REDIRECT_ROUTING}) {
        const char *file = key_text(&check->ctx, section, key);
        if (file != nullptr && *file != '\0')
            check->routing.emplace_back(name, file);
    }
}

void filecheck_group(const char *name, conf_section_t *, void *arg)
{
    static_cast<filecheck_t *>(arg)->names.insert(name);
}

} // namespace

// Returns 0 when every file reads, -1 otherwise, and changes no connector. The names of all
// sections are gathered before the first routing file is checked, since a route may name a
// connector or group that stands further down.
int connector_check_files(dynconf3_t *dc3)
{
    static const char fn[] = "connector_check_files";
    filecheck_t check;
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, filecheck_connector, &check);
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, filecheck_group, &check);
    vbuf_destroy(check.ctx.vbuf);
    int rc = 0;
    // Every file is read, so that one refusal names all that is wrong.
    for (const auto &[connector, file] : check.users)
        if (accessuser_check_file(file.c_str()) != 0) {
            xlog(XLOG_ERROR, "%s: users file %s of connector %s does not read whole\n", fn,
                 file.c_str(), connector.c_str());
            rc = -1;
        }
    char *global = string_setting(dc3, CONF_ROUTING);
    if (global != nullptr)
        check.routing.emplace_back("", global);
    kax_free(global);
    // The connectors a database-held configuration adds are not known yet: the targets
    // cannot be judged here.
    if (dynconf3_get_long_value(dc3, CONF_DBCONFIG, 0) != 0)
        check.routing.clear();
    std::set<std::string> seen;
    for (const auto &[connector, file] : check.routing)
        if (seen.insert(file).second && routelist_check_file(file.c_str(), check.names) != 0) {
            xlog(XLOG_ERROR, "%s: routing file %s%s%s is refused\n", fn, file.c_str(),
                 connector.empty() ? "" : " of connector ", connector.c_str());
            rc = -1;
        }
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: the configuration is refused: nothing of it is applied\n", fn);
    return rc;
}

// ---- all sections ---------------------------------------------------------------------

static void createone_cb(const char *name, conf_section_t *section, void *arg)
{
    // The result is dropped because the walk goes on with the next section in any case; failures
    // reach connector_createall through ctx->rc.
    connector_createone(name, section, static_cast<creation_t *>(arg));
}

// Returns a copy that the caller frees with kax_free, or NULL when the setting is missing or
// empty.
static char *string_setting(dynconf3_t *dc3, conf_name_t name)
{
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, name, &value);
    char *text = vbuf_length(value) > 0 ? xstrdup(vbuf_notnull(value)) : nullptr;
    vbuf_destroy(value);
    return text;
}

static void unload_plugins_cb(void *connector, void *)
{
    connector_unload_plugins(static_cast<connector_t *>(connector));
}

// Two outgoing connectors to one SMSC address whose receipts are not matched to each
// other's messages (different system ids, and neither names the other in DLR_CONNECTORS):
// a receipt that arrives on one for a message sent by the other goes on unmatched. Said at
// every reading, since that may be meant (two accounts) or an oversight.
static void warn_split_smscs(void)
{
    auto gone = [](connector_t *c) {
        return (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
    };
    int n = connector_count();
    // Each pair is looked at once, with j starting above i, and the first connector of the pair
    // writes the warning. Removed connectors are skipped, since they bind no more. The pair is
    // quiet as soon as one side reaches the other.
    for (int i = 0; i < n; i++) {
        connector_t *a = connector_getat(i);
        if (a == nullptr || gone(a))
            continue;
        for (int j = i + 1; j < n; j++) {
            connector_t *b = connector_getat(j);
            // One account (the same system id) reaches itself; DLR_CONNECTORS names others.
            if (!connector_same_smsc_address(a, b) || gone(b) ||
                connector_reaches_same_smsc(a, b->name) || connector_reaches_same_smsc(b, a->name))
                continue;
            SETUP_LOG(a, XLOG_WARNING,
                      "%s: %s and %s bind to the same SMSC address %s:%s with different system "
                      "ids: receipts that arrive on one for messages sent by the other are not "
                      "matched unless DLR_CONNECTORS names it\n",
                      "connector_createall", a->name, b->name, vbuf_notnull(&a->full_url->host),
                      vbuf_notnull(&a->full_url->port));
        }
    }
}

// The names a connector hands messages or reports to must exist, as a connector (gone or
// not) or a group; a proxy partner must be outgoing. 0, or -1.
static int check_references(connector_t *c)
{
    static const char fn[] = "connector_createall";
    int rc = 0;
    const struct {
        const char *option;
        const char *target;
    } refs[] = {{"FAILOVER", c->failover},
                {"FAILOVER_ALL", c->failover_all},
                {"DLR_FAILOVER", c->dlr_failover},
                {"REDIRECT", c->settings->redirect},
                {"COPY_TO", c->settings->copy_to}};
    for (const auto &r : refs) {
        if (r.target == nullptr || *r.target == '\0')
            continue;
        if (connector_getbyname2(r.target, 1) != nullptr || connectorgroup_exists(r.target))
            continue;
        logserver_flush();
        SETUP_LOG(c, XLOG_WARNING, "%s: %s %s target `%s' not found\n", fn, c->name, r.option,
                  r.target);
        rc = -1;
    }
    // Only connectors: a group's members change with its rotation, not with its SMSC.
    pbuf_t *same_smsc = c->settings->dlr_connectors;
    for (int i = 0; i < pbuf_size(same_smsc); i++) {
        const char *name = static_cast<const char *>(pbuf_getat(same_smsc, i));
        if (connector_getbyname2(name, 1) != nullptr)
            continue;
        logserver_flush();
        SETUP_LOG(c, XLOG_WARNING, "%s: %s DLR_CONNECTORS connector `%s' not found\n", fn, c->name,
                  name);
        rc = -1;
    }
    proxyconfig_t *proxies = c->settings->proxies;
    for (int i = 0; proxies != nullptr && i < pbuf_size(proxies->entries); i++) {
        proxyentry_t *entry = (proxyentry_t *)pbuf_getat(proxies->entries, i);
        // A connector that names no proxies skips the loop. For the others the resolved pointer is
        // preferred and the name is only the substitute.
        connector_t *partner = entry->connector;
        // A partner not yet resolved counts by name; one that does not resolve is not
        // reported here.
        if (partner == nullptr && entry->name != nullptr)
            partner = connector_getbyname2(entry->name, 1);
        if (partner != nullptr && partner->type != CONNECTOR_TYPE_OUT) {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", fn,
                      c->name, partner->name);
            rc = -1;
        }
    }
    return rc;
}

// One reading from start to end. Returns 1 only for a check run with errors; in a normal reading
// the faulty sections have been logged and the others work, so the result is 0. The order is:
// mark, read globals, walk, sweep, groups, then the checks that need all names.
int connector_createall(dynconf3_t *dc3, int update, int test)
{
    static const char fn[] = "connector_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    // Zeroed, so the buffers start as NULL and ctx.rc as 0.
    creation_t ctx = {};
    ctx.update = update;
    ctx.test = test;
    ctx.now = xgetsecs2(fn);
    ctx.dc3 = dc3;

    // Both containers are made on the first reading and kept afterwards. The list owns the
    // connectors, the tree finds them by name.
    if (connectors == nullptr)
        connectors = pbuf_create(16, 16, free_connector);
    if (connector_tree != nullptr) {
        // Must precede the walk: the walk takes the removed mark off again for the connectors it
        // meets, and marking later would remove them all.
        tree_foreach(connector_tree, reset_instances_cb, nullptr);
        // Every driver library is opened again by the reading.
        tree_foreach(connector_tree, unload_plugins_cb, nullptr);
    } else {
        connector_tree = tree_create(TREE_NOFREE);
    }

    // All global settings the sections need are fetched before the walk, which holds the
    // configuration lock. Readers inside it therefore take them from ctx, and a new global default
    // has to be added to this block.
    kax_free(routedlr_name);
    routedlr_name = string_setting(dc3, CONF_ROUTEDLR);
    connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &ctx.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &ctx.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &ctx.ucp_merr_to_mers_map);
    dynconf3_get_string_value(dc3, CONF_SMPP_ESME_TO_UCP_MAP, &ctx.smpp_esme_to_ucp_map);
    // The UCP notification templates are read once, here and not in the walk below, which
    // holds the configuration lock.
    ucp_init_acision_messages2(dc3);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &ctx.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &ctx.ssl_password);
    dynconf3_get_string_value(dc3, CONF_PERL_SERVER, &ctx.perl_server);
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
    // The connectors whose section has gone are still marked gone now.
    connector_reroute_if_needed();
    if (connectorgroup_create_all(dc3) != 0)
        ctx.rc = -1;
    for (int i = 0; i < connector_count(); i++)
        if (check_references(connector_getat(i)) != 0)
            ctx.rc = -1;
    warn_split_smscs();

    // Nothing may keep pointers into these buffers. The connectors hold their own copies, as with
    // the time zone, or a value derived from the text, as with the event mask.
    vbuf_destroy(ctx.logdb_events);
    vbuf_destroy(ctx.smpptz);
    vbuf_destroy(ctx.ucp_merr_to_mers_map);
    vbuf_destroy(ctx.smpp_esme_to_ucp_map);
    vbuf_destroy(ctx.ssl_keyfile);
    vbuf_destroy(ctx.ssl_password);
    vbuf_destroy(ctx.perl_server);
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
    // Reached only when the reading stands, so messages without a home are routed with the new set
    // of connectors in place.
    orphans_reroute();
    ucp_populate_network_tree();
    return 0;
}

// A connector that has left the configuration, or was closed by force, stops listening and
// hands its queue to routing again.
static void reroute_if_gone(void *connector, void *)
{
    connector_t *c = static_cast<connector_t *>(connector);
    int flags2 = connector_getflags(c, CONNECTOR_FLAGS2);
    if ((flags2 & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE)) == 0)
        return;
    SETUP_LOG(c, XLOG_INFO, "%s: %s connector removed from config\n",
              "connector_reroute_if_needed", c->name);
    fdinfo_clear(&c->fd);
    // Only the time stamp is guarded by this lock; it is released before the queue is handed over.
    mutex_lock(c->reroutelock);
    c->last_reroute = 0;
    mutex_unlock(c->reroutelock);
    connector_reroute_queue(c, 1);
}

// Can be called before the first reading, when there is no tree yet, and then does nothing.
void connector_reroute_if_needed(void)
{
    if (connector_tree != nullptr)
        tree_foreach(connector_tree, reroute_if_gone, nullptr);
}

static void free_unrouted(void *qe)
{
    qe_free0(static_cast<QE *>(qe));
}

// Separate from the reading, which only stores the wanted number of instances. Needs the
// connectors registered by connector_createall. A connector that cannot be registered is logged,
// and the loop goes on with the others.
void connector_start_threads(void)
{
    static const char fn[] = "connector_start_threads";
    for (int i = 0; i < connector_count(); i++) {
        connector_t *c = connector_getat(i);
        int flags2 = connector_getflags(c, CONNECTOR_FLAGS2);
        if ((flags2 & CONNECTOR_FLAG2_REMOVED) != 0)
            continue;
        SETUP_LOG(c, XLOG_DEBUG2, "%s: %s enter\n", fn, c->name);
        SETUP_LOG(c, XLOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", fn,
                  c->name, c->instances, c->current_instances);
        // Created once and kept: the NULL test prevents a later call from replacing a list that
        // may hold messages. The list frees its remaining entries through free_unrouted.
        if ((flags2 & CONNECTOR_FLAG2_ROUTE_WORKER) != 0 && c->unrouted == nullptr)
            c->unrouted = list_create(LISTTYPE_LL, nullptr, free_unrouted);
        int rc;
        if (c->type == CONNECTOR_TYPE_IN) {
            rc = connector_register_incoming(c);
        } else if (c->type == CONNECTOR_TYPE_OUT) {
            rc = connector_register_outgoing(c);
        } else {
            SETUP_LOG(c, XLOG_ERROR, "%s: %s Invalid type %d\n", fn, c->name, c->type);
            continue;
        }
        if (rc != 0)
            SETUP_LOG(c, XLOG_ERROR, "%s: Connector %s could not be registered\n", fn, c->name);
    }
}

// An unknown text gives the negative result of charcode_parse and one warning, so callers test for
// a value below 0. The connector may be NULL, for example for a global setting; the warning then
// leaves out the name.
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
