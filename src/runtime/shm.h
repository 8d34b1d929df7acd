// The control segment: a System V shared-memory segment through which a second zovd
// process (--stop, --refresh, --reload) talks to the running daemon. Byte 0 holds the
// server status; the rest is unused. A create is refused while any process is attached,
// so a second daemon cannot take over the segment of a running one.
#pragma once
#include <cstddef>

// Key used when the configured key is 0.
#define SHM_DEFAULT_KEY 0x75362850
// Size of the control segment in bytes.
#define SHM_SIZE 1000

// The daemon's own attached segment; the daemon's entry sets it from shm_create, and
// shm_destroy detaches and clears it.
extern char *shmptr;

// Attaches the segment of key (0: SHM_DEFAULT_KEY) of exactly size bytes. With createflag
// the segment is created (exclusively) when missing and refused while another process is
// attached; an existing one is taken over, zero-filled as a new one is, only when this
// process's user made it with mode 0600 (a leftover of a daemon that was killed): a
// segment made beforehand by another user, or open to others, is refused. Without
// createflag only an existing segment is attached (a missing one is not logged). NULL on
// failure, also when a segment of another size exists under the key.
char *shm_create(int key, size_t size, int createflag);
void shm_detach(char *ptr);
// Detaches shmptr when set and removes the segment of the last successful lookup.
void shm_destroy(void);
