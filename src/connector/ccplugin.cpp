/*
 * Runs the plug-ins set on a connector, one after another, and carries what one plug-in answers
 * over to the next. An entry point that runs the whole list gets it from cc_plugins together with
 * a hold on the settings, fills a pluginarg_t and gives both to connector_pluginpass, which calls
 * connector_plugincall per plug-in. The pluginarg_t is the state shared by the pass: the result
 * that stops it, the request template and the route values. The entry points differ in what they
 * add to the request and in who ends up with the last response. Unloading the library driver at
 * the end is independent of all this.
 */
#include "connector/ccplugin.h"

#include <cstring>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"

// One pass over a connector's plug-ins.
struct pluginarg_t {
    // Also the stop flag: once it is non-zero, no further plug-in of the pass is called.
    int ret; // the first non-zero plug-in result
    // What every plug-in of the pass is called with; each call gets its own copy
    // (pluginrequest_dup), so only the fields the copy takes are set.
    pluginrequest_t request;
    // With NULL, nothing is read back from a plug-in, so route and route_data below stay empty for
    // the whole pass.
    pluginresponse_t **responsep; // where the last response is kept, or NULL
    vbuf_t route;                 // the route named by an earlier plug-in
    vbuf_t route_data;            // route data left by an earlier plug-in
};

// The returned text belongs to the configuration, so it must not be freed. A missing link in the
// chain gives an empty string, never NULL.
static const char *plugin_name(const pluginusage_t *usage)
{
    const http_pluginconfig_t *config = usage->pluginconfig;
    if (config == nullptr || config->queue == nullptr || config->queue->name == nullptr)
        return "";
    return config->queue->name;
}

// The instance's plug-ins, with a hold on the settings that carry them (*held, released by
// the caller) so that a reading cannot free them during the calls.
static pbuf_t *cc_plugins(const connectorchild_t *cc, refobj_t **held)
{
    *held = nullptr;
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    connector_settings_t *settings = nullptr;
    *held = connector_settings_get(cc->connector, &settings);
    // An empty list looks like no connector to the caller, but *held is already set here, so it
    // has to be released on this path too.
    if (pbuf_size(settings->plugins) == 0)
        return nullptr;
    return settings->plugins;
}

static void pluginarg_init(pluginarg_t *arg, connectorchild_t *cc, int function, QE *qe,
                           pluginresponse_t **responsep)
{
    // Zeroing sets ret to 0, without which the pass would not start, and clears the request fields
    // that only some callers fill in afterwards.
    memset(arg, 0, sizeof(*arg));
    arg->request.function = function;
    arg->request.cc = cc;
    arg->request.qe = qe;
    arg->responsep = responsep;
    vbuf_init0(&arg->route);
    vbuf_init0(&arg->route_data);
}

static void pluginarg_destroy(pluginarg_t *arg)
{
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
}

// Replaces the old text rather than adding to it, so the pass carries on only the latest value.
static void vbuf_set(vbuf_t *buf, const char *text, int len)
{
    vbuf_truncateat(buf, buf->ptr);
    vbuf_append2(buf, text, len);
}

// A response that no caller takes: its route name goes with it.
static void pluginresponse_free_all(pluginresponse_t **response)
{
    if (*response != nullptr)
        free_char_ptr(&(*response)->route);
    pluginresponse_free_ptr(response);
}

// One plug-in of a pass.
static void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg)
{
    if (arg->ret != 0 || usage == nullptr)
        return;
    // Tested before the earlier response is touched: if A and C handle the function and B does
    // not, A's response and route survive B and reach C.
    if (!pluginconfig_have(usage->pluginconfig, arg->request.function))
        return;
    connectorchild_t *cc = arg->request.cc;
    // The previous plug-in's response makes way for this one's, but a route it named
    // stays the pass's route unless this plug-in names another.
    char *kept_route = nullptr;
    if (arg->responsep != nullptr && *arg->responsep != nullptr) {
        kept_route = (*arg->responsep)->route;
        (*arg->responsep)->route = nullptr;
        pluginresponse_free_ptr(arg->responsep);
    }
    pluginrequest_t *request = pluginrequest_dup(&arg->request);
    if (request == nullptr) {
        free_char_ptr(&kept_route);
        return;
    }
    if (vbuf_length(&usage->arg) > 0)
        request->ccarg = vbuf_dup(&usage->arg);
    // Appended to this call's copy; arg->route itself stays unchanged for the plug-ins that
    // follow.
    vbuf_appendbuf(&request->route, &arg->route);
    if (vbuf_length(&arg->route_data) > 0) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s send previously set route_data `%s'\n", __func__, cc_name(cc),
                vbuf_notnull(&arg->route_data));
        vbuf_appendbuf(&request->route_data, &arg->route_data);
    }
    arg->ret = plugin_call(usage->pluginconfig, request, arg->responsep);
    // Without a response slot the refusal log below is skipped as well; arg->ret still ends the
    // pass.
    if (arg->responsep == nullptr)
        return;
    pluginresponse_t *response = *arg->responsep;
    if (response != nullptr) {
        // An empty route counts as none. If A named "x" and B answers "", B's response leaves here
        // with "x", and arg->route stays "x".
        if (response->route == nullptr || response->route[0] == '\0') {
            free_char_ptr(&response->route);
            response->route = kept_route;
            // The response owns the string now; clearing the pointer keeps the free further down
            // from releasing it.
            kept_route = nullptr;
        }
        if (response->route != nullptr)
            vbuf_set(&arg->route, response->route, -1);
        // Unlike the route, older route data is not copied into a newer response: later plug-ins
        // still receive it, but the final response shows only what its own plug-in set.
        if (vbuf_length(&response->route_data) > 0) {
            vbuf_set(&arg->route_data, vbuf_notnull(&response->route_data),
                     vbuf_length(&response->route_data));
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                    "%s: %s save route_data `%s'\n", __func__, cc_name(cc),
                    vbuf_notnull(&arg->route_data));
        }
    }
    // Still set when the plug-in named a route of its own or gave no response.
    free_char_ptr(&kept_route);
    if (arg->ret != 0 && cc != nullptr)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc,
                      logdata_create2(0, arg->ret, plugin_name(usage)));
}

static void connector_pluginpass(pbuf_t *plugins, pluginarg_t *arg)
{
    for (int i = 0; i < pbuf_size(plugins) && arg->ret == 0; i++)
        connector_plugincall((pluginusage_t *)pbuf_getat(plugins, i), arg);
}

int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep)
{
    refobj_t *held = nullptr;
    // Registered before the hold is taken, so every return releases it, and only after the pass
    // has finished with the usage records.
    ZOV_CLEANUP(refobj_release_ptr, &held);
    pbuf_t *plugins = cc_plugins(cc, &held);
    if (plugins == nullptr)
        return 0;
    pluginresponse_t *own = nullptr;
    pluginarg_t arg;
    // A caller that wants no response still gets a slot, own, because handing on routes and
    // logging refusals both depend on one.
    pluginarg_init(&arg, cc, function, qe, responsep != nullptr ? responsep : &own);
    connector_pluginpass(plugins, &arg);
    pluginresponse_free_all(&own);
    pluginarg_destroy(&arg);
    return arg.ret;
}

int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function,
                                 QE *qe, pluginresponse_t **responsep)
{
    pluginarg_t arg;
    // The arg lasts for one call only, so between calls the route survives just in *responsep,
    // from where it moves into a new response that names none.
    pluginarg_init(&arg, cc, function, qe, responsep);
    connector_plugincall(usage, &arg);
    pluginarg_destroy(&arg);
    return arg.ret;
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errortext)
{
    pluginresponse_t *response = nullptr;
    int ret = connector_plugin(cc, PLUGIN_FUNC_BEFORE_SEND, qe, &response);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s return %d, response at %p, error code %d\n", __func__, cc_name(cc), ret,
            (void *)response, response != nullptr ? response->errorcode : 0);
    vbuf_truncateat(errortext, errortext != nullptr ? errortext->ptr : nullptr);
    // For example, result 1 with error code 11 returns 11 and the message; result 1 with code 0
    // returns 1 and leaves errortext empty; result 0 returns 0 whatever the code.
    if (ret != 0 && response != nullptr && response->errorcode != 0) {
        if (response->errormessage != nullptr)
            vbuf_append(errortext, response->errormessage);
        ret = response->errorcode;
    }
    pluginresponse_free_all(&response);
    return ret;
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe)
{
    vbuf_t errortext;
    vbuf_init0(&errortext);
    int ret = connector_plugin_before_send(cc, qe, &errortext);
    if (ret != 0)
        connector_retry_or_terminate(cc, qe, MGP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, ret,
                                     vbuf_length(&errortext) > 0 ? vbuf_notnull(&errortext)
                                                                 : nullptr);
    // Freed only now, since the call above may have been given a pointer into this buffer.
    vbuf_freeptr(&errortext);
    return ret;
}

void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text)
{
    refobj_t *held = nullptr;
    ZOV_CLEANUP(refobj_release_ptr, &held);
    pbuf_t *plugins = cc_plugins(cc, &held);
    if (plugins == nullptr)
        return;
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s enter function %d qe %s status %d\n", __func__, cc_name(cc), function,
            qe_id_s(qe), status);
    vbuf_t textbuf;
    vbuf_init0(&textbuf);
    if (text != nullptr)
        vbuf_append(&textbuf, text);
    pluginarg_t arg;
    // No response slot, so these plug-ins get no route from each other. A non-zero result still
    // keeps the later ones from being told, though it is not returned.
    pluginarg_init(&arg, cc, function, qe, nullptr);
    arg.request.result = status;
    // The request only points at textbuf, which therefore has to live until the pass is over.
    arg.request.vbuf = &textbuf;
    connector_pluginpass(plugins, &arg);
    pluginarg_destroy(&arg);
    vbuf_freeptr(&textbuf);
}

void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *info)
{
    refobj_t *held = nullptr;
    ZOV_CLEANUP(refobj_release_ptr, &held);
    pbuf_t *plugins = cc_plugins(cc, &held);
    if (plugins == nullptr)
        return;
    pluginresponse_t *response = nullptr;
    pluginarg_t arg;
    // There is no queue entry here, only the report. The local response slot lets routes pass
    // between the plug-ins and refusals be logged, and is then freed.
    pluginarg_init(&arg, cc, function, nullptr, &response);
    arg.request.dlrinfo = info;
    connector_pluginpass(plugins, &arg);
    pluginresponse_free_all(&response);
    pluginarg_destroy(&arg);
}

// ---- Library drivers --------------------------------------------------------------------

void connector_unload_plugins(connector_t *connector)
{
    if (connector == nullptr)
        return;
    int done = 0;
    if (connector->protodriver != nullptr && connector->protodriver->shutdown != nullptr) {
        // Must come before dll_close: the driver's shutdown code may lie in that library and could
        // not run once it is unloaded.
        connector->protodriver->shutdown(connector);
        done = 1;
    }
    if (connector->dllhandle != nullptr) {
        dll_close(connector->dllhandle);
        connector->dllhandle = nullptr;
        done = 1;
    }
    if (done)
        xlog(XLOG_DEBUG, "%s: %s done\n", __func__, connector->name != nullptr ? connector->name : "");
}
