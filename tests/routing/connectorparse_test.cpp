/*
 * Checks how the values of connector configuration keys become the structures a connector works
 * with: partner lists, prefix replacements, substitutions, address lists, plug-ins, URL handlers
 * and driver libraries. The direct tests pass hand-made value lists or plain text to one parser,
 * compare the result entry by entry and free it with the matching call. The section tests read a
 * configuration text, create the connector under the section's name and then run
 * connector_read_parsed_options, to see which member a key ends up in. The fixture fakes the
 * plug-ins through global function pointers for the length of a test. Log capture starts before
 * the call under test and is read after it.
 */
#include "routing/connectorparse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/errorfilter.h"
#include "connector/proxy.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/vbuftype.h"
#include "support/sectionfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The list hands its elements to this callback as void pointers, so the wrapper gives them back
// their type before vbuf_destroy.
void free_vbuf(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

// The values of a list key as the section getter gives them.
struct Values {
    // The list owns the buffers through free_vbuf, so freeing it in the destructor releases them
    // too. The two 2s are no upper limit: UrlHandlerLines puts four lines in. An empty vector
    // gives a list without entries, not a null pointer, and the parsers are tested with that as
    // well.
    explicit Values(std::vector<std::string> texts) : pbuf(pbuf_create(2, 2, free_vbuf))
    {
        for (const std::string &t : texts)
            pbuf_append(pbuf, vbuf_createbuf(t.c_str()));
    }
    ~Values() { pbuf_free(pbuf); }
    pbuf_t *pbuf;
};

// Copies the pairs out in the order list_foreach visits them, so that a whole list can be compared
// at once and still be freed afterwards. Both prefixes must be non-null, because std::string is
// built from them; an empty prefix is fine.
std::vector<std::pair<std::string, std::string>> replacements(list_t *list)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The callback is a plain function pointer, so the lambda can capture nothing and the vector
    // travels through the void pointer argument.
    list_foreach(
        list,
        [](void *item, void *arg) {
            auto *r = static_cast<replace_t *>(item);
            static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(
                r->old_prefix, r->new_prefix);
        },
        &out);
    return out;
}

// The entries are cleared while the list still exists, and the list itself goes last. The order
// can't be turned round.
void free_replacements(list_t *list)
{
    connector_clear_replacements(list);
    list_destroy(list);
}

// For lists whose entries are plain C strings, such as the domain lists. A list of vbuf_t, like
// the one in Values, can't be read with it, because the cast is not checked.
std::vector<std::string> strings(const pbuf_t *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.emplace_back(static_cast<const char *>(pbuf_getat(list, i)));
    return out;
}

// Adds two fake plug-in hooks to the section fixture. Both hooks are global, so SetUp installs
// them once the base fixture is ready and TearDown clears them before the base fixture ends; left
// in place, they would answer plug-in lookups in tests that know nothing of p1 and p2.
class ConnectorParseTest : public ConnectorSectionTest {
protected:
    void SetUp() override
    {
        ConnectorSectionTest::SetUp();
        plugin_lookup.find = find_plugin;
        plugin_dispatch.have = have_plugin;
    }
    void TearDown() override
    {
        plugin_lookup.find = nullptr;
        plugin_dispatch.have = nullptr;
        ConnectorSectionTest::TearDown();
    }
    // The braces zero all members before the queue is set. A null queue is what makes a plug-in
    // count as configured but not running, which is how p3 is made.
    static http_pluginconfig_t make_plugin(pluginq_t *queue)
    {
        http_pluginconfig_t p{};
        p.queue = queue;
        return p;
    }
    // Plug-ins p1 (with a before-route call) and p2 run; p3 is configured but not started.
    static http_pluginconfig_t *find_plugin(const char *name)
    {
        // Function-local statics keep one address per plug-in for the whole run, and the tests
        // depend on that: they compare a parsed pluginconfig with find_plugin("p1") by pointer.
        static pluginq_t q1 = [] { pluginq_t q{}; q.name = (char *)"p1"; return q; }();
        static pluginq_t q2 = [] { pluginq_t q{}; q.name = (char *)"p2"; return q; }();
        static http_pluginconfig_t p1 = make_plugin(&q1), p2 = make_plugin(&q2),
                                   p3 = make_plugin(nullptr);
        // The name must not be null here. A name other than the three known ones gives null, which
        // is how "unknown" and "nope" come to be missing plug-ins.
        std::string n = name;
        return n == "p1" ? &p1 : n == "p2" ? &p2 : n == "p3" ? &p3 : nullptr;
    }

    // Compares by address, which works because find_plugin gives the same object on each call.
    // With this answer a list holding p1 gets the before-route flag, and a list of p2 alone gets
    // no flag.
    static int have_plugin(http_pluginconfig_t *plugin, int function)
    {
        return plugin == find_plugin("p1") && function == PLUGIN_FUNC_BEFORE_ROUTE;
    }
};

// The closing bracket follows the body directly, so a body that is not empty must end with a
// newline. For example sect("h", "A=1\n") gives "CONNECTOR h <\nA=1\n>\n". An empty body still
// gives a complete section, which the dll_none case needs.
std::string sect(const std::string &name, const std::string &body)
{
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// Names are separated by commas or blanks, and a mode may follow a name after a slash. Two or more
// names without a mode get ORDER, as "a, b" shows. A mode word has to match as a whole: "a/LB b"
// ends the list at LB, while LBX and XY are unknown and leave the flags at 0 but keep the name.
TEST_F(ConnectorParseTest, ProxyPartnerLists)
{
    struct Case {
        const char *text;
        std::vector<std::string> names;
        int flags;
    } cases[] = {
        {"a, b", {"a", "b"}, PROXYCONFIG_ORDER},
        {"a, b/LB", {"a", "b"}, PROXYCONFIG_LB},
        {"a/MULTI", {"a"}, PROXYCONFIG_MULTI},
        {"a/XY", {"a"}, 0},
        {"a/LBX", {"a"}, 0},
        {" a,,b  c ", {"a", "b", "c"}, PROXYCONFIG_ORDER},
        {"a/LB b", {"a"}, 0},  // the mode ends the list: b and the mode are ignored
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        proxyconfig_t *config = proxy_parse(k.text);
        ASSERT_NE(config, nullptr);
        std::vector<std::string> names;
        for (int i = 0; i < pbuf_size(config->entries); i++) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(config->entries, i));
            names.emplace_back(e->name);
            // Parsing stores names only. The pointer stays null even though the name may belong to
            // a connector that is read later.
            EXPECT_EQ(e->connector, nullptr);
        }
        EXPECT_EQ(names, k.names);
        EXPECT_EQ(config->flags, k.flags);
        EXPECT_EQ(config->next, 0);
        EXPECT_NE(config->lock, nullptr);
        proxy_clear(config);
    }
    // Empty and null text both give a null configuration and not one without entries, so a caller
    // has to test the pointer before it looks at entries.
    EXPECT_EQ(proxy_parse(""), nullptr);
    EXPECT_EQ(proxy_parse(nullptr), nullptr);
}

TEST_F(ConnectorParseTest, PrefixReplacementLists)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::vector<std::string> values;
        Pairs entries;
    } cases[] = {
        {{"0046/0, 00/+"}, {{"0046", "0"}, {"00", "+"}}},
        {{"12 34/5"}, {{"1234", "5"}}},  // blanks never become part of a prefix
        {{"0046"}, {}},
        {{"0046, 47/8"}, {{"47", "8"}}},
        {{"\\//x"}, {{"/", "x"}}},
        {{"/44"}, {{"", "44"}}},
        {{"1\\,2/3\\ 4"}, {{"1,2", "3 4"}}},
        {{"a/b/c/d"}, {{"a", "b"}, {"c", "d"}}},
        {{"a/b/c"}, {{"a", "b"}}},
        {{"1/2", "3/4"}, {{"1", "2"}, {"3", "4"}}},  // values in order
        {{"12\\"}, {}},  // a trailing escape reads nothing past the value
        {{"1/2\\"}, {{"1", "2"}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.values[0]);
        Values v(k.values);
        list_t *list = connector_parsereplacelist(v.pbuf);
        // When no usable pair is left the parser returns null, so there is nothing to compare and
        // nothing to free.
        if (k.entries.empty()) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(replacements(list), k.entries);
        free_replacements(list);
    }
    // A fresh record holds empty strings and not null pointers, so code that reads the prefixes,
    // like replacements above, needs no null test.
    replace_t *r = replace_create();
    EXPECT_STREQ(r->old_prefix, "");
    EXPECT_STREQ(r->new_prefix, "");
    replace_destroy(r);
}

TEST_F(ConnectorParseTest, SubstitutionListsAndTheDestinationPattern)
{
    // For 004612 the first rule turns the leading 00 into + and gives +4612. The second then sees
    // that result and turns +46 into 0, which gives 012. With the rules swapped, the second rule
    // would find no +46 to replace.
    Values subs({"s/^00/+/", "s/^\\+46/0/"});
    sublist_t *list = connector_parseregexplist(subs.pbuf);
    ASSERT_NE(list, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(sublist_exec(list, "004612", &out), 2);  // applied in order
    EXPECT_EQ(buf_text(&out), "012");
    vbuf_freeptr(&out);
    sublist_free(list);
    // A value list without entries gives null from both the substitution parser and the pattern
    // compiler below.
    Values none({});
    EXPECT_EQ(connector_parseregexplist(none.pbuf), nullptr);

    connector_t *c = make("c", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    Values patterns({"46.*", "47.*"});
    // The two values become one compiled pattern that matches if either value does, so the caller
    // keeps and frees a single code.
    pcre2_code *code = (pcre2_code *)connector_compile_regexplist(c, patterns.pbuf);
    ASSERT_NE(code, nullptr);
    // The match data is sized from the pattern, so a match returns at least 1 and a miss returns a
    // negative code. It is made and freed per call, because the code object alone holds no result.
    auto matches = [code](const char *s) {
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
        int rc = pcre2_match(code, (PCRE2_SPTR)s, PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        return rc > 0;
    };
    EXPECT_TRUE(matches("4612"));
    EXPECT_TRUE(matches("4712"));
    EXPECT_FALSE(matches("1246"));  // anchored at the start
    pcre2_code_free(code);
    // The first pattern has an unclosed group. The second would compile alone, but one broken
    // value refuses the whole list, so a section can't end up checking against half of its
    // patterns.
    Values broken({"46(", "47"});
    EXPECT_EQ(connector_compile_regexplist(c, broken.pbuf), nullptr);
    EXPECT_EQ(connector_compile_regexplist(c, none.pbuf), nullptr);
}

// Covers three parsers whose answer to empty input differs: the pool and domain lists are null
// when no name was given, while the address list exists and has no entries.
TEST_F(ConnectorParseTest, PoolsDomainsAndAddresses)
{
    connector_t *c = make("c", PROTOCOL_SMTP, CONNECTOR_TYPE_IN);
    Values names({"pool_a", "pool_b"});
    pbuf_t *pools = connector_findsatpools(c, names.pbuf);
    // The list exists once a name was given; unknown pools leave empty places.
    ASSERT_NE(pools, nullptr);
    for (int i = 0; i < pbuf_size(pools); i++)
        EXPECT_EQ(pbuf_getat(pools, i), nullptr);
    pbuf_free(pools);
    Values none({});
    EXPECT_EQ(connector_findsatpools(c, none.pbuf), nullptr);

    // Comma, blank and tab all separate, and the comma at the end adds no empty fourth entry.
    pbuf_t *domains = connector_parsedomains("a.example, b.example\tc.example,");
    EXPECT_EQ(strings(domains), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    pbuf_free(domains);
    EXPECT_EQ(connector_parsedomains(" , "), nullptr);

    struct Case {
        const char *text;
        int entries; // -1: refused
        const char *line;
    } cases[] = {
        {"10.0.0.0/8, ::1", 2, nullptr},
        {"192.168.1.1 fe80::1/64", 2, nullptr},
        {"", 0, nullptr},
        {" ,, ", 0, nullptr},
        {"10.0.0.x", -1, "Parse error at pos 7 in `10.0.0.x'"},
        {"10.0.0.1/", -1, "Parse error at pos 8"},
        {"10.0.0.1/x", -1, "Parse error at pos 8"},
        {"abc.def", -1, "Can't parse address abc.def"},
        {"10.0.0.1/99999999999999999999", -1, "Can't parse address 10.0.0.1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Capture starts again for each row, so a message from an earlier row can't satisfy this
        // one.
        log_capture();
        pbuf_t *ips = connector_parseips(k.text);
        std::vector<std::string> lines = captured_lines();
        if (k.entries < 0) {
            EXPECT_EQ(ips, nullptr);
            EXPECT_TRUE(logged(lines, k.line));
            continue;
        }
        ASSERT_NE(ips, nullptr);
        EXPECT_EQ(pbuf_size(ips), k.entries);
        pbuf_free(ips);
    }
}

// Plug-ins are separated by commas and may also be spread over several values of the key. The
// argument starts after the first colon and may hold more colons, so "p2:a:b" gives p2 the
// argument "a:b".
TEST_F(ConnectorParseTest, PluginLists)
{
    connector_t *c = make("c", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    Values two({"p1:xyz, p2"});
    int flags = 0;
    pbuf_t *usages = connector_loadplugins(c, two.pbuf, &flags);
    ASSERT_NE(usages, nullptr);
    ASSERT_EQ(pbuf_size(usages), 2);
    auto *u1 = static_cast<pluginusage_t *>(pbuf_getat(usages, 0));
    auto *u2 = static_cast<pluginusage_t *>(pbuf_getat(usages, 1));
    EXPECT_EQ(u1->pluginconfig, find_plugin("p1"));
    EXPECT_EQ(buf_text(&u1->arg), "xyz");
    EXPECT_EQ(u2->pluginconfig, find_plugin("p2"));
    EXPECT_EQ(vbuf_length(&u2->arg), 0);
    EXPECT_EQ(flags, CONNECTOR_PLUGINS_BEFORE_ROUTE);
    pbuf_free(usages);

    Values only_p2({"p2:a:b"});
    // Set back to 0 because the first call left the before-route bit here; otherwise the check for
    // p2 could see the bit of p1.
    flags = 0;
    usages = connector_loadplugins(c, only_p2.pbuf, &flags);
    ASSERT_NE(usages, nullptr);
    EXPECT_EQ(buf_text(&static_cast<pluginusage_t *>(pbuf_getat(usages, 0))->arg), "a:b");
    EXPECT_EQ(flags, 0);
    pbuf_free(usages);

    // One missing plug-in refuses the whole list, even when the ones before it were found: p1 and
    // p2 exist in the first row and the result is still null.
    struct Case {
        std::vector<std::string> values;
        const char *missing;
    } cases[] = {
        {{"p1,p2,unknown"}, "unknown"},
        {{"p1", "p3"}, "p3"},  // configured, but its queue does not run
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.missing);
        Values v(k.values);
        log_capture();
        EXPECT_EQ(connector_loadplugins(c, v.pbuf, &flags), nullptr);
        EXPECT_TRUE(logged(captured_lines(), std::string("Connector c can't load plugin ") +
                                                 k.missing));
    }
}

// A line has the form prefix:file, with an optional function name after a second colon. A relative
// file is taken from the base directory and an absolute one stays as it is. A handler that can't
// be loaded is still put in the list and carries HTTP_PLUGINCONFIG_FAILED, so code that walks the
// list must look at that flag.
TEST_F(ConnectorParseTest, UrlHandlerLines)
{
    Values lines({"/hook:lib.so:handler", "/abs:" ZOV_TESTDRIVER, "/p:script.pl", "nocolon"});
    pbuf_t *handlers = connector_parse_urlhandlers(lines.pbuf);
    ASSERT_NE(handlers, nullptr);
    ASSERT_EQ(pbuf_size(handlers), 3);  // the line without the form gives nothing
    auto *hook = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, 0));
    EXPECT_EQ(buf_text(&hook->prefix), "/hook");
    EXPECT_EQ(std::string(hook->filename), logs_.base() + "/lib.so");
    EXPECT_STREQ(hook->funcname, "handler");
    EXPECT_NE(hook->flags & HTTP_PLUGINCONFIG_FAILED, 0);  // no such library
    auto *abs = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, 1));
    EXPECT_STREQ(abs->filename, ZOV_TESTDRIVER);
    EXPECT_EQ(abs->funcname, nullptr);
    EXPECT_EQ(abs->flags & HTTP_PLUGINCONFIG_FAILED, 0);
    auto *pl = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, 2));
    EXPECT_NE(pl->flags & HTTP_PLUGINCONFIG_FAILED, 0);  // no PERL_SERVER
    // The list does not free its entries, so the handlers are freed one by one while the list can
    // still give their addresses.
    for (int i = 0; i < pbuf_size(handlers); i++)
        http_pluginconfig_free(static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, i)));
    pbuf_free(handlers);
}

// A refresh reads its sections before its configuration is put in use: PERL_SERVER comes
// from the configuration being read.
TEST_F(ConnectorParseTest, UrlHandlersTakePerlServerFromTheConfigurationBeingRead)
{
    std::string perl = logs_.base() + "/perlserver";
    write_file(perl, "#!/bin/sh\n");
    chmod(perl.c_str(), 0755);
    // PERL_SERVER is a global key, so it stands before the section. Its value is a bare name, and
    // the check below expects it completed with the base directory.
    read("PERL_SERVER=perlserver\n" + sect("h", "URLHANDLER=/p:script.pl\n"));
    connector_t *h = make("h", PROTOCOL_HTTP, CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_read_parsed_options(section("h"), &ctx()), 0);
    ASSERT_NE(h->urlhandlers, nullptr);
    ASSERT_EQ(pbuf_size(h->urlhandlers), 1);
    auto *pl = static_cast<http_pluginconfig_t *>(pbuf_getat(h->urlhandlers, 0));
    EXPECT_EQ(pl->flags & HTTP_PLUGINCONFIG_FAILED, 0);
    EXPECT_EQ(pl->lang, HTTP_PLUGIN_LANG_EEI);
    EXPECT_EQ(buf_text(&pl->eei_server), perl);
    EXPECT_EQ(buf_text(&pl->prefix), "/p");
}

// connector_openlibrary returns 1 on success and 0 on failure. The last argument is handed to the
// library as its configuration; the test driver picks its transport by it, which lets one library
// show both cases.
TEST_F(ConnectorParseTest, DriverLibraries)
{
    connector_t *c = make("dll", PROTOCOL_DLL, CONNECTOR_TYPE_OUT);

    // The library decides whether it brings its own transport.
    ASSERT_EQ(connector_openlibrary(c, ZOV_TESTDRIVER, "0"), 1);
    protodriver_t *d = c->protodriver;
    ASSERT_NE(d, nullptr);
    EXPECT_NE(c->dllhandle, nullptr);
    EXPECT_EQ(d->flags, 0);
    EXPECT_NE(d->shutdown, nullptr);
    EXPECT_NE(d->encodemessage, nullptr);
    EXPECT_EQ(d->encodelogin, nullptr);
    EXPECT_EQ(d->funcexists[PROTODRIVER_ENCODEMESSAGE], 1);
    EXPECT_EQ(d->funcexists[PROTODRIVER_ENCODELOGIN], 0);
    // The built-in HTTP transport stands in.
    EXPECT_NE(d->transport_init, nullptr);
    // funcexists goes with the function pointers after the built-in transport has been filled in:
    // write is null and has 0, while the read2 entry is 1.
    EXPECT_NE(d->write2, nullptr);
    EXPECT_EQ(d->write, nullptr);
    EXPECT_EQ(d->funcexists[PROTODRIVER_READ2], 1);
    EXPECT_EQ(d->funcexists[PROTODRIVER_WRITE], 0);

    // Opening again refills the driver record the connector already has, so the pointer d taken
    // above shows the new state.
    ASSERT_EQ(connector_openlibrary(c, ZOV_TESTDRIVER, "1"), 1);
    EXPECT_EQ(d->flags, PROTODRIVER_FLAG_OWN_TRANSPORT);
    EXPECT_NE(d->write, nullptr);
    EXPECT_NE(d->read2, nullptr);
    EXPECT_EQ(d->transport_init, nullptr);  // the library's own, which it lacks
    EXPECT_EQ(d->funcexists[PROTODRIVER_WRITE], 1);
    EXPECT_EQ(d->funcexists[PROTODRIVER_TRANSPORT_INIT], 0);
    // With a write of its own the library keeps its transport.
    connector_protodriver_setdefault(c);
    EXPECT_EQ(d->transport_init, nullptr);

    log_capture();
    EXPECT_EQ(connector_openlibrary(c, "/nonexistent/driver.so", ""), 0);
    EXPECT_TRUE(logged(captured_lines(), "dll Can't open library: /nonexistent/driver.so"));
    // The math library can be opened but has no driver_setup, so this reaches the symbol lookup, a
    // later step than the missing file above. The message goes to stderr and not to the log, hence
    // the other kind of capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(connector_openlibrary(c, "libm.so.6", ""), 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Can't find driver_setup: "));
    log_capture();
    EXPECT_EQ(connector_openlibrary(c, "driver.pl", ""), 0);
    EXPECT_TRUE(logged(captured_lines(), "dll uses perl which requires PERL_SERVER to be set"));

    // Without instances nothing is opened.
    connector_t *idle = make("idle", PROTOCOL_DLL, CONNECTOR_TYPE_OUT);
    idle->instances = 0;
    // The return value is 1 although the file does not exist. Success here doesn't mean that a
    // library is loaded; the null dllhandle tells that.
    EXPECT_EQ(connector_openlibrary(idle, "/nonexistent/driver.so", ""), 1);
    EXPECT_EQ(idle->dllhandle, nullptr);
}

// A reset copies the connector's retry and error limit settings into its instances but leaves
// alone what an instance has recorded about past failures. The counters of a are set to odd values
// first so that an overwritten one would show.
TEST_F(ConnectorParseTest, ResetRetryRederivesEachInstance)
{
    connector_t *c = make("c", PROTOCOL_SMPP, CONNECTOR_TYPE_OUT);
    c->retrytime = 7;
    c->maxfailedconnects = 5;
    c->error_limit_interval = 60;
    c->error_limit_maxcount = 4;
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->retrytime = 99;
    a->failedconnects = 3;
    a->lastlevel = 1;
    a->lastcommand = (mgp_operation_t)4;
    a->lasterror = 8;
    connector_resetretry(c);
    for (connectorchild_t *cc : {a, b}) {
        EXPECT_EQ(cc->retrytime, 7);
        EXPECT_EQ(cc->maxfailedconnects, 5);
        ASSERT_NE(cc->error_limit, nullptr);
        EXPECT_EQ(cc->error_limit->interval, 60);
        EXPECT_EQ(cc->error_limit->maxcount, 4);
    }
    EXPECT_EQ(a->failedconnects, 3);
    EXPECT_EQ(a->lastlevel, 1);
    EXPECT_EQ(a->lasterror, 8);

    // A count of 0 switches the limit off: the instance's error_limit object goes away and its
    // pointer becomes null, so code must read the pointer again after a reset.
    c->error_limit_maxcount = 0;
    connector_resetretry(c);
    EXPECT_EQ(a->error_limit, nullptr);
}

// The section reading: each key lands where it belongs, and a value that does not parse
// abandons the section where the key demands it.
TEST_F(ConnectorParseTest, SectionKeysFillTheConnector)
{
    read(sect("proxy", "PROXY=a, b\nPROXYRAW=c\nREPLACEPREFIX=00/+\nREPLACEPREFIX=0046/0\n"
                       "REPLACEPREFIX_SOURCEADDR_IN=1/2\nREGEXP_MESSAGE=s/a/b/\n"
                       "VALID_DESTADDR_IN=46.*\nVALID_DESTADDR_IN=47.*\nSATPOOL_LOOKUP=x\n"
                       "PLUGIN=p1:arg\n") +
         sect("smtp", "LOCALDOMAINS=a.example\nLOCALIPS=127.0.0.1\n") +
         sect("smtp_mms", "DEFAULT_MSGTYPE=7\n") +
         sect("out", "PROXY=a\nLOCALIPS=127.0.0.1\n") + sect("half", "LOCALDOMAINS=a.example\n") +
         sect("badips", "LOCALDOMAINS=a.example\nLOCALIPS=10.0.0.x\n") +
         sect("badpattern", "VALID_DESTADDR_IN=46(\n") + sect("badplugin", "PLUGIN=p1,nope\n") +
         sect("handler_in", "URLHANDLER=/h:lib.so\n") + sect("dll_none", "") +
         sect("dll", std::string("LIBRARY=") + ZOV_TESTDRIVER + "\nLIBRARY_CONFIG=1\n"));

    connector_t *p = make("proxy", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_read_parsed_options(section("proxy"), &ctx()), 0);
    ASSERT_NE(p->settings->proxies, nullptr);
    EXPECT_EQ(pbuf_size(p->settings->proxies->entries), 1);  // PROXYRAW replaces PROXY
    EXPECT_EQ(p->settings->proxies->flags, PROXYCONFIG_RAW);
    EXPECT_NE(p->flags & 0x20000, 0);
    // Repeated REPLACEPREFIX lines add to one list in the order of the file, unlike PROXY and
    // PROXYRAW, where one replaces the other.
    EXPECT_EQ(replacements(p->settings->replacements),
              (std::vector<std::pair<std::string, std::string>>{{"00", "+"}, {"0046", "0"}}));
    EXPECT_EQ(p->settings->replacements_in, nullptr);
    EXPECT_NE(p->settings->replacements_source_in, nullptr);
    EXPECT_NE(p->settings->regexp_message, nullptr);
    EXPECT_EQ(p->settings->regexp_sourceaddr_in, nullptr);  // the mail default is for SMTP only
    EXPECT_NE(p->settings->valid_destaddr_in, nullptr);
    EXPECT_NE(p->satpool_lookup, nullptr);
    EXPECT_EQ(p->satpool_lookup_in, nullptr);
    ASSERT_NE(p->settings->plugins, nullptr);
    EXPECT_EQ(pbuf_size(p->settings->plugins), 1);
    EXPECT_NE(p->flags2 & 0x80, 0);  // p1 routes before the route: a route worker

    connector_t *s = make("smtp", PROTOCOL_SMTP, CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_read_parsed_options(section("smtp"), &ctx()), 0);
    EXPECT_EQ(strings(s->localdomains), std::vector<std::string>{"a.example"});
    EXPECT_EQ(pbuf_size(s->localips), 1);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(sublist_exec(s->settings->regexp_destaddr_in, "joe@a.example", &out), 1);
    EXPECT_EQ(buf_text(&out), "joe");
    vbuf_freeptr(&out);
    EXPECT_NE(s->settings->regexp_sourceaddr_in, nullptr);
    connector_t *mms = make("smtp_mms", PROTOCOL_SMTP, CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_read_parsed_options(section("smtp_mms"), &ctx()), 0);
    // With DEFAULT_MSGTYPE set and no LOCALDOMAINS, this section gets no such rule and the member
    // stays null.
    EXPECT_EQ(mms->settings->regexp_destaddr_in, nullptr);

    // Misplaced keys are ignored, and fail only the check run.
    for (int test = 0; test <= 1; test++) {
        SCOPED_TRACE(test ? "check run" : "normal run");
        connector_t *o = make("out", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, test);
        log_capture();
        // Reading goes on and returns 0 in both runs; the check run learns of the misplaced key
        // through ctx().rc. The URLHANDLER case below differs: there the check run gets -1 from
        // the call itself.
        EXPECT_EQ(connector_read_parsed_options(section("out"), &ctx()), 0);
        std::vector<std::string> lines = captured_lines();
        EXPECT_EQ(o->settings->proxies, nullptr);
        EXPECT_EQ(o->localips, nullptr);
        EXPECT_TRUE(logged(lines, "connector `out' has option `PROXY', which can only be used "
                                  "with incoming connectors"));
        EXPECT_EQ(ctx().rc, test ? -1 : 0);

        connector_t *h = make("handler_in", PROTOCOL_SMPP, CONNECTOR_TYPE_IN, test);
        log_capture();
        EXPECT_EQ(connector_read_parsed_options(section("handler_in"), &ctx()), test ? -1 : 0);
        EXPECT_EQ(h->urlhandlers, nullptr);
        EXPECT_TRUE(logged(captured_lines(), "Invalid option URLHANDLER on connector handler_in, "
                                             "supported for incoming HTTP only"));
    }

    // These sections fail in a normal run too. A null line means that the return code alone is
    // checked, as for the pattern with the open group.
    struct Case {
        const char *name;
        int protocol;
        const char *line;
    } failing[] = {
        {"half", PROTOCOL_SMTP, "Connector half must use both LOCALDOMAINS and LOCALIPS, or neither"},
        {"badips", PROTOCOL_SMTP, "Parse error at pos 7"},
        {"badpattern", PROTOCOL_SMPP, nullptr},
        {"badplugin", PROTOCOL_SMPP, "Connector badplugin can't load plugin nope"},
        {"dll_none", PROTOCOL_DLL, "No LIBRARY specified for DLL connector dll_none, exiting"},
    };
    for (const Case &k : failing) {
        SCOPED_TRACE(k.name);
        make(k.name, k.protocol, CONNECTOR_TYPE_IN);
        log_capture();
        EXPECT_EQ(connector_read_parsed_options(section(k.name), &ctx()), -1);
        if (k.line != nullptr) {
            EXPECT_TRUE(logged(captured_lines(), k.line));
        }
    }

    connector_t *dll = make("dll", PROTOCOL_DLL, CONNECTOR_TYPE_OUT);
    ASSERT_EQ(connector_read_parsed_options(section("dll"), &ctx()), 0);
    ASSERT_NE(dll->protodriver, nullptr);
    // The flag shows that LIBRARY_CONFIG=1 reached the library, since the driver sets it when its
    // configuration is "1", as in DriverLibraries.
    EXPECT_EQ(dll->protodriver->flags, PROTODRIVER_FLAG_OWN_TRANSPORT);
}

}  // namespace
