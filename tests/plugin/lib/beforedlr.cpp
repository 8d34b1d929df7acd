// A plug-in with a single entry point: it marks incoming reports with a network code.
#include "message/dlr.h"
#include "plugin/pluginrequest.h"
#include "runtime/vbuftype.h"

extern "C" int before_dlr(void *, pluginrequest_t *request, pluginresponse_t *)
{
    if (request->dlrinfo != nullptr)
        vbuf_append(&request->dlrinfo->mcc, "262");
    return 0;
}
