// The routing decision and the total queue limit.
#include "connector/ccroute.h"

#include <cstring>

#include "connector/ccplugin.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/cmr.h"
#include "connector/connectorqe.h"
#include "connector/ccqueue.h"
#include "connector/proxy.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "plugin/pluginrequest.h"
#include "routing/connectorgroup.h"
#include "routing/routelist.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/vbuftype.h"
#include "store/accessuser.h"


#define QE_FLAG_PROXY_PARTNER 0x10 // routed to one proxy partner instance
#define PLUGIN_FUNCTION_ROUTE 5

static const char *NOT_FOUND = "'not found'";

// Keeps a NULL out of the log formats when a route names no known connector.
static const char *name_or_not_found(const connector_t *connector)
{
    return connector != nullptr && connector->name != nullptr ? connector->name : NOT_FOUND;
}

static int connector_removed(connector_t *connector)
{
    return (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// ---- Hand-over ----------------------------------------------------------------------------

static int doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id,
                    addqe_staged_t *staged);
static int routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id,
                   addqe_staged_t *staged);

// With no staged record, routeto ends in connector_addqe_and_log instead of
// connector_addqe_staged.
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
    return connector_doroute_staged(cc, qe, flags, id, nullptr);
}

int connector_doroute_staged(connectorchild_t *cc, QE *qe, int flags, qeid_t *id,
                             addqe_staged_t *staged)
{
    // Reset before anything can return, so the caller never reads values from an earlier message,
    // even when qe is NULL or routing fails.
    if (staged != nullptr)
        *staged = addqe_staged_t{};
    if (qe == nullptr)
        return 0;
    // The before-route plug-ins run here, in the receiving thread, so that the message is
    // routed and saved before its peer hears "accepted" and the answer carries its id.
    // Handed to a worker's list instead, it was answered with no id while it lived in
    // memory only: lost on a crash, and never routed at all where a reload had given the
    // connector a before-route plug-in but its running instances no worker.
    connector_plugin(cc, PLUGIN_FUNC_BEFORE_ROUTE, qe, nullptr);
    return doroute2(cc, qe, flags, id, staged);
}

// Joins the path behind the before-route plug-ins: none of them run for a message that enters
// here.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
    return doroute2(cc, qe, flags, id, nullptr);
}

// Picks the target and hands the message over. On a routing error the message is freed here and
// the code returned; on a loop it is finished as rejected and 20 returned. In both cases the
// caller must not touch it again.
static int doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id,
                    addqe_staged_t *staged)
{
    if (qe == nullptr)
        return 0;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    connector_t *target = nullptr;
    int error = 0;
    int instance = -1;
    // A proxy partner is asked for first. When there is one, connector_xroute2 does not run at
    // all, so plug-ins, ROUTE options and route lists have no say.
    connector_t *partner =
        cc != nullptr ? proxy_nextroutingtarget(cc, qe, &instance, nullptr) : nullptr;
    if (partner != nullptr) {
        const char *routedlr = connector_option_get(connector, MGP_KEY_ROUTEDLR);
        // A report is the exception: ROUTEDLR on the receiving connector takes it away from the
        // partner. If that name matches no connector, target stays NULL and the partner is not
        // used instead.
        if (msgtype == MGP_MSGTYPE_DLR && routedlr != nullptr && *routedlr != '\0') {
            target = connector_getbyname(routedlr);
        } else {
            target = partner;
            // A partner is one particular instance and not just a connector, so its number travels
            // with the message as an option and the flag marks it as chosen this way.
            qe_option_replaceint(qe, MGP_KEY_INSTANCE, instance);
            qe->flags |= QE_FLAG_PROXY_PARTNER;
        }
    } else {
        target = connector_xroute2(cc, qe, 1, &error);
    }
    // Only connector_xroute2 can set error, so a message bound for a proxy partner never ends
    // here.
    if (error != 0) {
        qe_free(qe);
        return error;
    }
    // Being equal to a target that is not NULL shows that connector, and with it cc, is not NULL,
    // so the block may use both. For other protocols a message may go out on the connector it came
    // in on.
    if (target != nullptr && target == connector && connector->protocol == PROTOCOL_ROUTE) {
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_ERROR,
              "%s: %s message `%s' routed back to the same connector and is therefore killed "
              "to avoid a loop\n",
              __func__, cc->nameno, qe_id_s(qe));
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, MGP_STATUS_REJECTED, 20,
                               nullptr);
        return 20;
    }
    return routeto(cc, qe, flags, target, id, staged);
}

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id)
{
    return routeto(cc, qe, flags, target, id, nullptr);
}

int connector_routeto_staged(connectorchild_t *cc, QE *qe, int flags, connector_t *target,
                             qeid_t *id, addqe_staged_t *staged)
{
    *staged = addqe_staged_t{};
    // Written without a test, so staged must not be NULL here, unlike in connector_doroute_staged.
    return routeto(cc, qe, flags, target, id, staged);
}

static int routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id,
                   addqe_staged_t *staged)
{
    if (qe == nullptr)
        return 0;
    // Every hand-over in this file passes here, so callers give the target as it was chosen,
    // before its REDIRECT. A NULL target stays NULL and is still passed on, which leaves the
    // unroutable message to the add function.
    target = connector_follow_redirect(cc, target, qe);
    if (staged != nullptr)
        return connector_addqe_staged(cc, target, qe, flags, id, staged);
    return connector_addqe_and_log(cc, target, qe, flags, id);
}

// Follows a single step: when A redirects to B and B to C, a message for A goes to B. A connector
// named by REDIRECT wins over the redirect route list, and if neither gives one the connector
// itself is returned, so the result is NULL only for a NULL connector.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe)
{
    if (connector == nullptr)
        return nullptr;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    connector_t *redirect = connector_getbyname(settings->redirect);
    routelist_t *redirect_routelist = settings->redirect_routelist;
    refobj_release(held);
    if (redirect != nullptr) {
        if (cc != nullptr)
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s redirected qe `%s' from %s to %s\n",
                  __func__, cc->nameno, qe_id_s(qe), connector->name, redirect->name);
        return redirect;
    }
    if (redirect_routelist != nullptr)
        redirect = routelist_route(cc, redirect_routelist, qe, nullptr);
    return redirect != nullptr ? redirect : connector;
}

// ---- The decision -----------------------------------------------------------------------

// Rule 1: reports go only where a report route names.
static connector_t *xroute_dlr(connectorchild_t *cc, QE *qe)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    vbuf_t *global = nullptr;
    dynconf3_get_string_value(nullptr, CONF_ROUTEDLR, &global);
    // Listed in order of precedence. The first name that is not empty decides, even when it finds
    // no connector: with an unknown ROUTE on the report and a valid global ROUTEDLR, the result is
    // NULL and the global one is not tried.
    struct {
        const char *name;
        const char *reason;
    } sources[] = {
        {qe_option_get(qe, MGP_KEY_ROUTE), "ROUTE on dlr"},
        {connector_option_get(connector, MGP_KEY_ROUTEDLR), "ROUTEDLR on connector"},
        {vbuf_nonempty_string(global), "global ROUTEDLR"},
        {qe_option_get(qe, MGP_KEY_ROUTEDLR), "ROUTEDLR on dlr"},
    };
    connector_t *target = nullptr;
    bool named = false;
    for (const auto &source : sources) {
        if (source.name == nullptr || *source.name == '\0')
            continue;
        target = connector_get_routing_target(source.name, qe, nullptr);
        if (cc != nullptr)
            CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", __func__,
                  cc->nameno, name_or_not_found(target), source.reason);
        named = true;
        break;
    }
    if (!named && cc != nullptr)
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: %s unroutable dlr\n", __func__, cc->nameno);
    // Freed only here, since the table above may point into this string.
    vbuf_destroy(global);
    return target;
}

// Rule 5: the route plug-ins. The returned name is the caller's.
static char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *error)
{
    *error = 0;
    pluginresponse_t *response = nullptr;
    int result = connector_plugin(cc, PLUGIN_FUNCTION_ROUTE, qe, &response);
    if (response == nullptr)
        return nullptr;
    // Detached from the response so that freeing the response leaves the string alone. From here
    // on it is either returned as name or freed below.
    char *route = response->route; // ours, not the response's
    response->route = nullptr;
    CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s return %d, outconnector `%s'\n", __func__,
          cc->nameno, result, route != nullptr ? route : "");
    char *name = nullptr;
    // A rejection needs both a result and an error code other than 0. Result 1 with code 8 rejects
    // with 8; result 1 with code 0 counts as no decision, and the route is dropped. Result 0 with
    // a route that is not empty returns the name.
    if (result != 0 && response->errorcode != 0)
        *error = response->errorcode;
    if (result == 0 && route != nullptr && *route != '\0')
        name = route;
    else
        kax_free(route);
    pluginresponse_free(response);
    return name;
}

// Rule 8: the user's routing file is registered the first time it is named and then only
// looked up; reloading every routing file for each message would stall all routing.
static routelist_t *user_routelist(const char *filename)
{
    // Both statics are made once, on the first call, and live as long as the process. The lock
    // covers the lookup and the loading, so a second thread naming the same new file waits until
    // it has been loaded.
    static mutex_t *lock = mutex_create();
    static pbuf_t *registered = pbuf_create(8, 8, nullptr);
    mutex_lock(lock);
    bool known = false;
    for (int i = 0; i < pbuf_size(registered) && !known; i++)
        known = strcmp(static_cast<const char *>(pbuf_getat(registered, i)), filename) == 0;
    routelist_t *list = routelist_load(nullptr, filename);
    if (!known) {
        routelist_loadall();
        // The name is copied because filename belongs to the message, which is gone long before
        // this list is.
        pbuf_append(registered, xstrdup(filename));
    }
    mutex_unlock(lock);
    return list;
}

// Tries its rules in a fixed order: throttling route, plug-ins, ROUTE on the message (where a
// remembered choice is placed), the user's route, the user's route list, the connector's default
// ROUTE, and last the connector's or the global route list. The first rule that names something
// decides, even if its target turns out to be NULL; later rules are no fallback for a wrong name.
// A NULL result with *error other than 0 means rejected, with 0 it means no route.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *error)
{
    int dummy_error = 0;
    if (error == nullptr)
        error = &dummy_error;
    *error = 0;
    if (qe == nullptr)
        return nullptr;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;

    // Reports leave before all other rules, so no throttling route, remembered choice or plug-in
    // can divert them, and *error stays 0 even when no target is found.
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_DLR)
        return xroute_dlr(cc, qe);

    const char *throttled = qe_option_get(qe, MGP_KEY_THROTTLING_ROUTE);
    if (throttled != nullptr && *throttled != '\0') {
        connector_t *target = connector_get_routing_target(throttled, qe, error);
        if (cc != nullptr)
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s routed by throttling, out=%s\n",
                  __func__, cc->nameno, name_or_not_found(target));
        cmr_add(qe, connector, target);
        return target;
    }

    if (cc != nullptr)
        cc_set_au_routes(cc, qe);

    // Once an earlier part chose the connector, the later parts take it as their ROUTE and
    // the choice is not remembered again.
    bool remember = true;
    connector_t *remembered = cc != nullptr ? cmr_route(cc, qe) : nullptr;
    if (remembered != nullptr) {
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s cmr active, out=%s\n", __func__,
              cc->nameno, remembered->name);
        // Overwrites a ROUTE the message brought along. The plug-ins still run before this option
        // is read, so they can overrule the remembered choice for this one message without
        // replacing it.
        qe_option_replace(qe, MGP_KEY_ROUTE, remembered->name);
        remember = false;
    }

    if (cc != nullptr) {
        int plugin_error = 0;
        char *name = connector_plugin_route(cc, qe, &plugin_error);
        if (plugin_error != 0) {
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_WARNING,
                  "%s: %s plugin rejected the message with error code %d\n", __func__,
                  cc->nameno, plugin_error);
            *error = plugin_error;
            // There is no name to free: connector_plugin_route sets an error only when the result
            // is not 0, and returns a name only when it is 0.
            return nullptr;
        }
        // A name from a plug-in is final. If it matches no connector, the function returns NULL
        // rather than trying the message's own ROUTE.
        if (name != nullptr) {
            connector_t *target = connector_get_routing_target(name, qe, error);
            if (target != nullptr) {
                CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s plugin routed to %s\n",
                      __func__, cc->nameno, name);
                if (remember)
                    cmr_add(qe, connector, target);
            } else {
                CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_WARNING,
                      "%s: %s plugin routed to %s, which doesn't exist\n", __func__, cc->nameno,
                      name);
            }
            kax_free(name);
            return target;
        }
    }

    const char *route = qe_option_get(qe, MGP_KEY_ROUTE);
    if (route != nullptr && *route != '\0') {
        connector_t *target = connector_get_routing_target(route, qe, error);
        if (cc != nullptr)
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s route on message, out=%s\n",
                  __func__, cc->nameno, name_or_not_found(target));
        if (remember)
            cmr_add(qe, connector, target);
        return target;
    }

    const char *auroute = qe_option_get(qe, MGP_KEY_AUROUTE);
    if (auroute != nullptr && *auroute != '\0') {
        connector_t *target = connector_get_routing_target(auroute, qe, error);
        if (cc != nullptr)
            CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s route for user, out=%s\n",
                  __func__, cc->nameno, name_or_not_found(target));
        // Needs no test of remember: a remembered connector was written to ROUTE, so the rule
        // before this one has already returned.
        cmr_add(qe, connector, target);
        return target;
    }

    routelist_t *routelist = routelist_getglobal();
    routelist_t *own = nullptr;
    if (connector != nullptr) {
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        own = settings->routelist;
        refobj_release(held);
    }
    // Takes the place of the global list; the two are not merged. It can only be set when there is
    // a connector, so cc is not NULL here.
    if (own != nullptr) {
        routelist = own;
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s using connector routelist\n", __func__,
              cc->nameno);
    }
    // The user's list overrides both lists above and the connector's default ROUTE, and its answer
    // is returned as it is.
    const char *aurlist = qe_option_get(qe, MGP_KEY_AUROUTELIST);
    if (aurlist != nullptr && *aurlist != '\0')
        return routelist_route(cc, user_routelist(aurlist), qe, error);
    const char *defroute = connector_option_get(connector, MGP_KEY_ROUTE);
    // Callers choose with flag whether the default ROUTE counts: doroute2 passes 1 for a message
    // that has just arrived, connector_retryqe passes 0 after a failed attempt.
    if (flag && defroute != nullptr && *defroute != '\0') {
        connector_t *target = connector_get_routing_target(defroute, qe, error);
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s route for connector, out=%s\n",
              __func__, cc->nameno, name_or_not_found(target));
        cmr_add(qe, connector, target);
        return target;
    }
    return routelist_route(cc, routelist, qe, error);
}

connector_t *connector_route2(connector_t *connector, QE *qe, int flag)
{
    if (connector == nullptr || qe == nullptr)
        return nullptr;
    // A view of its own per call: concurrent reroutes through the shared dummy instance
    // would see each other's user and routes.
    connectorchild_t *view = connectorchild_create(connector, -1);
    // The view has no login of its own, so the user is found by the name stored on the message.
    // That lets the user's routes apply again as they would on the receiving connection.
    accessuser_t *au = accessuser_getau(view, qe_option_get(qe, MGP_KEY_USERNAME));
    mutex_lock(view->userlock);
    view->au = au;
    mutex_unlock(view->userlock);
    connector_t *target = connector_xroute2(view, qe, flag, nullptr);
    // A removed connector gives no target, and its REDIRECT is not followed either. A NULL target
    // takes the other branch, where connector_follow_redirect returns it unchanged.
    if (target != nullptr && connector_removed(target))
        target = nullptr;
    else
        target = connector_follow_redirect(view, target, qe);
    // Undone in reverse order: the user is detached from the view, then released, which still
    // needs the view, and only then is the view destroyed. The reference is thus given back
    // exactly once.
    mutex_lock(view->userlock);
    view->au = nullptr;
    mutex_unlock(view->userlock);
    accessuser_release(view, au);
    connectorchild_destroy(view);
    return target;
}

// ---- Guards -------------------------------------------------------------------------------

int connector_havepermission(connectorchild_t *cc, int wanted)
{
    if (cc == nullptr)
        return 0;
    int mask = access_getpermission(cc);
    CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s got permission mask 0x%02x want bit 0x%02x\n",
          __func__, cc->nameno, mask, wanted);
    // All wanted bits must be present, not just one of them: a mask of 0x05 grants 0x04 but
    // refuses 0x06, because 0x05 & 0x06 is only 0x04. A wanted value of 0 is granted to any
    // instance.
    return (mask & wanted) == wanted;
}
