// Whether a message wants a delivery report: when it is received (what the sender asked
// for, after the connector's default and forced values), when it is sent (what is asked
// of the network, and the report engine's record of the message) and when it is finished
// (whether the gateway produces the report itself).
//
// Report request values are dlrvalue_t bits (message/mgp.h); a negative value is "not set".
// The connector's flag words are read under its flaglock, the proxy flags of an instance
// under theirs; the default and forced values are configuration members that only change
// while the instances are paused for a refresh.
#pragma once
#include "connector/connector.h"

struct QE;

// The fake bit of a report request value: keep a record, forward nothing.
#define DLR_VALUE_FAKE 0x04

// The report value for a received message whose sender asked for `asked` (-1: nothing):
// 0 for a raw proxy session; FORCE_DLR_IN when set, except that a forced fake request
// leaves a real request of the sender as it is; otherwise `asked`, or DEFAULT_DLR_IN
// when the sender asked nothing. Never negative. For drivers that build no entry.
dlrvalue_t connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t asked);
// The same for a received entry, asked = its DLR option; the result is stored as DLR
// (the option is removed when the result is 0).
dlrvalue_t connector_should_create_dlr(connectorchild_t *cc, QE *qe);

// The value to request from the network for an outgoing entry (put on its first PDU). A
// wanted report registers the entry with the report engine (a fake record when it has
// none), with the addresses as formatted for the network (either may be NULL). The
// network is asked only when the value was forced or the connector has DLR_SUPPORT or
// NODLR; otherwise the gateway makes the report itself and 0 is returned.
dlrvalue_t connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                              vbuf_t *destaddr);

// 1 when finishing the entry with `status` must produce its report in the gateway: always
// without a connector; not when the network reports success itself (DLR_SUPPORT and a
// delivered or relayed status), not on a NODLR connector, not for an entry bound to a
// proxy partner.
int connector_generate_dlr(connector_t *connector, QE *qe, int status);

// 1 when the connector's protocol can return delivery reports (the default of
// DLR_SUPPORT); 0 for NULL.
int connector_dlrsupport(connector_t *connector);
