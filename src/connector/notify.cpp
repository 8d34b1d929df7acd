// Notifiers: parsing NOTIFY values, the four triggers and the messages they send.
#include "connector/notify.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

// Zero at program start, so notify_now reads the real clock until a function is assigned to now.
notify_ops_t notify_ops;

// ---- Records ----------------------------------------------------------------------------

notifier_t *notifier_create(void)
{
    // The zeroed record has not_before 0 and firing 0, so a new notifier is due at its first
    // trigger instead of waiting out an interval.
    auto *notifier = static_cast<notifier_t *>(kax_calloc(1, sizeof(notifier_t)));
    notifier->lock = mutex_create();
    vbuf_init0(&notifier->connector);
    vbuf_init0(&notifier->destaddr);
    mgp_oh_init(&notifier->oh, 4);
    return notifier;
}

void notifier_free(notifier_t *notifier)
{
    if (notifier == nullptr)
        return;
    mutex_destroy(notifier->lock);
    vbuf_freeptr(&notifier->connector);
    vbuf_freeptr(&notifier->destaddr);
    mgp_oh_destroy(&notifier->oh);
    kax_free(notifier);
}

// Adapts notifier_free to the void pointer release function of the inner arrays, which own the
// notifiers of one kind.
static void notifier_free_element(void *notifier)
{
    notifier_free(static_cast<notifier_t *>(notifier));
}

// Release function of the outer array: a slot is itself an array, and freeing that one releases
// its notifiers through notifier_free_element.
static void notifier_slot_free(void *slot)
{
    pbuf_free(static_cast<pbuf_t *>(slot));
}

// ---- Parsing ----------------------------------------------------------------------------

enum notifier_parse_state_t {
    STATE_TYPE,
    STATE_TYPE_VALUE,
    STATE_INTERVAL,
    STATE_INTERVAL_WAIT_FOR_SEPARATOR,
    STATE_CONNECTOR,
    STATE_DESTADDR,
    STATE_OPTION_NAME,
    STATE_OPTION_VALUE,
};

// The decimal digits of field times unit into *out; -1 when that does not fit 32 bits.
static int notifier_number(std::string_view field, int64_t unit, int32_t *out)
{
    // Stays 0 for an empty field. The callers pass digits only, as the parser's isdigit checks
    // stop at anything else.
    int64_t n = 0;
    for (char c : field) {
        n = n * 10 + (c - '0');
        // Checked after each digit, so n stays small enough that the next step cannot overflow 64
        // bits. With unit 60, 35791394 gives 2147483640 and fits, while 35791395 gives 2147483700
        // and is refused.
        if (n * unit > INT32_MAX)
            return -1;
    }
    *out = (int32_t)(n * unit);
    return 0;
}

// Walks the text once as a state machine in which each separator closes the field before it and
// moves start past itself. For example QUEUESIZE>100:5m:ops:admin gives value 100, interval 300,
// connector ops and destination admin. A failure midway leaves the fields already read in the
// notifier, so the caller should discard it, as notifier_create_from_str does.
int notifier_parse_from_str(notifier_t *notifier, const char *text, notifier_type_t *kind)
{
    static const char fn[] = "notifier_parse_from_str";
    if (notifier == nullptr || text == nullptr)
        return -1;
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", fn, text);
    notifier_parse_state_t state = STATE_TYPE;
    notifier_type_t type = NOTIFIER_STATE_CHANGE;
    size_t start = 0;       // the current field starts after the last separator
    size_t interval_end = 0; // where the interval's digits end (its unit letter or ":")
    int64_t unit = 1;
    int key = 0;
    size_t i = 0;
    for (; text[i] != 0; i++) {
        // The ctype functions are undefined for negative values, which a plain char above 127
        // could be.
        unsigned char c = (unsigned char)text[i];
        // Excludes the current character, so when that is a separator this is exactly the finished
        // field.
        std::string_view field(text + start, i - start);
        switch (state) {
        case STATE_TYPE:
            if (isalpha(c))
                break;
            // The names are compared whole and in upper case; letters are merely collected until
            // the first other character decides.
            if (c == ':' && (field == "STATECHANGE" || field == "FLOOD" || field == "THROTTLE")) {
                type = field == "STATECHANGE" ? NOTIFIER_STATE_CHANGE
                       : field == "FLOOD"     ? NOTIFIER_FLOOD
                                              : NOTIFIER_THROTTLE;
                state = STATE_INTERVAL;
                start = i + 1;
                break;
            }
            // This type alone is followed by ">" because its threshold comes before the interval;
            // with ":" it is rejected as unknown.
            if (c == '>' && field == "QUEUESIZE") {
                type = NOTIFIER_QUEUE_SIZE_OVER;
                state = STATE_TYPE_VALUE;
                start = i + 1;
                break;
            }
            xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", fn, (int)(i + 1), text);
            return -1;
        case STATE_TYPE_VALUE:
            if (isdigit(c))
                break;
            if (c != ':') {
                xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, c,
                     text);
                return -1;
            }
            if (notifier_number(field, 1, &notifier->value) != 0) {
                xlog(XLOG_ERROR, "%s: number out of range in `%s'\n", fn, text);
                return -1;
            }
            state = STATE_INTERVAL;
            start = i + 1;
            break;
        case STATE_INTERVAL:
            if (isdigit(c))
                break;
            // Digits may be missing: a unit or ":" right away gives an interval of 0.
            if (c != 'm' && c != 's' && c != ':') {
                xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", fn, c, text);
                return -1;
            }
            unit = c == 'm' ? 60 : 1;
            // The digits are converted in the next state, where i has already passed the unit
            // letter; for "5m:" this marks the "m", so just "5" is read as the number.
            interval_end = i;
            state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
            if (c != ':')
                break;
            [[fallthrough]]; // ":" without a unit is the separator itself
        case STATE_INTERVAL_WAIT_FOR_SEPARATOR:
            if (c != ':') {
                xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, c,
                     text);
                return -1;
            }
            if (notifier_number(std::string_view(text + start, interval_end - start), unit,
                                &notifier->interval) != 0) {
                xlog(XLOG_ERROR, "%s: number out of range in `%s'\n", fn, text);
                return -1;
            }
            state = STATE_CONNECTOR;
            start = i + 1;
            break;
        case STATE_CONNECTOR:
            // The name is not checked against existing connectors here; notifier_notify looks it
            // up each time it sends.
            if (c == ':') {
                vbuf_init(&notifier->connector);
                vbuf_append2(&notifier->connector, field.data(), (int)field.size());
                state = STATE_DESTADDR;
                start = i + 1;
            }
            break;
        case STATE_DESTADDR:
            // A colon ends the address, so the address itself cannot contain one. After it at
            // least one complete option must follow.
            if (c == ':') {
                vbuf_init(&notifier->destaddr);
                vbuf_append2(&notifier->destaddr, field.data(), (int)field.size());
                state = STATE_OPTION_NAME;
                start = i + 1;
            }
            break;
        case STATE_OPTION_NAME: {
            if (isalnum(c) || c == '_')
                break;
            if (c != '=') {
                xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", fn, c,
                     text);
                return -1;
            }
            // The field is a slice of the text without a terminating zero, and the keyword lookup
            // takes a C string.
            std::string name(field);
            mgp_kwh_t *kwh = mgp_getkwh(name.c_str());
            if (name.empty() || kwh == nullptr || mgp_issystemkwh(kwh)) {
                xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", fn, name.c_str());
                return -1;
            }
            // Kept across iterations, since the option is added later, when its value ends at a
            // comma or at the end of the text.
            key = kwh->key;
            state = STATE_OPTION_VALUE;
            start = i + 1;
            break;
        }
        case STATE_OPTION_VALUE:
            // Just the comma ends a value, so colons and equals signs may be part of it.
            if (c == ',') {
                mgp_option_add2(&notifier->oh, key, field.data(), (int)field.size());
                state = STATE_OPTION_NAME;
                start = i + 1;
            }
            break;
        }
    }
    // No separator follows the last field, so the loop leaves it unfinished and it is stored here.
    std::string_view rest(text + start, i - start);
    // Only these two states can end a complete value. A text that stops earlier, or right after
    // the ":" or "," that announces an option, falls through to the error.
    if (state == STATE_DESTADDR) {
        vbuf_init(&notifier->destaddr);
        vbuf_append2(&notifier->destaddr, rest.data(), (int)rest.size());
    } else if (state == STATE_OPTION_VALUE) {
        mgp_option_add2(&notifier->oh, key, rest.data(), (int)rest.size());
    } else {
        xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", fn, text);
        return -1;
    }
    // Written on success only; after a failure the caller's variable keeps what it had.
    if (kind != nullptr)
        *kind = type;
    xlog(XLOG_DEBUG2,
         "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n",
         fn, (void *)notifier, (int)type, notifier->value, notifier->interval,
         vbuf_notnull(&notifier->connector), vbuf_notnull(&notifier->destaddr));
    return 0;
}

notifier_t *notifier_create_from_str(const char *text, notifier_type_t *kind)
{
    if (text == nullptr)
        return nullptr;
    notifier_t *notifier = notifier_create();
    if (notifier_parse_from_str(notifier, text, kind) != 0) {
        // The parser may have stored a connector name, an address or options before it failed;
        // they go with the record.
        notifier_free(notifier);
        return nullptr;
    }
    return notifier;
}

pbuf_t *notifier_create_from_list(connector_t *, pbuf_t *values)
{
    int n = pbuf_size(values);
    if (n == 0)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", __func__, n, n == 1 ? "" : "s");
    // The outer array is indexed by notifier_type_t, so a trigger finds its notifiers by kind
    // without searching.
    pbuf_t *all = pbuf_create(NOTIFIER_NTYPES, NOTIFIER_NTYPES, notifier_slot_free);
    for (int i = 0; i < n; i++) {
        auto *value = static_cast<vbuf_t *>(pbuf_getat(values, i));
        notifier_type_t kind = NOTIFIER_STATE_CHANGE;
        notifier_t *notifier = notifier_create_from_str(vbuf_notnull(value), &kind);
        if (notifier == nullptr) {
            // One bad value leaves the connector without notifiers rather than with a guess
            // at what the operator meant.
            pbuf_free(all);
            return nullptr;
        }
        // Inner arrays are made on demand, so a kind that no value names keeps an empty slot,
        // which notifier_slot reports as NULL.
        auto *slot = static_cast<pbuf_t *>(pbuf_getat(all, kind));
        if (slot == nullptr) {
            slot = pbuf_create(2, 2, notifier_free_element);
            pbuf_putat(all, kind, slot);
        }
        // From here the notifier belongs to the arrays, and a later bad value releases it together
        // with them.
        pbuf_append(slot, notifier);
    }
    return all;
}

// ---- Sending ------------------------------------------------------------------------------

void notifier_notify(notifier_t *notifier, connectorchild_t *cc, QE *qe)
{
    // Looked up at each send rather than kept, so the name may refer to a connector set up after
    // the notifier was parsed. When it is missing, the interval has still been used up, because
    // notify_due moves not_before before it sends.
    connector_t *target = connector_getbyname(vbuf_notnull(&notifier->connector));
    if (target == nullptr) {
        qe_free0(qe);
        return;
    }
    qe_option_replace_vbuf(qe, MGP_KEY_ROUTE, &notifier->connector);
    qe_option_replace_vbuf(qe, MGP_KEY_DESTADDR, &notifier->destaddr);
    // These come after the route, the destination and the message text, so a configured option
    // with the same key replaces what was set before. Duplicates are handed over because the
    // notifier needs its own options for the next message.
    for (int i = 0; i < mgp_oh_noptions(&notifier->oh); i++) {
        auto *option = mgp_oh_at(&notifier->oh, i);
        if (option != nullptr && option->key > 0 && !mgp_option_isdeleted(option))
            qe_option_replace0(qe, mgp_option_dup(option));
    }
    // Routing may queue, and queueing may trigger notifiers again (this one included).
    mutex_unlock(notifier->lock);
    connector_routeto(cc, qe, 1, target, nullptr);
    // Taken again because the caller still counts on holding it: notify_due clears firing and
    // unlocks after this returns.
    mutex_lock(notifier->lock);
}

// A new entry on cc with text as its MESSAGE, sent through the notifier.
static void notifier_send_text(notifier_t *notifier, connectorchild_t *cc, const vbuf_t *text)
{
    QE *qe = connector_createqe(cc);
    qe_option_replace_vbuf(qe, MGP_KEY_MESSAGE, text);
    notifier_notify(notifier, cc, qe);
}

void notifier_state_change(notifier_t *notifier, connectorchild_t *cc, thread_state_t new_state)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Connector instance ");
    vbuf_append(&text, cc_name(cc));
    vbuf_append(&text, " has new state ");
    vbuf_append(&text, connector_getstatestr(new_state));
    vbuf_append(&text, ".\n");
    notifier_send_text(notifier, cc, &text);
    vbuf_freeptr(&text);
}

void notifier_queue_size(notifier_t *notifier, connectorchild_t *cc, int size)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Connector ");
    vbuf_append(&text, connector_name(cc->connector));
    vbuf_append_s_i_s(&text, " has queue size ", size, ".\n");
    notifier_send_text(notifier, cc, &text);
    vbuf_freeptr(&text);
}

// Puts the user into the text only when the instance has a name for it; otherwise the message
// reads "Flooding on", the instance and the destination. A NULL destaddr leaves the destination
// blank.
void notifier_flood(notifier_t *notifier, connectorchild_t *cc, const char *destaddr)
{
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Flooding");
    if (vbuf_length(&user) > 0) {
        vbuf_append(&text, " by ");
        vbuf_appendbuf(&text, &user);
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc_name(cc));
    vbuf_append(&text, " to destination ");
    vbuf_append(&text, destaddr != nullptr ? destaddr : "");
    vbuf_append(&text, ".\n");
    notifier_send_text(notifier, cc, &text);
    vbuf_freeptr(&text);
    vbuf_freeptr(&user);
}

// Puts the status text into the message as given; NULL leaves it blank.
void notifier_throttle(notifier_t *notifier, connectorchild_t *cc, const char *status)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Throttling policy ");
    vbuf_append(&text, status != nullptr ? status : "");
    vbuf_append(&text, " activated on ");
    vbuf_append(&text, cc_name(cc));
    vbuf_append(&text, ".\n");
    notifier_send_text(notifier, cc, &text);
    vbuf_freeptr(&text);
}

// ---- Triggers -----------------------------------------------------------------------------

// The notifiers of the kind on the instance's connector, borrowed; NULL when none.
static pbuf_t *notifier_slot(connectorchild_t *cc, notifier_type_t kind)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    auto *slot = static_cast<pbuf_t *>(pbuf_getat(cc->connector->notifiers, kind));
    // An empty array counts as none, so the triggers can return before they log or read the clock.
    return pbuf_size(slot) > 0 ? slot : nullptr;
}

static time_t notify_now(void)
{
    // The triggers take their time from here, so replacing now controls when notifiers become due.
    return notify_ops.now != nullptr ? notify_ops.now() : xgetsecs2(__func__);
}

// Sends through every notifier of slot that is due at now: quiet since its last message
// for its interval, not already sending, and (size 0 or more) with its threshold below
// size.
template <typename Send>
static void notify_due(pbuf_t *slot, time_t now, int size, Send send)
{
    for (int i = 0; i < pbuf_size(slot); i++) {
        auto *notifier = static_cast<notifier_t *>(pbuf_getat(slot, i));
        if (notifier == nullptr)
            continue;
        // Each notifier is locked on its own, so one that is busy sending does not hold up the
        // state of the others.
        mutex_lock(notifier->lock);
        if (!notifier->firing && notifier->not_before < now &&
            (size < 0 || notifier->value < size)) {
            // Both fields are set before send because notifier_notify drops the lock while
            // routing; another trigger arriving then must find the notifier taken. The comparison
            // above is strict: after firing at 1000 with interval 60 it stays quiet through 1060
            // and can fire again at 1061.
            notifier->not_before = now + notifier->interval;
            notifier->firing = 1;
            send(notifier);
            // The lock is held again here. Until this line the notifier is skipped even if routing
            // took longer than its interval.
            notifier->firing = 0;
        }
        mutex_unlock(notifier->lock);
    }
}

// True when some notifier of slot may fire at now (quiet long enough, not sending): what
// a trigger checks before work that only a firing notifier needs.
static bool notify_any_due(pbuf_t *slot, time_t now)
{
    // A cheap first look without the threshold. The answer can be outdated as soon as the lock is
    // released, so notify_due tests the same conditions again before it sends.
    bool due = false;
    for (int i = 0; i < pbuf_size(slot) && !due; i++) {
        auto *notifier = static_cast<notifier_t *>(pbuf_getat(slot, i));
        if (notifier == nullptr)
            continue;
        mutex_lock(notifier->lock);
        due = !notifier->firing && notifier->not_before < now;
        mutex_unlock(notifier->lock);
    }
    return due;
}

void notify_state_change(connectorchild_t *cc, thread_state_t new_state)
{
    pbuf_t *slot = notifier_slot(cc, NOTIFIER_STATE_CHANGE);
    if (slot == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s new state 0x%02x, checking %d notifiers\n", __func__,
          cc_name(cc), (unsigned)new_state, pbuf_size(slot));
    // The size -1 switches off the threshold test, which has a meaning for queue sizes only; the
    // flood and throttle triggers pass it too.
    notify_due(slot, notify_now(), -1,
               [&](notifier_t *n) { notifier_state_change(n, cc, new_state); });
}

void notify_queue_size(connectorchild_t *cc)
{
    pbuf_t *slot = notifier_slot(cc, NOTIFIER_QUEUE_SIZE_OVER);
    if (slot == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s queue size changed, checking %d notifiers\n", __func__,
          cc_name(cc), pbuf_size(slot));
    // Read once and used for both checks, so the clock cannot move between the early test and the
    // sending.
    time_t now = notify_now();
    // Counting walks every list of the connector, and this runs on every enqueue: only
    // when a notifier could fire.
    if (!notify_any_due(slot, now))
        return;
    // The entry being added is not in a list yet.
    int size = connector_queuesize(cc->connector, 1) + 1;
    // The threshold must be exceeded: with value 100, the entry that makes the size 100 sends
    // nothing and the one that makes it 101 does.
    notify_due(slot, now, size, [&](notifier_t *n) { notifier_queue_size(n, cc, size); });
}

void notify_flood(connectorchild_t *cc, const char *destaddr)
{
    pbuf_t *slot = notifier_slot(cc, NOTIFIER_FLOOD);
    if (slot == nullptr)
        return;
    vbuf_t user;
    vbuf_init0(&user);
    // Fetched for the log line alone; notifier_flood reads the name again when it builds a
    // message.
    connector_get_username(cc, &user);
    CCLOG(cc, XLOG_DEBUG, "%s: %s flooding by `%s' to `%s'\n", __func__, cc_name(cc),
          vbuf_notnull(&user), destaddr != nullptr ? destaddr : "");
    vbuf_freeptr(&user);
    notify_due(slot, notify_now(), -1, [&](notifier_t *n) { notifier_flood(n, cc, destaddr); });
}

void notify_throttle(connectorchild_t *cc, const char *status)
{
    pbuf_t *slot = notifier_slot(cc, NOTIFIER_THROTTLE);
    if (slot == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s throttle `%s' activated\n", __func__, cc_name(cc),
          status != nullptr ? status : "");
    // The status is captured by reference and used before notify_due returns, so it has to stay
    // valid only for the length of this call.
    notify_due(slot, notify_now(), -1, [&](notifier_t *n) { notifier_throttle(n, cc, status); });
}
