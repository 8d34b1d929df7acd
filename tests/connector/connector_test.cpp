// Connector, instance and thread records: the registry by name, instance slots, display
// names, the option layers, thread views and the release paths (leaks and double frees
// show up under the sanitizers).
#include "connector/connector.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/errorfilter.h"
#include "connector/proxy.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"

namespace {

// The daemon registers both list types at start; so does this program.
const bool lists_registered = [] {
    // This lambda initializes a namespace-scope constant, so both list types are registered before
    // the first test body runs. Tests rely on that directly, for example when the replacements
    // list is created with LISTTYPE_LL.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    return true;
}();

// These numbers must match the option keys used by the code under test. Some keys, such as KEY_VP,
// are answered from a connector member and others, such as KEY_SERVICETYPE, from an option list,
// so a wrong number would silently test a different path.
const int KEY_VP = 18;
const int KEY_USERNAME = 22;
const int KEY_PASSWORD = 23;
const int KEY_ROUTE = 38;
const int KEY_SERVICETYPE = 41;
const int KEY_PROTOCOLID = 43;
const int KEY_REPLACEIFPRESENT = 44;

// Every connector a test registers is released by the shutdown pass and the registry's
// own free, as at daemon stop.
class ConnectorRegistry : public ::testing::Test {
protected:
    // The order matters: connectors_clear needs the connectors still in the array to move their
    // instances to deathrow, and only then is the array freed along with them. A test must
    // therefore not free a registered connector itself.
    void TearDown() override
    {
        connectors_clear();
        pbuf_free_ptr(&connectors);
        EXPECT_EQ(connector_tree, nullptr);
    }

    // The returned pointer is borrowed: after connector_add the registry owns the record, and it
    // stays valid until TearDown frees the array.
    static connector_t *add(const char *name)
    {
        connector_t *c = connector_create(name);
        connector_add(c);
        return c;
    }
};

TEST_F(ConnectorRegistry, CreatesInstancesAndFindsThemByNameAndSlot)
{
    connector_t *c = add("smsc1");
    ASSERT_NE(c, nullptr);
    // Type 1 is what connector_gettypestr prints as "IN", so a new connector starts out as an
    // incoming one.
    EXPECT_EQ(c->conntype, 1);
    EXPECT_NE(c->queue, nullptr);
    ASSERT_NE(c->dummychild, nullptr);
    // The display name is built from connector name and instance number, and the dummy child
    // carries the number -1.
    EXPECT_STREQ(connector_getdummychild(c)->nameno, "(smsc1,-1)");
    EXPECT_EQ(c->dummychild->instance, -1);

    // The instance number equals the slot index in c->children, so the first two instances get 0
    // and 1.
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->instance, 0);
    EXPECT_EQ(b->instance, 1);
    EXPECT_STREQ(a->nameno, "(smsc1,0)");
    EXPECT_EQ(c->current_instances, 2);
    // A new instance is IDLE with a dead reader, no bind type and cleared error fields.
    EXPECT_EQ(a->threadstate, KAXTHREADSTATE_IDLE);
    EXPECT_EQ(a->readerthreadstate, KAXTHREADSTATE_DEAD);
    EXPECT_EQ(a->bindtype, -1);
    EXPECT_EQ(a->lastlevel, -1);
    EXPECT_EQ(a->connector, c);
    ASSERT_NE(connectorchild_getinfo(a), nullptr);
    EXPECT_STREQ(a->info->name, "smsc1");

    EXPECT_EQ(connector_getchild(c, 0), a);
    EXPECT_EQ(connector_getchild(c, 1), b);
    // Index 2 is one past the last instance. The next check shows that -1 does not reach the dummy
    // child although that is its instance number; the dummy lives outside the slots.
    EXPECT_EQ(connector_getchild(c, 2), nullptr);
    EXPECT_EQ(connector_getchild(c, -1), nullptr);
    EXPECT_EQ(connector_getchild(c, 1000), nullptr);
    EXPECT_EQ(connector_getchild(nullptr, 0), nullptr);

    // The caller owns this array and has to free it. Both instances still belong to the connector
    // after that.
    pbuf_t *copy = connector_get_children(c);
    ASSERT_EQ(pbuf_size(copy), 2);
    EXPECT_EQ(pbuf_getat(copy, 0), a);
    EXPECT_EQ(pbuf_getat(copy, 1), b);
    pbuf_free(copy); // the array only, not the instances
    EXPECT_EQ(connector_get_children(nullptr), nullptr);

    EXPECT_EQ(connector_getbyname("smsc1"), c);
    EXPECT_STREQ(connector_name(c), "smsc1");
    EXPECT_EQ(connector_name(nullptr), nullptr);
}

TEST_F(ConnectorRegistry, CreateChildFillsTheLowestFreeSlot)
{
    connector_t *c = add("abc");
    // Slots 0, 1 and 2 are now taken, so emptying the middle one leaves a gap with an occupied
    // slot on either side.
    for (int i = 0; i < 3; i++)
        connector_createchild(c);
    // Slot 1 empties: its instance goes away.
    mutex_lock(c->childlock);
    // The pointer is taken before the slot is cleared, because it is needed for the destroy
    // afterwards. Clearing keeps the array length, so instance 2 stays at index 2. The slot is
    // already empty when the instance is destroyed, so no lookup by slot can return a freed
    // record.
    connectorchild_t *gone = (connectorchild_t *)pbuf_getat(c->children, 1);
    pbuf_clearat(c->children, 1);
    mutex_unlock(c->childlock);
    connectorchild_destroy(gone);
    ASSERT_EQ(connector_getchild(c, 1), nullptr);

    connectorchild_t *refill = connector_createchild(c);
    EXPECT_EQ(refill->instance, 1);
    EXPECT_EQ(connector_getchild(c, 1), refill);
    EXPECT_STREQ(refill->nameno, "(abc,1)");

    // With the gap refilled, slots 0 to 2 are full again and the next instance extends the array
    // at index 3.
    connectorchild_t *next = connector_createchild(c);
    EXPECT_EQ(next->instance, 3);
    EXPECT_EQ(connector_getchild(c, 3), next);
    // The counter follows creations here: 3 at first, 1 refill and 1 more give 5, although only
    // four instances are alive. Clearing a slot by hand and destroying its instance did not lower
    // it.
    EXPECT_EQ(c->current_instances, 5);
}

TEST_F(ConnectorRegistry, LookupIgnoresTrailingBlanksAndRemovedConnectors)
{
    connector_t *abc = add("abc");
    // One name is a prefix of the other, so a lookup that compared only the shorter length would
    // mix them up.
    connector_t *abcd = add("abcd");

    struct Case {
        const char *name;
        connector_t *expected;
    };
    // Blanks and tabs are ignored at the end only: "abc \t" finds abc, but " abc" finds nothing. A
    // name made of blanks alone and a null name also give nullptr.
    const Case cases[] = {
        {"abc", abc},    {"abc  ", abc},    {"abc \t", abc}, {"abcd", abcd}, {"ab", nullptr},
        {" abc", nullptr}, {"", nullptr}, {"   ", nullptr}, {nullptr, nullptr},
    };
    for (const Case &k : cases)
        EXPECT_EQ(connector_getbyname(k.name), k.expected) << (k.name ? k.name : "(null)");

    // The flag hides the connector without taking it out of the registry. With 1 as its second
    // argument connector_getbyname2 still returns it, and its neighbour abcd is unaffected.
    abc->flags2 |= CONNECTOR_FLAG2_REMOVED;
    EXPECT_EQ(connector_getbyname("abc"), nullptr);
    EXPECT_EQ(connector_getbyname2("abc ", 0), nullptr);
    EXPECT_EQ(connector_getbyname2("abc ", 1), abc);
    EXPECT_EQ(connector_getbyname("abcd"), abcd);
}

TEST_F(ConnectorRegistry, ForeachVisitsInstancesOfConnectorsStillConfigured)
{
    connector_t *kept = add("kept");
    connector_t *removed = add("removed");
    connectorchild_t *k0 = connector_createchild(kept);
    connectorchild_t *k1 = connector_createchild(kept);
    // This instance exists and sits in a slot, so it can be missing from the result only because
    // its connector is marked as removed.
    connector_createchild(removed);
    removed->flags2 |= CONNECTOR_FLAG2_REMOVED;

    std::vector<connectorchild_t *> seen;
    // The callback has to be a plain function pointer, so the lambda captures nothing and the
    // vector travels through the void pointer argument.
    connector_foreach([](connectorchild_t *cc, void *arg) {
        static_cast<std::vector<connectorchild_t *> *>(arg)->push_back(cc);
    }, &seen);
    // The exact comparison also fixes the order by slot and shows that the dummy children are not
    // visited.
    EXPECT_EQ(seen, (std::vector<connectorchild_t *>{k0, k1}));
}

TEST_F(ConnectorRegistry, ShutdownPassHandsInstancesToDeathrowOnce)
{
    connector_t *c = add("stop");
    connector_createchild(c);
    connector_createchild(c);
    connectors_clear();
    // Reading c is still valid here: the shutdown pass empties the tree and the slots, but the
    // connector record stays in the array until the fixture frees it.
    EXPECT_EQ(pbuf_size(c->deathrow), 2);
    EXPECT_EQ(c->dummychild, nullptr);
    EXPECT_EQ(c->parts, nullptr);
    EXPECT_EQ(connector_tree, nullptr);
    EXPECT_EQ(connector_getbyname("stop"), nullptr);
    // A second pass (the fixture's) adds nothing: each instance is destroyed once.
    connectors_clear();
    EXPECT_EQ(pbuf_size(c->deathrow), 2);
}

TEST_F(ConnectorRegistry, OrderByNameSortsAnArrayOfConnectors)
{
    // PBUF_NOFREE is needed because the connectors belong to the registry. If this array released
    // its elements, TearDown would free them a second time.
    pbuf_t *array = pbuf_create(4, 4, PBUF_NOFREE);
    connector_t *b = add("b");
    connector_t *a2 = add("a2");
    connector_t *a = add("a");
    pbuf_append(array, b);
    pbuf_append(array, a2);
    pbuf_append(array, a);
    // Added as b, a2, a, they come out as a, a2, b: a name sorts before a longer name that starts
    // with it.
    pbuf_sort(array, connector_order_by_name);
    EXPECT_EQ(pbuf_getat(array, 0), a);
    EXPECT_EQ(pbuf_getat(array, 1), a2);
    EXPECT_EQ(pbuf_getat(array, 2), b);
    pbuf_free(array);
}

// A connector freed on its own (not through the registry) releases its instances.
TEST(ConnectorLife, FreeReleasesInstancesAndConfiguration)
{
    // This connector is never passed to connector_add, so the test owns it and connector_free is
    // the only release.
    connector_t *c = connector_create("solo");
    c->protocol = PROTOCOL_SMPP;
    // The configuration strings must be heap copies, since the connector frees them. A literal
    // assigned here would be handed to the allocator.
    c->address = xstrdup("127.0.0.1:2775");
    c->default_protocolid = vbuf_createbuf("65");
    // An entry away from the first position in two of the three dimensions is filled, so a release
    // that only looked at the first element would leak it.
    c->addressinfo[1][0][1].address = vbuf_createbuf("4712");
    c->cdrfields = pbuf_create(2, 2, nullptr);
    pbuf_append(c->cdrfields, xstrdup("field"));
    // The list, its record and both prefix strings all pass to the connector, and the test keeps
    // no pointer to free them itself.
    c->settings->replacements = list_create(LISTTYPE_LL, nullptr, nullptr);
    replace_t *r = (replace_t *)kax_calloc(1, sizeof(replace_t));
    r->old_prefix = xstrdup("0");
    r->new_prefix = xstrdup("+31");
    list_insert(c->settings->replacements, r);
    connector_createchild(c);
    connector_createchild(c);
    connector_free(c);
    connector_free(nullptr);

    connector_t *p = connector_create("ptr");
    // The _ptr variant takes the address of the pointer so that it can also set it to null, which
    // leaves no stale pointer behind.
    connector_free_ptr(&p);
    EXPECT_EQ(p, nullptr);
}

TEST(ConnectorLife, ClearReleasesConfigurationAndKeepsTheRecordUsable)
{
    connector_t *c = connector_create("refresh");
    connectorchild_t *cc = connector_createchild(c);
    c->address = xstrdup("host:1");
    c->failover = xstrdup("other");
    c->route = vbuf_createbuf("r1");
    // Both values are set to 7, which is neither default, so the later checks for 3 and 1 prove
    // that clearing restores defaults instead of leaving the members alone or zeroing them.
    c->dcs_for_latin1 = 7;
    c->dcs_for_ia5 = 7;
    // The proxy settings are built by hand, including their lock and entry array. The array is
    // PBUF_NOFREE, so dropping it does not release the entry or its name; connector_clear has to
    // do that separately.
    c->settings->proxies = (proxyconfig_t *)kax_calloc(1, sizeof(proxyconfig_t));
    c->settings->proxies->lock = mutex_create();
    c->settings->proxies->entries = pbuf_create(2, 2, PBUF_NOFREE);
    proxyentry_t *e = (proxyentry_t *)kax_calloc(1, sizeof(proxyentry_t));
    e->name = xstrdup("partner");
    pbuf_append(c->settings->proxies->entries, e);
    connector_option_add(c, KEY_SERVICETYPE, "svc");

    connector_clear(c, 0);
    EXPECT_EQ(c->address, nullptr);
    EXPECT_EQ(c->failover, nullptr);
    EXPECT_EQ(c->route, nullptr);
    EXPECT_EQ(c->dcs_for_latin1, 3);
    EXPECT_EQ(c->dcs_for_ia5, 1);
    EXPECT_EQ(connector_option_get(c, KEY_SERVICETYPE), nullptr);
    // Identity, locks and instances stay for the refill.
    EXPECT_STREQ(c->name, "refresh");
    EXPECT_EQ(connector_getchild(c, 0), cc);
    // The old option is gone, yet a new one can be added at once without any further setup. A
    // return value of 0 means it was stored.
    EXPECT_EQ(connector_option_add(c, KEY_SERVICETYPE, "again"), 0);
    EXPECT_STREQ(connector_option_get(c, KEY_SERVICETYPE), "again");
    connector_free(c);
}

TEST(ConnectorLife, InstanceTakesSettingsOfItsConnector)
{
    connector_t *c = connector_create("limits");
    // The settings have to be in place before the instance is created, because it takes its own
    // transaction number, error filter and proxy flags from them at that point.
    c->first_trn = 17;
    c->error_limit_interval = 60;
    c->error_limit_maxcount = 5;
    c->settings->proxies = (proxyconfig_t *)kax_calloc(1, sizeof(proxyconfig_t));
    // The 0x2 bit belongs to the configuration alone. The instance keeps just the RAW and MULTI
    // bits, as the check on proxyinfo->flags shows.
    c->settings->proxies->flags = 0x2 | PROXY_FLAG_RAW | PROXY_FLAG_MULTI;
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_EQ(cc->trn, 17);
    ASSERT_NE(cc->error_limit, nullptr);
    EXPECT_EQ(cc->error_limit->interval, 60);
    EXPECT_EQ(cc->error_limit->maxcount, 5);
    EXPECT_EQ(cc->proxyinfo->flags, PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
    EXPECT_EQ(cc->proxyinfo->current, -1);

    // Without both limits there is no filter.
    c->error_limit_maxcount = 0;
    // The interval is still 60 here, so a single missing limit is enough to leave the filter out.
    EXPECT_EQ(connector_createchild(c)->error_limit, nullptr);
    connector_free(c);

    // An instance without a connector has no owner, so the test must destroy it itself. Its
    // display name falls back to "<unknown>".
    connectorchild_t *orphan = connectorchild_create(nullptr, 0);
    EXPECT_STREQ(orphan->nameno, "(<unknown>,0)");
    EXPECT_EQ(orphan->readerthreadstate, KAXTHREADSTATE_DEAD);
    connectorchild_destroy(orphan);
    connectorchild_destroy(nullptr);
}

// Links a master instance and a slave instance the way a proxy session does.
static void proxy_join(connectorchild_t *master, connectorchild_t *slave)
{
    // A link consists of two records, one in each instance's own list. Both are needed, because
    // connector_getmyproxycc looks at the entries of the instance it is given, and either side may
    // be destroyed first.
    pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(slave));
    pbuf_append(slave->proxyinfo->entries, proxyentryinfo_create(master));
}

TEST(ConnectorProxy, FirstPartnerAndUnlinkOnDestroy)
{
    // Each instance gets its own connector so that the three can be freed at different times.
    connector_t *in = connector_create("in");
    connector_t *out1 = connector_create("out1");
    connector_t *out2 = connector_create("out2");
    connectorchild_t *master = connector_createchild(in);
    connectorchild_t *s1 = connector_createchild(out1);
    connectorchild_t *s2 = connector_createchild(out2);
    EXPECT_EQ(connector_getmyproxycc(master), nullptr);
    EXPECT_EQ(connector_getmyproxycc(nullptr), nullptr);

    proxy_join(master, s1);
    proxy_join(master, s2);
    // With two partners the one linked first is returned. Seen from a slave, the only partner is
    // the master.
    EXPECT_EQ(connector_getmyproxycc(master), s1);
    EXPECT_EQ(connector_getmyproxycc(s2), master);

    // The first slave's connector goes: the master no longer names it.
    connector_free(out1);
    // Of the two entries only the one for s1 is removed, which makes s2 the first partner.
    EXPECT_EQ(pbuf_size(master->proxyinfo->entries), 1);
    EXPECT_EQ(connector_getmyproxycc(master), s2);

    // The master's connector goes before the remaining slave's: nothing dangles.
    connector_free(in);
    // The slave outlives its master here, so its list has to be emptied by the master's release;
    // otherwise it would still point to freed memory.
    EXPECT_EQ(pbuf_size(s2->proxyinfo->entries), 0);
    EXPECT_EQ(connector_getmyproxycc(s2), nullptr);
    connector_free(out2);
}

TEST(ConnectorOptions, DefaultAndForcedLayersReadTheirOwnMembers)
{
    connector_t *c = connector_create("opts");
    // VP comes from default_vp / force_vp; the minimum value means unset.
    EXPECT_EQ(connector_option_getint(c, KEY_VP, 7), 7);
    EXPECT_EQ(connector_foption_getint(c, KEY_VP, 8), 8);
    c->default_vp = 0;
    c->force_vp = 1440;
    // Zero is a real value and not a sign of "unset", so the default layer returns 0 and not the
    // fallback 7.
    EXPECT_EQ(connector_option_getint(c, KEY_VP, 7), 0);
    EXPECT_EQ(connector_foption_getint(c, KEY_VP, 8), 1440);

    // ROUTE and PROTOCOLID live in members; the forced layer has no ROUTE member.
    c->route = vbuf_createbuf("via-b");
    c->default_protocolid = vbuf_createbuf("65");
    c->force_protocolid = vbuf_createbuf("");
    // Starting at -1 makes it visible that the lookup writes the length: 5 for "via-b", without
    // the terminator, and 0 later when nothing is found.
    int len = -1;
    EXPECT_STREQ(connector_option_get2(c, KEY_ROUTE, &len), "via-b");
    EXPECT_EQ(len, 5);
    EXPECT_EQ(connector_option_getint(c, KEY_PROTOCOLID, -1), 65);
    EXPECT_EQ(connector_foption_getint(c, KEY_PROTOCOLID, -1), -1); // empty: the default
    connector_foption_add(c, KEY_ROUTE, "forced-route");
    // Without a ROUTE member the forced layer uses its option list. The "via-b" in c->route
    // belongs to the default layer and does not show through.
    EXPECT_STREQ(connector_foption_get(c, KEY_ROUTE), "forced-route");

    EXPECT_EQ(connector_option_get2(c, KEY_SERVICETYPE, &len), nullptr);
    EXPECT_EQ(len, 0);
    // The nonnull variant turns a missing option into an empty string, so its result can be used
    // as a string without a null check.
    EXPECT_STREQ(connector_option_getnonnull(c, KEY_SERVICETYPE), "");
    EXPECT_EQ(connector_option_add(c, KEY_SERVICETYPE, "svc"), 0);
    EXPECT_STREQ(connector_option_get(c, KEY_SERVICETYPE), "svc");
    connector_option_delete(c, KEY_SERVICETYPE);
    EXPECT_EQ(connector_option_get(c, KEY_SERVICETYPE), nullptr);
    EXPECT_EQ(connector_foption_addint(c, KEY_REPLACEIFPRESENT, 1), 0);
    EXPECT_EQ(connector_foption_getint(c, KEY_REPLACEIFPRESENT, 0), 1);
    connector_foption_delete(c, KEY_REPLACEIFPRESENT);
    EXPECT_EQ(connector_foption_getint(c, KEY_REPLACEIFPRESENT, 0), 0);

    // No connector: nothing, or the default.
    EXPECT_EQ(connector_option_get2(nullptr, KEY_ROUTE, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(connector_option_getint(nullptr, KEY_VP, 3), 3);
    EXPECT_STREQ(connector_foption_getnonnull(nullptr, KEY_ROUTE), "");
    // Connector and entry are both null here, so no layer can answer and the fallback 4 is
    // returned.
    EXPECT_EQ(connector_fqeoption_getint(nullptr, nullptr, KEY_VP, 4), 4);
    connector_free(c);
}

TEST(ConnectorOptions, ForcedBeforeEntryBeforeDefault)
{
    // A null string or INT_MIN means that the layer is not filled for this row. Zero could not
    // serve as that marker, because the last row needs it as a real forced value.
    struct Case {
        const char *forced, *entry, *deflt, *expected;
        int iforced, ientry, idefault, iexpected;
    };
    // The rows drop one layer after another from the front. In the last row the forced integer 0
    // wins over the fallback 99: a layer counts when it is present, whatever its value.
    const Case cases[] = {
        {"f", "e", "d", "f", 1, 2, 3, 1},
        {nullptr, "e", "d", "e", INT_MIN, 2, 3, 2},
        {nullptr, nullptr, "d", "d", INT_MIN, INT_MIN, 3, 3},
        {nullptr, nullptr, nullptr, nullptr, INT_MIN, INT_MIN, INT_MIN, 99},
        {"f", nullptr, nullptr, "f", 0, INT_MIN, INT_MIN, 0},
    };
    for (const Case &k : cases) {
        // Each row gets a fresh connector and entry, since options left over from the row before
        // would fill layers that are meant to be empty.
        connector_t *c = connector_create("prec");
        QE *qe = qe_create();
        if (k.forced)
            connector_foption_add(c, KEY_SERVICETYPE, k.forced);
        if (k.entry)
            qe_option_add(qe, KEY_SERVICETYPE, k.entry);
        if (k.deflt)
            connector_option_add(c, KEY_SERVICETYPE, k.deflt);
        if (k.iforced != INT_MIN)
            connector_foption_addint(c, KEY_REPLACEIFPRESENT, k.iforced);
        if (k.ientry != INT_MIN)
            qe_option_addint(qe, KEY_REPLACEIFPRESENT, k.ientry);
        if (k.idefault != INT_MIN)
            connector_option_addint(c, KEY_REPLACEIFPRESENT, k.idefault);

        const char *got = connector_fqeoption_get(c, qe, KEY_SERVICETYPE);
        if (k.expected == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, k.expected);
        // The 99 passed as fallback appears only in the row where all three integer layers are
        // empty.
        EXPECT_EQ(connector_fqeoption_getint(c, qe, KEY_REPLACEIFPRESENT, 99), k.iexpected);
        // Without the forced layer: the entry, else the default layer.
        const char *qeonly = connector_qeoption_get(c, qe, KEY_SERVICETYPE);
        // The forced value plays no part in this lookup. The first row expects "e" although "f" is
        // forced, and the last row expects nothing at all.
        const char *want = k.entry ? k.entry : k.deflt;
        if (want == nullptr)
            EXPECT_EQ(qeonly, nullptr);
        else
            EXPECT_STREQ(qeonly, want);
        qe_free0(qe);
        connector_free(c);
    }
}

TEST(ConnectorOptions, EntryLookupsTakeMembersOnlyThroughTheForcedPath)
{
    connector_t *c = connector_create("members");
    QE *qe = qe_create();
    // Only members are set and the default option list stays empty, so the two lookups below must
    // differ: the plain one finds nothing and the forced one falls back to the member.
    c->route = vbuf_createbuf("member-route");
    c->default_vp = 30;
    // The plain entry lookup reads the default list, not the ROUTE member.
    EXPECT_EQ(connector_qeoption_get(c, qe, KEY_ROUTE), nullptr);
    EXPECT_STREQ(connector_fqeoption_get(c, qe, KEY_ROUTE), "member-route");
    EXPECT_EQ(connector_fqeoption_getint(c, qe, KEY_VP, -1), 30);
    // An option on the entry itself comes before the member, so from here on both lookups agree.
    qe_option_add(qe, KEY_ROUTE, "entry-route");
    EXPECT_STREQ(connector_qeoption_get(c, qe, KEY_ROUTE), "entry-route");
    EXPECT_STREQ(connector_fqeoption_get(c, qe, KEY_ROUTE), "entry-route");
    qe_free0(qe);
    connector_free(c);
}

// The record every plug-in is handed: the connector's user name and level, never its
// password.
TEST(ConnectorInfo, CopiesUserNameAndLevelButNoPassword)
{
    connector_t *c = connector_create("plug");
    c->loglevel = 4;
    connector_option_add(c, KEY_USERNAME, "user");
    connector_option_add(c, KEY_PASSWORD, "secret");
    connectorchild_t *cc = connector_createchild(c);
    connectorinfo_t *info = connectorchild_getinfo(cc);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->instance, 0);
    EXPECT_EQ(info->loglevel, 4);
    EXPECT_STREQ(vbuf_tostring(&info->username), "user");
    // A password is configured above, and the copy still has none. This must hold whenever fields
    // are added to the record.
    EXPECT_EQ(vbuf_length(&info->password), 0);
    EXPECT_TRUE(connectorinfo_logcheck(info, XLOG_INFO));
    // The facility bits are combined with the level and must be ignored when comparing. At level 4
    // an INFO message passes with or without them, while DEBUG is rejected.
    EXPECT_TRUE(connectorinfo_logcheck(info, XLOG_FAC_PLUGIN | XLOG_INFO));
    EXPECT_FALSE(connectorinfo_logcheck(info, XLOG_FAC_PLUGIN | XLOG_DEBUG));
    // Without a record there is no level to compare with, so even DEBUG2 passes.
    EXPECT_TRUE(connectorinfo_logcheck(nullptr, XLOG_DEBUG2));
    EXPECT_EQ(connectorinfo_create(nullptr), nullptr);
    connector_free(c);
}

TEST(ConnectorThreadView, CopiesWhatTheFlagsSelect)
{
    connector_t *c = connector_create("view");
    // The limits and the three flag words all differ, so a value copied into the wrong field would
    // show up below.
    c->opsmaxoutstanding = 10;
    c->opsmaxpending = 20;
    c->flags = 0x1;
    c->flags2 = 0x2;
    c->flags3 = 0x4;
    connectorchild_t *cc = connector_createchild(c);
    cc->flags = CC_FLAG_ABORT;
    cc->bindtype = BINDTYPE_TRX;
    pbuf_append(cc->opssent, cc); // any pointer counts
    pbuf_append(cc->pending_replies, nullptr);

    // Creation takes the times only.
    connectorthread_t *ct = connectorthread_create(cc, 1);
    EXPECT_EQ(ct->flags, 1);
    EXPECT_EQ(ct->cc, cc);
    EXPECT_EQ(ct->state, KAXTHREADSTATE_NULL);
    EXPECT_NE(ct->now.wallclock.tv_sec, 0);
    // The next due time lies one second after the creation time.
    EXPECT_EQ(ct->next.tv_sec, ct->now.wallclock.tv_sec + 1);

    // The second argument is a bit mask. Bit 1 selects states, flags and limits, and bit 2 selects
    // the counts, which therefore remain 0 after this call.
    ct_update2(ct, 1);
    EXPECT_EQ(ct->state, KAXTHREADSTATE_IDLE);
    EXPECT_EQ(ct->reader_state, KAXTHREADSTATE_DEAD);
    EXPECT_EQ(ct->cc_flags, CC_FLAG_ABORT);
    EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
    EXPECT_EQ(ct->opsmaxoutstanding, 10);
    EXPECT_EQ(ct->opsmaxpending, 20);
    EXPECT_EQ(ct->connector_flags[0], 0x1);
    EXPECT_EQ(ct->connector_flags[1], 0x2);
    EXPECT_EQ(ct->connector_flags[2], 0x4);
    EXPECT_EQ(ct->opssent, 0); // counts need bit 2

    ct_update2(ct, 2);
    EXPECT_EQ(ct->opssent, 1);
    // The null appended to pending_replies does not show up in this count.
    EXPECT_EQ(ct->pending_messages, 0);

    // The adaptive window replaces both limits.
    cc->wsinfo = (cc_windowsize_t *)kax_calloc(1, sizeof(cc_windowsize_t));
    cc->wsinfo->ws = 3;
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 3);
    EXPECT_EQ(ct->opsmaxpending, 3);

    static int freed;
    // A static variable keeps its value if the test is repeated in the same process, so the count
    // is reset first.
    freed = 0;
    ct->protoinfo = &freed;
    // The release function receives protoinfo itself, here the address of the counter. A final
    // value of 1 proves that it ran exactly once.
    ct->protoinfo_free = [](void *p) { ++*static_cast<int *>(p); };
    connectorthread_free_ptr(&ct);
    EXPECT_EQ(ct, nullptr);
    EXPECT_EQ(freed, 1);
    connectorthread_free(nullptr);
    pbuf_clear(cc->opssent);
    connector_free(c);
}

TEST(ConnectorNames, TablesGiveTheTextsOfLogsAndStatistics)
{
    // The four functions share one signature, so a function pointer in each row lets a single loop
    // check all the tables.
    struct Case {
        const char *(*func)(int);
        int value;
        const char *text;
    };
    // Unknown values never give null. Gaps such as state 6 or protocol 21 and values outside the
    // table such as -1 give an empty string, whereas the type function answers "UNK".
    const Case cases[] = {
        {connector_gettypestr, 1, "IN"},
        {connector_gettypestr, 2, "OUT"},
        {connector_gettypestr, 0, "UNK"},
        {connector_gettypestr, 3, "UNK"},
        {connector_getprotocolstr, PROTOCOL_NONE, "NONE"},
        {connector_getprotocolstr, PROTOCOL_SMPP, "SMPP"},
        {connector_getprotocolstr, 12, "cdr"},
        {connector_getprotocolstr, 18, "CMG"},
        {connector_getprotocolstr, 20, "ROUTE"},
        {connector_getprotocolstr, 21, ""},
        {connector_getprotocolstr, 22, ""},
        {connector_getprotocolstr, -1, ""},
        {connector_getstatestr, KAXTHREADSTATE_CONNECTED, "CONN"},
        {connector_getstatestr, KAXTHREADSTATE_IDLE, "IDLE"},
        {connector_getstatestr, KAXTHREADSTATE_ERROR, "ERROR"},
        {connector_getstatestr, KAXTHREADSTATE_DEAD, "DEAD"},
        {connector_getstatestr, KAXTHREADSTATE_BOUND, "BOUND"},
        {connector_getstatestr, 0, ""},
        {connector_getstatestr, 6, ""},
        {connector_getstatestr, 9, ""},
        {connector_geteventstr, CONNECTOR_EVENT_CONNECT, "CONNECT"},
        {connector_geteventstr, CONNECTOR_EVENT_EXECFAIL, "EXECFAIL"},
        {connector_geteventstr, CONNECTOR_EVENT_DELETE, "DELETE"},
        {connector_geteventstr, 16, ""},
    };
    for (const Case &k : cases)
        EXPECT_STREQ(k.func(k.value), k.text) << k.value;
}

} // namespace
