#include "runtime/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

char *shmptr = nullptr;

// Identifier of the last lookup; -1 before the first and after a failed one.
static int g_shmid = -1;

// A segment that this daemon's user made and kept to itself: one a daemon of ours left
// behind (ended by kill -9). Only such a segment is taken over; one made beforehand by
// anybody else, or one others may write, would let its maker write the daemon's commands
// (stop, refresh, reload). The creator cannot be changed afterwards, the owner can.
static int own_leftover(const struct shmid_ds *ds)
{
    return ds->shm_perm.cuid == geteuid() && (ds->shm_perm.mode & 0777) == 0600;
}

char *shm_create(int key, size_t size, int createflag)
{
    if (key == 0)
        key = SHM_DEFAULT_KEY;
    // The daemon makes its segment itself when it can; only when one exists already is it
    // looked at (and then refused unless it is a leftover of ours).
    int created = 0;
    g_shmid = -1;
    if (createflag) {
        g_shmid = shmget(key, size, 0600 | IPC_CREAT | IPC_EXCL);
        created = g_shmid != -1;
        if (!created && errno != EEXIST) {
            xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
            return nullptr;
        }
    }
    if (!created)
        g_shmid = shmget(key, size, 0600);
    if (g_shmid == -1) {
        if (errno != ENOENT)
            xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
        else if (createflag)
            xlog(XLOG_ERROR, "shm_create: no segment\n");
        return nullptr;
    }
    struct shmid_ds ds;
    memset(&ds, 0, sizeof(ds));
    if (shmctl(g_shmid, IPC_STAT, &ds) == -1) {
        // Without the status neither the attach count nor the size can be checked, and
        // setting the owner from a zeroed record would also reset the permissions.
        xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
        g_shmid = -1;
        return nullptr;
    }
    // shmget accepts any existing segment at least as large as asked for: a segment of
    // another size under our key belongs to some other program.
    if (ds.shm_segsz != size) {
        xlog(XLOG_ERROR, "shm_create: segment of key %x has %zu bytes instead of %zu, refused\n",
             (unsigned)key, (size_t)ds.shm_segsz, size);
        g_shmid = -1;
        return nullptr;
    }
    // Refused segments are not ours to remove: shm_destroy must not reach them.
    if (createflag && ds.shm_nattch != 0) {
        xlog(XLOG_ERROR, "%s: shm already in use\n", "shm_create");
        g_shmid = -1;
        return nullptr;
    }
    if (createflag && !created && !own_leftover(&ds)) {
        xlog(XLOG_ERROR,
             "shm_create: segment of key %x was made by uid %u with mode %03o, not by this "
             "daemon's user for itself: refused\n",
             (unsigned)key, (unsigned)ds.shm_perm.cuid, (unsigned)(ds.shm_perm.mode & 0777));
        g_shmid = -1;
        return nullptr;
    }
    void *p = shmat(g_shmid, nullptr, 0);
    if (p == (void *)-1) {
        xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", (unsigned)key, errno);
        if (created)
            shmctl(g_shmid, IPC_RMID, nullptr);
        g_shmid = -1;
        return nullptr;
    }
    // A segment left behind by a daemon that ended without removing it (kill -9) still
    // holds that daemon's last status, a stop request among them: taken over, it starts
    // as a new one does, zero-filled.
    if (createflag)
        memset(p, 0, size);
    if (createflag) {
        ds.shm_perm.uid = getuid();
        ds.shm_perm.gid = getgid();
        if (shmctl(g_shmid, IPC_SET, &ds) == -1)
            xlog(XLOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
    }
    return static_cast<char *>(p);
}

void shm_detach(char *ptr)
{
    if (ptr != nullptr && shmdt(ptr) == -1)
        xlog(XLOG_DEBUG, "%s: failed\n", "shm_detach");
}

void shm_destroy(void)
{
    if (g_shmid == -1)
        return;
    if (shmptr != nullptr) {
        shm_detach(shmptr);
        // A status read after this must not reach the unmapped page.
        shmptr = nullptr;
    }
    shmctl(g_shmid, IPC_RMID, nullptr);
    // The identifier may later name another segment.
    g_shmid = -1;
}
