/*
 * Builds, copies and frees the records of a plug-in call. A request is born with a response queue,
 * which owns what is left in it: destroying the queue frees those responses through
 * pluginresponse_destroy_item. The create functions return NULL when allocation fails, and the
 * free functions accept NULL, so cleanup code needs no checks of its own.
 */
#include "plugin/pluginrequest.h"

#include <cstring>

#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

static void pluginresponse_destroy_item(void *item) { pluginresponse_free((pluginresponse_t *)item); }

void pluginrequest_init(pluginrequest_t *request)
{
    // Has to come first: it would wipe the queue, the lock and the flag set below.
    memset(request, 0, sizeof(*request));
    request->responseq = list_create(LISTTYPE_LL, nullptr, pluginresponse_destroy_item);
    request->still_waiting = 1;
    request->still_waiting_lock = mutex_create();
    vbuf_init0(&request->route);
    vbuf_init0(&request->route_data);
}

pluginrequest_t *pluginrequest_create(void)
{
    pluginrequest_t *request = (pluginrequest_t *)kax_malloc(sizeof(pluginrequest_t));
    if (request != nullptr)
        pluginrequest_init(request);
    return request;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
    pluginrequest_t *copy = pluginrequest_create();
    // A NULL source still gives a usable blank request; only a failed allocation gives NULL.
    if (copy == nullptr || request == nullptr)
        return copy;
    copy->function = request->function;
    copy->cc = request->cc;
    copy->qe = request->qe;
    copy->result = request->result;
    copy->dlrinfo = request->dlrinfo;
    // vbuf_borrowed is not copied and stays 0, so the copy frees its own text even when the source
    // only borrowed its buffer.
    if (vbuf_length(request->vbuf) > 0)
        copy->vbuf = vbuf_dup(request->vbuf);
    return copy;
}

void pluginrequest_free(pluginrequest_t *request)
{
    if (request == nullptr)
        return;
    list_destroy(request->responseq);
    vbuf_destroy(request->ccarg);
    if (!request->vbuf_borrowed)
        vbuf_destroy(request->vbuf);
    mutex_destroy(request->still_waiting_lock);
    vbuf_freeptr(&request->route);
    vbuf_freeptr(&request->route_data);
    kax_free(request);
}

pluginresponse_t *pluginresponse_create(void)
{
    pluginresponse_t *response = (pluginresponse_t *)kax_calloc(1, sizeof(pluginresponse_t));
    if (response != nullptr)
        vbuf_init0(&response->route_data);
    return response;
}

void pluginresponse_free(pluginresponse_t *response)
{
    if (response == nullptr)
        return;
    pbuf_free_ptr(&response->data);
    pbuf_free_ptr(&response->data2);
    free_char_ptr(&response->errormessage);
    vbuf_freeptr(&response->route_data);
    kax_free(response);
}

void pluginresponse_free_ptr(pluginresponse_t **response)
{
    if (response == nullptr)
        return;
    // Clearing the caller's pointer makes a second call harmless, as pluginresponse_free then gets
    // NULL.
    pluginresponse_free(*response);
    *response = nullptr;
}

pluginusage_t *pluginusage_create(void)
{
    pluginusage_t *usage = (pluginusage_t *)kax_calloc(1, sizeof(pluginusage_t));
    if (usage != nullptr)
        vbuf_init0(&usage->arg);
    return usage;
}

void pluginusage_xfree(pluginusage_t *usage)
{
    if (usage == nullptr)
        return;
    vbuf_freeptr(&usage->arg);
    kax_free(usage);
}
