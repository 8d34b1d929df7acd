// The fixed waits of connecting, closing, the refresh pause and shutdown, in one place so
// that tests can shorten them. Production never changes them.
#pragma once

struct connector_limits_t {
    int refresh_pause_secs;        // connector_lockall: turns of one second (45)
    int gentleclose_secs;          // connector_gentleclose: wait for the reader (9)
    int closereader_turns;         // cc_closereader: turns of 100 ms before cancelling (300)
    int waitfor_tenths;            // WAITFOR: tenths of a second for the text (300)
    int connect_timeout_secs;      // one host of a URL (60)
    int domain_connect_timeout_secs; // one mail exchanger (15)
    int closeall_drain_turns;      // gentle close of all: turns of 100 ms for outstanding ops (50)
    int closeall_idle_turns;       // gentle close of all: turns of 100 ms for busy instances (200)
    int shutdown_turns;            // one shutdown pass: turns of 250 ms (60)
    int reroute_quiet_secs;        // a queue is rerouted again only after more than this (4)
    int refresh_turn_msecs;        // connector_lockall: length of one turn (1000)
    int close_pause_msecs;         // gentle close of all and shutdown: the short pauses (100)
    int shutdown_turn_msecs;       // one shutdown pass: length of one turn (250)
    int hold_pause_msecs;             // connector_blocked: longest pause of one look (1000)
    int error_pause_msecs;            // connect of an instance in ERROR before its time (1000)
    int read_slice_msecs;             // cc_interruptable_read: longest wait of one read (1000)
    int csm_logout_secs;              // state machine: wait for a logout's answer (5)
    int csm_turn_msecs;               // state machine: longest event loop or sleep of a pass (1000)
    int outgoing_start_msecs;         // an outgoing instance's pause after the start lock (1000)
    int throttle_step_msecs;          // cc_throttle_in: one second of a receive delay (1000)
    int softmax_pause_msecs;          // routing to a queue at its soft maximum: the pause (100)
    int proxy_trn_maxage_secs;        // raw proxy: a relayed request waits this long for its response (600)
    int proxy_trn_maxcount;           // raw proxy: most requests awaiting a response per instance (10000)
};

extern connector_limits_t connector_limits;
// Puts every limit back to its production value.
void connector_limits_reset(void);
