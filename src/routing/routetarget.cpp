#include "routing/routetarget.h"

#include <string>

#include "connector/connector.h"
#include "message/mgp.h"
#include "routing/connectorgroup.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"

static void option_free_element(void *option)
{
    mgp_option_free((mgp_option_t *)option);
}

routetarget_t *routetarget_create(void)
{
    routetarget_t *target = (routetarget_t *)kax_calloc(1, sizeof(routetarget_t));
    target->indexlastout = -1;
    target->lock = mutex_create();
    target->outs = pbuf_create(4, 0, PBUF_NOFREE);
    target->options = pbuf_create(4, 0, option_free_element);
    vbuf_init0(&target->username);
    return target;
}

// lb and the group are copied as well as the connectors: a keyword session or the later
// parts of a concatenated message must go where the first message went, and a target of
// a group without its group would route nowhere.
routetarget_t *routetarget_dup(const routetarget_t *target)
{
    routetarget_t *copy = routetarget_create();
    if (target == nullptr)
        return copy;
    copy->lb = target->lb;
    copy->group = target->group;
    for (int i = 0; i < pbuf_size(target->outs); i++)
        pbuf_append(copy->outs, pbuf_getat(target->outs, i));
    for (int i = 0; i < pbuf_size(target->options); i++) {
        const mgp_option_t *option = (const mgp_option_t *)pbuf_getat(target->options, i);
        if (option != nullptr)
            pbuf_append(copy->options, mgp_option_dup(option));
    }
    vbuf_appendbuf(&copy->username, &target->username);
    if (target->pluginarg != nullptr)
        copy->pluginarg = xstrdup(target->pluginarg);
    return copy;
}

void routetarget_free(routetarget_t *target)
{
    if (target == nullptr)
        return;
    mutex_destroy(target->lock);
    pbuf_free(target->outs);
    pbuf_free(target->options);
    url_free(target->url);
    kax_free(target->pluginarg);
    vbuf_freeptr(&target->username);
    kax_free(target);
}

void routetarget_free_ptr(routetarget_t **target)
{
    if (target == nullptr)
        return;
    routetarget_free(*target);
    *target = nullptr;
}

int rle_addout(routetarget_t *target, const char *name, const char *filename)
{
    const char *fn = "rle_addout";
    if (target == nullptr || name == nullptr)
        return 0;
    // " in file `NAME'" when the target comes from a routing file.
    std::string where = filename != nullptr ? std::string(" in file `") + filename + "'" : "";
    connector_t *connector = connector_getbyname(name);
    if (connector != nullptr) {
        if (target->group != nullptr)
            xlog(XLOG_WARNING, "%s: route target%s already contains a group, can't add individual connector `%s'\n",
                 fn, where.c_str(), name);
        else
            pbuf_append(target->outs, connector);
        return 0;
    }
    connectorgroup_t *group = connectorgroup_get(name);
    if (group == nullptr) {
        if (filename != nullptr)
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", fn, name,
                 filename);
        else
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", fn, name);
    } else if (target->group != nullptr) {
        xlog(XLOG_WARNING, "%s: route target%s already contains a group, can't add additional group `%s'\n", fn,
             where.c_str(), name);
    } else if (pbuf_size(target->outs) > 0) {
        xlog(XLOG_WARNING,
             "%s: route target%s already contains individual connectors, can't add connector group `%s'\n", fn,
             where.c_str(), name);
    } else {
        target->group = group;
    }
    return 0;
}
