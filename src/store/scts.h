// SMSC timestamps. As a UCP SMSC the gateway's service-centre time stamp, together with the
// destination address, is the message's id towards the application, so two messages to one
// destination must never share a second. This store hands out the current second, or one
// past the last stamp that destination got when that is not in the past, and remembers
// each destination's last stamp for about two seconds. Memory only, whichever backend is
// selected (scts_db_setbackend, store/backend.h).
// Locks: one mutex guards the map and the trim list.
#pragma once
#include <ctime>

#include "runtime/vbuftype.h"

// The backend vector, in slot order. Both backends fill the first four with the memory
// functions below; clear stays empty.
typedef int (*scts_init_func_t)(void);
typedef void (*scts_shutdown_func_t)(void);
typedef time_t (*scts_for_func_t)(const vbuf_t *destaddr, time_t now);
typedef void (*scts_trim_func_t)(void);
typedef void (*scts_clear_func_t)(void);
extern scts_init_func_t scts_db_backend_init;
extern scts_shutdown_func_t scts_db_backend_shutdown;
extern scts_for_func_t scts_db_backend_for;
extern scts_trim_func_t scts_db_backend_trim;
extern scts_clear_func_t scts_db_backend_clear;

// Dispatchers: an empty slot gives 0 or does nothing.
// Opens the store; a second call does nothing. 0, or -1 when the list cannot be made.
int scts_db_init(void);
// The stamp for the destination in second now.
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
// Forgets the destinations whose last stamp is two or more seconds old (main loop).
void scts_db_trim(void);
// Frees the store; calls after it give the plain second until the next init.
void scts_db_shutdown(void);
// No backend fills the clear slot; the dispatcher then does nothing.
void scts_db_clear(void);

// The memory functions behind the slots.
int scts_tc_init(void);
void scts_tc_shutdown(void);
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
void scts_tc_trim(void);

// The clock that trimming reads: wall-clock seconds with the time offset. Tests replace it.
extern time_t (*scts_clock)(void);
