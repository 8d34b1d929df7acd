// Instance reads and the PDU log targets.
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/vbuftype.h"

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int length,
                          const deadline_t *deadline)
{
    // STAND-IN: the instance runtime's read, which also stops for the instance's terminate
    // bit and restarts its deadline after a refresh pause; this one reads the connection.
    if (cc == nullptr || vbuf == nullptr || length < 0)
        return ZOV_READ_GONE;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    deadline_t current = {};
    const deadline_t *dl = deadline;
    struct timeval left = {};
    bool renewable = deadline != nullptr && deadline_remains(deadline, &left) == 0;
    int missing = length;
    while (missing > 0) {
        vbuf_ensure(vbuf, (uint32_t)missing);
        if (vbuf->size < vbuf->len + (uint32_t)missing + 1)
            return ZOV_READ_GONE; // capped buffer: the bytes have nowhere to go
        int k = xbreadt(fb, vbuf->ptr + vbuf->len, -missing, dl);
        if (k > 0) {
            vbuf->len += (uint32_t)k;
            vbuf->ptr[vbuf->len] = 0;
            missing -= k;
            if (renewable) {
                deadline_init_usecs(left.tv_sec, left.tv_usec, &current);
                dl = &current;
                renewable = false;
            }
            continue;
        }
        if (k == ZOV_READ_GONE)
            return ZOV_READ_GONE;
        return missing;
    }
    return 0;
}

int connector_logpdu(connectorchild_t *cc)
{
    // STAND-IN: the PDU logging modes with PDULOG and PDULOGDB; this one follows the
    // connector's log level alone (file only).
    if (cc == nullptr || cc->connector == nullptr)
        return 0;
    return cc->connector->loglevel > XLOG_INFO ? 1 : 0;
}

void connector_logpdu_db(connectorchild_t *, int, int, int, const char *, const char *)
{
    // STAND-IN: the PDU log table.
}

logdata_t *logdata_create2(int, int, const char *)
{
    // STAND-IN: the connector-log event record.
    return nullptr;
}

void connector_log(int, connector_event_t, connectorchild_t *, logdata_t *)
{
    // STAND-IN: the connector log and its database table.
}
