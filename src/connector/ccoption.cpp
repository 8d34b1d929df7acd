// Options of a connector: the default and the forced layer, and the lookups that combine
// them with a queue entry. ROUTE and PROTOCOLID of the default layer and PROTOCOLID of the
// forced layer live in members of their own, read where the layer would be; VP reads the
// validity-period members.
#include <climits>

#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"


// Sets the length in either case when the caller asks for it: a missing buffer gives NULL with
// length 0.
static const char *vbuf_get2(const vbuf_t *vbuf, int *len)
{
    if (len != nullptr)
        *len = vbuf != nullptr ? vbuf_length(vbuf) : 0;
    return vbuf != nullptr ? vbuf_tostring(vbuf) : nullptr;
}

// A missing buffer and an empty one both count as not set and give defval.
static int protocolid_getint(const vbuf_t *vbuf, int defval)
{
    if (vbuf == nullptr || vbuf_length(vbuf) == 0)
        return defval;
    return vbuf_atoi(vbuf, defval);
}

// ---- The two layers -------------------------------------------------------------------

// Where one layer keeps its options: the list, and the members that take the place of
// PROTOCOLID, VP and (default layer only) ROUTE.
struct option_layer_t {
    // The pointers are borrowed from the connector, so a layer is built anew for each lookup and
    // not kept.
    mgp_oh_t *oh;
    vbuf_t *protocolid;
    // INT_MIN stands for not set, which leaves 0 and negative numbers usable as values.
    int vp;
    vbuf_t *route; // NULL: ROUTE is read from the list
};

static option_layer_t default_layer(connector_t *connector)
{
    return {&connector->oh_default, connector->default_protocolid, connector->default_vp,
            connector->route};
}

// The forced layer has no route member; the NULL sends a lookup of ROUTE to its list.
static option_layer_t forced_layer(connector_t *connector)
{
    return {&connector->oh_forced, connector->force_protocolid, connector->force_vp, nullptr};
}

// ROUTE falls back to the list when the member is NULL, but PROTOCOLID does not: without its
// member it is simply missing. VP has no text form in the members, so as text it is looked up in
// the list.
static const char *layer_get2(const option_layer_t &layer, int key, int *len)
{
    if (key == MGP_KEY_ROUTE && layer.route != nullptr)
        return vbuf_get2(layer.route, len);
    if (key == MGP_KEY_PROTOCOLID)
        return vbuf_get2(layer.protocolid, len);
    return mgp_oh_get2(layer.oh, key, len);
}

// The number form takes VP from its member and never from the list. ROUTE has no special case here
// and is read from the list.
static int layer_getint(const option_layer_t &layer, int key, int defval)
{
    if (key == MGP_KEY_VP)
        return layer.vp == INT_MIN ? defval : layer.vp;
    if (key == MGP_KEY_PROTOCOLID)
        return protocolid_getint(layer.protocolid, defval);
    return mgp_oh_getint(layer.oh, key, defval);
}

// The answer when there is no connector; the length is set too, so a caller does not go on with an
// uninitialized one.
static const char *nothing(int *len)
{
    if (len != nullptr)
        *len = 0;
    return nullptr;
}

// ---- Default layer --------------------------------------------------------------------

const char *connector_option_get2(connector_t *connector, int key, int *len)
{
    return connector != nullptr ? layer_get2(default_layer(connector), key, len) : nothing(len);
}

const char *connector_option_get(connector_t *connector, int key)
{
    return connector_option_get2(connector, key, nullptr);
}

// For callers that print or compare the text without a check. An unset option and an empty one
// look the same here.
const char *connector_option_getnonnull(connector_t *connector, int key)
{
    const char *text = connector_option_get2(connector, key, nullptr);
    return text != nullptr ? text : "";
}

int connector_option_getint(connector_t *connector, int key, int defval)
{
    return connector != nullptr ? layer_getint(default_layer(connector), key, defval) : defval;
}

// Changes the list only. A PROTOCOLID added here is not found by connector_option_get2, which
// reads the member, but connector_qeoption_get2 does find it. Without a connector the result is
// -1.
int connector_option_add(connector_t *connector, int key, const char *text)
{
    return connector != nullptr ? mgp_option_add(&connector->oh_default, key, text) : -1;
}

int connector_option_addint(connector_t *connector, int key, int value)
{
    return connector != nullptr ? mgp_option_addint(&connector->oh_default, key, value) : -1;
}

void connector_option_delete(connector_t *connector, int key)
{
    if (connector != nullptr)
        mgp_option_delete(&connector->oh_default, key);
}

// ---- Forced layer ---------------------------------------------------------------------

const char *connector_foption_get2(connector_t *connector, int key, int *len)
{
    return connector != nullptr ? layer_get2(forced_layer(connector), key, len) : nothing(len);
}

const char *connector_foption_get(connector_t *connector, int key)
{
    return connector_foption_get2(connector, key, nullptr);
}

const char *connector_foption_getnonnull(connector_t *connector, int key)
{
    const char *text = connector_foption_get2(connector, key, nullptr);
    return text != nullptr ? text : "";
}

int connector_foption_getint(connector_t *connector, int key, int defval)
{
    return connector != nullptr ? layer_getint(forced_layer(connector), key, defval) : defval;
}

// Like its default counterpart this writes the list, while PROTOCOLID and the number form of VP
// are read from the members.
int connector_foption_add(connector_t *connector, int key, const char *text)
{
    return connector != nullptr ? mgp_option_add(&connector->oh_forced, key, text) : -1;
}

int connector_foption_addint(connector_t *connector, int key, int value)
{
    return connector != nullptr ? mgp_option_addint(&connector->oh_forced, key, value) : -1;
}

void connector_foption_delete(connector_t *connector, int key)
{
    if (connector != nullptr)
        mgp_option_delete(&connector->oh_forced, key);
}

// ---- Combined with an entry -----------------------------------------------------------

const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len)
{
    // Without a connector the message is not asked either, even if it carries the option itself.
    if (connector == nullptr)
        return nothing(len);
    // The message wins over the connector's default; the forced layer plays no part in this
    // lookup.
    const char *text = qe_option_get2(qe, key, len);
    if (text != nullptr)
        return text;
    // The layer's own list: ROUTE and PROTOCOLID are not read from their members here.
    return mgp_oh_get2(&connector->oh_default, key, len);
}

const char *connector_qeoption_get(connector_t *connector, QE *qe, int key)
{
    return connector_qeoption_get2(connector, qe, key, nullptr);
}

// Looks in the forced layer, then the message, then the default layer, and the first text that is
// not NULL wins, even an empty one. Each lookup gets the same len, so the length belongs to the
// text returned.
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len)
{
    if (connector == nullptr)
        return nothing(len);
    const char *text = connector_foption_get2(connector, key, len);
    if (text == nullptr)
        text = qe_option_get2(qe, key, len);
    if (text == nullptr)
        text = connector_option_get2(connector, key, len);
    return text;
}

const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key)
{
    return connector_fqeoption_get2(connector, qe, key, nullptr);
}

// The same order for numbers, with INT_MIN passed down as the sign for not set. With nothing
// forced, 5 in the message and 9 as default the result is 5; without the 5 it is 9, and with none
// of them defval. A stored INT_MIN therefore counts as missing.
int connector_fqeoption_getint(connector_t *connector, QE *qe, int key, int defval)
{
    if (connector == nullptr)
        return defval;
    int value = connector_foption_getint(connector, key, INT_MIN);
    if (value == INT_MIN)
        value = qe_option_getint(qe, key, INT_MIN);
    if (value == INT_MIN)
        value = connector_option_getint(connector, key, INT_MIN);
    return value == INT_MIN ? defval : value;
}
