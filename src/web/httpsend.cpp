#include "web/httpsend.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "connector/ccaddress.h"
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
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "web/httpresponse.h"
#include "web/postdata.h"

// Permissions that let a user choose what ALLOWROUTE lets everyone choose.
#define HTTP_PERM_ROUTE 0x80000
#define HTTP_PERM_XUSERNAME 0x400
// The longest UDH parameter, in hexadecimal characters.
#define HTTP_UDH_MAXHEX 512

#define HTTP_STATUS_OF_REFUSAL 500

namespace {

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

void row_receiver(http_request_t *req, const vbuf_t *dest)
{
    http_request_set_response(req, nullptr, MGP_RETCODE_INVALID_DEST, "Receiver (DESTADDR) ", dest,
                              " not allowed, rejected");
}

void row_sender(http_request_t *req, const vbuf_t *source)
{
    http_request_set_response(req, nullptr, MGP_RETCODE_INVALID_SOURCE, "Sender (SOURCEADDR) ",
                              source, " not allowed, rejected");
}

// What the walk over the parameters holds for the steps after it.
struct send_state_t {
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

// One parameter applied to the entry: 0, or -1 after the failing row was added.
int send_parameter(http_request_t *req, QE *qe, const pdentry_t *e, send_state_t *st)
{
    connectorchild_t *cc = req->cc;
    const vbuf_t *v = &e->value;
    const char *text = vbuf_notnull(v);
    int key = e->key != nullptr ? e->key->key : 0;
    if (key == 0) {
        int number = mgp_getkey(e->keyname);
        if (number >= 1 && number <= MGP_KEY_MAX) {
            qe_option_add2(qe, number, text, (int)v->len);
        } else if (send_flags(req, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN) {
            qe_option_add_custom(qe, e->keyname, (int)strlen(e->keyname), text, (int)v->len);
        } else {
            CCLOG(cc, XLOG_DEBUG, "%s: %s invalid key `%s'\n", __func__, cc_name(cc), e->keyname);
        }
        return 0;
    }
    const bool allowroute = send_flags(req, CONNECTOR_FLAGS) & CONNECTOR_FLAG_ALLOWROUTE;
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
    case MGP_KEY_ROUTE:
    case MGP_KEY_ROUTEDLR:
        if (allowroute || connector_havepermission(cc, HTTP_PERM_ROUTE))
            qe_option_add2(qe, key, text, (int)v->len);
        return 0;
    case MGP_KEY_XUSERNAME:
        if (allowroute || connector_havepermission(cc, HTTP_PERM_XUSERNAME))
            qe_option_add2(qe, key, text, (int)v->len);
        return 0;
    case MGP_KEY_QPRIORITY:
        if (send_flags(req, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_ALLOW_QPRIORITY)
            qe_option_add2(qe, key, text, (int)v->len);
        return 0;
    case MGP_KEY_CUSTOM_OPTION: {
        // Given by its keyword the option reads "name=value", and is a custom option like
        // any other name: only where the connector takes custom options.
        mgp_option_t *o = nullptr;
        if (send_flags(req, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)
            o = mgp_option_create_custom_option(text, (int)v->len);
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
        if (!mgp_issystemkwh(e->key))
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

// The entry of the request, ready for its destinations: NULL after the failing row.
QE *send_entry(http_request_t *req, postdata_t *pd, const char *user, int forced_source,
               int msgtype)
{
    connectorchild_t *cc = req->cc;
    connector_t *connector = cc->connector;
    QE *qe = connector_createqe(cc);
    if (req->remote_host != nullptr)
        qe_option_replace(qe, MGP_KEY_REMOTEIP, req->remote_host);
    if (req->remote_port != nullptr)
        qe_option_replace(qe, MGP_KEY_REMOTEPORT, req->remote_port);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
    qe_option_replace(qe, MGP_KEY_USERNAME, user);

    send_state_t st;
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
            req->status = HTTP_STATUS_OF_REFUSAL;
            row_receiver(req, d.given);
            continue;
        }
        connector_event_t event = CONNECTOR_EVENT_RECEIVE;
        rc = http_handle_received(cc, qe, &source, &d.formatted, req, i != last_ok, &event);
        switch (rc) {
        case 0:
            break;
        case MGP_RETCODE_INVALID_DEST:
            req->status = HTTP_STATUS_OF_REFUSAL;
            row_receiver(req, d.given);
            break;
        case MGP_RETCODE_INVALID_SOURCE:
            req->status = HTTP_STATUS_OF_REFUSAL;
            row_sender(req, &source);
            break;
        case 16: {
            // The code goes in the rows as with every other refusal, so that a client
            // reading only the rows sees why.
            req->status = 402;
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
            req->status = HTTP_STATUS_OF_REFUSAL;
            http_request_set_response(req, nullptr, rc, "Message rejected", nullptr, nullptr);
            break;
        }
    }
    vbuf_freeptr(&source);
    return 0;
}

// A report of type 5 handed to the report engine as if it had come from the network.
void send_inject_dlr(connectorchild_t *cc, QE *qe)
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
    dlr_extract_and_send(cc, source != nullptr ? source : "", dest != nullptr ? dest : "", &info,
                         nullptr);
    dlrinfo_destroy(&info);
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
        if (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR) {
            send_inject_dlr(cc, qe);
        } else {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s injecting delivery report not allowed (consider using "
                  "ALLOW_INJECT_DLR)\n",
                  __func__, cc_name(cc));
            http_request_set_response(req, nullptr, 10, "Injecting delivery report not allowed",
                                      nullptr, nullptr);
        }
        qe_free(qe);
        return 0;
    }
    qeid_t id;
    memset(&id, 0, sizeof id);
    rc = connector_handle_received(cc, qe, &id, nullptr);
    if (rc == 0)
        http_request_set_response(req, id.id_s, 0, "OK", nullptr, nullptr);
    return rc;
}
