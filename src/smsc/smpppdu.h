// SMPP PDU codec: the 16-byte header, the decoded PDU record, table-driven readers of the
// mandatory parameters and of TLVs, the body writers, the name tables and the PDU log.
// One codec serves SMPP 3.3, 3.4 and 5.0; the session's interface version decides whether
// TLVs are read and written. Every length in a PDU from a peer is checked before use.
#pragma once
#include <cstdint>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct deadline_t;

// Longest body accepted from a peer.
#define SMPP_MAX_DATALEN 100000
#define SMPP_HEADER_LEN 16

// Command ids; a response is its request's id with bit 31 set.
#define SMPP_GENERIC_NACK 0x80000000u
#define SMPP_BIND_RECEIVER 0x00000001u
#define SMPP_BIND_RECEIVER_RESP 0x80000001u
#define SMPP_BIND_TRANSMITTER 0x00000002u
#define SMPP_BIND_TRANSMITTER_RESP 0x80000002u
#define SMPP_QUERY_SM 0x00000003u
#define SMPP_QUERY_SM_RESP 0x80000003u
#define SMPP_SUBMIT_SM 0x00000004u
#define SMPP_SUBMIT_SM_RESP 0x80000004u
#define SMPP_DELIVER_SM 0x00000005u
#define SMPP_DELIVER_SM_RESP 0x80000005u
#define SMPP_UNBIND 0x00000006u
#define SMPP_UNBIND_RESP 0x80000006u
#define SMPP_REPLACE_SM 0x00000007u
#define SMPP_REPLACE_SM_RESP 0x80000007u
#define SMPP_CANCEL_SM 0x00000008u
#define SMPP_CANCEL_SM_RESP 0x80000008u
#define SMPP_BIND_TRANSCEIVER 0x00000009u
#define SMPP_BIND_TRANSCEIVER_RESP 0x80000009u
#define SMPP_OUTBIND 0x0000000Bu
#define SMPP_ENQUIRE_LINK 0x00000015u
#define SMPP_ENQUIRE_LINK_RESP 0x80000015u
#define SMPP_SUBMIT_MULTI 0x00000021u
#define SMPP_SUBMIT_MULTI_RESP 0x80000021u
#define SMPP_ALERT_NOTIFICATION 0x00000102u
#define SMPP_DATA_SM 0x00000103u
#define SMPP_DATA_SM_RESP 0x80000103u

// Keys of the mandatory parameters (a TLV's key is its tag).
#define SMPP_SYSTEMID 0x10001
#define SMPP_PASSWORD 0x10002
#define SMPP_SYSTEMTYPE 0x10003
#define SMPP_INTERFACEVERSION 0x10004
#define SMPP_ADDRTON 0x10005
#define SMPP_SOURCEADDRTON 0x10006
#define SMPP_DESTADDRTON 0x10007
#define SMPP_ESMEADDRTON 0x10008
#define SMPP_ADDRNPI 0x10009
#define SMPP_SOURCEADDRNPI 0x1000A
#define SMPP_DESTADDRNPI 0x1000B
#define SMPP_ESMEADDRNPI 0x1000C
#define SMPP_ADDRESSRANGE 0x1000D
#define SMPP_SOURCEADDR 0x1000E
#define SMPP_DESTADDR 0x1000F
#define SMPP_ESMEADDR 0x10020
#define SMPP_SERVICETYPE 0x10021
#define SMPP_ESMCLASS 0x10022
#define SMPP_PROTOCOLID 0x10023
#define SMPP_PRIORITYFLAG 0x10024
#define SMPP_SCHEDULEDELIVERYTIME 0x10025
#define SMPP_VALIDITYPERIOD 0x10026
#define SMPP_REGISTEREDDELIVERY 0x10027
#define SMPP_REPLACEIFPRESENT 0x10028
#define SMPP_DATACODING 0x10029
#define SMPP_SMDEFAULTMSGID 0x1002A
#define SMPP_SMLENGTH 0x1002B
#define SMPP_SHORTMESSAGE 0x1002C
#define SMPP_MESSAGEID 0x1002D
#define SMPP_NUMBEROFDESTS 0x1002E
#define SMPP_DESTFLAG 0x1002F
#define SMPP_NOUNSUCCESS 0x10030
#define SMPP_DLNAME 0x10031
#define SMPP_MESSAGESTATE 0x10032
#define SMPP_FINALDATE 0x10033
#define SMPP_ERRORCODE 0x10034
#define SMPP_SOURCEADDR_READABLE 0x1001000E

// TLV tags known by name.
#define SMPP_TLV_DEST_ADDR_SUBUNIT 0x0005
#define SMPP_TLV_DEST_NETWORK_TYPE 0x0006
#define SMPP_TLV_DEST_BEARER_TYPE 0x0007
#define SMPP_TLV_DEST_TELEMATICS_ID 0x0008
#define SMPP_TLV_SOURCE_ADDR_SUBUNIT 0x000D
#define SMPP_TLV_SOURCE_NETWORK_TYPE 0x000E
#define SMPP_TLV_SOURCE_BEARER_TYPE 0x000F
#define SMPP_TLV_SOURCE_TELEMATICS_ID 0x0010
#define SMPP_TLV_QOS_TIME_TO_LIVE 0x0017
#define SMPP_TLV_PAYLOAD_TYPE 0x0019
#define SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT 0x001D
#define SMPP_TLV_RECEIPTED_MESSAGE_ID 0x001E
#define SMPP_TLV_MS_MSG_WAIT_FACILITIES 0x0030
#define SMPP_TLV_PRIVACY_INDICATOR 0x0201
#define SMPP_TLV_SOURCE_SUBADDRESS 0x0202
#define SMPP_TLV_DEST_SUBADDRESS 0x0203
#define SMPP_TLV_USER_MESSAGE_REFERENCE 0x0204
#define SMPP_TLV_USER_RESPONSE_CODE 0x0205
#define SMPP_TLV_SOURCE_PORT 0x020A
#define SMPP_TLV_DESTINATION_PORT 0x020B
#define SMPP_TLV_SAR_MSG_REF_NUM 0x020C
#define SMPP_TLV_LANGUAGE_INDICATOR 0x020D
#define SMPP_TLV_SAR_TOTAL_SEGMENTS 0x020E
#define SMPP_TLV_SAR_SEGMENT_SEQNUM 0x020F
#define SMPP_TLV_SC_INTERFACE_VERSION 0x0210
#define SMPP_TLV_CALLBACK_NUM_PRES_IND 0x0302
#define SMPP_TLV_CALLBACK_NUM_ATAG 0x0303
#define SMPP_TLV_NUMBER_OF_MESSAGES 0x0304
#define SMPP_TLV_CALLBACK_NUM 0x0381
#define SMPP_TLV_DPF_RESULT 0x0420
#define SMPP_TLV_SET_DPF 0x0421
#define SMPP_TLV_MS_AVAILABILITY_STATUS 0x0422
#define SMPP_TLV_NETWORK_ERROR_CODE 0x0423
#define SMPP_TLV_MESSAGE_PAYLOAD 0x0424
#define SMPP_TLV_DELIVERY_FAILURE_REASON 0x0425
#define SMPP_TLV_MORE_MESSAGES_TO_SEND 0x0426
#define SMPP_TLV_MESSAGE_STATE 0x0427
#define SMPP_TLV_USSD_SERVICE_OP 0x0501
#define SMPP_TLV_BILLING_IDENTIFICATION 0x060B
#define SMPP_TLV_DISPLAY_TIME 0x1201
#define SMPP_TLV_SMS_SIGNAL 0x1203
#define SMPP_TLV_MS_VALIDITY 0x1204
#define SMPP_TLV_ALERT_ON_MESSAGE_DELIVERY 0x130C
#define SMPP_TLV_ITS_REPLY_TYPE 0x1380
#define SMPP_TLV_ITS_SESSION_INFO 0x1383
// Vendor-specific tags, carried through messages as SMPPOPTION / CUSTOM_OPTION values.
#define SMPP_TLV_VENDOR_FIRST 0x1400
#define SMPP_TLV_VENDOR_LAST 0xFFFF

// The wire header in memory; datalen is command_length minus 16.
struct smpp_header_t {
    int datalen;
    uint32_t command_id;
    int command_status;
    int trn;
};

// One decoded PDU. Absent integers are -1 (qos_time_to_live INT_MIN, the rest of the
// integers 0), absent byte strings empty; parameters without a member live in oh.
struct smpp_op_t {
    smpp_header_t header;
    // Why the body did not parse: 0x02 (the mandatory part runs past the end of the body:
    // a string without its NUL, a missing byte, a short message longer than what is left),
    // 0xC0 (a cut TLV tag or length, a value past the end) or 0xC2 (a TLV value shorter
    // than its type); 0 otherwise. Set by smpp_parse_data.
    int parse_error;
    mgp_oh_t oh;
    vbuf_t data;
    int addr_ton;
    int addr_npi;
    int data_coding;
    int dest_addr_subunit;
    int destaddrnpi;
    int destaddrton;
    int destport;
    int error_code;
    int esm_class;
    int interface_version;
    int message_state;
    int message_state2;
    int more_messages_to_send;
    int priority_flag;
    int protocol_id;
    int qos_time_to_live;
    int registered_delivery;
    int replace_if_present;
    int sar_msg_ref_num;
    int sar_segment_seqnum;
    int sar_total_segments;
    int sc_interface_version;
    int sm_default_msg_id;
    int sm_length;
    int sourceaddrnpi;
    int sourceaddrton;
    int source_network_type;
    int sourceport;
    int user_message_reference;
    vbuf_t address_range;
    vbuf_t billing_id;
    vbuf_t destaddr;
    vbuf_t dest_sub_address;
    vbuf_t its_session_info;
    vbuf_t messageid;
    vbuf_t message_payload;
    vbuf_t network_error_code;
    vbuf_t password;
    vbuf_t receipted_message_id;
    vbuf_t schedule_delivery_time;
    vbuf_t service_type;
    vbuf_t shortmessage;
    vbuf_t additional_status_info_text;
    vbuf_t source_sub_address;
    vbuf_t sourceaddr;
    vbuf_t sourceaddr_readable;
    vbuf_t system_id;
    vbuf_t system_type;
    vbuf_t validity_period;
};

// One row of a parse table: valuetype 1 NUL-terminated string, 2 one-byte integer. The row
// with key -1 ends a table; its valuetype is 1 when TLVs may follow.
struct smpp_parse_param_t {
    int key;
    int valuetype;
};

// The keys that the PDU log prints in hexadecimal however they are stored, ended by -1;
// taken from the parameter table.
extern const int *const smpp_binaryfields;

// Records.
void smpp_op_init(smpp_op_t *op, void *databuf, int datasize);
void smpp_op_clear(smpp_op_t *op);
void smpp_op_free(smpp_op_t *op);
smpp_op_t *smpp_op_dup(const smpp_op_t *op);

// Reading: 0 ok, -1 no header by the deadline or a body that does not parse, -2 connection
// failed or a PDU only in part, 2 length out of range (command_id set to 0, body unread).
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline);
// Appends what the instance's connection holds, up to max bytes, onto vbuf, waiting until
// the deadline for the first byte (NULL: no wait) in slices that look at the terminate bit
// and a refresh pause: the byte count, ZOV_READ_TIMEOUT when nothing came (or the instance
// is terminating, or its session is to end while vbuf holds no part of a PDU),
// ZOV_READ_GONE when the connection is gone.
int smpp_read_available(connectorchild_t *cc, vbuf_t *vbuf, int max, const deadline_t *deadline);
void smpp_parse_header(const unsigned char *buf, smpp_header_t *header);
// Framing of a connection buffer holding len bytes: the length of the whole PDU at its
// front, 0 while it is not all there, -1 when its command_length is out of range (header
// parsed into *header with command_id set to 0; nothing after it can be framed).
int smpp_frame(connectorchild_t *cc, const unsigned char *buf, int len, smpp_header_t *header);
// Parses the whole PDU of len bytes that smpp_frame found: 0 ok, -1 a body that does not
// parse (op->parse_error tells why).
int smpp_parse_operation(connectorchild_t *cc, smpp_op_t *op, const unsigned char *pdu, int len);
int smpp_build_header(vbuf_t *vbuf, const smpp_header_t *header, int length);
int smpp_build_record(vbuf_t *vbuf, const smpp_header_t *header, const vbuf_t *body);
// Parses op->data by op->header.command_id; TLVs only when the instance's version is above
// 33 (a NULL instance reads them). 0 ok, -1 malformed or empty.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op);

// Body writers: each empties op->data and writes the whole body.
int smpp_op_encode_bind(smpp_op_t *op);
int smpp_op_encode_bind_resp(smpp_op_t *op);
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version);
int smpp_op_encode_data(smpp_op_t *op);
int smpp_op_encode_submit_and_data_response(smpp_op_t *op);
int smpp_op_encode_query(smpp_op_t *op);
int smpp_op_encode_query_response(smpp_op_t *op);
int smpp_op_encode_cancel(smpp_op_t *op);
int smpp_op_encode_replace(smpp_op_t *op);
int smpp_op_encode_optionals(smpp_op_t *op);
// Writes the body for the command and appends header and body to vbuf.
int smpp_op_encode(smpp_op_t *op, vbuf_t *vbuf, int interface_version);

// Field writers.
int smpp_add_field_byte(vbuf_t *vbuf, int value);
int smpp_add_field_string(vbuf_t *vbuf, const void *data, int len);
int smpp_add_field_vbuf(vbuf_t *vbuf, const vbuf_t *value);
int smpp_add_shortmessage(smpp_op_t *op);
int smpp_encode_optional_field(vbuf_t *vbuf, int tag, const void *data, int n, int size);
int smpp_encode_optional_byte(vbuf_t *vbuf, int tag, int value);
int smpp_encode_optional_short(vbuf_t *vbuf, int tag, int value);
int smpp_encode_optional_int(vbuf_t *vbuf, int tag, int value);
int smpp_encode_optional_vbuf(vbuf_t *vbuf, int tag, const vbuf_t *value);

// Vendor TLVs (tags 0x1400..0xFFFF) as message options. smpp_op_add_smppoption takes one
// SMPPOPTION value ("tag:HEX", tag decimal, 0x hex or 0 octal) and smpp_op_add_custom_option
// one CUSTOM_OPTION value (length byte, tag name, raw bytes); each adds a list entry under
// the tag (0) or skips a value outside the rules (-1). smpp_custom_tlv_text appends the
// SMPPOPTION form of one received TLV.
int smpp_op_add_smppoption(smpp_op_t *op, const char *text, int len);
int smpp_op_add_custom_option(smpp_op_t *op, const char *text, int len);
int smpp_custom_tlv_text(vbuf_t *vbuf, int tag, const void *data, int len);

// The message bytes: message_payload when not empty, else shortmessage.
const unsigned char *smpp_op_message(const smpp_op_t *op, int *len);

const char *smpp_opname(uint32_t id);
const char *smpp_fieldname(int key);

// The PDU log; op may be NULL (header only). Bit 0 of qepdu_flags hides the message.
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags);
