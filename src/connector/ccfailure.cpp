/*
 * Decides what a failure costs an instance and its connector. Scheme files are parsed into a list
 * of rules; connector_update_retries looks a failure up there and leaves the retry values on the
 * instance, and connector_handle_failed then acts on them by closing the session, counting the
 * failure and pausing. The update therefore has to come first. A failure noticed on the reader
 * thread is only recorded, since closing the session means waiting for that thread. The
 * connector's hold time is shared by its instances and changes under reroutelock.
 */
#include "connector/ccfailure.h"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "connector/ccconnect.h"
#include "connector/ccretry.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/errorfilter.h"
#include "connector/proxy.h"
#include "message/qe.h"
#include "runtime/vbuftype.h"
#include "runtime/dns.h"
#include "runtime/kaxthread.h"
#include "runtime/lineconf.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/tcp.h"
#include "runtime/xtime.h"
#include "smsc/smpp.h"

connector_failure_ops_t connector_failure_ops;

// The hold and pause times computed here and the error filter's seconds come from this one clock;
// values of another clock must not be mixed with them.
void connector_failure_now(struct timeval *tv)
{
    if (connector_failure_ops.now != nullptr)
        connector_failure_ops.now(tv);
    else
        get_timing_tv(tv);
}

static const char *ccname(connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// ---- Retry scheme files ----------------------------------------------------------------

// Level letter and command, error, retry time, then the optional failure count, long
// pause, hold delay and flags, each only after all before it. The lazy prefix lets the
// rule start anywhere in the line although the matcher anchors at its first byte.
static const char retryscheme_pattern[] =
    ".*?([MC]?)([^-\\s]+)(?:(?:-([^\\s]+))?)\\s+([^-\\s]+)(?:(?:-([^\\s]+))?)\\s+([0-9]+)"
    "(?:\\s+([0-9]+)(?:\\s+([0-9]+)(?:\\s+([^\\s]+)(?:\\s+([0-9]+))?)?)?)?";

// What the line reader hands to each line: the list and the compiled pattern.
struct retryscheme_params_t {
    list_t *list;
    // Compiled once per load and used for every line of every file, so a line's fields must be
    // copied into its rule before the next match.
    regexp_matcher_t matcher;
};

static void retryinfo_free(void *item)
{
    delete static_cast<retryinfo_t *>(item);
}

// Accepts a whole number that fills the text and fits 32 bits; "12x" and an empty text are
// refused. With base 0, "0x10" reads as 16 and "010" as 8.
static int retryscheme_number(const char *text, int base, int32_t *value)
{
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    long v = strtol(text, &end, base);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return -1;
    *value = (int32_t)v;
    return 0;
}

// An optional decimal field: absent is 0, beyond the 32-bit range is an error.
static int retryscheme_decimal(const char *text, int32_t *value)
{
    *value = 0;
    return text == nullptr || *text == '\0' ? 0 : retryscheme_number(text, 10, value);
}

// Reads one command or error field into inclusive bounds: "5" gives 5..5 and "0x10-0x1F" gives
// 16..31. A lone "*" sets anybit instead, and connector_match_retryinfo then skips the bounds.
int retryscheme_parse_range(int32_t *flags, int32_t *low, int32_t *high, const char *lowtext,
                            const char *hightext, int anybit)
{
    if (lowtext != nullptr && lowtext[0] == '*' && lowtext[1] == '\0') {
        *flags |= anybit;
        *low = 0;
        *high = 0;
        return 0;
    }
    if (retryscheme_number(lowtext, 0, low) != 0)
        return -1;
    *high = *low;
    if (hightext != nullptr && *hightext != '\0' && retryscheme_number(hightext, 0, high) != 0)
        return -1;
    return 0;
}

static int retryscheme_add(retryscheme_params_t *params, const char *line)
{
    regexp_matcher_t *m = &params->matcher;
    // Groups 1 to 6 (level up to retry time) must all have taken part.
    if (matcher_match(m, line) < 7)
        return -1;
    retryinfo_t r{};
    // Only "C" means level 0; "M" and a missing letter both give 1.
    r.level = std::string(matcher_result(m, 1)) == "C" ? 0 : 1;
    if (retryscheme_parse_range(&r.flags, &r.command_low, &r.command_high, matcher_result(m, 2),
                                matcher_result(m, 3), RETRYINFO_ANY_COMMAND) != 0 ||
        retryscheme_parse_range(&r.flags, &r.error_low, &r.error_high, matcher_result(m, 4),
                                matcher_result(m, 5), RETRYINFO_ANY_ERROR) != 0)
        return -1;
    // The pattern admits only digits here, so an unreadable field is one too large:
    // the line is refused rather than read as 0 (an immediate retry).
    int32_t file_flags = 0;
    if (retryscheme_decimal(matcher_result(m, 6), &r.retrytime) != 0 ||
        retryscheme_decimal(matcher_result(m, 7), &r.connects) != 0 ||
        retryscheme_decimal(matcher_result(m, 8), &r.maxsleep) != 0 ||
        retryscheme_decimal(matcher_result(m, 10), &file_flags) != 0)
        return -1;
    const char *hold = matcher_result(m, 9);
    if (*hold != '\0') {
        char *end = nullptr;
        double d = strtod(hold, &end);
        // Not a non-negative number of seconds: no hold rather than a wrong one.
        if (*end == '\0' && std::isfinite(d) && d >= 0 && d < 1e9) {
            r.holddelay.tv_sec = (time_t)d;
            r.holddelay.tv_usec = (suseconds_t)std::lround((d - (double)r.holddelay.tv_sec) * 1e6);
            // Rounding can reach a full second: 1.9999997 gives 1 second and 1000000 microseconds,
            // which is carried to 2 seconds and 0, as timeval arithmetic expects microseconds
            // below a million.
            if (r.holddelay.tv_usec >= 1000000) {
                r.holddelay.tv_sec++;
                r.holddelay.tv_usec -= 1000000;
            }
        }
    }
    // The wildcard bits come from "*" alone; a number that carried them would turn the
    // rule into one that matches every command or error.
    r.flags |= file_flags & ~(RETRYINFO_ANY_ERROR | RETRYINFO_ANY_COMMAND);
    // The rule is copied to the heap only now that every field has been accepted; the list frees
    // it through retryinfo_free.
    list_insertx(params->list, new retryinfo_t(r));
    return 0;
}

// params must point to a retryscheme_params_t whose list exists and whose matcher is compiled; the
// cast cannot check this.
int connector_retryscheme_load_line(void *params, const char *line)
{
    return retryscheme_add(static_cast<retryscheme_params_t *>(params), line);
}

static int retryscheme_linereader(void *params, vbuf_t *line)
{
    return connector_retryscheme_load_line(params, vbuf_notnull(line));
}

// The status is for direct callers. connector_retryscheme_loadlist ignores it, so a file that
// cannot be read does not keep the files after it from loading.
int connector_retryscheme_load(const char *name, void *params)
{
    int status = config_read(name, params, retryscheme_linereader);
    xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", __func__, name, status);
    return status;
}

// Gathers the rules of all named files in one list, which the caller owns and releases with
// connector_retryscheme_destroy. If the pattern does not compile, the list comes back empty rather
// than null.
list_t *connector_retryscheme_loadlist(pbuf_t *names)
{
    retryscheme_params_t params;
    params.list = list_create(LISTTYPE_LL, nullptr, retryinfo_free);
    if (params.list == nullptr)
        return nullptr; // no list type registered: rules would have nowhere to go
    // The result buffers and the regexp pointer get a defined state before compiling, because
    // matcher_destroy runs whether or not that succeeds.
    for (auto &r : params.matcher.results)
        vbuf_init0(&r);
    params.matcher.regexp = nullptr;
    if (matcher_init_regexp(&params.matcher, retryscheme_pattern) == 0) {
        for (int i = 0; i < pbuf_size(names); i++) {
            const char *name = static_cast<const char *>(pbuf_getat(names, i));
            if (name != nullptr && *name != '\0')
                connector_retryscheme_load(name, &params);
        }
    }
    matcher_destroy(&params.matcher);
    return params.list;
}

void connector_retryscheme_destroy(list_t *list)
{
    list_destroy(list);
}

// Callback for list_search, 1 for a match. The level must be equal and has no wildcard; both
// ranges include their ends, so 9-10 takes 9 and 10 but not 11.
int connector_match_retryinfo(void *rule, const void *wanted)
{
    const retryinfo_t *r = static_cast<const retryinfo_t *>(rule);
    const retrywanted_t *w = static_cast<const retrywanted_t *>(wanted);
    if (r->level != w->level)
        return 0;
    if (!(r->flags & RETRYINFO_ANY_COMMAND) &&
        (w->command < r->command_low || w->command > r->command_high))
        return 0;
    if (!(r->flags & RETRYINFO_ANY_ERROR) && (w->error < r->error_low || w->error > r->error_high))
        return 0;
    return 1;
}

// ---- Retry values and holds ------------------------------------------------------------

void connector_raise_hold(connector_t *connector, const struct timeval *until)
{
    if (connector == nullptr || until == nullptr)
        return;
    // Comparing and storing under one lock keeps the later time when two instances fail together.
    // A hold is only ever extended here, never shortened.
    mutex_lock(connector->reroutelock);
    if (timercmp(until, &connector->holduntil, >))
        connector->holduntil = *until;
    mutex_unlock(connector->reroutelock);
}

// Records the failure as the instance's last one and sets its retry time, limits, hold delay and
// flags from the matching rule, or else from the connector. A level 0 failure of an outgoing
// connector without the MX flag also holds the whole connector for the hold delay.
void connector_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    connector_t *connector = cc->connector;
    // Cleared first, so that a level 1 failure without a rule does not inherit the flags of an
    // earlier failure.
    cc->retryflags = 0;
    cc->holddelay = {0, 0};
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n", __func__,
          ccname(cc), level, command, status, (int)cc->proxy_state);
    cc->lastlevel = level;
    cc->lastcommand = (mgp_operation_t)command;
    cc->lasterror = status;
    int domainwise = connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_MX;
    if (level == 0) {
        // With the MX flag the failure is charged to the mail domain; otherwise it counts towards
        // the instance's maxfailedconnects.
        cc->retryflags = domainwise ? RETRYFLAG_RETRY | RETRYFLAG_DOMAIN
                                    : RETRYFLAG_RETRY | RETRYFLAG_COUNT;
        cc->holddelay = {connector->retrytime, 0};
    }
    retrywanted_t wanted{level, command, status};
    const retryinfo_t *rule =
        connector->retryscheme != nullptr
            ? static_cast<const retryinfo_t *>(
                  list_search(connector->retryscheme, connector_match_retryinfo, &wanted))
            : nullptr;
    if (rule != nullptr) {
        cc->retrytime = rule->retrytime;
        cc->maxfailedconnects = rule->connects;
        cc->maxfailedsleep = rule->maxsleep;
        cc->holddelay = rule->holddelay;
        // The rule's flags replace the defaults set above. A rule without the count flag thus
        // keeps connector_handle_failed from counting the failure or pausing for it, although its
        // hold delay still applies.
        cc->retryflags = rule->flags & ~(RETRYINFO_ANY_ERROR | RETRYINFO_ANY_COMMAND);
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
              "holddelay=%ld.%06ld flags=%d\n",
              __func__, ccname(cc), rule->command_low, rule->command_high, rule->level,
              rule->error_low, rule->error_high, (long)rule->holddelay.tv_sec,
              (long)rule->holddelay.tv_usec, rule->flags);
    } else {
        cc->retrytime = connector->retrytime;
        cc->maxfailedconnects = connector->maxfailedconnects;
        cc->maxfailedsleep = connector->maxfailedsleep;
        cc->holddelay = {connector->retrytime, 0};
        // The driver's hook runs after the defaults are in place and before the hold is computed,
        // so values it sets on the instance take effect below.
        if (connector->func_update_retries != nullptr)
            connector->func_update_retries(cc, level, command, status);
        else
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s Using default retry values for command %d (0x%x) on level %d, error "
                  "%d (0x%x) retryflags=%d\n",
                  __func__, ccname(cc), command, command, level, status, status, cc->retryflags);
    }
    // An MX connector serves many domains, so only the failing domain is paused and no hold is
    // raised for the others.
    if (domainwise) {
        if ((cc->retryflags & RETRYFLAG_DOMAIN) && cc->domaininfo != nullptr)
            dns_pause(cc->domaininfo);
    } else if ((cc->holddelay.tv_sec > 0 || cc->holddelay.tv_usec > 0) &&
               connector->type == CONNECTOR_TYPE_OUT && level == 0) {
        struct timeval now, until;
        connector_failure_now(&now);
        // At 100.5 with a hold delay of 1.5 seconds the connector is held until 102.0.
        timeradd(&now, &cc->holddelay, &until);
        connector_raise_hold(connector, &until);
    }
}

// Notes the end of the pause on the instance and raises the connector's hold to the same moment,
// so its other instances wait too. Fractions of the current second are dropped: 30 seconds from
// 100.7 end at 130.0.
void connector_pause(connectorchild_t *cc, int seconds)
{
    if (cc == nullptr)
        return;
    struct timeval now;
    connector_failure_now(&now);
    cc->maxfailedtime = now.tv_sec + seconds;
    struct timeval until = {cc->maxfailedtime, 0};
    connector_raise_hold(cc->connector, &until);
}

void cc_clear_error(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    // -1 stands for no failure, because 0 is itself a level.
    cc->lastlevel = -1;
    cc->lastcommand = MGP_SMSCOP_NONE;
    cc->lasterror = 0;
}

// ---- Acting on a failure ---------------------------------------------------------------

int cc_on_readerthread(connectorchild_t *cc)
{
    if (cc == nullptr || cc->readerlock == nullptr)
        return 0;
    // The lock keeps the reader thread's entry in place while its handle is compared.
    // cc_closereader works under the same lock.
    mutex_lock(cc->readerlock);
    int on = cc->readerthread != nullptr && cc->readerthread->thread != nullptr &&
             pthread_equal(*cc->readerthread->thread, pthread_self());
    mutex_unlock(cc->readerlock);
    return on;
}

// Leaves the failure on the instance to be handled later. There is room for one: a second mark
// overwrites the first. Status 0 is no failure and is ignored.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status)
{
    if (cc == nullptr || status == 0)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n", __func__,
          ccname(cc), (int)event, status, qe_id_s(qe));
    cc->failedlevel = level;
    cc->failedevent = event;
    cc->failedflags = 0;
    cc->failedstatus = status;
    cc->failedqe = qe;
    // Raised last, once the fields it announces are filled.
    cc_setflags(cc, CC_FLAG_FAILED);
}

void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int flags,
                             int status)
{
    // Handling the failure closes the session, which waits for the reader to end; on the reader's
    // own thread that would be waiting for itself.
    if (cc_on_readerthread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
              __func__, ccname(cc));
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    connector_update_and_fail(cc, qe, 0, event, flags, status);
}

// Charges one failure for a whole batch: the retry values are set once, each entry is then handed
// back, and the session is dealt with last. Three entries therefore raise failedconnects by one at
// most.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *entries, connector_event_t event,
                                  int flags, int status)
{
    connector_update_retries(cc, 0, (int)event, status);
    for (int i = 0; i < pbuf_size(entries); i++)
        retryornotbusy(static_cast<QE *>(pbuf_getat(entries, i)), cc);
    connector_handle_failed(cc, event, flags, status);
}

// Ends a run of failures with the long pause instead of the short one.
void connector_handle_maxfailed(connectorchild_t *cc)
{
    // Counting restarts, so after the pause the instance has its full number of attempts again.
    cc->failedconnects = 0;
    connector_disconnect(cc);
    // Must follow the disconnect, which leaves the instance idle and would undo the error state.
    cc_setstate(cc, KAXTHREADSTATE_ERROR);
    std::string text =
        "maxfailedconnects reached, sleeping for " + std::to_string(cc->maxfailedsleep) + " seconds";
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, text.c_str()));
    connector_reroute_queue_by(cc, cc->connector, 0);
    connector_pause(cc, cc->maxfailedsleep);
}

// Acts on the values connector_update_retries left on the instance, so those must belong to this
// failure. Each early return skips the steps below it: an incoming instance, for example, is
// closed but neither counted nor paused.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int rc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
          __func__, ccname(cc), (int)event, event_flags, rc, (int)cc->proxy_state,
          cc_getproxyflags(cc));
    if (cc_on_readerthread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
              __func__, ccname(cc));
        connector_mark_fail(cc, nullptr, 0, event, rc);
        return;
    }
    const char *domainname = cc->domaininfo != nullptr ? cc->domaininfo->domainname : nullptr;
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE)
        connector_log(XLOG_ERROR, event, cc, logdata_create2(0, rc, domainname));

    struct timeval now;
    connector_failure_now(&now);
    // While the filter holds the failure back, the session stays open and nothing is counted,
    // though the event may already have been logged above.
    if (cc->error_limit != nullptr && !error_filter(cc->error_limit, now.tv_sec)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", __func__, ccname(cc));
        return;
    }
    // A proxy session is ended through the proxy code, without counting the failure or pausing the
    // connector.
    if (cc->proxy_state > PROXY_FREE) {
        proxy_disconnect_me(cc);
        return;
    }
    // Comes before the error state is set further down, since the disconnect inside it makes the
    // instance idle.
    connector_gentleclose(cc);
    if (connector->type != CONNECTOR_TYPE_OUT)
        return;
    // Takes the address that failed out of the domain's results. The default flags of an MX
    // connector lack the count flag, so such a failure usually ends at the next test.
    if (cc->retryflags & RETRYFLAG_DOMAIN) {
        char addr[256] = "";
        ipaddr_name(&cc->inaddr, addr, sizeof addr, 1);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s failing domain %s address %s\n", __func__, ccname(cc),
              domainname != nullptr ? domainname : "none", addr);
        if (cc->domaininfo != nullptr)
            domain_remove_result(cc->domaininfo, &cc->inaddr);
    }
    if (!(cc->retryflags & RETRYFLAG_COUNT) || (event_flags & FAILED_FLAG_NOCOUNT))
        return;
    cc->failedconnects++;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s failedconnects %d currmaxfailedconnects %d\n", __func__,
          ccname(cc), cc->failedconnects, cc->maxfailedconnects);
    cc_setstate(cc, KAXTHREADSTATE_ERROR);
    // With a limit of 3 and a retry time of 60, the first two failures pause for 60 seconds and
    // the third takes the long pause. A limit below 1 means that every counted failure gets the
    // short pause.
    if (cc->maxfailedconnects < 1 || cc->failedconnects < cc->maxfailedconnects)
        connector_pause(cc, cc->retrytime);
    else
        connector_handle_maxfailed(cc);
}

// ---- Proxy sessions ------------------------------------------------------------------

int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess)
{
    // Emptied before any return, so the caller never sees an old text; only the conversion from
    // SMPP to UCP is given the buffer to fill.
    if (errmess != nullptr)
        vbuf_truncateat(errmess, errmess->ptr);
    connectorchild_t *partner = connector_getmyproxycc(cc);
    if (partner == nullptr || partner->connector == nullptr || cc->connector == nullptr)
        return defvalue;
    protocol_t mine = cc->connector->protocol;
    protocol_t theirs = partner->connector->protocol;
    // Partners with the same protocol share their error codes, so rc passes unchanged.
    if (mine == theirs)
        return rc;
    // rc is the partner's code and the result is in the protocol of cc: here a UCP error becomes
    // an SMPP one. Pairs without a conversion get defvalue.
    if (mine == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
        return smpp_ucp_to_smpp_error(cc->connector, rc, defvalue);
    if (mine == PROTOCOL_UCP && theirs == PROTOCOL_SMPP)
        return smpp_to_ucp_error(cc->connector, rc, defvalue, errmess);
    return defvalue;
}
