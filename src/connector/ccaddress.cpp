/*
 * Rewrites, checks and masquerades the addresses of messages that enter or leave a connector. On
 * the way in, the received texts are kept on the entry as originals, both addresses pass the
 * shared rewriting and the access check, and the translation pools come last before the results
 * are stored. On the way out the pools come first, then rewriting and checks, and the source is
 * masqueraded at the very end. A received destination is therefore unmasqueraded before anything
 * else looks at it. Settings are held by a reference during a call; user data needs the userlock,
 * which the access check takes itself.
 */
#include "connector/ccaddress.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "connector/acl.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "message/failure.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/masquerade.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/regexp.h"
#include "runtime/scope.h"
#include "runtime/vbuftype.h"
#include "store/accessuser.h"
#include "store/sat.h"

// A message of type 1 with this MSGSUBTYPE may go out without a destination.
static const int MSGSUBTYPE_NO_DESTADDR = 131;

// Gives connector_logcheck the callback form that xlog_cb takes, so the connector's own log level
// decides about each line.
static int connector_log_cb(void *connector, int level)
{
    return connector_logcheck(static_cast<connector_t *>(connector), level);
}

// The address text of addressinfo[forced][dest][outgoing]; NULL when there is none.
static const char *addressinfo_text(const connector_t *connector, int forced, int dest,
                                    int outgoing)
{
    // An empty text is turned into NULL, so callers need only test the pointer to learn whether an
    // address is configured. The text is borrowed from the connector and must not be freed.
    const vbuf_t *address = connector->addressinfo[forced][dest][outgoing].address;
    return vbuf_length(address) > 0 ? vbuf_notnull(address) : nullptr;
}

static bool vbuf_startswith(const vbuf_t *vbuf, const char *prefix, int len)
{
    // The length is compared first, so memcmp cannot read past a short address: "4" tested for the
    // prefix "49" fails on length alone.
    return len >= 0 && vbuf_length(vbuf) >= len && memcmp(vbuf->ptr, prefix, (size_t)len) == 0;
}

// Called by list_foreach for one rule at a time with the same address buffer, so a later rule
// works on what the earlier ones left. With the rules 00 to + and then +49 to 0, the address
// 0049170 becomes +49170 and then 0170.
static void replace_prefix(void *item, void *arg)
{
    const replace_t *replace = static_cast<const replace_t *>(item);
    vbuf_t *address = static_cast<vbuf_t *>(arg);
    const char *oldp = replace->old_prefix != nullptr ? replace->old_prefix : "";
    const char *newp = replace->new_prefix != nullptr ? replace->new_prefix : "";
    int oldlen = (int)strlen(oldp);
    // An empty old prefix applies to any address. Nothing is cut then, and the new prefix is
    // simply put in front: old "" and new "9" turn 123 into 9123.
    if (oldlen > 0 && !vbuf_startswith(address, oldp, oldlen))
        return;
    vbuf_truncatehead(address, (uint32_t)oldlen);
    vbuf_insert(address, newp);
}

// The order of the steps is part of the result: the required prefix is tested after the removal,
// and the replacements and the substitution list see the address with that prefix on it. With 00
// to remove and + required, 0049170 becomes 49170 and then +49170.
void connector_formataddr(connector_t *connector, int msgtype, const char *forced,
                          const char *defaddr, vbuf_t *address, int removeprefix_key,
                          list_t *replacements, int requireprefix_key, const sublist_t *sublist)
{
    static const char fn[] = "connector_formataddr";
    if (address == nullptr)
        return;
    // A forced address overwrites whatever came in, while the default only fills an empty buffer.
    // A forced address also keeps the default from being looked at.
    if (forced != nullptr && *forced != 0) {
        vbuf_init(address);
        vbuf_append(address, forced);
    } else if (vbuf_length(address) == 0 && defaddr != nullptr) {
        vbuf_append(address, defaddr);
    }
    // An address that is still empty stops here. Otherwise a required prefix, or a rule with an
    // empty old prefix, would make an address out of nothing and the callers' tests for an empty
    // destination would miss it.
    if (vbuf_length(address) == 0)
        return;
    // The rewriting works in place, so the old text has to be copied for the log line at the end.
    // It is copied after the forced or default address went in, so that step alone is not logged
    // as a rewrite.
    std::string before(vbuf_notnull(address), address->len);

    // A text connector takes mail addresses by their local part only.
    if (msgtype == MGP_MSGTYPE_EMAIL && connector != nullptr &&
        connector->default_msgtype == MGP_MSGTYPE_NORMAL)
        vbuf_cuton(address, '@');
    int len = 0;
    // A negative key means the caller wants no prefix removed, and the option is not looked up.
    const char *prefix =
        removeprefix_key >= 0 ? connector_option_get2(connector, removeprefix_key, &len) : nullptr;
    if (prefix != nullptr && len > 0 && vbuf_startswith(address, prefix, len))
        vbuf_truncatehead(address, (uint32_t)len);
    prefix = requireprefix_key >= 0 ? connector_option_get2(connector, requireprefix_key, &len)
                                    : nullptr;
    // Testing the pointer before len matters, since len still holds the length of the removed
    // prefix when no second lookup was made. An address that already starts with the required
    // prefix is left alone, so the prefix is not doubled.
    if (prefix != nullptr && len > 0 && !vbuf_startswith(address, prefix, len))
        vbuf_insert2(address, prefix, len);
    list_foreach(replacements, replace_prefix, address);
    if (sublist != nullptr) {
        vbuf_t out;
        vbuf_init0(&out);
        // The list reads the address while it writes its result, hence the separate buffer. Only a
        // positive return replaces the address; with zero or an error it stays as the earlier
        // steps left it.
        if (sublist_exec(sublist, vbuf_notnull(address), &out) > 0) {
            vbuf_init(address);
            vbuf_appendbuf(address, &out);
        }
        vbuf_freeptr(&out);
    }
    if (before.size() != address->len || memcmp(before.data(), address->ptr, before.size()) != 0)
        xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n",
                fn, connector_name(connector) ? connector_name(connector) : "", before.c_str(),
                vbuf_notnull(address));
}

// The refusal path takes the userlock of cc, so callers must have released it. With a NULL cc the
// logged reason is the address alone; otherwise the peer's remoteip is added after a space when it
// is known.
int connector_check_address(connectorchild_t *cc, const char *address, int isdest)
{
    int usertype = isdest ? ACL_USER_DESTADDR : ACL_USER_SOURCEADDR;
    if (security_docheck(cc, address, usertype) == ACL_ACCESS_OK)
        return 0;
    std::string reason(address != nullptr ? address : "");
    if (cc != nullptr) {
        // remoteip is copied into reason while the lock is held, so the log call below can run
        // without it.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr && *cc->remoteip != 0)
            reason.append(" ").append(cc->remoteip);
        mutex_unlock(cc->userlock);
    }
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc,
                  logdata_create2(0, ACL_ACCESS_REJECT, reason.c_str()));
    return -1;
}

// The user's forced source wins over the connector's forced one, and either wins over the received
// source. The connector's default is used only when nothing is forced and nothing was received.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source)
{
    connector_t *connector = cc->connector;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    // Held until the rewriting is done, because forced may point straight into the user record and
    // the pointer is good only as long as that record cannot change.
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    const char *forced = au != nullptr && au->forcesourceaddr != nullptr && *au->forcesourceaddr
                             ? au->forcesourceaddr
                             : addressinfo_text(connector, 1, 0, 0);
    // Set before the checks, so the caller gets the answer even when the source is refused.
    if (forced_source != nullptr)
        *forced_source = forced != nullptr ? 1 : 0;
    // The two -1 keys switch off the remove-prefix and require-prefix options, which are used for
    // outgoing addresses only.
    connector_formataddr(connector, msgtype, forced, addressinfo_text(connector, 0, 0, 0), source,
                         -1, settings->replacements_source_in, -1,
                         settings->regexp_sourceaddr_in);
    // The user's own source rule sees the rewritten address, not the received one, and still runs
    // under the userlock.
    if (au != nullptr)
        au_validate_source(au, source);
    // Released before the access check, which locks the same mutex to read remoteip when it
    // refuses; keeping it would make the thread wait for itself.
    mutex_unlock(cc->userlock);
    if (connector_check_address(cc, vbuf_notnull(source), 0) != 0)
        return MGP_RETCODE_INVALID_SOURCE;
    return 0;
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype)
{
    static const char fn[] = "connector_formatdest";
    connector_t *connector = cc->connector;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    // Unmasquerading comes first, so that the rules, the pattern, the block list and the access
    // lists all work on the plain address.
    qe_unmasq(connector, dest);
    // No default is passed for a destination, so an empty one stays empty unless the connector
    // forces an address.
    connector_formataddr(connector, msgtype, addressinfo_text(connector, 1, 1, 0), nullptr, dest,
                         -1, settings->replacements_in, -1, settings->regexp_destaddr_in);
    if (settings->valid_destaddr_in != nullptr) {
        pcre2_match_data *md = regexp_match_data(settings->valid_destaddr_in);
        // Missing match data counts as no match, so the address is refused rather than let through
        // untested. PCRE2_ANCHORED ties the match to the first character only; a pattern that must
        // cover the whole address needs its own end anchor.
        int rc = md == nullptr ? -1
                               : pcre2_match(settings->valid_destaddr_in,
                                             (PCRE2_SPTR)vbuf_notnull(dest),
                                             (PCRE2_SIZE)vbuf_length(dest), 0, PCRE2_ANCHORED,
                                             md, regexp_match_context());
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG2,
                "%s: pcre2_match returned %d for `%s'\n", fn, rc, vbuf_notnull(dest));
        // Negative covers both no match and a matching error. An empty destination has to match
        // the pattern too, even for the message types that may go without one below.
        if (rc < 0)
            return MGP_RETCODE_INVALID_DEST;
    }
    if (vbuf_length(dest) == 0 && msgtype != MGP_MSGTYPE_QUERY && msgtype != MGP_MSGTYPE_DELETE)
        return MGP_RETCODE_INVALID_DEST;
    if (failure_blocked(dest))
        return MGP_RETCODE_INVALID_DEST;
    if (connector_check_address(cc, vbuf_notnull(dest), 1) != 0)
        return MGP_RETCODE_INVALID_DEST;
    return 0;
}

int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest)
{
    static const char fn[] = "connector_setformattedaddresses";
    // Both pool calls may end the function with their own result, and SOURCEADDR and DESTADDR are
    // written only after both returned 0.
    int rc = sat_restore(cc, qe, 1, source, dest);
    if (rc != 0)
        return rc;
    rc = sat_create(cc, qe, 1, source, dest);
    if (rc != 0)
        return rc;
    qe_option_set_vbuf(qe, MGP_KEY_SOURCEADDR, source);
    qe_option_set_vbuf(qe, MGP_KEY_DESTADDR, dest);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n",
            fn, cc->nameno ? cc->nameno : "", vbuf_notnull(source), vbuf_notnull(dest));
    return 0;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source)
{
    // The originals are stored before any check, so they stay on the entry even when an address is
    // refused. An empty text leaves an earlier original in place.
    if (source != nullptr && *source != 0)
        qe_option_replace(qe, MGP_KEY_ORIGSOURCEADDR, source);
    if (dest != nullptr && *dest != 0)
        qe_option_replace(qe, MGP_KEY_ORIGDESTADDR, dest);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, source != nullptr ? source : "");
    vbuf_append(&dst, dest != nullptr ? dest : "");
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    int rc = connector_formatsource(cc, &src, msgtype, forced_source);
    // The first failure decides: with a bad source and a bad destination the result is 9, and the
    // destination is not looked at.
    if (rc == 0)
        rc = connector_formatdest(cc, &dst, msgtype);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return rc;
}

// Types that go out without a destination: they name their message by id.
static bool msgtype_needs_dest(int msgtype, const QE *qe)
{
    switch (msgtype) {
    case MGP_MSGTYPE_QUERY:
    case MGP_MSGTYPE_DELETE:
    case MGP_MSGTYPE_MODIFY:
    case MGP_MSGTYPE_LOGIN:
        return false;
    case MGP_MSGTYPE_NORMAL:
        // A normal message needs a destination unless its subtype is the exempt one; an entry
        // without a subtype counts as 0 and needs one.
        return qe_option_getint(qe, MGP_KEY_MSGSUBTYPE, 0) != MSGSUBTYPE_NO_DESTADDR;
    default:
        return true;
    }
}

int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest)
{
    static const char fn[] = "connector_getaddresses";
    connector_t *connector = cc->connector;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    if (source != nullptr)
        qe_option_to_vbuf(qe, MGP_KEY_SOURCEADDR, source);
    // On a PAP connector MMSDESTADDR is preferred, and DESTADDR is read only when that lookup
    // returns nonzero. Other protocols go straight to DESTADDR.
    if (connector->protocol != PROTOCOL_PAP || qe_option_to_vbuf(qe, MGP_KEY_MMSDESTADDR, dest) != 0)
        qe_option_to_vbuf(qe, MGP_KEY_DESTADDR, dest);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s preparing source `%s' dest `%s'\n", fn, cc->nameno ? cc->nameno : "",
            vbuf_notnull(source), vbuf_notnull(dest));
    if (source != nullptr) {
        sat_restore(cc, qe, 0, source, dest); // a reply that maps to nothing goes out as it is
        int rc = sat_create(cc, qe, 0, source, dest);
        if (rc != 0)
            return rc;
    }
    connector_formataddr(connector, msgtype, addressinfo_text(connector, 1, 1, 1), nullptr, dest,
                         MGP_KEY_REMOVEPREFIX, settings->replacements, MGP_KEY_REQUIREPREFIX,
                         settings->regexp_destaddr);
    // Tested after the rewriting, because a forced destination may have filled an empty buffer.
    if (vbuf_length(dest) == 0 && msgtype_needs_dest(msgtype, qe))
        return MGP_RETCODE_INVALID_DEST;
    if (connector_check_address(cc, vbuf_notnull(dest), 1) != 0)
        return MGP_RETCODE_INVALID_DEST;
    if (source == nullptr)
        return 0;
    connector_formataddr(connector, msgtype, addressinfo_text(connector, 1, 0, 1),
                         addressinfo_text(connector, 0, 0, 1), source, MGP_KEY_REMOVEPREFIX_SOURCEADDR,
                         settings->replacements_source, MGP_KEY_REQUIREPREFIX_SOURCEADDR,
                         settings->regexp_sourceaddr);
    if (connector_check_address(cc, vbuf_notnull(source), 0) != 0)
        return MGP_RETCODE_INVALID_SOURCE;
    // Masquerading comes last, so that the rules and the access lists above judge the plain
    // source. connector_formatdest undoes it when the address comes back as a destination.
    qe_masq(connector, source);
    return 0;
}

// ---- Masquerading ---------------------------------------------------------------------

static int masq_prefixlength(const connector_t *connector, int inlen)
{
    // The prefix is held between 0 and the address length: a setting of 4 with an address of 3
    // characters gives 3, which leaves nothing to masquerade, and a negative setting counts as 0.
    int prefix = connector->prefixlength;
    if (prefix < 0)
        prefix = 0;
    return prefix < inlen ? prefix : inlen;
}

typedef int (*masq_func_t)(const char *key, const char *in, int inlen, char *out, int *outlen);

// Copies the plain prefix and lets func work on the remainder only. On an error *outlen keeps its
// old value although out may already be partly written, so callers must not use out then.
static int qe_domasq2(connector_t *connector, masq_func_t func, const char *in, int inlen,
                      char *out, int *outlen)
{
    int prefix = masq_prefixlength(connector, inlen);
    if (*outlen < prefix)
        return -3;
    memcpy(out, in, (size_t)prefix);
    // room goes in as the space left behind the prefix and comes back as the length func wrote,
    // which is why the prefix is added again for the total.
    int room = *outlen - prefix;
    int rc = func(connector->masqkey, in + prefix, inlen - prefix, out + prefix, &room);
    if (rc != 0)
        return rc;
    *outlen = prefix + room;
    return 0;
}

int qe_domasq(connector_t *connector, const char *in, int inlen, char *out, int *outlen)
{
    return qe_domasq2(connector, masquerade, in, inlen, out, outlen);
}

int qe_dounmasq(connector_t *connector, const char *in, int inlen, char *out, int *outlen)
{
    return qe_domasq2(connector, demasquerade, in, inlen, out, outlen);
}

// Masquerades (unmasq 0) or unmasquerades (1) the address in place.
static void qe_masq2(connector_t *connector, vbuf_t *address, int unmasq)
{
    static const char *const fn[] = {"qe_masq", "qe_unmasq"};
    if (connector == nullptr || connector->masqkey == nullptr || address == nullptr)
        return;
    int inlen = vbuf_length(address);
    int prefix = masq_prefixlength(connector, inlen);
    int rest = inlen - prefix;
    if (rest <= 0)
        return;
    // Nine characters become ten digits, plus the length digit of the last chunk.
    std::vector<char> work((size_t)(unmasq ? prefix + (rest - 2) / 10 * 9 + 20
                                           : prefix + (rest - 1) / 9 * 10 + 12));
    // Examples without a prefix: 11 characters to masquerade get 10 / 9 * 10 + 12 = 22 bytes, and
    // 21 digits to unmasquerade get 19 / 10 * 9 + 20 = 29.
    int outlen = (int)work.size();
    const char *in = vbuf_notnull(address);
    int rc = unmasq ? qe_dounmasq(connector, in, inlen, work.data(), &outlen)
                    : qe_domasq(connector, in, inlen, work.data(), &outlen);
    const char *name = connector_name(connector) ? connector_name(connector) : "";
    if (rc != 0) {
        xlog_cb(connector_log_cb, connector, nullptr, XLOG_WARNING,
                "%s: %s Masquerade error %d for address %.*s\n", fn[unmasq], name, rc, inlen, in);
        return;
    }
    // This line must come before the buffer is reset, since in still points into the address.
    xlog_cb(connector_log_cb, connector, nullptr, XLOG_DEBUG, "%s: %s %s %.*s -> %.*s\n",
            fn[unmasq], name, unmasq ? "Unmasqed" : "Masqed", inlen, in, outlen, work.data());
    vbuf_init(address);
    vbuf_append2(address, work.data(), outlen);
}

void qe_masq(connector_t *connector, vbuf_t *address)
{
    qe_masq2(connector, address, 0);
}

void qe_unmasq(connector_t *connector, vbuf_t *address)
{
    qe_masq2(connector, address, 1);
}
