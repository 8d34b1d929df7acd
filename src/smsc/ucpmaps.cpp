/*
 * Translates SMPP status and error codes into the codes and texts that UCP replies and
 * notifications carry, using built-in tables that configured files can extend. Each connector has
 * its own maps, and three process-wide maps are shared by all connectors. A global map is filled
 * privately, published under ucp_maps_lock by whoever comes first, and not changed afterwards, so
 * lookups hold the lock just to copy the pointer. ucp_load_maps has to run before
 * ucp_read_esme_to_ec_map, and ucp_populate_network_tree after the connectors exist, because it
 * inspects their settings. An error code first gives RSN and MERR, and append_mers then turns the
 * MERR into text.
 */
#include "smsc/ucpmaps.h"

#include <cstring>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"
#include "smsc/ucp.h"
#include "smsc/ucpmsg.h"
#include "store/numbermap.h"
#include "store/scts.h"

// Global maps: built once by the first UCP connector (the network map by the end of the
// first creation of all connectors) and freed only at exit. Creation runs on the
// configuration thread; the lock keeps a lookup from seeing a half-built pointer.
static mutex_t ucp_maps_lock = {PTHREAD_MUTEX_INITIALIZER};
// Code to RSN and MERR; NULL until populate_message_tree publishes it, and lookups then find
// nothing.
static map_t *message_error_map;
static map_t *network_error_map;
// MERR to text; stays NULL when no global file is named, and append_mers then goes on to the
// connector's map.
static map_t *global_merr_to_mers_map;

// key is the code looked up. v1 is the EC in the status table and the RSN in the two error tables;
// v2 is the MERR there and is not read from the status table.
struct ucp_map_row_t {
    int key, v1, v2;
};

// Status 20 gives EC 104, for example. A status without a row, such as 9, gets the caller's
// default unless a file adds it.
static const ucp_map_row_t smpp_to_ec_rows[] = {
    {1, 2, 0},    {2, 2, 0},    {3, 4, 0},    {4, 4, 0},    {5, 7, 0},    {6, 12, 0},
    {7, 2, 0},    {8, 2, 0},    {10, 6, 0},   {11, 6, 0},   {12, 27, 0},  {13, 7, 0},
    {14, 7, 0},   {15, 7, 0},   {17, 27, 0},  {19, 27, 0},  {20, 104, 0}, {21, 103, 0},
    {51, 4, 0},   {52, 6, 0},   {64, 6, 0},   {66, 2, 0},   {67, 2, 0},   {68, 2, 0},
    {69, 104, 0}, {72, 6, 0},   {73, 6, 0},   {80, 6, 0},   {81, 6, 0},   {83, 7, 0},
    {84, 2, 0},   {85, 2, 0},   {88, 104, 0}, {97, 22, 0},  {98, 22, 0},  {99, 27, 0},
    {100, 240, 0}, {101, 241, 0}, {102, 242, 0}, {103, 247, 0}, {192, 2, 0}, {193, 2, 0},
    {194, 2, 0},  {195, 2, 0},  {196, 2, 0},  {254, 22, 0}, {255, 2, 0},
};

// Code 69 gives RSN 105 and MERR 105, for which the built-in text is "sub unidentified at msc".
static const ucp_map_row_t message_error_rows[] = {
    {6, 106, 12},  {7, 127, 2},   {8, 126, 2},   {10, 101, 6},  {11, 206, 6},  {20, 109, 37},
    {67, 127, 2},  {69, 105, 105}, {72, 127, 6}, {73, 127, 6},  {80, 206, 6},  {81, 206, 6},
    {88, 109, 37}, {97, 127, 22}, {98, 205, 22}, {192, 203, 2}, {193, 127, 2}, {194, 127, 2},
    {195, 127, 2}, {196, 127, 2}, {254, 108, 22}, {255, 127, 2},
};

// Ranges are expanded by populate_network_rows; v2 < 0 means "100 + code", v2 == 0 with
// v1 == 10 in the 243..246 range means "code".
static const ucp_map_row_t network_error_rows[] = {
    {0, 9, 0},     {1, 101, 101}, {2, 101, 102}, {5, 101, 105}, {9, 101, 109}, {11, 2, 111},
    {12, 125, 112}, {13, 103, 131}, {15, 100, 115}, {21, 100, 121}, {22, 3, 122},
    {31, 209, 133}, {32, 4, 132}, {34, 126, 134}, {35, 127, 2}, {36, 127, 135},
    {40, 210, 140}, {41, 116, 141}, {42, 111, 142}, {43, 208, 143}, {49, 210, 149},
    {50, 210, 150}, {53, 210, 153}, {54, 210, 154}, {71, 107, 171}, {80, 207, 180},
    {81, 106, 181}, {82, 127, 182}, {92, 119, 192}, {93, 203, 193}, {94, 103, 194},
    {240, 5, 240}, {241, 5, 241}, {242, 5, 242}, {305, 10, 305},
};

// Adds the single rows first, then four runs of consecutive codes whose RSN is constant and whose
// MERR follows from the code.
static void populate_network_rows(map_t *map)
{
    for (const auto &r : network_error_rows)
        map_add2(map, r.key, r.v1, r.v2);
    // 44 to 48 become RSN 106 with MERR 144 to 148.
    for (int code = 44; code <= 48; code++)
        map_add2(map, code, 106, 100 + code);
    // 60 gives RSN 107 and MERR 160, up to 69 with MERR 169.
    for (int code = 60; code <= 69; code++)
        map_add2(map, code, 107, 100 + code);
    // 83 gives RSN 10 and MERR 183, up to 91 with MERR 191.
    for (int code = 83; code <= 91; code++)
        map_add2(map, code, 10, 100 + code);
    // No offset here: 243 keeps 243 as its MERR, matching the entries 243 to 246 in builtin_mers.
    for (int code = 243; code <= 246; code++)
        map_add2(map, code, 10, code);
}

struct ucp_mers_t {
    int merr;
    const char *text;
};

// Searched from the top by append_mers, so the order matters only if a number were listed twice.
// MERR 0 has an entry and therefore yields "unknown" rather than nothing.
static const ucp_mers_t builtin_mers[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in "
          "error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};

// A default pthread mutex is not recursive: a caller must release it before calling anything that
// takes it again, as ucp_load_maps does before ucp_read_merr_to_mers_map.
static void maps_lock(void)
{
    mutex_lock(&ucp_maps_lock);
}

static void maps_unlock(void)
{
    mutex_unlock(&ucp_maps_lock);
}

// An unset or empty key counts as success and adds no rows; -1 means that a named file did not
// read.
static int read_global_key(conf_name_t key, map_t *map)
{
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(nullptr, key, &name);
    int rc = 0;
    if (name != nullptr && name->len > 0)
        rc = map_read(map, vbuf_notnull(name)) < 0 ? -1 : 0;
    // The name belongs to this function and must outlive map_read, which works on its contents.
    vbuf_destroy(name);
    return rc;
}

// The built-in rows, then the rows of the global SMPP_ESME_TO_UCP_MAP file (NULL or empty:
// none). REQUIRES: ucp_maps_lock not held; the file is read outside it.
static int populate_message_tree(const char *filename)
{
    // This early test only spares later connectors the work of building and reading; the test
    // before publishing is the one that decides.
    maps_lock();
    bool done = message_error_map != nullptr;
    maps_unlock();
    if (done)
        return 0;
    map_t *map = map_create(MAP_INT_INT);
    for (const auto &r : message_error_rows)
        map_add2(map, r.key, r.v1, r.v2);
    // A failed read is reported but does not discard the map: the built-in rows are still
    // published. Later calls find the map and return 0, so the failure is reported once.
    int rc = 0;
    if (filename != nullptr && *filename != '\0')
        rc = map_read(map, filename) < 0 ? -1 : 0;
    maps_lock();
    // Another thread may have published since the first test. The loser still holds its own map
    // and frees it below; the winner has cleared map, so the published one is not freed.
    if (message_error_map == nullptr) {
        message_error_map = map;
        map = nullptr;
    }
    maps_unlock();
    map_free(map);
    return rc;
}

int ucp_load_maps(connector_t *connector, const char *global_merr_file,
                  const char *global_message_error_file)
{
    if (connector == nullptr)
        return -1;
    // A repeated call keeps the existing map, including rows that ucp_read_esme_to_ec_map has
    // added to it.
    if (connector->smpp_to_ucp_ec_map == nullptr) {
        map_t *map = map_create(MAP_INT_STRING);
        for (const auto &r : smpp_to_ec_rows)
            map_add_int_string(map, r.key, r.v1, nullptr);
        connector->smpp_to_ucp_ec_map = map;
    }
    // A failure here is kept in rc while the MERR file is still tried, so one bad file does not
    // prevent the other from loading.
    int rc = populate_message_tree(global_message_error_file);
    if (global_merr_file != nullptr && *global_merr_file != '\0') {
        maps_lock();
        bool done = global_merr_to_mers_map != nullptr;
        maps_unlock();
        // The NULL connector selects the global map. That function publishes its map even after a
        // failed read, so the file is not tried again by the next connector.
        if (!done && ucp_read_merr_to_mers_map(nullptr, global_merr_file) != 0)
            rc = -1;
    }
    return rc;
}

int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename)
{
    if (connector == nullptr || connector->smpp_to_ucp_ec_map == nullptr || filename == nullptr)
        return -1;
    // Rows go into the map that already holds the built-in ones, which is why a connector without
    // that map is refused above.
    return map_read((map_t *)connector->smpp_to_ucp_ec_map, filename) < 0 ? -1 : 0;
}

int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    map_free((map_t *)connector->smpp_nec_to_ucp_rsn_merr_map);
    map_t *map = map_create(MAP_INT_INT);
    // Stored before reading, so the connector owns the map and ucp_cleanup_connector frees it even
    // when the read fails.
    connector->smpp_nec_to_ucp_rsn_merr_map = map;
    return map_read(map, filename) < 0 ? -1 : 0;
}

int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename)
{
    if (filename == nullptr || *filename == '\0')
        return 0;
    if (connector != nullptr)
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s read merr2mers map %s\n", __func__,
                connector->name, filename);
    else
        xlog(XLOG_DEBUG2, "%s: read global merr2mers map %s\n", __func__, filename);
    map_t *map = map_create(MAP_STRING);
    int rc = map_read(map, filename) < 0 ? -1 : 0;
    if (connector != nullptr) {
        // The old map is replaced only after the new one has been read, but a failed read replaces
        // it too.
        map_free((map_t *)connector->merr_to_mers_map);
        connector->merr_to_mers_map = map;
        return rc;
    }
    maps_lock();
    // The first global map wins; a later one is freed below and its rows are dropped, though rc
    // still tells how its own read went.
    if (global_merr_to_mers_map == nullptr) {
        global_merr_to_mers_map = map;
        map = nullptr;
    }
    maps_unlock();
    map_free(map);
    return rc;
}

// The first call to publish fixes the contents for the life of the map: a connector that gains
// proxies later does not bring in the built-in rows.
void ucp_populate_network_tree(void)
{
    maps_lock();
    bool done = network_error_map != nullptr;
    maps_unlock();
    if (done)
        return;
    map_t *map = map_create(MAP_INT_INT);
    bool proxies = false;
    // One connector with proxies is enough, so the walk stops at the first. Removed connectors do
    // not count, even if their settings still name proxies.
    for (int i = 0; i < connector_count() && !proxies; i++) {
        connector_t *c = connector_getat(i);
        if (c == nullptr || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        proxies = c->settings != nullptr && c->settings->proxies != nullptr;
    }
    if (proxies)
        populate_network_rows(map);
    // Read whether or not the built-in rows were added, so without proxies the map holds only what
    // this file supplies. A failed read does not stop the map from being published.
    read_global_key(CONF_SMPP_NEC_TO_UCP_MAP, map);
    maps_lock();
    if (network_error_map == nullptr) {
        network_error_map = map;
        map = nullptr;
    }
    maps_unlock();
    map_free(map);
}

void ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr)
{
    int r = 0, m = 0;
    const map_t *own = cc != nullptr && cc->connector != nullptr
                           ? (const map_t *)cc->connector->smpp_nec_to_ucp_rsn_merr_map
                           : nullptr;
    // A row of the connector's map settles both values; RSN and MERR are never mixed from two
    // maps. With the built-in global rows, code 45 would give 106 and 145.
    if (own != nullptr && map_get_values(own, code, &r, &m)) {
        *rsn = r;
        *merr = m;
        return;
    }
    // The lock covers the pointer copy only. Searching the map unlocked relies on it staying
    // unchanged until ucp_free_global_maps, which must therefore not run while lookups are in
    // progress.
    maps_lock();
    const map_t *global = network_error_map;
    maps_unlock();
    if (global != nullptr && map_get_values(global, code, &r, &m)) {
        *rsn = r;
        *merr = m;
    }
}

// Results go through locals, so a miss leaves the caller's defaults alone. Code 88 gives RSN 109
// and MERR 37; 37 has no built-in text, so append_mers adds nothing for it unless a file does.
void ucp_from_message_error(int code, int *rsn, int *merr)
{
    maps_lock();
    const map_t *global = message_error_map;
    maps_unlock();
    int r = 0, m = 0;
    if (global != nullptr && map_get_values(global, code, &r, &m)) {
        *rsn = r;
        *merr = m;
    }
}

void append_mers(connectorchild_t *cc, vbuf_t *vbuf, int merr)
{
    maps_lock();
    const map_t *global = global_merr_to_mers_map;
    maps_unlock();
    // The lookup writes into vbuf itself when it finds the number, so returning at once keeps a
    // second text from being appended.
    if (global != nullptr && map_get_string(global, merr, vbuf))
        return;
    const map_t *own = cc != nullptr && cc->connector != nullptr
                           ? (const map_t *)cc->connector->merr_to_mers_map
                           : nullptr;
    if (own != nullptr && map_get_string(own, merr, vbuf))
        return;
    for (const auto &m : builtin_mers)
        if (m.merr == merr) {
            vbuf_append(vbuf, m.text);
            return;
        }
}

int ucp_smpp_status_to_ec(connector_t *connector, int status, int defvalue, vbuf_t *sm)
{
    if (connector == nullptr || connector->smpp_to_ucp_ec_map == nullptr)
        return defvalue;
    // The built-in rows were added without a text, so only rows read from a file can put one into
    // sm.
    return map_get_int_string((const map_t *)connector->smpp_to_ucp_ec_map, status, defvalue, sm);
}

void ucp_cleanup_connector(connector_t *connector)
{
    if (connector == nullptr)
        return;
    map_free((map_t *)connector->smpp_to_ucp_ec_map);
    map_free((map_t *)connector->smpp_nec_to_ucp_rsn_merr_map);
    map_free((map_t *)connector->merr_to_mers_map);
    // With the pointers cleared, a second call does not free the maps twice, and later lookups
    // fall back to the default EC or the global maps.
    connector->smpp_to_ucp_ec_map = nullptr;
    connector->smpp_nec_to_ucp_rsn_merr_map = nullptr;
    connector->merr_to_mers_map = nullptr;
}

void ucp_free_global_maps(void)
{
    maps_lock();
    map_free(message_error_map);
    map_free(network_error_map);
    map_free(global_merr_to_mers_map);
    // Cleared under the same lock, so a lookup that starts afterwards sees NULL and a later
    // populate call builds the maps anew.
    message_error_map = network_error_map = global_merr_to_mers_map = nullptr;
    maps_unlock();
}

// Covers process-wide state only; the maps of each connector are released separately through
// ucp_cleanup_connector.
void ucp_cleanup(void)
{
    ucp_free_global_maps();
    ucp_free_acision_messages();
    scts_db_shutdown();
}
