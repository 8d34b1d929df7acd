// Start-up and shutdown of the daemon. run brings the subsystems up in a fixed order
// (stores selected before anything opens them, connectors created under the start lock),
// stops early in the special run modes, and in normal operation runs the main loop.
// cleanup takes everything down again: connector threads end before the stores they use
// close, and the queues are written back before the message store closes.
#pragma once

struct dbprofile_t;
struct dynconf3_t;
struct mutex_t;

// Held from the middle of start-up until it is complete; every connector instance thread
// and route worker takes and releases it before it starts work. main destroys it.
extern mutex_t *startlock;
void startlock_destroy(void);
// The profile named by DBPROFILE, or NULL.
extern dbprofile_t *globalprofile;
// USE_ZOVUSER_CREDIT.
extern int use_zovuser_credits;

// The start-up sequence; consumes dc3 (discarded on every return before it became
// current). The exit code: 0 or 1.
int run(dynconf3_t *dc3);
// The shutdown sequence, after run in every run mode that reaches run.
void cleanup(void);
// The final release of process-wide state; also run by the fork helper before it exits.
void cleanup2(void);
// Loads the address-translation pools, then the keyword sessions; 0 or the failure.
int load_sat_and_kwsession(void);

// Writes the stores into the XML spool file "zov.xml" (--exportxml). Not built yet: writes
// nothing.
void export_spool(void);
