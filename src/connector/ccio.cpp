// Instance reads.
#include "connector/cclimits.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/vbuftype.h"

static const int READ_CHUNK = 1024;

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int length,
                          const deadline_t *deadline)
{
    if (length == 0)
        return 0;
    if (cc == nullptr || vbuf == nullptr || length < 0)
        return ZOV_READ_GONE;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr || !fb_isvalid(fb)) {
        fd_fb_release(fb);
        return ZOV_READ_GONE;
    }
    ZOV_CLEANUP(fd_release_ptr, &fb);
    vbuf_ensure(vbuf, (uint32_t)length);
    if (vbuf->size < vbuf->len + (uint32_t)length + 1)
        return ZOV_READ_GONE; // capped buffer: the bytes have nowhere to go

    // The time limit counts from the first byte of a message: it starts again, in full,
    // when the first bytes arrive.
    struct timeval full = {};
    deadline_t current = {};
    const deadline_t *dl = nullptr;
    if (deadline != nullptr) {
        deadline_remains(deadline, &full);
        current = *deadline;
        dl = &current;
    }
    bool restarted = false;
    int missing = length;
    while (missing > 0) {
        // One read waits at most a slice (a second), so that the terminate bit and a
        // refresh pause are looked at that often.
        long slice_usecs = (long)connector_limits.read_slice_msecs * 1000;
        struct timeval left = {slice_usecs / 1000000, slice_usecs % 1000000};
        if (dl != nullptr && deadline_remains(dl, &left) < 0)
            break;
        long usecs = (long)left.tv_sec * 1000000 + left.tv_usec;
        if (usecs > slice_usecs)
            usecs = slice_usecs;
        deadline_t slice;
        deadline_init_usecs(0, usecs, &slice);
        int want = missing < READ_CHUNK ? missing : READ_CHUNK;
        int k = xbreadt(fb, vbuf->ptr + vbuf->len, -want, &slice);
        if (k == ZOV_READ_GONE)
            return ZOV_READ_GONE;
        if (k <= 0) {
            int flags = cc_getflags(cc);
            if (flags & CC_FLAG_TERMINATE)
                break;
            // A session that is to end reads no more, what was read is answered; but a piece
            // begun is read whole, lest its rest be taken for the next one.
            if ((flags & (CC_FLAG_END_SESSION | CC_FLAG_USER_LOCKED)) && missing == length)
                break;
            if (connector_checkrefresh(cc, 1) == 1 && dl != nullptr)
                deadline_init_usecs(left.tv_sec, left.tv_usec, &current);
            continue;
        }
        vbuf->len += (uint32_t)k;
        vbuf->ptr[vbuf->len] = 0;
        missing -= k;
        if (!restarted && dl != nullptr) {
            deadline_init_usecs(full.tv_sec, full.tv_usec, &current);
            restarted = true;
        }
    }
    return missing;
}
