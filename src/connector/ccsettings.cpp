// The replaceable settings of a connector, published through a refcounter so that a
// reading never frees what another thread still reads.
#include "connector/ccsettings.h"

#include <cstring>
#include <strings.h>

#include "connector/acl.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgpkeys.h"
#include "routing/flood.h"
#include "routing/throttle.h"
#include "runtime/charmap.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/regexp.h"
#include "runtime/url.h"

// The zeroed allocation leaves each pointer null, which readers take as "not configured", so a
// reading fills in just the fields its configuration names.
connector_settings_t *connector_settings_create(void)
{
    return static_cast<connector_settings_t *>(kax_calloc(1, sizeof(connector_settings_t)));
}

// The entries go first, while the list that leads to them still exists; list_destroy then takes
// the list itself.
static void replacements_free(list_t *list)
{
    connector_clear_replacements(list);
    list_destroy(list);
}

static void pattern_free(pcre2_code_8 *code)
{
    // The freeing call wants the address of a pointer, so it gets a local copy. The field in the
    // set keeps its old value, which does no harm because the set is freed right after.
    pcre2_code *p = (pcre2_code *)code;
    matcher_pcre2_code_free_ptr(&p);
}

// Needs a set that nobody else can reach. An unpublished set comes here directly from the
// configuring thread, a published one through settings_free_void once its last hold is gone.
void connector_settings_free(connector_settings_t *s)
{
    if (s == nullptr)
        return;
    acl_destroy(s->aclblack);
    acl_destroy(s->aclwhite);
    replacements_free(s->replacements);
    replacements_free(s->replacements_in);
    replacements_free(s->replacements_source);
    replacements_free(s->replacements_source_in);
    sublist_free(s->regexp_destaddr);
    sublist_free(s->regexp_destaddr_in);
    sublist_free(s->regexp_keyword);
    sublist_free(s->regexp_message);
    sublist_free(s->regexp_sourceaddr);
    sublist_free(s->regexp_sourceaddr_in);
    mapping_free(s->mapping);
    pattern_free(s->wap_regexp_in);
    pattern_free(s->wap_regexp_in_utf8);
    pattern_free(s->valid_destaddr_in);
    throttle_destroy(s->throttle);
    pbuf_free(s->throttle_in);
    pbuf_free(s->throttle_out);
    flood_free(static_cast<flood_t *>(s->flood_filter));
    pbuf_free(s->plugins);
    proxy_clear(s->proxies);
    kax_free(s->redirect);
    kax_free(s->copy_to);
    pbuf_free(s->dlr_connectors);
    kax_free(s);
}

// Gives the refcounter the void * signature it calls. It may run on whichever thread lets go last,
// a reader included.
static void settings_free_void(void *p)
{
    connector_settings_free(static_cast<connector_settings_t *>(p));
}

// The return value may be NULL while *settings is usable, namely for a connector without a holder.
// Callers therefore test *settings and pass the hold to refobj_release in either case. The empty
// set is shared by all such connectors and must not be written.
refobj_t *connector_settings_get(connector_t *connector, connector_settings_t **settings)
{
    // A connector made without connector_create (the orphans' stand-in instance) has no
    // holder: it reads an empty set, as a connector configured with none of these.
    static connector_settings_t none{};
    void *p = nullptr;
    if (connector == nullptr) {
        *settings = nullptr;
        return nullptr;
    }
    refobj_t *held =
        connector->settings_holder != nullptr ? refcounter_get(connector->settings_holder, &p)
                                              : nullptr;
    *settings = p != nullptr ? static_cast<connector_settings_t *>(p) : &none;
    return held;
}

// The set the holder publishes now. REQUIRES: the configuring thread (the only writer).
static connector_settings_t *published(connector_t *connector)
{
    // Reads the current object without taking a hold, which works because no other thread can
    // replace it meanwhile. The connector must have a holder.
    refobj_t *current = connector->settings_holder->current;
    return current != nullptr ? static_cast<connector_settings_t *>(current->p) : nullptr;
}

void connector_settings_init(connector_t *connector)
{
    // From here connector->settings equals the published pointer. Renew, publish and destroy
    // compare the two to tell whether a reading is still unpublished.
    connector->settings = connector_settings_create();
    connector->settings_holder = refcounter_create(connector->settings, settings_free_void);
}

void connector_settings_destroy(connector_t *connector)
{
    if (connector->settings_holder == nullptr)
        return;
    // A set that differs from the published one was never handed to the holder, so it has to be
    // freed here. An equal one belongs to the holder, and freeing it here too would free it twice.
    if (connector->settings != published(connector))
        connector_settings_free(connector->settings);
    connector->settings = nullptr;
    refcounter_free(connector->settings_holder);
    connector->settings_holder = nullptr;
}

int connector_proxyflags(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    // The flags are copied out before the hold is released, since the set may be freed at that
    // moment.
    int flags = settings != nullptr && settings->proxies != nullptr ? settings->proxies->flags : -1;
    refobj_release(held);
    return flags;
}

bool connector_same_smsc_address(connector_t *a, connector_t *b)
{
    // The host is compared without regard to case, the port as text: "2775" and "02775" differ,
    // and so do two host names that resolve to one address. A connector never matches itself.
    return a != nullptr && b != nullptr && a != b && a->type == CONNECTOR_TYPE_OUT &&
           b->type == CONNECTOR_TYPE_OUT && a->protocol == b->protocol && a->full_url != nullptr &&
           b->full_url != nullptr &&
           strcasecmp(vbuf_notnull(&a->full_url->host), vbuf_notnull(&b->full_url->host)) == 0 &&
           strcmp(vbuf_notnull(&a->full_url->port), vbuf_notnull(&b->full_url->port)) == 0;
}

bool connector_same_smsc_login(connector_t *a, connector_t *b)
{
    if (!connector_same_smsc_address(a, b))
        return false;
    const char *ua = connector_option_get(a, MGP_KEY_USERNAME);
    const char *ub = connector_option_get(b, MGP_KEY_USERNAME);
    // An empty system id matches nothing, so two connectors without a USERNAME do not count as one
    // account. The comparison is case-sensitive.
    return ua != nullptr && *ua != '\0' && ub != nullptr && strcmp(ua, ub) == 0;
}

// The list is searched under the hold, because its names belong to the set. The login comparison
// needs only the connectors' options, so it runs after the release, and also when a list exists
// but lacks sender. Passing arrival's own name gives false unless the list has it.
bool connector_reaches_same_smsc(connector_t *arrival, const char *sender)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(arrival, &settings);
    bool named = false;
    pbuf_t *names = settings != nullptr ? settings->dlr_connectors : nullptr;
    for (int i = 0; !named && sender != nullptr && i < pbuf_size(names); i++)
        named = strcmp(static_cast<const char *>(pbuf_getat(names, i)), sender) == 0;
    refobj_release(held);
    // Without DLR_CONNECTORS, one that binds to the same SMSC address as the same system
    // id is the same SMSC: a transmitter and a receiver of one account, as a rule.
    if (!named && sender != nullptr && arrival != nullptr)
        named = connector_same_smsc_login(arrival, connector_getbyname2(sender, 0));
    return named;
}

void connector_settings_renew(connector_t *connector)
{
    // A reading that was abandoned before publishing leaves its set unpublished.
    if (connector->settings != published(connector))
        connector_settings_free(connector->settings);
    // Readers keep getting the old set through the holder, so this one can be filled field by
    // field without locking.
    connector->settings = connector_settings_create();
}

void connector_settings_publish(connector_t *connector)
{
    // With nothing renewed, the holder already owns this set. Handing it over again would give one
    // set two owners, and the release of the first would free it under the second.
    if (connector->settings == published(connector))
        return;
    refcounter_set(connector->settings_holder, connector->settings, settings_free_void);
}
