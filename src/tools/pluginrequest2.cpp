// The programs' own plug-in requests and their answers: none is made.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/pluginrequest.h"

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *)
{
    return nullptr;
}

void pluginresponse_free(pluginresponse_t *) {}

void pluginresponse_free_ptr(pluginresponse_t **) {}

pluginusage_t *pluginusage_create(void)
{
    return nullptr;
}

void pluginusage_xfree(pluginusage_t *) {}
