/*
 * Serves a subscriber lookup over HTTP by turning the core's asynchronous report into a
 * synchronous answer. http_exec_hlrlookup reads and authorises the request, then hlr_lookup
 * registers a queue under the entry's id, hands the entry to the core and sleeps on the queue.
 * hlrlookup_reply finds that queue by the id in the report and puts the result in it. The waiting
 * request turns the result into an error code or a JSON or XML body. Both sides share the wait map
 * under hlrlock, and hlr_init must have run before either uses it.
 */
#include "web/hlrlookup.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connector/ccgate.h"
#include "connector/ccaddress.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/sessionloop.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/tcmap.h"
#include "runtime/vbufappend.h"
#include "store/credits.h"
#include "web/postdata.h"

// Names the same credit column for the authorisation and for the balance shown in the XML answer.
#define HLR_CREDIT_COLUMN "creditslookup"

// Thirty waits of 1000 ms make about 30 seconds in all. A stop of the connector is noticed only
// between two waits, so longer single waits would delay a shutdown.
hlrlookup_wait_t hlrlookup_wait = {30, 1000};

namespace {

// The wait map: lookup id text -> list_t * of the waiting request (the pointer's 8 bytes).
// Guarded by hlrlock. A reply thread inserts into a queue only under hlrlock and while
// the queue's entry is in the map; the waiter removes the entry under hlrlock before it
// destroys the queue, so no result reaches a queue that is gone.
TCMAP *hlrmap = nullptr;
// Null before hlr_init and after hlr_cleanup, which hlrlookup_reply tests to drop a report that
// nobody can be waiting for.
mutex_t *hlrlock = nullptr;
std::once_flag hlr_once;

void response_free(void *oh)
{
    mgp_options_free(static_cast<mgp_oh_t *>(oh));
}

const char *hlr_error_text(int code)
{
    // These codes are the answer's own numbering, not the core's: hlr_result_code turns a failed
    // lookup's reason 61 into 8, and http_exec_hlrlookup turns authorisation result 16 into 4.
    switch (code) {
    case 1: return "Unknown subscriber";
    case 2: return "Invalid user credentials";
    case 3: return "Lookup failed";
    case 4: return "Out of credits";
    case 5: return "Absent subscriber";
    case 6: return "Invalid MSISDN";
    case 7: return "Lookup timed out";
    case 8: return "Call barred";
    default: return "Unknown error";
    }
}

// The JSON string content or XML text of a value.
void append_escaped(vbuf_t *body, bool json, const char *text)
{
    if (text == nullptr)
        return;
    if (json)
        vbuf_append_json(body, text, -1);
    else
        vbuf_appendcdata(body, text);
}

void hlr_answer(http_request_t *req, const char *number, const mgp_oh_t *response)
{
    // Only JSON and XML have a body; for other content types statustext is left untouched.
    const bool json = req->response_contenttype == HTTP_CONTENTTYPE_JSON;
    if (!json && req->response_contenttype != HTTP_CONTENTTYPE_XML)
        return;
    const char *mcc = mgp_oh_get(response, MGP_KEY_MCC);
    const char *mnc = mgp_oh_get(response, MGP_KEY_MNC);
    const char *msc = mgp_oh_get(response, MGP_KEY_MSC);
    vbuf_t *body = &req->statustext;
    vbuf_init(body);
    if (json) {
        vbuf_append(body, "{\n\t\"lookupResponse\": {");
        vbuf_append(body, "\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"");
        append_escaped(body, true, number);
        vbuf_append(body, "\"\n\t\t}");
        // The hlr object appears when at least one of the two codes is known, so a client never
        // gets an empty one.
        if (mcc != nullptr || mnc != nullptr) {
            vbuf_append(body, ",\n\t\t\"hlr\": {");
            if (mcc != nullptr) {
                vbuf_append(body, "\n\t\t\t\"mcc\": \"");
                append_escaped(body, true, mcc);
                vbuf_append(body, "\"");
            }
            if (mnc != nullptr) {
                // The comma depends on mcc, because with mnc alone it would stand first in the
                // object and make the JSON invalid.
                vbuf_append(body, mcc != nullptr ? "," : "");
                vbuf_append(body, "\n\t\t\t\"mnc\": \"");
                append_escaped(body, true, mnc);
                vbuf_append(body, "\"");
            }
            vbuf_append(body, "\n\t\t}");
        }
        if (msc != nullptr) {
            vbuf_append(body, ",\n\t\t\"location\": {\n\t\t\t\"msc\": \"");
            append_escaped(body, true, msc);
            vbuf_append(body, "\"\n\t\t}");
        }
        vbuf_append(body, "\n\t}\n}");
        return;
    }
    vbuf_append(body, "<lookupResponse>\n <subscriber>\n  <msisdn>");
    append_escaped(body, false, number);
    vbuf_append(body, "</msisdn>\n </subscriber>\n");
    if (mcc != nullptr || mnc != nullptr) {
        vbuf_append(body, " <hlr>\n");
        if (mcc != nullptr) {
            vbuf_append(body, "  <mcc>");
            append_escaped(body, false, mcc);
            vbuf_append(body, "</mcc>\n");
        }
        if (mnc != nullptr) {
            vbuf_append(body, "  <mnc>");
            append_escaped(body, false, mnc);
            vbuf_append(body, "</mnc>\n");
        }
        vbuf_append(body, " </hlr>\n");
    }
    if (msc != nullptr) {
        vbuf_append(body, " <location>\n  <msc>");
        append_escaped(body, false, msc);
        vbuf_append(body, "</msc>\n </location>\n");
    }
    vbuf_t balance;
    vbuf_init0(&balance);
    // Only the XML answer gets this far. Without a user, or with an empty balance, the credits
    // element is left out.
    if (req->username != nullptr)
        access_get_charge_balance(req->cc, &balance, HLR_CREDIT_COLUMN, req->username);
    if (balance.len > 0) {
        vbuf_append(body, " <credits>");
        vbuf_appendcdatabuf(body, &balance);
        vbuf_append(body, "</credits>\n");
    }
    vbuf_freeptr(&balance);
    vbuf_append(body, "</lookupResponse>\n");
}

// The parameters a lookup reads: the last MSISDN and the last ROUTE.
struct hlr_params_t {
    // The flags tell a parameter that was sent empty from one that was not sent: an empty MSISDN
    // still goes on to the lookup, a missing one is an error.
    std::string number;
    std::string route;
    bool has_number = false;
    bool has_route = false;
};

void hlr_params(const postdata_t *pd, hlr_params_t *p)
{
    for (int i = 0; i < pbuf_size(&pd->entries); i++) {
        auto *e = static_cast<const pdentry_t *>(pbuf_getat(&pd->entries, i));
        if (e == nullptr || e->key == nullptr)
            continue;
        // Built from pointer and length, so a zero byte inside the value does not cut it short.
        // Later entries overwrite earlier ones, which is how the last one wins.
        std::string value(vbuf_notnull(&e->value), e->value.len);
        if (e->key->key == MGP_KEY_MSISDN) {
            p->number = value;
            p->has_number = true;
        } else if (e->key->key == MGP_KEY_ROUTE) {
            p->route = value;
            p->has_route = true;
        }
    }
}

// Queues the lookup and waits for its result: the response (the caller's) or NULL.
mgp_oh_t *hlr_lookup(http_request_t *req, const hlr_params_t *p, const char *user)
{
    connectorchild_t *cc = req->cc;
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_HLR_LOOKUP);
    qe_option_replaceint(qe, MGP_KEY_DLR, 1);
    qe_option_replaceint(qe, MGP_KEY_VP, 15);
    // Without a route the option is not set at all, which also covers a route that the caller's
    // permission check has dropped.
    if (p->has_route)
        qe_option_replace2(qe, MGP_KEY_ROUTE, p->route.data(), (int)p->route.size());
    connector_setaddresses(cc, qe, nullptr, p->number.c_str(), nullptr);
    qe_option_replace(qe, MGP_KEY_USERNAME, user);

    // The id is ours before the entry goes: the core may finish and free it at once, and
    // its report may come back on this very thread, so the wait is registered first and
    // hlrlock is not held while the core routes.
    std::string id = qe_id_s(qe);
    list_t *queue = list_create(LISTTYPE_LL, nullptr, response_free);
    mutex_lock(hlrlock);
    tcmapput(hlrmap, id.data(), (int)id.size(), &queue, (int)sizeof queue);
    mutex_unlock(hlrlock);
    mgp_oh_t *response = nullptr;
    if (connector_handle_received(cc, qe, nullptr, nullptr) == MGP_RETCODE_INVALID_DEST) {
        // A number the core refuses (a control byte in it) has no result to wait for.
        response = mgp_options_alloc(2);
        // No REASON is added, so hlr_result_code reads 0 and returns 6, "Invalid MSISDN". The wait
        // loop is then skipped, but the map entry is still removed below.
        mgp_option_addint(response, MGP_KEY_STATUS, MGP_STATUS_FAILED);
    }
    // Ends with a result, after the last wait, or when the connector is told to stop. In the last
    // two cases response is still null here.
    for (int i = 0; i < hlrlookup_wait.waits && response == nullptr; i++) {
        response = static_cast<mgp_oh_t *>(list_timed_extractfirst(queue, hlrlookup_wait.wait_msecs));
        if (response != nullptr)
            break;
        int stop = 0, held = 0;
        if (req->ct != nullptr)
            ct_update_for_incoming(req->ct, &stop, &held);
        else
            stop = connector_shouldterminate(cc);
        if (stop)
            break;
    }
    mutex_lock(hlrlock);
    // A report may have arrived after the last wait timed out and before the lock was taken, so
    // the queue is checked once more. With the lock held no other report can slip in before the
    // entry is removed.
    if (response == nullptr)
        response = static_cast<mgp_oh_t *>(list_extractfirst(queue));
    // The reply thread may have removed the entry already, in which case this changes nothing.
    // After it no thread can find the queue, so it can be destroyed outside the lock.
    tcmapout(hlrmap, id.data(), (int)id.size());
    mutex_unlock(hlrlock);
    list_destroy(queue);
    return response;
}

// The error code of a result, 0 for a found subscriber.
int hlr_result_code(const mgp_oh_t *response)
{
    // No result, whether the time ran out or the connector was stopping, is reported as a timeout.
    if (response == nullptr)
        return 7;
    switch (mgp_oh_getint(response, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN)) {
    case MGP_STATUS_DELIVERED:
        return 0;
    case MGP_STATUS_FAILED: {
        // Reason 1 becomes 5 (absent) and 61 becomes 8 (barred). Everything else, including a
        // missing reason read as 0, becomes 6 (invalid number).
        int reason = mgp_oh_getint(response, MGP_KEY_REASON, 0);
        return reason == 1 ? 5 : reason == 61 ? 8 : 6;
    }
    case MGP_STATUS_EXPIRED:
        return 7;
    case MGP_STATUS_REJECTED:
        return 8;
    default:
        return 3;
    }
}

}  // namespace

void hlr_init(void)
{
    // Requests on several threads may get here at the same time; call_once lets one create the map
    // and the lock while the others wait until both exist.
    std::call_once(hlr_once, [] {
        hlrmap = tcmapnew();
        hlrlock = mutex_create();
    });
}

void hlr_cleanup(void)
{
    // Takes no lock, so no lookup or report may be running any more. hlr_once stays used up, so a
    // later hlr_init would not create the map again: this belongs at the end of the process.
    if (hlrmap != nullptr)
        tcmapdel(hlrmap);
    hlrmap = nullptr;
    mutex_destroy(hlrlock);
    hlrlock = nullptr;
}

void http_hlrlookup_set_error_text(http_request_t *req, int code)
{
    vbuf_t *body = &req->statustext;
    // The text is appended without escaping, which works because hlr_error_text returns only fixed
    // strings without quotes or markup. A new text there must keep to that.
    const char *text = hlr_error_text(code);
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON) {
        vbuf_append(body, "{\n\t\"lookupResponse\": {\n\t\t\"error\": {\n\t\t\t\"errorcode\": \"");
        vbuf_appendint(body, code);
        vbuf_append(body, "\",\n\t\t\t\"errtext\": \"");
        vbuf_append(body, text);
        vbuf_append(body, "\"\n\t\t}\n\t}\n}");
    } else if (req->response_contenttype == HTTP_CONTENTTYPE_XML) {
        vbuf_append(body, "<lookupResponse>\n <error>\n  <errorcode>");
        vbuf_appendint(body, code);
        vbuf_append(body, "</errorcode>\n  <errtext>");
        vbuf_append(body, text);
        vbuf_append(body, "</errtext>\n </error>\n</lookupResponse>\n");
    }
}

void http_exec_hlrlookup(http_request_t *req)
{
    connectorchild_t *cc = req->cc;
    // The connector set-up makes the map; a server that runs without it still has one.
    hlr_init();
    postdata_t pd;
    postdata_init(&pd);
    hlr_params_t p;
    if (!http_request_parse_postdata(cc, req, postdata_add, &pd)) {
        http_hlrlookup_set_error_text(req, 1);
        postdata_destroy(&pd);
        return;
    }
    hlr_params(&pd, &p);
    // Checked before the authorisation, so a request without a number gets code 1 whatever its
    // credentials are.
    if (!p.has_number) {
        http_hlrlookup_set_error_text(req, 1);
        postdata_destroy(&pd);
        return;
    }
    char *user = nullptr;
    // An empty field is passed as a null pointer, so that it counts as not given instead of as an
    // empty name or password.
    auto given = [](const vbuf_t *b) { return b->len > 0 ? vbuf_notnull(b) : nullptr; };
    int rc = http_authorize(cc, req, given(&pd.username), given(&pd.password),
                            given(&pd.impersonated), &user, HLR_CREDIT_COLUMN);
    // The credentials passed above point into pd, so it may be released only after http_authorize
    // has returned. The number and the route were copied into p before.
    postdata_destroy(&pd);
    if (rc != 0) {
        // Result 16 means that the credits are used up and gives code 4; every other failure is
        // reported as invalid credentials, code 2.
        http_hlrlookup_set_error_text(req, rc == 16 ? 4 : 2);
        return;
    }
    // The request owns the authorised name from here on, so the old one is freed first. hlr_lookup
    // borrows the same pointer, and hlr_answer reads it from req for the balance.
    kax_free(req->username);
    req->username = user;
    // The permission is that of the user just authorised, so it is asked only now.
    if (p.has_route && connector_gate_key(cc, MGP_KEY_ROUTE, p.route.data(), (int)p.route.size(),
                                          connector_client_rights(cc)) != MGP_GATE_TAKE)
        p.has_route = false;
    // A route the user may not set does not fail the request; the lookup just runs without it.
    mgp_oh_t *response = hlr_lookup(req, &p, user);
    int code = hlr_result_code(response);
    if (code == 0)
        hlr_answer(req, p.number.c_str(), response);
    else
        http_hlrlookup_set_error_text(req, code);
    mgp_options_free(response);
}

// Delivers a lookup's report to the request waiting for it. The first report for an id takes the
// entry out of the map, so a second one, or one that comes after the waiter gave up, finds no
// queue and its response is freed.
void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
    (void)cc;
    int len = 0;
    // The id of the original lookup entry, which must match byte for byte the qe_id_s text that
    // hlr_lookup used as the map key.
    const char *id = qe_option_get2(qe, MGP_KEY_MESSAGEIDIN, &len);
    if (id == nullptr || len <= 0 || hlrlock == nullptr)
        return;
    // The response is built before the lock is taken, so that hlrlock is held only for the map and
    // the queue.
    mgp_oh_t *response = mgp_options_alloc(8);
    mgp_option_addint(response, MGP_KEY_STATUS, qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN));
    const char *reason = qe_option_get(qe, MGP_KEY_REASONTEXT);
    // The reason arrives as text: "61" becomes 61, while a missing or non-numeric one becomes 0.
    mgp_option_addint(response, MGP_KEY_REASON, reason != nullptr ? atoi(reason) : 0);
    for (int key : {MGP_KEY_MCC, MGP_KEY_MNC, MGP_KEY_MSC, MGP_KEY_IMSI}) {
        int n = 0;
        const char *v = qe_option_get2(qe, key, &n);
        if (v != nullptr)
            mgp_option_add2(response, key, v, n);
    }
    mutex_lock(hlrlock);
    int size = 0;
    const void *value = tcmapget(hlrmap, id, len, &size);
    list_t *queue = nullptr;
    if (value != nullptr && size == (int)sizeof queue) {
        // The map holds the pointer's bytes, not the queue itself. They are copied out before
        // tcmapout, because value points into the record being removed.
        memcpy(&queue, value, sizeof queue);
        tcmapout(hlrmap, id, len);
    }
    // Inserted under hlrlock: the waiter destroys its queue only after it has taken the
    // map entry out under the same lock.
    if (queue != nullptr) {
        list_insert(queue, response);
        // The queue owns the response now; clearing the pointer keeps the free at the end from
        // releasing what the waiter is about to read.
        response = nullptr;
    }
    mutex_unlock(hlrlock);
    mgp_options_free(response);
}
