// Hayes modem lines of modem connectors (conntype 2) and of GSM modems: locking and opening
// the serial device, initialising the modem, dialling the peer, answering a call, hanging
// up, and reading the modem's result codes. mwait_for_message also serves WAITFOR on
// network lines.
//
// Every function runs on the thread of the instance that owns the line and releases the
// handle reference it takes.
#pragma once

struct FaxData;
struct connectorchild_t;
struct deadline_t;

// Result codes left in FaxData.message; numeric results give the same values.
#define MODEM_RESULT_NONE (-1)
#define MODEM_RESULT_OK 0
#define MODEM_RESULT_CONNECT 1
#define MODEM_RESULT_RING 2
#define MODEM_RESULT_NO_CARRIER 3
#define MODEM_RESULT_ERROR 4
#define MODEM_RESULT_NO_DIALTONE 6
#define MODEM_RESULT_BUSY 7
#define MODEM_RESULT_NO_ANSWER 8
#define MODEM_RESULT_XON 17
#define MODEM_RESULT_CED 18
#define MODEM_RESULT_XOFF 19

// Characters of a result line kept in msgtxt: a longer line ends there, as an unknown
// result, so a line that never ends cannot grow the buffer.
#define MODEM_MAXLINE 512

// Locks and opens the instance's line (cc->FD->line) non-blocking, sets MODEM_BPS, 8N1 and
// XON/XOFF, and initialises the modem (AT, then INITSTRING). 0, or -1 (logged) when the
// line is locked by a live process, cannot be locked or opened, or the modem answers ERROR
// to the initialisation. A modem that answers nothing is not an error.
int modem_open(connectorchild_t *cc);
// Opens the modem and dials number ("ATDT" and the number), reading results for up to 60
// seconds until CONNECT, BUSY, NO CARRIER or NO ANSWER. The last result stays in
// cc->FD->message: 1 means connected. 0 when connected, -1 otherwise (errno says why); an
// empty number fails as a connect error without dialling.
int modem_connect(connectorchild_t *cc, const char *number);
// Waits up to 30 seconds for a call on the open line, RING ignored; 0 on CONNECT, else -1.
int modem_answer(connectorchild_t *cc);
// Hangs up (DTR dropped for a second; a line without DTR, such as a pseudo-terminal, is
// tolerated). With keepopen the line stays open and locked and one result is read;
// otherwise the descriptor is closed at its last release and the lock removed. 0.
int modem_disconnect(connectorchild_t *cc, int keepopen);
// Reads one result into FD->message and its text into FD->msgtxt. 0, or -1 on time-out,
// read failure or a DLE-shielded code.
int mread_message(FaxData *FD, const deadline_t *deadline);
// Reads the line byte by byte until the exact text has been seen (0) or the read fails or
// the deadline passes (-1).
int mwait_for_message(FaxData *FD, const char *text, const deadline_t *deadline);
// Sets FD->message from the result text in FD->msgtxt.
void msg_parse(FaxData *FD);
