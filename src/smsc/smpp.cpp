// SMPP driver: slot set-up, the error maps and the hooks the connector core calls.
#include "smsc/smpp.h"
#include "smsc/ucpmaps.h"

#include <cstring>

#include "connector/ccfailure.h"
#include "connector/ccslowdown.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/qe.h"
#include "smsc/smppdlr.h"
#include "runtime/vbufappend.h"
#include "store/numbermap.h"

// UCP error code -> SMPP command_status, for a proxied partner that speaks UCP.
static const struct {
    int ucp;
    int smpp;
} ucp_to_smpp_defaults[] = {
    {1, 0x08},  {2, 0xFF},  {3, 0x03},  {4, 0x03},  {5, 0x64},  {6, 0x0B},  {7, 0x0D},
    {8, 0xFF},  {9, 0xFF},  {10, 0xFF}, {11, 0xFF}, {12, 0x06}, {13, 0x06}, {14, 0xFF},
    {15, 0xFF}, {16, 0xFF}, {17, 0xFF}, {18, 0xFF}, {19, 0xFF}, {20, 0xFF}, {21, 0xFF},
    {22, 0x62}, {23, 0x15}, {24, 0xC2}, {25, 0xFF}, {26, 0x15}, {27, 0x0C}, {28, 0xFF},
    {29, 0xFF}, {30, 0xFF}, {31, 0x15}, {32, 0x15}, {33, 0xFF}, {34, 0xFF}, {35, 0xFF},
    {36, 0xFF}, {37, 0xFF}, {38, 0xFF}, {103, 0x15}, {104, 0x14},
};

// The map is made and filled on first use, and later calls hand back the same one. A repeated
// smpp_func_setup therefore keeps rows that smpp_read_ucp_to_smpp_map added from a file.
static map_t *ucp_to_smpp_map_of(connector_t *connector)
{
    if (connector->ucp_to_smpp_map == nullptr) {
        map_t *map = map_create(MAP_INT);
        for (const auto &row : ucp_to_smpp_defaults)
            map_add(map, row.ucp, row.smpp);
        connector->ucp_to_smpp_map = map;
    }
    return (map_t *)connector->ucp_to_smpp_map;
}

void smpp_cleanup_connector(connector_t *connector)
{
    if (connector == nullptr)
        return;
    map_free((map_t *)connector->ucp_to_smpp_map);
    // Clearing the pointer makes later lookups return their default, and lets a later set-up build
    // a fresh map instead of touching the freed one.
    connector->ucp_to_smpp_map = nullptr;
}

// Only looks up and never builds the map, so before set-up and after clean-up each code yields
// defvalue. With the built-in rows alone, UCP code 22 gives 0x62.
int smpp_ucp_to_smpp_error(connector_t *connector, int rc, int defvalue)
{
    if (connector == nullptr || connector->ucp_to_smpp_map == nullptr)
        return defvalue;
    return map_get((const map_t *)connector->ucp_to_smpp_map, rc, defvalue);
}

int smpp_to_ucp_error(connector_t *connector, int rc, int defvalue, vbuf_t *errmess)
{
    return ucp_smpp_status_to_ec(connector, rc, defvalue, errmess);
}

int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    // Fetching the map first puts the built-in rows in place, so that the rows of the file land on
    // top of them.
    return map_read(ucp_to_smpp_map_of(connector), filename) < 0 ? -1 : 0;
}

int smpp_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    connector->func_login = smpp_login;
    connector->func_send = smpp_send;
    connector->func_readoperation = smpp_readop;
    connector->func_pollreceive = smpp_keepalive;
    connector->func_keepalive = smpp_op_enquire_link;
    connector->func_logout = smpp_logout;
    connector->func_update_id = smpp_update_id;
    connector->func_update_retries = smpp_update_retries;
    // These slots have no SMPP handler; they are set to null so that nothing assigned earlier
    // stays behind.
    connector->func_clear_trn = nullptr;
    connector->func_trninfo_init = nullptr;
    connector->func_trninfo_free = nullptr;
    ucp_to_smpp_map_of(connector);
    smpp_initialize_regexps();
    return 0;
}

// The high four bits are the major version and the low four the minor one: 0x34 is 52, 52 / 16 = 3
// and 52 % 16 = 4, which gives 34.
int smpp_version_from_wire(int byte)
{
    return (byte / 16) * 10 + byte % 16;
}

// The inverse of smpp_version_from_wire: 34 gives 3 * 16 + 4 = 52, which is 0x34. The round trip
// holds only while the minor version is a single decimal digit.
int smpp_version_to_wire(int version)
{
    return (version / 10) * 16 + version % 10;
}

void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe)
{
    if (cc == nullptr || qe == nullptr)
        return;
    connector_t *in = cc->connector;
    // Either side can ask for the id to be kept: the connector of cc by its own flag, or the
    // target by a different one. Without a target only the first counts.
    bool save = (connector_getflags(in, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) ||
                (target != nullptr &&
                 (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS));
    if (!save)
        return;
    char buf[32];
    // With HEXID the id is stored as upper-case hexadecimal without a prefix, so 255 becomes "FF".
    // smpp_client_id relies on that text differing from the decimal id when it writes a receipt.
    if (connector_getflags(in, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID)
        snprintf(buf, sizeof(buf), "%llX", (unsigned long long)qe_id_i(qe));
    else
        snprintf(buf, sizeof(buf), "%lld", (long long)qe_id_i(qe));
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, buf);
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, cc->nameno,
          level, command, status);
    // Level 0 and any status other than queue full or throttled leave the sending pace as it is.
    if (level == 0 || (status != SMPP_ESME_RMSGQFUL && status != SMPP_ESME_RTHROTTLED))
        return;
    // The SMSC asks to slow down: the bind pauses, longer each round the SMSC still refuses,
    // and the message waits out that pause rather than the long one of a failure.
    connector_slowdown(cc, status, 0);
}

void smpp_slowdown_clear(connectorchild_t *cc)
{
    connector_slowdown_clear(cc);
}
