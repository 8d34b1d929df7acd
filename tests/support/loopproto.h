// Loop protocol: a one-line text protocol that fills the protocol slots of connector_t, so
// that connector tests run messages end to end over a real connection handle (cc->FD)
// without an SMSC driver. LoopPeer (looppeer.h) is the other end.
//
// Every line ends with LF (a CR before it is dropped); fields are separated by one blank.
// Texts travel as upper- or lower-case hex, "-" for an empty text.
//
//   gateway -> peer                  peer -> gateway
//   LOGIN <user> <password>          OK | ERR <code>        (read by func_login itself)
//   SEND <trn> <dest> <hex text>     ACK <trn> <smscid> | NACK <trn> <status>
//   PING                             PONG
//   BYE                              BYE, then the peer closes
//                                    DELIVER <trn> <source> <hex text>   (at any time)
//                                    REPORT <smscid> <status> <mcc> <mnc> <msc>   (a
//                                    delivery report of an acknowledged SEND: status is
//                                    the MGP status, "-" for an unknown network field)
//   OK | ERR <code>                  LOGIN <user> <password> (incoming connectors: a user of
//                                    the connector logs in, accessuser_login)
//
// Slots: func_login writes LOGIN and waits for its answer; func_send encodes SEND with the
// instance's next transaction number (cc_trninc) as a pending operation that expects a
// response and hands it to ct_add_pending, which writes it within the send window;
// func_keepalive writes PING; func_logout writes BYE; func_readoperation reads one line of
// the peer (ACK, NACK, PONG, BYE, DELIVER, REPORT) and records it, handing ACK and NACK to
// connector_handle_response first; func_clear_trn, func_trninfo_init and func_trninfo_free
// record their calls. Nothing answers a DELIVER.
// func_send takes the PDU when it returns 0 or a negative write result (the operation owns
// it then); on a positive refusal it stays the caller's.
//
// On an instance with a state machine (cc->csm) the protocol behaves as the machine's
// drivers do: func_login only writes LOGIN, and func_readoperation posts the answer (OK or
// ERR) as CSM_EVENT_GOT_BIND_RESPONSE with its status (recorded as the login's result) and
// a BYE read as CSM_EVENT_GOT_UNBIND_RESPONSE.
//
// Everything the slots did goes into the loopproto_t of the connector, which tests read with
// loopproto_seen or wait on with loopproto_wait; the slots run in reader and writer threads.
// LoopConnector sets up a connector with the protocol and one connected instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"

// func_send's refusal of a destination that cannot travel in one field (empty, blanks or
// control characters): the MGP result "invalid destination".
#define LOOPPROTO_BAD_DEST 8
// func_send without a protocol record or PDU: the MGP result "send failure".
#define LOOPPROTO_SEND_FAILURE 13

struct loopproto_login_t {
    int instance;
    std::string user;
    int result; // what func_login returned
};

struct loopproto_send_t {
    int instance;
    int trn;
    std::string dest;
    std::string text; // the PDU's bytes, decoded
    int result; // what func_send returned
};

// An ACK or NACK read by func_readoperation.
struct loopproto_response_t {
    int instance;
    int trn;
    int status; // 0 for ACK, the peer's status for NACK
    std::string smscid; // empty for NACK
};

struct loopproto_deliver_t {
    int instance;
    int trn;
    std::string source;
    std::string text; // decoded
};

struct loopproto_clear_t {
    int instance;
    int trn;
};

// What the slots did, in the order each kind happened.
struct loopproto_seen_t {
    std::vector<loopproto_login_t> logins;
    std::vector<loopproto_send_t> sent;
    std::vector<loopproto_response_t> responses;
    std::vector<loopproto_deliver_t> delivered;
    std::vector<loopproto_clear_t> cleared; // calls of func_clear_trn
    std::vector<std::string> unparsed; // lines func_readoperation read but could not use
    int pings = 0; // PING written
    int pongs = 0; // PONG read
    int logouts = 0; // BYE written
    int byes = 0; // BYE read
    int reports = 0; // REPORT read and handed to the report engine
    int trninfo_inits = 0;
    int trninfo_frees = 0;
};

struct loopproto_t {
    connector_t *connector; // whose slots these are
    // What LOGIN sends; set before the first login.
    std::string user = "loop";
    std::string password = "secret";
    int login_timeout = 100; // tenths of a second that func_login waits for OK or ERR
    // false: sends and their responses are not kept in seen, so that a long run does not
    // grow (a benchmark); the other records stay.
    bool keep_messages = true;

    std::mutex lock; // guards seen and partial
    std::condition_variable changed; // signalled whenever seen changes
    loopproto_seen_t seen;
    // Bytes of a line whose end had not arrived when a read's deadline passed, by instance.
    std::map<const connectorchild_t *, std::string> partial;
};

// A new record for the connector, and its eight slots installed on it (pollreceive,
// update_id and update_retries are left as they were). The caller frees the record with
// loopproto_free before the connector goes.
loopproto_t *loopproto_setup(connector_t *connector);
// Clears the slots it installed and frees the record; NULL is ignored.
void loopproto_free(loopproto_t *lp);
void loopproto_free_ptr(loopproto_t **p);
// The record set up for the connector (borrowed), or NULL.
loopproto_t *loopproto_get(const connector_t *connector);

// A copy of what the slots did so far.
loopproto_seen_t loopproto_seen(loopproto_t *lp);
// Waits until cond holds for what the slots did; false when the limit passed first.
bool loopproto_wait(loopproto_t *lp, const std::function<bool(const loopproto_seen_t &)> &cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The protocol's text encoding: hex, "-" for empty; unhex accepts either case and gives
// false for anything else.
std::string loopproto_hex(std::string_view bytes);
bool loopproto_unhex(std::string_view hex, std::string *bytes);
// A PDU on the heap with a destination and a text, part seqno of qe (may be NULL), as the
// splitter hands them to the send slot; freed with qepdu_free.
qepdu_t *loopproto_pdu(const std::string &dest, const std::string &text, QE *qe = nullptr,
                       int seqno = 1);
// Splits a line at single blanks.
std::vector<std::string> loopproto_fields(std::string_view line);
// "DELIVER <trn> <source> <hex text>\n", the line a peer writes to hand in a message.
std::string loopproto_deliver_line(int trn, const std::string &source, const std::string &text);

// A connector named name with the loop protocol, one instance (slot 0) whose connection is
// one end of a stream socket pair, and a thread view of it. The test, or a LoopPeer it hands
// the descriptor to, speaks at the other end, peer.
struct LoopConnector {
    connector_t *connector = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    loopproto_t *lp = nullptr;
    int peer = -1;

    explicit LoopConnector(const char *name = "loop");
    // Frees the protocol record, then the thread view and the connector with its instance;
    // closes peer unless it was handed on (set to -1).
    ~LoopConnector();
    LoopConnector(const LoopConnector &) = delete;
    LoopConnector &operator=(const LoopConnector &) = delete;

    // Writes all bytes at the peer's end.
    void send_peer(const std::string &bytes);
};
