/*
 * Sets up two connectors for each test and replaces routing with a hook, so that handlers can be
 * called directly. SetUp() registers "in" and "out", installs route_to_out and loads the users
 * file; a test then builds a request with get() or post(), passes it to a handler and looks at
 * queued(), logged_in() and body_of(). The hook is a plain function without the fixture at hand,
 * so it works through the statics route_out and noroute, which SetUp() sets afresh.
 */
#include "support/httpfixture.h"

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "routing/routelist.h"
#include "runtime/mutex.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/loginguard.h"
#include "support/ccqueuefixture.h"

std::set<std::string> HttpHandlerTest::noroute;

namespace {

connector_t *route_out;

connector_t *route_to_out(connectorchild_t *, routelist_t *, QE *qe, int *error)
{
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    // An entry without a destination address is never refused; it goes to "out" like the others.
    if (dest != nullptr && HttpHandlerTest::noroute.count(dest) > 0) {
        if (error != nullptr)
            *error = 20;
        return nullptr;
    }
    return route_out;
}

}  // namespace

void HttpHandlerTest::SetUp()
{
    // The failed logins of earlier tests (one peer address for all) slow no login here.
    loginguard_clear();
    ASSERT_EQ(mgp_init_options(), 0);
    logs.start(XLOG_INFO);
    connector_init();
    test_seqno_open();
    registry.add(in.connector);
    registry.add(out.connector);
    in.connector->type = CONNECTOR_TYPE_IN;
    in.connector->protocol = PROTOCOL_HTTP;
    in.connector->default_msgtype = MGP_MSGTYPE_NORMAL;
    in.connector->force_dlr_in = -1;
    in.connector->default_dlr_in = 0;
    // The instance's user fields are touched under userlock, as in logged_in().
    mutex_lock(in.cc->userlock);
    in.cc->remoteip = xstrdup("10.1.1.1");
    mutex_unlock(in.cc->userlock);
    route_out = out.connector;
    noroute.clear();
    routelist_dispatch.route = route_to_out;
    auto path = std::filesystem::path(logs.base()) / "users.txt";
    write_file(path, "alice pw\nadmin pw ADMIN\n");
    ASSERT_EQ(accessuser_load(in.connector, path.c_str()), 0);
}

void HttpHandlerTest::TearDown()
{
    registry.empty_queues();
    // The dispatch tables are global: a hook left in them would still be called in the next test,
    // with connectors that are gone.
    routelist_dispatch = {};
    accessuser_dispatch = {};
    plugin_dispatch = {};
    connector_logout(in.cc);
    accessuserholder_free(in.connector->auh);
    // Cleared so that nothing uses or frees the holder again through the connector.
    in.connector->auh = nullptr;
}

static http_request_t *request(connectorchild_t *cc, connectorthread_t *ct, http_method_t method,
                               const std::string &target, http_contenttype_t reply)
{
    http_request_t *req = http_request_create();
    req->nmethod = method;
    vbuf_append(&req->url, target.c_str());
    req->cc = cc;
    req->ct = ct;
    req->status = 200;
    // A default for GET; post() replaces it with the kind of its body.
    req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
    req->response_contenttype = reply;
    return req;
}

http_request_t *HttpHandlerTest::get(const std::string &target, http_contenttype_t reply)
{
    ct_update2(in.ct, 1);
    return request(in.cc, in.ct, HTTP_METHOD_GET, target, reply);
}

http_request_t *HttpHandlerTest::post(const std::string &target, const std::string &body,
                                      http_contenttype_t kind, int charset,
                                      http_contenttype_t reply)
{
    ct_update2(in.ct, 1);
    http_request_t *req = request(in.cc, in.ct, HTTP_METHOD_POST, target, reply);
    req->request_contenttype = kind;
    req->charset = charset;
    // The length goes along, so a body with zero bytes in it is passed on whole.
    vbuf_append2(&req->data, body.data(), (int)body.size());
    return req;
}

std::vector<QE *> HttpHandlerTest::queued()
{
    return queued_entries(out.connector);
}

std::string HttpHandlerTest::logged_in()
{
    mutex_lock(in.cc->userlock);
    // Copied while the lock is held, as the name may be replaced once it is released.
    std::string name = in.cc->username != nullptr ? in.cc->username : "";
    mutex_unlock(in.cc->userlock);
    return name;
}

std::string body_of(const http_request_t *req)
{
    return std::string(vbuf_notnull(&req->statustext), req->statustext.len);
}
