// Hayes modem lines of modem connectors (conntype 2): dialling the peer, hanging up, and
// the wait for a text on a line, which connectors also use for WAITFOR on network lines.
#pragma once

struct FaxData;
struct connectorchild_t;
struct deadline_t;

// Opens the instance's modem line and dials number ("ATDT%s"), reading result messages
// for up to 60 seconds. The last result stays in cc->FD->message: 1 means connected.
// 0 when connected, -1 otherwise (errno says why).
int modem_connect(connectorchild_t *cc, const char *number);
// Toggles DTR on the open line; with keepopen 0 also closes the line and removes its lock
// file. 0.
int modem_disconnect(connectorchild_t *cc, int keepopen);
// Reads the line byte by byte until the exact text has been seen (0) or the read fails or
// the deadline passes (-1).
int mwait_for_message(FaxData *FD, const char *text, const deadline_t *deadline);
// Opens and initialises the instance's line (cc's line name) for answering calls; 0 or -1.
int modem_open(connectorchild_t *cc);
// Answers the incoming call on the open line; 0 when connected, -1 otherwise.
int modem_answer(connectorchild_t *cc);
