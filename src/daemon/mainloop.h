// The daemon's main loop with its one-second beat, the control byte through which other
// processes and the signal handler ask for a stop, refresh or reload, the refresh that
// applies a new configuration to the running server, and the settings that every applied
// configuration sets.
//
// Control byte (byte 0 of the control segment): ZOVD_STATUS_*.
//
// A refresh builds a new configuration beside the current one; it becomes current only
// when the server accepted it, otherwise it is discarded. Refreshes are serialised: one
// asked for through the control byte waits for a running one; one asked for by a
// connector instance (an administration request) while another runs is refused, since
// that other refresh may be waiting for the asking instance to pause.
#pragma once
#include <csignal>

struct connectorchild_t;
struct dynconf3_t;
struct pbuf_t;
struct vbuf_t;

#define ZOVD_STATUS_NONE 0     // no segment, or not yet marked
#define ZOVD_STATUS_RUNNING 1
#define ZOVD_STATUS_STOP 2     // stop requested
#define ZOVD_STATUS_REFRESH 3  // refresh: close all connectors, re-read the configuration
#define ZOVD_STATUS_RELOAD 4   // reload: re-read the configuration, keep connections
// Byte of the control segment where the daemon leaves the outcome of the refresh or reload
// it served, before the control byte goes back to running: 0 applied, 1 refused (the
// requester clears it when it asks).
#define ZOVD_SHM_REFRESH_RESULT 1

// zovd_refresh's result when a refresh asked for by an instance finds another under way.
#define ZOVD_REFRESH_BUSY (-2)
// The refresh's result when not every instance paused: it was abandoned before anything of
// the new configuration was applied, and the log settings of the current one are back.
#define ZOVD_REFRESH_NOT_PAUSED (-3)

// Settings of the applied configuration.
extern char *servername;          // SERVERNAME; "ZOV" when unset or empty
// BLACKLIST and WHITELIST: blacklist and whitelist of connector/acl.h.
extern int maxtotalqueuesize;     // MAXTOTALQUEUESIZE, -1
extern int maxtotalqueuesize_soft;
extern int disable_credits;       // DISABLE_CREDITS
extern char *default_charge;      // DEFAULT_CHARGE; "0.0001" when unset or empty
void default_charge_free(void);
extern int no_expire;             // NOEXPIRE
extern int default_charcode_text; // DEFAULT_CHARCODE_TEXT
extern int connector_log_names;   // CONNECTORLOG_NAMES greater than 0

// The signals blocked for the daemon's life.
extern sigset_t signalset;

// The main loop until a stop is requested.
void main_loop(void);
// One pass: 0 to continue, -1 when a stop is requested.
int do_things(void);

// Re-reads the configuration and applies it; closeall 1 closes all connectors first.
// initiator: the instance that asked (not paused), or NULL for the control byte. 0, 1 when
// the new configuration cannot be read, ZOVD_REFRESH_BUSY (initiator only) while another
// refresh runs, or the failure of server_refresh (ZOVD_REFRESH_NOT_PAUSED when not all
// instances paused).
int zovd_refresh(int closeall, connectorchild_t *initiator);
// Applies a configuration to the server; first 1 at start-up. 0 or the failure of
// server_refresh2.
int server_refresh(dynconf3_t *dc3, int first, int closeall, connectorchild_t *initiator);
// The body of the refresh; *childrenp receives the instances that were asked to pause.
int server_refresh2(dynconf3_t *dc3, int first, int closeall, connectorchild_t *initiator,
                    pbuf_t **childrenp);
// (Re)creates plug-ins, pools and connectors, with the database-held part when DBCONFIG
// is set; 0 on success.
int update_connectors(dynconf3_t *dc3, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db);

// Blocks every signal but SIGKILL, SIGSTOP and SIGTERM, and makes SIGTERM request a stop;
// a SIGHUP, left pending, makes the next pass of the main loop reopen the log files.
void setup_signals(void);
void caught_signal(int sig);

