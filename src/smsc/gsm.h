// SMS through a GSM modem or phone in PDU mode (GSM 07.05), on a serial line (MODEM) or
// behind a TCP port: messages leave with AT+CMGS; with POLLRECEIVE the modem's store is
// listed (AT+CMGL), and each stored message is deleted (AT+CMGD) only once the connector
// core has accepted it. The instance thread is the only one that talks to the modem.
#pragma once

struct connector_t;
struct connectorthread_t;
struct qepdu_t;

// Most stored messages handled in one poll; the rest wait for the next one.
#define GSM_MAXMESSAGES_PER_POLL 100

// Fills the connector's protocol slots with the GSM modem driver; 0.
int gsm_func_setup(connector_t *connector);

// The loop of a GSM modem instance; returns when the instance ends. 0.
int gsm_serve(connectorthread_t *ct);
// Sends one PDU: 0 when the modem took it (the PDU is released here), 11 for what no SMS can
// carry (a query, delete or modify, a PDU without message, user data beyond one TPDU), 13
// when the modem refused it or did not answer, -2 when the line is gone (the PDU released).
int gsm_send(connectorthread_t *ct, qepdu_t *pdu);
// One poll of the modem's store; arg is not used. 0. A message taken in whose AT+CMGD the
// modem refused or did not answer is deleted again at the next poll, not taken in again
// (the thread remembers it by index and PDU, in a file of the spool too, so that a restart
// of the gateway does not take it in again).
int gsm_poll(connectorthread_t *ct, void *arg);
