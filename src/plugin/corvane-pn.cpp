// PN counters of the link: per counter name, one share per node with two totals that only
// grow; every node keeps the highest totals it has seen and resends a share to a peer once
// a second until the peer confirms it.
#include <cstdio>

#include "plugin/corvane-int.h"
#include "runtime/log.h"

// Keeps the shares of each counter and decides which of them a peer is sent. A local total enters
// through cv_set_counter, which withdraws the peers' confirmations; cv_peer_add_credit then sends
// the share until cv_handle_field_credit sees the peer return it. That same handler merges a
// peer's own share and marks it to be sent back once as the confirmation. The counters are touched
// under pn_lock, and the lookup helpers rely on their caller holding it, since they return
// pointers into the stored vectors.
static cv_pn_entry_t *pn_find(cv_pn_t *pn, nodeid_t nodeid)
{
    for (cv_pn_entry_t &e : pn->entries)
        if (e.nodeid == nodeid)
            return &e;
    return nullptr;
}

// Adding a share may move the vector's storage, so a pointer to another share of the same counter
// must not be kept across this call.
static cv_pn_entry_t *pn_entry(cv_pn_t *pn, nodeid_t nodeid)
{
    for (cv_pn_entry_t &e : pn->entries)
        if (e.nodeid == nodeid)
            return &e;
    pn->entries.push_back(cv_pn_entry_t{nodeid, {}, 0, 0});
    return &pn->entries.back();
}

// A new flag starts unconfirmed with sent_at 0, so this node's own share is due to a peer on the
// first pass that meets it.
static cv_pn_flag_t *pn_flag(cv_pn_entry_t *e, nodeid_t peer)
{
    for (cv_pn_flag_t &f : e->flags)
        if (f.nodeid == peer)
            return &f;
    e->flags.push_back(cv_pn_flag_t{peer, 0, 0});
    return &e->flags.back();
}

static cv_pn_t *pn_counter(corvane_t *gn, const std::string &name)
{
    cv_pn_t &pn = gn->pns[name];
    if (pn.name.empty())
        pn.name = name;
    return &pn;
}

static void append_share_text(std::string *log, nodeid_t nodeid, double p, double n)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%s%u:{ p:%.4f, n:%.4f }", log->empty() ? "" : ", ", nodeid, p, n);
    log->append(buf);
}

int cv_pn_entry_merge_values(cv_pn_entry_t *e, double p, double n)
{
    int r = 0;
    // The two totals are judged apart, so both bits can be set at once: a stored 5/2 merged with
    // 6/1 becomes 6/2 and returns 3. A difference within the tolerance counts as equal and leaves
    // the stored total alone.
    double d = p - e->p;
    if (d > CV_PN_TOLERANCE) {
        xlog(XLOG_FAC_CORVANE | XLOG_DEBUG2, "%s: incoming p %.6f for node %d > current %.6f\n",
             __func__, p, (int)e->nodeid, e->p);
        e->p = p;
        r |= 1;
    } else if (d < -CV_PN_TOLERANCE) {
        r |= 2;
    }
    d = n - e->n;
    if (d > CV_PN_TOLERANCE) {
        xlog(XLOG_FAC_CORVANE | XLOG_DEBUG2, "%s: incoming n %.6f for node %d > current %.6f\n",
             __func__, n, (int)e->nodeid, e->n);
        e->n = n;
        r |= 1;
    } else if (d < -CV_PN_TOLERANCE) {
        r |= 2;
    }
    return r;
}

void cv_set_counter(corvane_t *gn, const cv_counter_value_t *v)
{
    if (gn == nullptr || v == nullptr || v->name == nullptr)
        return;
    if (!cv_counter_total_ok(v->p) || !cv_counter_total_ok(v->n)) {
        xlog(XLOG_WARNING, "%s: refusing share of `%s' for node %d: p %g n %g\n", __func__,
             v->name, (int)v->nodeid, v->p, v->n);
        return;
    }
    // The counter lock alone: the worker and the receive completion hold it whenever they
    // touch the counters, and the caller may hold locks of its own that those paths'
    // callback takes.
    pthread_mutex_lock(&gn->pn_lock);
    cv_pn_entry_t *e = pn_entry(pn_counter(gn, v->name), v->nodeid);
    if ((cv_pn_entry_merge_values(e, v->p, v->n) & 1) != 0)
        xlog(XLOG_FAC_CORVANE | XLOG_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", __func__,
             v->name, (int)gn->url_info.nodeid, e->p, e->n);
    // Confirmations are withdrawn even when the totals did not change, so setting the same values
    // again makes the share go out once more. sent_at stays, which still holds it to one sending a
    // second.
    for (cv_pn_flag_t &f : e->flags)
        f.flags &= ~CV_PN_CONFIRMED;
    pthread_mutex_unlock(&gn->pn_lock);
}

void cv_set_counter_cb(corvane_t *gn, cv_counter_cb_t cb)
{
    if (gn == nullptr)
        return;
    // The node lock, not the counter lock, guards the callback: the receiving side reads it with
    // that lock held.
    pthread_mutex_lock(&gn->state_lock);
    gn->counter_cb = cb;
    pthread_mutex_unlock(&gn->state_lock);
}

void cv_peer_add_credit(corvane_t *gn, cv_peer_t *peer, std::string *msg, time_t now)
{
    nodeid_t to = peer->url_info.nodeid;
    nodeid_t own = gn->url_info.nodeid;
    if (to == 0)
        return;
    pthread_mutex_lock(&gn->pn_lock);
    for (auto &[name, pn] : gn->pns) {
        // Skips the work when not even one record would fit. It goes on instead of stopping
        // because a later counter with a shorter name may still have room.
        if (msg->size() + 8 + name.size() + 1 + CV_CREDIT_RECORD_SIZE > CV_MESSAGE_BUDGET)
            continue;
        std::string value = name;
        value.push_back('\0');
        size_t head = value.size();
        std::string log;
        // The records' states change only once the field is known to fit.
        std::vector<cv_pn_flag_t *> sent;
        for (cv_pn_entry_t &e : pn.entries) {
            // A node takes shares only from their own node: this node sends its own, and
            // the peer's back only to confirm them.
            if (e.nodeid != own && e.nodeid != to)
                continue;
            // The pointer stays good until the field is written: each share has its own flag
            // vector, which is extended at most once in this loop, before the pointer is taken.
            cv_pn_flag_t *f = pn_flag(&e, to);
            bool force = (f->flags & CV_PN_FORCE) != 0;
            if (e.nodeid == to && !force)
                continue;
            bool confirmed = (f->flags & CV_PN_CONFIRMED) != 0;
            xlog(XLOG_DEBUG2, "%s: pn entry nodeid %d confirmed? %s force? %s\n", __func__,
                 (int)e.nodeid, confirmed ? "yes" : "no", force ? "yes" : "no");
            // A forced record goes out regardless of the other two conditions. Without force, an
            // unconfirmed share is held back only if it already went out in this same second.
            if (!force && (confirmed || f->sent_at == now))
                continue;
            // Flag 1 marks the record as a confirmation. A receiver that already has the share
            // confirmed does not answer such a record, which keeps two nodes from confirming back
            // and forth.
            cv_credit_append_record(&value, cv_credit_record_t{e.nodeid, force ? 1u : 0u, e.p, e.n});
            xlog(XLOG_DEBUG2, "%s: will send nodeid %d p %.4f n %.4f to nodeid %d\n", __func__,
                 (int)e.nodeid, e.p, e.n, (int)to);
            sent.push_back(f);
            append_share_text(&log, e.nodeid, e.p, e.n);
        }
        if (value.size() == head)
            continue;
        // Every receiver refuses a message over CV_MAX_MESSAGE_SIZE: what does not fit now
        // goes next pass.
        if (msg->size() + 8 + value.size() > CV_MESSAGE_BUDGET)
            continue;
        for (cv_pn_flag_t *f : sent) {
            // Force is dropped after one sending, with no check that it arrived. If it is lost,
            // the peer sends its share again, and that sets force anew.
            f->sent_at = now;
            f->flags &= ~CV_PN_FORCE;
        }
        xlog(XLOG_DEBUG2, "%s: name `%s' valuebuf length %d\n", __func__, name.c_str(),
             (int)value.size());
        cv_peer_add_field(msg, CV_FIELD_CREDIT, value.data(), (long)value.size());
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Send credits to node %d: %s:{ %s }\n", (int)to,
             name.c_str(), log.c_str());
    }
    pthread_mutex_unlock(&gn->pn_lock);
}

void cv_handle_field_credit(corvane_t *gn, cv_peer_t *sender, const uint8_t *value, size_t len)
{
    std::string name;
    std::vector<cv_credit_record_t> records;
    if (!cv_credit_parse(value, len, &name, &records)) {
        cv_note_problem(gn, "%s: credit field without a name from %s\n", __func__,
                        sender->url_info.url.c_str());
        return;
    }
    nodeid_t s = sender->url_info.nodeid;
    nodeid_t own = gn->url_info.nodeid;
    if (s == 0) {
        cv_note_problem(gn, "%s: refusing shares of `%s' from %s: it has no configured node id\n",
                        __func__, name.c_str(), sender->url_info.url.c_str());
        return;
    }
    pthread_mutex_lock(&gn->pn_lock);
    cv_pn_t *pn = pn_counter(gn, name);
    std::string log;
    for (const cv_credit_record_t &rec : records) {
        xlog(XLOG_DEBUG2, "%s: got key `%s' nodeid %d p %.4f n %.4f\n", __func__, name.c_str(),
             (int)rec.nodeid, rec.p, rec.n);
        if (!cv_counter_total_ok(rec.p) || !cv_counter_total_ok(rec.n)) {
            cv_note_problem(gn, "%s: refusing share of `%s' for node %d from %s: p %g n %g\n",
                            __func__, name.c_str(), (int)rec.nodeid, sender->url_info.url.c_str(),
                            rec.p, rec.n);
            continue;
        }
        // A node speaks for its own share only; this node's own share it may only confirm.
        // Else one peer could move another node's balance, or this node's, on every node.
        if (rec.nodeid != s && rec.nodeid != own) {
            cv_note_problem(gn, "%s: refusing share of `%s' for node %d from node %d at %s\n",
                            __func__, name.c_str(), (int)rec.nodeid, (int)s,
                            sender->url_info.url.c_str());
            continue;
        }
        int r;
        // A confirmation of a share this node does not hold is dropped here, before pn_entry would
        // create an empty one for it.
        if (rec.nodeid == own && pn_find(pn, own) == nullptr)
            continue;
        cv_pn_entry_t *e = pn_entry(pn, rec.nodeid);
        if (rec.nodeid == own) {
            // Merging into a copy leaves this node's totals untouched whatever the peer claims. If
            // either total is higher than the own one, the whole record is refused and the flags
            // stay as they were.
            cv_pn_entry_t copy{e->nodeid, {}, e->p, e->n};
            r = cv_pn_entry_merge_values(&copy, rec.p, rec.n);
            if ((r & 1) != 0) {
                cv_note_problem(gn, "%s: refusing share of `%s' for this node from node %d at %s: "
                                "p %.4f n %.4f is more than this node's own\n",
                                __func__, name.c_str(), (int)s, sender->url_info.url.c_str(),
                                rec.p, rec.n);
                continue;
            }
        } else {
            r = cv_pn_entry_merge_values(e, rec.p, rec.n);
        }
        cv_pn_flag_t *f = pn_flag(e, s);
        bool is_confirmation = (rec.flags & 1) != 0;
        // The peer already counts as confirmed, so a plain record from it means that it is still
        // waiting for an answer.
        if ((f->flags & CV_PN_CONFIRMED) != 0) {
            if (is_confirmation) {
                xlog(XLOG_DEBUG2, "%s: confirmed + is_confirmation => force stays as %s\n",
                     __func__, (f->flags & CV_PN_FORCE) ? "yes" : "no");
            } else {
                xlog(XLOG_DEBUG2, "%s: confirmed => force: %s => yes\n", __func__,
                     (f->flags & CV_PN_FORCE) ? "yes" : "no");
                f->flags |= CV_PN_FORCE;
            }
        }
        if ((r & 1) != 0) {
            xlog(XLOG_DEBUG2, "%s: updated => force: %s => yes\n", __func__,
                 (f->flags & CV_PN_FORCE) ? "yes" : "no");
            // Has to come before the confirmation below: the new totals void what was confirmed
            // earlier, and then the sender, who evidently has them, is marked again.
            for (cv_pn_flag_t &g : e->flags)
                g.flags &= ~CV_PN_CONFIRMED;
            f->flags |= CV_PN_FORCE;
        }
        // For a first share of 10/0 from node 2, r is 1, so the flag ends up both forced and
        // confirmed, and the next pass returns the share once. If the record is behind on either
        // total, it confirms nothing.
        if ((r & 2) == 0)
            f->flags |= CV_PN_CONFIRMED;
        // Queues the merged totals, not the received ones, as one of the two may have been behind.
        // A duplicate record in the same message changes nothing and adds no second call.
        if ((r & 1) != 0 && gn->counter_cb != nullptr)
            gn->pending_cb.push_back(cv_pending_cb_t{name, rec.nodeid, rec.flags, e->p, e->n});
        append_share_text(&log, rec.nodeid, rec.p, rec.n);
        if (f->flags & CV_PN_CONFIRMED)
            log.append(" /confirmed");
        if (f->flags & CV_PN_FORCE)
            log.append(" /force");
    }
    pthread_mutex_unlock(&gn->pn_lock);
    if (!records.empty())
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "Merge credits from node %d: %s:{ %s }\n", (int)s,
             name.c_str(), log.c_str());
}

void cv_pn_free_all(corvane_t *gn)
{
    pthread_mutex_lock(&gn->pn_lock);
    gn->pns.clear();
    pthread_mutex_unlock(&gn->pn_lock);
}
