#include "web/httpsend.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "connector/ccaddress.h"
#include "connector/ccgate.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "plugin/pluginrequest.h"
#include "routing/mgpserver.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "store/ipaccess.h"
#include "web/httpio.h"
#include "web/httpresponse.h"
#include "web/postdata.h"

// The longest UDH parameter, in hexadecimal characters.
#define HTTP_UDH_MAXHEX 512

#define HTTP_STATUS_OF_REFUSAL 500

// ---- Held requests ------------------------------------------------------------------------

// One message of a held request whose save is staged.
struct http_held_slot_t {
    int dest;    // the destination it is for, counted within the request
    int refusals; // refusal statuses the request had set before it
    int row;     // its row: the byte where it starts (text), or its part's index
    int row_end; // the byte after it (text)
    int rc;      // its save's outcome, once the batch is settled
};

struct http_held_t {
    http_request_t *req = nullptr; // owned once the request is held with a staged save
    int trn = 0;                   // in the batch
    received_batch_t batch;        // its staged saves, then the batch entry's
    std::vector<http_held_slot_t> slots;
    size_t settled = 0;  // slots whose outcome is known
    int dest = -1;       // the destination being handed on
    int refusals = 0;    // refusal statuses set so far
    bool failed = false; // a slot's save failed
    bool answered = false; // the intake calls the answer for it (a save failed at staging)
};

// The held requests of this reader thread with staged saves, oldest first: a thread serves
// one connection at a time and answers them in order.
static thread_local std::deque<http_held_t *> http_kept;

static void http_held_free(http_held_t *held)
{
    if (held == nullptr)
        return;
    http_request_free(held->req);
    delete held;
}

static void http_held_saved(void *arg, int rc);

static void http_kept_drop(http_held_t *held)
{
    for (auto it = http_kept.begin(); it != http_kept.end(); ++it)
        if (*it == held) {
            http_kept.erase(it);
            break;
        }
    http_held_free(held);
}

// A held request is answered: its reply is traced and the request let go.
static void http_held_done(http_held_t *held)
{
    http_pdudump(held->req->cc, held->req, 0, 1);
    http_kept_drop(held);
}

namespace {

// A refusal status of the reply, counted for a held request: a save that fails later sets
// 500 unless one of these came after its message.
void set_refusal(http_request_t *req, int status)
{
    req->status = status;
    if (req->held != nullptr)
        req->held->refusals++;
}

// A connector flag word as the thread's view saw it (the connector's own without a view).
int send_flags(http_request_t *req, int word)
{
    if (req->ct != nullptr)
        return req->ct->connector_flags[word];
    return connector_getflags(req->cc->connector, word);
}

// The parameter's text, NULL when it was not given or is empty.
const char *nonempty(const vbuf_t *buf)
{
    return buf->len > 0 ? vbuf_notnull(buf) : nullptr;
}

int atoi_of(const vbuf_t *buf)
{
    return (int)strtol(vbuf_notnull(buf), nullptr, 10);
}

// An address as a reply row shows it: a control byte as "\x" and two hexadecimal digits,
// since in the row it would end the row (text) or the string (JSON) early.
void row_address(const vbuf_t *address, vbuf_t *shown)
{
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < address->len; i++) {
        unsigned char c = (unsigned char)address->ptr[i];
        if (c < 0x20 || c == 0x7F) {
            const char esc[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            vbuf_append2(shown, esc, 4);
        } else {
            vbuf_appendbyte(shown, c);
        }
    }
}

void row_refused(http_request_t *req, int code, const char *prefix, const vbuf_t *address)
{
    vbuf_t shown;
    vbuf_init0(&shown);
    row_address(address, &shown);
    http_request_set_response(req, nullptr, code, prefix, &shown, " not allowed, rejected");
    vbuf_freeptr(&shown);
}

void row_receiver(http_request_t *req, const vbuf_t *dest)
{
    row_refused(req, MGP_RETCODE_INVALID_DEST, "Receiver (DESTADDR) ", dest);
}

void row_sender(http_request_t *req, const vbuf_t *source)
{
    row_refused(req, MGP_RETCODE_INVALID_SOURCE, "Sender (SOURCEADDR) ", source);
}

// What the walk over the parameters holds for the steps after it.
struct send_state_t {
    unsigned rights; // what the client may set (connector_client_rights)
    int msgtype;
    int charcode;
    int sourceton = -1, sourcenpi = -1, destton = -1, destnpi = -1;
    int vp = CONNECTOR_VP_NOT_SET;
    int dlr = -1; // -1: no DLR given
    int dcs = -1;
    bool udhi = false;
};

// The decoded header of a UDH parameter, with its length byte in front when the text had
// none; false when the text is no hexadecimal.
bool udh_bytes(const vbuf_t *hex, std::string *bytes)
{
    if (!hex_decode_exact(std::string_view(vbuf_notnull(hex), hex->len), bytes) || bytes->empty())
        return false;
    if ((unsigned char)(*bytes)[0] != bytes->size() - 1)
        bytes->insert(bytes->begin(), (char)(unsigned char)bytes->size());
    return true;
}

// The refusal of a key the client may not set: the request fails as a whole, with the key
// named, since without it the request would mean another thing.
static void send_refuse_key(http_request_t *req, int key)
{
    char name[MGP_KEYWORD_BUFSIZE];
    mgp_getkeyword2(key, name);
    req->status = 403;
    http_request_set_response(req, nullptr, MGP_RETCODE_NOT_PERMITTED, "Not permitted: ", nullptr,
                              name);
}

// One parameter applied to the entry: 0, or -1 after the failing row was added.
int send_parameter(http_request_t *req, QE *qe, const pdentry_t *e, send_state_t *st)
{
    connectorchild_t *cc = req->cc;
    const vbuf_t *v = &e->value;
    const char *text = vbuf_notnull(v);
    int key = e->key != nullptr ? e->key->key : 0;
    if (key == 0) {
        // A number without a keyword, or a free name: a custom option, where the client may
        // set those.
        int number = mgp_getkey(e->keyname);
        if (connector_gate_key(cc, number >= 1 ? number : MGP_KEY_MAX + 1, text, (int)v->len,
                               st->rights) != MGP_GATE_TAKE)
            return 0;
        if (number >= 1 && number <= MGP_KEY_MAX)
            qe_option_add2(qe, number, text, (int)v->len);
        else
            qe_option_add_custom(qe, e->keyname, (int)strlen(e->keyname), text, (int)v->len);
        return 0;
    }
    switch (connector_gate_key(cc, key, text, (int)v->len, st->rights)) {
    case MGP_GATE_TAKE:
        break;
    case MGP_GATE_DROP:
        return 0;
    case MGP_GATE_REFUSE:
        send_refuse_key(req, key);
        return -1;
    }
    switch (key) {
    case MGP_KEY_SOURCEADDR:
    case MGP_KEY_DESTADDR:
    case MGP_KEY_ORIGIN:
        return 0;
    case MGP_KEY_SOURCEADDRTON:
        st->sourceton = atoi_of(v);
        return 0;
    case MGP_KEY_SOURCEADDRNPI:
        st->sourcenpi = atoi_of(v);
        return 0;
    case MGP_KEY_DESTADDRTON:
        st->destton = atoi_of(v);
        return 0;
    case MGP_KEY_DESTADDRNPI:
        st->destnpi = atoi_of(v);
        return 0;
    case MGP_KEY_VP:
        st->vp = atoi_of(v);
        return 0;
    case MGP_KEY_DLR:
        st->dlr = atoi_of(v);
        return 0;
    case MGP_KEY_DLRADDRESS:
        qe_option_replace2(qe, key, text, (int)v->len);
        if (st->dlr < 0)
            st->dlr = 1;
        return 0;
    case MGP_KEY_DELTIME: {
        int seconds = atoi_of(v);
        if (seconds > 0)
            qe_option_replacetime(qe, MGP_KEY_DELTIME, time(nullptr) + seconds);
        return 0;
    }
    case MGP_KEY_CHARCODE: {
        int code = charcode_parse(text);
        if (code >= 0)
            st->charcode = code;
        return 0;
    }
    case MGP_KEY_DCS:
        st->dcs = atoi_of(v);
        return 0;
    case MGP_KEY_UDHI:
        st->udhi = atoi_of(v) == 1;
        return 0;
    case MGP_KEY_UDH: {
        if (v->len > HTTP_UDH_MAXHEX) {
            http_request_set_response(req, nullptr, 15, "UDH too large", nullptr, nullptr);
            return -1;
        }
        std::string bytes;
        int udhlen = 0;
        if (udh_bytes(v, &bytes))
            qe_update_udh(qe, (const unsigned char *)bytes.data(), &udhlen, (int)bytes.size(), 0);
        if (bytes.empty() || qe->udh == nullptr) {
            http_request_set_response(req, nullptr, 15, "Inconsistent UDH values:", v, nullptr);
            return -1;
        }
        return 0;
    }
    case MGP_KEY_STATUS:
        if (st->msgtype == MGP_MSGTYPE_DLR)
            qe_option_replace2(qe, key, text, (int)v->len);
        return 0;
    case MGP_KEY_CUSTOM_OPTION: {
        // Given by its keyword the option reads "name=value", and is a custom option like
        // any other name.
        mgp_option_t *o = mgp_option_create_custom_option(text, (int)v->len);
        if (o != nullptr)
            qe_option_add0(qe, o);
        return 0;
    }
    case MGP_KEY_XSER_EXTRA: {
        std::string bytes;
        if (hex_decode_exact(std::string_view(text, v->len), &bytes))
            qe_option_add2(qe, key, bytes.data(), (int)bytes.size());
        return 0;
    }
    default:
        qe_option_add2(qe, key, text, (int)v->len);
        return 0;
    }
}

// The message text of the request into the entry: 0, or -1 after the failing row.
int send_message(http_request_t *req, QE *qe, const vbuf_t *message, const send_state_t *st)
{
    connectorchild_t *cc = req->cc;
    std::string bytes(vbuf_notnull(message), message->len);
    if (st->charcode == CHARCODE_8BIT || st->charcode == CHARCODE_UCS2) {
        std::string decoded;
        if (!hex_decode_exact(bytes, &decoded))
            decoded.clear();
        if (!bytes.empty() && decoded.empty()) {
            CCLOG(cc, XLOG_WARNING, "%s: %s rejecting invalid message data on the way in\n",
                  __func__, cc_name(cc));
            http_request_set_response(req, nullptr, 11, "Invalid message data.", nullptr, nullptr);
            return -1;
        }
        bytes.swap(decoded);
    }
    int udhlen = 0;
    if (st->udhi) {
        qe_update_udh(qe, (const unsigned char *)bytes.data(), &udhlen, (int)bytes.size(), 0);
        // A header whose length byte runs past the text is no header.
        if (qe->udh == nullptr || udhlen > (int)bytes.size()) {
            http_request_set_response(req, nullptr, 15, "Inconsistent UDH values.", nullptr,
                                      nullptr);
            return -1;
        }
    }
    connector_formatmessage_in(cc, qe, bytes.data() + udhlen, (int)bytes.size() - udhlen);
    return 0;
}

// The client address of an X-Forwarded-For value: its last item, the one the proxy added for
// the peer it saw (the items before it are whatever that peer claimed). Empty when it is no
// numeric IPv4 or IPv6 address.
std::string forwarded_client(const char *value)
{
    std::string v = value;
    size_t comma = v.rfind(',');
    std::string item = comma == std::string::npos ? v : v.substr(comma + 1);
    size_t a = item.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    item = item.substr(a, item.find_last_not_of(" \t") - a + 1);
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, item.c_str(), addr) == 1 || inet_pton(AF_INET6, item.c_str(), addr) == 1)
        return item;
    return "";
}

// The entry starts with the socket's peer as REMOTEIP and REMOTEPORT. X-Forwarded-For and
// X-Forwarded-SourcePort replace them only when that peer is one of the connector's
// TRUSTED_PROXIES: anyone else could name any address there. Access decisions never read
// these options; they use the socket's address.
void take_forwarded(const http_request_t *req, QE *qe)
{
    const connector_t *connector = req->cc->connector;
    const char *peer = qe_option_get(qe, MGP_KEY_REMOTEIP);
    if (req->remote_host == nullptr || connector->trusted_proxies == nullptr ||
        peer == nullptr || ipaccess_listed(connector->trusted_proxies, peer) != 1)
        return;
    std::string client = forwarded_client(req->remote_host);
    if (client.empty())
        return;
    qe_option_replace(qe, MGP_KEY_REMOTEIP, client.c_str());
    const char *port = req->remote_port;
    bool numeric = port != nullptr && *port != '\0' && strlen(port) <= 5 &&
                   strspn(port, "0123456789") == strlen(port) && atoi(port) <= 65535;
    if (numeric)
        qe_option_replace(qe, MGP_KEY_REMOTEPORT, port);
}

// The entry of the request, ready for its destinations: NULL after the failing row.
QE *send_entry(http_request_t *req, postdata_t *pd, const char *user, int forced_source,
               int msgtype)
{
    connectorchild_t *cc = req->cc;
    connector_t *connector = cc->connector;
    QE *qe = connector_createqe(cc);
    take_forwarded(req, qe);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
    qe_option_replace(qe, MGP_KEY_USERNAME, user);

    send_state_t st;
    st.rights = connector_client_rights(cc);
    st.msgtype = msgtype;
    st.charcode = req->charset > 0 ? req->charset : 0;
    for (int i = 0; i < pbuf_size(&pd->entries); i++) {
        auto *e = static_cast<const pdentry_t *>(pbuf_getat(&pd->entries, i));
        if (e != nullptr && send_parameter(req, qe, e, &st) != 0) {
            qe_free(qe);
            return nullptr;
        }
    }
    if (st.charcode > 0)
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, st.charcode);
    if (st.dlr >= 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, st.dlr);
    if ((send_flags(req, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY) && pd->message.len == 0) {
        http_request_set_response(req, nullptr, 11, "Empty message body not allowed.", nullptr,
                                  nullptr);
        qe_free(qe);
        return nullptr;
    }
    connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : st.sourceton);
    connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : st.sourcenpi);
    connector_setaddrton(connector, qe, 1, 0, st.destton);
    connector_setaddrnpi(connector, qe, 1, 0, st.destnpi);
    connector_checkvp(cc, qe, st.vp);
    if (st.dcs >= 0)
        qe_parsedcs(qe, st.dcs);
    st.charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, 0);
    if (send_message(req, qe, &pd->message, &st) != 0) {
        qe_free(qe);
        return nullptr;
    }
    return qe;
}

// The destinations as given and as formatted, with the refused ones marked.
struct send_dest_t {
    const vbuf_t *given;
    vbuf_t formatted;
    bool refused;
};

// The type the client asked for through the gate: 0, or -1 after the refusal.
static int send_gate_msgtype(http_request_t *req, int msgtype)
{
    std::string text = std::to_string(msgtype);
    if (connector_gate_key(req->cc, MGP_KEY_MSGTYPE, text.data(), (int)text.size(),
                           connector_client_rights(req->cc)) == MGP_GATE_TAKE)
        return 0;
    send_refuse_key(req, MGP_KEY_MSGTYPE);
    return -1;
}

int exec_send(http_request_t *req, postdata_t *pd, std::vector<send_dest_t> *dests)
{
    connectorchild_t *cc = req->cc;
    connector_t *connector = cc->connector;
    if (connectors_totalqueuesizeexceeded(connector, req->ct)) {
        req->status = 503;
        http_request_set_response(req, nullptr, 17, "Server busy", nullptr, nullptr);
        return -1;
    }
    if (!http_request_parse_postdata(cc, req, postdata_add, pd)) {
        http_request_set_response(req, nullptr, 2, "Mandatory parameters are missing", nullptr,
                                  nullptr);
        return -1;
    }
    char *user = nullptr;
    int rc = http_authorize(cc, req, nonempty(&pd->username), nonempty(&pd->password),
                            nonempty(&pd->impersonated), &user, nullptr);
    if (rc != 0) {
        http_request_set_response(req, nullptr, rc, rc == 16 ? "Out of credits" : "Login failed",
                                  nullptr, nullptr);
        return -1;
    }
    kax_free(req->username);
    req->username = user;

    if (send_gate_msgtype(req, pd->msgtype) != 0)
        return -1;
    int msgtype = pd->msgtype == 0 ? (int)connector->default_msgtype : pd->msgtype;
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_appendbuf(&source, &pd->sourceaddr);
    int forced_source = 0;
    if (connector_formatsource(cc, &source, msgtype, &forced_source) != 0) {
        row_sender(req, &source);
        vbuf_freeptr(&source);
        return -1;
    }
    const int ndests = pbuf_size(&pd->dests);
    if (ndests == 0) {
        http_request_set_response(req, nullptr, MGP_RETCODE_INVALID_DEST,
                                  "Recipient (DESTADDR) is missing", nullptr, nullptr);
        vbuf_freeptr(&source);
        return -1;
    }
    int last_ok = -1;
    dests->resize((size_t)ndests);
    for (int i = 0; i < ndests; i++) {
        send_dest_t &d = (*dests)[(size_t)i];
        d.given = static_cast<const vbuf_t *>(pbuf_getat(&pd->dests, i));
        vbuf_init0(&d.formatted);
        vbuf_appendbuf(&d.formatted, d.given);
        d.refused = connector_formatdest(cc, &d.formatted, msgtype) != 0;
        if (!d.refused)
            last_ok = i;
    }
    if (last_ok < 0) {
        for (const send_dest_t &d : *dests)
            row_receiver(req, d.given);
        vbuf_freeptr(&source);
        return -1;
    }
    // Every accepted destination's message gets an id of its own: their ids in one counter
    // write rather than one each; a failure leaves each message to get its own.
    int accepted = 0;
    for (const send_dest_t &d : *dests)
        accepted += d.refused ? 0 : 1;
    if (accepted > 1)
        seqno_reserve(accepted);
    QE *qe = send_entry(req, pd, user, forced_source, msgtype);
    if (qe == nullptr) {
        vbuf_freeptr(&source);
        return -1;
    }
    // The last accepted destination takes the entry itself, the others copies: a refused
    // destination at the end leaves no entry behind.
    for (int i = 0; i < ndests; i++) {
        send_dest_t &d = (*dests)[(size_t)i];
        if (d.refused) {
            set_refusal(req, HTTP_STATUS_OF_REFUSAL);
            row_receiver(req, d.given);
            continue;
        }
        if (req->held != nullptr)
            req->held->dest = i;
        connector_event_t event = CONNECTOR_EVENT_RECEIVE;
        rc = http_handle_received(cc, qe, &source, &d.formatted, req, i != last_ok, &event);
        switch (rc) {
        case 0:
            break;
        case MGP_RETCODE_INVALID_DEST:
            set_refusal(req, HTTP_STATUS_OF_REFUSAL);
            row_receiver(req, d.given);
            break;
        case MGP_RETCODE_INVALID_SOURCE:
            set_refusal(req, HTTP_STATUS_OF_REFUSAL);
            row_sender(req, &source);
            break;
        case 16: {
            // The code goes in the rows as with every other refusal, so that a client
            // reading only the rows sees why.
            set_refusal(req, 402);
            http_request_set_response(req, nullptr, 16, "Out of credits", nullptr, nullptr);
            mutex_lock(cc->userlock);
            std::string who = cc->username != nullptr ? cc->username : "";
            std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
            mutex_unlock(cc->userlock);
            CCLOG(cc, XLOG_ERROR, "%s: %s user %s from %s is out of credits\n", __func__,
                  cc_name(cc), who.c_str(), ip.c_str());
            break;
        }
        default:
            set_refusal(req, HTTP_STATUS_OF_REFUSAL);
            http_request_set_response(req, nullptr, rc, "Message rejected", nullptr, nullptr);
            break;
        }
    }
    vbuf_freeptr(&source);
    return 0;
}

// A report of type 5 handed to the report engine as if it had come from the network. 0 once
// its report went its way (it may have waited for the submit response of its message), or 7
// when it could not be saved: the client is refused as for a message the store refused, and
// sends the report again.
int send_inject_dlr(connectorchild_t *cc, QE *qe)
{
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.received_at = time(nullptr);
    int len = 0;
    const char *id = qe_option_get2(qe, MGP_KEY_ORIGID, &len);
    if (id == nullptr)
        id = qe_option_get2(qe, MGP_KEY_DLRID, &len);
    if (id != nullptr)
        vbuf_append2(&info.keyword, id, len);
    const char *state = qe_option_get(qe, MGP_KEY_MESSAGESTATE);
    info.status = (mgp_status_t)mgp_getstatus(state);
    if (state != nullptr)
        vbuf_append(&info.statustext, state);
    info.bufferedstatus = qe_option_getint(qe, MGP_KEY_BUFFEREDSTATUS, -1);
    info.network_error = qe_option_getint(qe, MGP_KEY_NETWORK_ERROR, -1);
    info.npdus = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, -1);
    const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    int answer = 0;
    dlr_extract_and_send_answered(cc, source != nullptr ? source : "", dest != nullptr ? dest : "",
                                  &info, nullptr, &answer);
    dlrinfo_destroy(&info);
    return answer == 0 ? 0 : 7;
}

}  // namespace

int http_exec_send(http_request_t *req)
{
    if (req == nullptr || req->cc == nullptr)
        return -1;
    postdata_t pd;
    postdata_init(&pd);
    std::vector<send_dest_t> dests;
    int rc = exec_send(req, &pd, &dests);
    for (send_dest_t &d : dests)
        vbuf_freeptr(&d.formatted);
    postdata_destroy(&pd);
    return rc;
}

int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest,
                         http_request_t *req, int duplicate, connector_event_t *event)
{
    throttle_control_cc(cc);
    if (duplicate)
        qe = qe_duplicate(qe);
    int rc = connector_setformattedaddresses(cc, qe, source, dest);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    // The parts the text goes out as are taken from the balance in one step before the
    // message is: of requests served at once, only those the balance pays for pass.
    // Reports and lookups are not charged at receive.
    const int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    if (msgtype != MGP_MSGTYPE_DLR && msgtype != MGP_MSGTYPE_HLR_LOOKUP) {
        rc = access_reserve_for_pdus(cc, access_chargeable_parts(cc->connector, qe));
        if (rc != 0) {
            qe_free(qe);
            return rc;
        }
    }
    connector_event_t ignored = CONNECTOR_EVENT_RECEIVE;
    pbuf_t parts;
    pbuf_init(&parts, 4, 4, PBUF_NOFREE);
    rc = connector_pre_split(cc, qe, source, dest, &parts, event != nullptr ? event : &ignored);
    // A failed split leaves qe out of the parts; a refused credit check leaves them all in.
    if (rc != 0 && pbuf_size(&parts) == 0)
        qe_free(qe);
    for (int i = 0; i < pbuf_size(&parts); i++) {
        QE *part = static_cast<QE *>(pbuf_getat(&parts, i));
        if (rc == 0)
            rc = http_receive_one(cc, part, req);
        else
            qe_free(part);
    }
    pbuf_destroy(&parts);
    // What a refused message did not take goes back.
    access_reserve_release(cc);
    return rc;
}

int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req)
{
    pluginresponse_t *response = nullptr;
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response);
    if (rc != 0) {
        if (rc < 0)
            rc = response != nullptr && response->errorcode != 0 ? response->errorcode : 1;
        const char *message = response != nullptr ? response->errormessage : nullptr;
        if (message != nullptr && *message)
            http_request_set_response(req, nullptr, rc, "Plugin failed: ", nullptr, message);
        else
            http_request_set_response(req, nullptr, rc, "Plugin failed", nullptr, nullptr);
    }
    if (response != nullptr) {
        // A route the plug-ins named is the caller's to free; nothing here takes it.
        free_char_ptr(&response->route);
        pluginresponse_free(response);
    }
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_DLR) {
        // A client's MSGTYPE 5 passed the gate only with ALLOW_INJECT_DLR; a connector's
        // DEFAULT_MSGTYPE of 5 did not pass it.
        if (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR) {
            rc = send_inject_dlr(cc, qe);
        } else {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s injecting delivery report not allowed (consider using "
                  "ALLOW_INJECT_DLR)\n",
                  __func__, cc_name(cc));
            http_request_set_response(req, nullptr, 10, "Injecting delivery report not allowed",
                                      nullptr, nullptr);
        }
        qe_free(qe);
        return rc;
    }
    qeid_t id;
    memset(&id, 0, sizeof id);
    http_held_t *held = req != nullptr ? req->held : nullptr;
    if (held == nullptr) {
        rc = connector_handle_received(cc, qe, &id, nullptr);
        if (rc == 0)
            http_request_set_response(req, id.id_s, 0, "OK", nullptr, nullptr);
        return rc;
    }
    // Held: the save is staged in the request's own batch, and its row says OK until the
    // batch is settled.
    size_t before = held->batch.staged.size();
    received_batch_t *outer = connector_received_batch_open(&held->batch);
    rc = connector_handle_received(cc, qe, &id, nullptr);
    connector_received_batch_open(outer);
    if (rc != 0)
        return rc;
    const bool parts = http_response_in_parts(req);
    int row = parts ? pbuf_size(req->response_parts) : (int)req->statustext.len;
    http_request_set_response(req, id.id_s, 0, "OK", nullptr, nullptr);
    if (held->batch.staged.size() > before) {
        held->slots.push_back({held->dest, held->refusals, row, (int)req->statustext.len, 0});
        held->batch.after.push_back({held->batch.staged.size() - 1, http_held_saved, held});
    }
    return rc;
}

void http_held_begin(http_request_t *req)
{
    if (req == nullptr || req->held != nullptr)
        return;
    req->held = new http_held_t;
}

// The rows of the messages whose saves failed become refusals, as a message that the core
// refuses makes them: status 500 (unless a later refusal set another), and the row with its
// code and "Message rejected". Where several parts of one destination failed, the first
// one's row stands for them, as the handing on of a destination stops at its first failure.
static void http_held_refuse(http_held_t *held)
{
    http_request_t *req = held->req;
    const bool parts = http_response_in_parts(req);
    std::string text;
    if (!parts) {
        text.assign(vbuf_notnull(&req->statustext), req->statustext.len);
        vbuf_init(&req->statustext);
    }
    size_t at = 0;
    int last_dest = INT_MIN;
    const http_held_slot_t *last = nullptr;
    for (const http_held_slot_t &slot : held->slots) {
        if (slot.rc == 0)
            continue;
        bool first = slot.dest != last_dest;
        if (parts) {
            auto *part = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, slot.row));
            if (part == nullptr)
                continue;
            if (!first) {
                pbuf_clearat(req->response_parts, slot.row);
                continue;
            }
            part->status = slot.rc;
            vbuf_init(&part->id);
            vbuf_init(&part->text);
            vbuf_append(&part->text, "Message rejected");
        } else {
            vbuf_append2(&req->statustext, text.data() + at, slot.row - (int)at);
            if (first)
                http_request_set_response(req, nullptr, slot.rc, "Message rejected", nullptr,
                                          nullptr);
            at = (size_t)slot.row_end;
        }
        if (first) {
            last_dest = slot.dest;
            last = &slot;
        }
    }
    if (parts) {
        vbuf_init(&req->statustext);
        http_request_build_response(req);
    } else {
        vbuf_append2(&req->statustext, text.data() + at, (int)(text.size() - at));
    }
    if (last != nullptr && held->refusals == last->refusals)
        req->status = HTTP_STATUS_OF_REFUSAL;
}

// A staged save of a held request is settled: the last one of a request whose saves all
// succeeded ends it, as its reply was made for that.
void http_held_saved(void *arg, int rc)
{
    auto *held = static_cast<http_held_t *>(arg);
    if (held->settled < held->slots.size())
        held->slots[held->settled++].rc = rc;
    if (rc != 0)
        held->failed = true;
    if (held->settled < held->slots.size() || held->failed || held->answered)
        return;
    http_held_done(held);
}

bool http_held_hold(http_request_t *req, intake_t *in, int trn)
{
    http_held_t *held = req->held;
    intake_held_t h;
    h.trn = trn;
    // A reply's header alone is some 150 bytes: grown from the inline bytes in small steps
    // it would be copied again and again.
    vbuf_init3(&h.record, 512, 512);
    http_response_render(req, &h.record);
    h.reports = std::move(held->batch);
    held->batch = received_batch_t{};
    bool kept = !held->slots.empty();
    if (kept) {
        held->req = req;
        held->trn = trn;
        held->answered = h.reports.failed != 0;
        http_kept.push_back(held);
    } else {
        http_pdudump(req->cc, req, 0, 1);
        req->held = nullptr;
        delete held;
    }
    connector_intake_hold(in, &h);
    return kept;
}

void http_held_answer(connectorthread_t *, const intake_held_t *h, int, vbuf_t *out)
{
    http_held_t *held = nullptr;
    for (http_held_t *k : http_kept)
        if (k->trn == h->trn) {
            held = k;
            break;
        }
    if (held == nullptr || !held->failed) {
        // Refused at staging already, as the reply says.
        vbuf_appendbuf(out, &h->record);
        if (held != nullptr)
            http_held_done(held);
        return;
    }
    http_held_refuse(held);
    http_response_render(held->req, out);
    http_held_done(held);
}

void http_held_release(void)
{
    while (!http_kept.empty()) {
        http_held_t *held = http_kept.front();
        http_kept.pop_front();
        http_held_free(held);
    }
}
