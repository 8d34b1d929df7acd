// SMPP delivery receipts: receipts received in submit_sm, deliver_sm or data_sm (the short
// text "id:... stat:..." or the fixed-width digit form, and the TLVs message_state,
// receipted_message_id and network_error_code) handed to the report engine, and the text
// and TLVs of the receipts the gateway writes, in each DLR_TEXT_FORMAT.
#pragma once
#include <ctime>
#include <string>

#include "runtime/vbuftype.h"

struct QE;
struct connectorchild_t;
struct connectorresp_t;
struct connectorthread_t;
struct dlrinfo_t;
struct qepdu_t;
struct smpp_op_t;

// The fields of a receipt text being written.
struct smpp_dlr_info_t {
    std::string dlrid;      // the id as the receiver knows it
    std::string sdate;      // submit and done times as SMPP absolute time texts
    std::string ddate;
    const char *statustext; // status word; not owned
    vbuf_t errbuf;          // the err field
    int infotextlen;
    const char *infotext;   // the optional text; not owned, may be NULL
};
void smpp_dlr_info_init(smpp_dlr_info_t *info);
void smpp_dlr_info_destroy(smpp_dlr_info_t *info);

// Parts of a receipt text (smpp_build_dlr_message).
#define SMPP_DLR_PART_SUB 0x01       // " sub:001 dlvrd:001"
#define SMPP_DLR_PART_SDATE10 0x02   // " submit date:" and 10 characters
#define SMPP_DLR_PART_SDATE12 0x04   // " submit date:20" and 12 characters
#define SMPP_DLR_PART_DDATE12 0x08   // the done date as "20" and 12 characters
#define SMPP_DLR_PART_ERR 0x10       // " err:"
#define SMPP_DLR_PART_TEXT 0x20      // " text:" and at most 20 bytes

// Compiles the receipt expressions once per process (each SMPP connector's setup calls
// it; later calls do nothing). 0, or -1 when an expression did not compile.
int smpp_initialize_regexps(void);
// Frees the expressions; no session may read receipts any more.
void smpp_cleanup(void);

// message_state <-> MGP status.
int smpp_statustomgp(int state);
int smpp_statusfrommgp(int mgpstatus);
// The status word of a receipt text written for an MGP status. Static text.
const char *smpp_statustextfrommgp(int mgpstatus);
// A receipt date (YYYYMMDDhhmmss, else YYMMDDhhmm) in local time; 0 when it does not parse.
time_t smpp_parsedate(const char *text);

// A receipt PDU read on ct (the dispatcher checked its esm_class): handed to the report
// engine; the status to answer with. pcc: the instance this connector proxies for, or NULL;
// then a receipt that the engine passed on is answered when the partner is done
// (resp->delayed), and one it did not know gets 0x0C. Without pcc, a receipt that waits
// for its message's submit response is answered only when it goes on (resp->delayed).
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                    connectorchild_t *pcc);
// Reads info->mess (messlen bytes) into info: the normal form, else the fixed-width form.
void smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
// 1 when the normal form recognised the text (a known status word), else 0.
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
// true when the fixed-width form recognised the text.
bool smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info);
// Runs the receipt expression on info->mess: id into keyword (even when empty), the dates'
// texts into sdate and ddate, stat into statustext, err, MCC, MNC and text into info.
// The number of groups of the match, below 1 when the text does not match.
int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate);

// Appends the receipt text of info with the parts in flags (SMPP_DLR_PART_*).
void smpp_build_dlr_message(vbuf_t *text, int flags, const smpp_dlr_info_t *info);
// The parts of a connector's DLR_TEXT_FORMAT; -1 for a value that has none.
int smpp_dlr_format_flags(int format);
// The receipt text of the receipt entry of qepdu, in the connector's DLR_TEXT_FORMAT.
void smpp_dlr_text(connectorthread_t *ct, qepdu_t *qepdu, vbuf_t *text);
// The TLVs of a receipt written as command: message_state and receipted_message_id
// (deliver_sm, data_sm), network_error_code (every receipt with an error).
void smpp_dlr_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu,
                            unsigned command);
// network_error_code: NETWORK_ERROR, else MESSAGE_ERROR, when at least 1, as GSM (type 3).
void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe);
