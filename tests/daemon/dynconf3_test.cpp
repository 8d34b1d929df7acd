/*
 * Checks how server.cfg, its host-specific companion and ZOV_ environment entries become one
 * dynconf3_t, and how values are then looked up in it. A test writes files with cfg(), may point
 * zov_envp at entries of its own, and calls dynconf3_new(), which returns null when the
 * configuration is refused. The getters then read general keys or sections, the latter also
 * through INHERIT. A configuration ends in dynconf3_discard(), or is handed to dynconf3_use() and
 * becomes the one that a null argument stands for. The last test calls the parser for numbers with
 * units directly, without a configuration.
 */
#include "daemon/dynconf3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/refobj.h"
#include "runtime/url.h"
#include "support/testutil.h"

namespace {

// Each test writes its own configuration directory (the log server's ZOVDIR) and reads
// the INFO-and-above lines from its general log.
class Dynconf3Test : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        dynconf3_init();
    }
    // Two tests point zov_envp at arrays local to their bodies. It is cleared here so that the
    // next test does not read through a dangling pointer.
    void TearDown() override
    {
        dynconf3_destroy();
        zov_envp = nullptr;
    }
    // Loops rewrite server.cfg under the same name; a change shows only in a configuration made by
    // a later dynconf3_new().
    void cfg(const std::string &name, const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / name, text);
    }
    std::string general_log() const { return logs_.log("general"); }
    // A null conf reads the configuration currently in use, and a key that is not set gives an
    // empty string.
    static std::string text(dynconf3_t *conf, conf_name_t name)
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, name, &v);
        std::string s = buf_text(v);
        vbuf_destroy(v);
        return s;
    }
    // The buffer pointer stays null when the key is found neither in the section nor along its
    // INHERIT chain. "<null>" keeps that apart from a value that is set but empty.
    static std::string section_text(conf_section_t *s, conf_name_t name, int *found = nullptr)
    {
        vbuf_t *v = nullptr;
        dynconf3_section_get_string_value_or_empty(s, name, &v, found);
        std::string r = v != nullptr ? buf_text(v) : "<null>";
        vbuf_destroy(v);
        return r;
    }
    // gethostname() may leave a cut-off name without a terminator. The array starts zeroed and its
    // last byte is never offered, so the result is always terminated.
    static std::string hostname()
    {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        return host;
    }

    TempLogServer logs_;
};

TEST_F(Dynconf3Test, FileGrammar)
{
    // A "#" opens a comment only at the start or after a blank: "a#b" stays whole, "p x #comment"
    // becomes "p x". Lines with an empty key are skipped, and numbered keys such as IP_ALLOW_1 and
    // IP_ALLOW_2 are values of one key. "other" and "third" are never closed, which is accepted
    // even at the end of the file.
    cfg("server.cfg",
        "# a comment\n"
        "SERVERNAME=a#b\n"
        "TABLE_PREFIX=p x #comment\n"
        "DEBUG\n"
        "   # only a comment\n"
        "=ignored\n"
        "IP_ALLOW_1=10.0.0.1\n"
        "IP_ALLOW_2=10.0.0.2\n"
        "PROFILING_THRESHOLD=0.25\n"
        "CONNECTOR out <   # opens\n"
        "NOTE=first\n"
        "> # closes\n"
        "NODEID=7\n"
        "CONNECTOR other <\n"
        "CONNECTOR third <\n"
        "NOTE=second\n"
        "INSTANCES=4\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "a#b");
    EXPECT_EQ(text(conf, CONF_TABLE_PREFIX), "p x");
    // A bare DEBUG counts as 1.
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEBUG, 0), 1);
    // NODEID follows the closing line with its comment. If that line were not recognised, the
    // value would belong to "out" and the general lookup would give 0.
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 7);
    // NOFLUSH is not in the file, so the caller's default comes back, here a negative one.
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NOFLUSH, -3), -3);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD, -1.0), 0.25);
    EXPECT_EQ(text(conf, CONF_SMPPTZ), "");

    // The list owns what is appended to it: pbuf_free() destroys each buffer through this
    // callback.
    pbuf_t *list = pbuf_create(4, 4, [](void *v) { vbuf_destroy((vbuf_t *)v); });
    dynconf3_append_pbuf(conf, CONF_IP_ALLOW, CONF_TYPE_STRING, list);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_EQ(buf_text(static_cast<vbuf_t *>(pbuf_getat(list, 0))), "10.0.0.1");
    EXPECT_EQ(buf_text(static_cast<vbuf_t *>(pbuf_getat(list, 1))), "10.0.0.2");
    pbuf_free(list);

    // Opening a section while another is open switches to it; sections are walked in
    // opening order.
    conf_section_t *out = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(section_text(out, CONF_CONNECTOR_NOTE), "first");
    // "out" has no INSTANCES and gives the default 1; the 4 was written while "third" was open.
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_INSTANCES, 1), 1);
    conf_section_t *third = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "third");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(third, CONF_CONNECTOR_INSTANCES, 1), 4);
    // Kind and name are looked up together, so a connector's name is not found among the DB
    // sections.
    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_DB, "out"), nullptr);
    std::vector<std::string> names;
    auto collect = [](const char *name, conf_section_t *, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
    };
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, collect, &names);
    // The general keys are a section too, walked under the name "general". It is added to the same
    // vector, hence last.
    dynconf3_foreach_section(conf, CONF_SECTION_GENERAL, collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"out", "other", "third", "general"}));

    int notes = 0;
    // The lambda captures nothing, so that it can be passed as a plain function pointer; the
    // counter travels through info->arg.
    dynconf3_section_foreach_value(
        out,
        [](conf_value_t *, conf_value_info_t *info) {
            if (info->name == CONF_CONNECTOR_NOTE)
                ++*static_cast<int *>(info->arg);
        },
        &notes);
    EXPECT_EQ(notes, 1);
    dynconf3_discard(conf);
}

// A section defined twice in one file (a copied block whose name stayed) is refused with
// both rows, whatever its kind; one name in two kinds, or a section the environment
// opened, is no duplicate.
TEST_F(Dynconf3Test, ASectionDefinedTwiceIsRefusedWithBothRows)
{
    struct Case {
        const char *text;
        const char *error; // empty: accepted
    } cases[] = {
        {"CONNECTOR a <\nPROTOCOL=MGP\n>\nNODEID=1\nCONNECTOR a <\nPROTOCOL=SMPP\n>\n",
         "section CONNECTOR a is defined twice in server.cfg: on row 1 and on row 5"},
        {"THROTTLE t <\n>\nTHROTTLE t <\n>\n",
         "section THROTTLE t is defined twice in server.cfg: on row 1 and on row 3"},
        {"CONNECTOR a <\n>\nDB a <\nTYPE=MYSQL\n>\n", ""},
        {"CONNECTOR env <\nINSTANCES=2\n>\n", ""},
    };
    // This opens connector "env" before the fourth case's file does. The entries are static
    // because zov_envp keeps pointing at them through all cases.
    static char env_line[] = "ZOV_CONNECTOR_env__NOTE=from the environment";
    static char *envp[] = {env_line, nullptr};
    zov_envp = envp;
    // Rows count from 1 and name the opening lines: in the first case the second "CONNECTOR a" is
    // the fifth line. The DB section of the third case carries TYPE, since that key is mandatory
    // and its absence would refuse the file for another reason.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cfg("server.cfg", c.text);
        log_capture();
        dynconf3_t *conf = dynconf3_new();
        std::string all;
        for (const std::string &line : captured_lines())
            all += line;
        if (*c.error == '\0') {
            EXPECT_NE(conf, nullptr) << all;
        } else {
            EXPECT_EQ(conf, nullptr);
            EXPECT_TRUE(contains(all, c.error)) << all;
        }
        // For a refused file conf is null here, and dynconf3_discard() is called with it all the
        // same.
        dynconf3_discard(conf);
    }
}

// Long values, with blanks and without a comment, are read whole and not refused by the
// pattern's backtracking limits.
TEST_F(Dynconf3Test, LongValueLines)
{
    // The text is 26,893 characters long with 4000 gaps of blank and tab, each a place where
    // trailing blanks or a comment might begin.
    std::string words;
    for (int i = 0; i < 4000; i++)
        words += "w" + std::to_string(i) + " \t";
    words += "end";
    std::string plain(20000, 'x');
    // Three shapes are covered: blanks without a comment, one long word with a short comment, and
    // blanks in both value and comment. The blanks before the "#" do not belong to the value.
    cfg("server.cfg", "SERVERNAME=" + words + "\nTABLE_PREFIX=" + plain + "   # note\nSMPPTZ=" +
                          words + " #" + words + "\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(text(conf, CONF_SERVERNAME), words);
    EXPECT_EQ(text(conf, CONF_TABLE_PREFIX), plain);
    EXPECT_EQ(text(conf, CONF_SMPPTZ), words);
    dynconf3_discard(conf);
}

TEST_F(Dynconf3Test, ParseFailureNamesRowAndFile)
{
    const char *broken[] = {
        "LOGLEVEL =INFO",   // the blank belongs to the key
        "FOO x <",          // no such section word
        "NO_SUCH_KEY=1",
        "NODEID=12abc",     // refused value
        "SERVERNAME",       // a string needs a value
    };
    std::string path = (std::filesystem::path(logs_.base()) / "server.cfg").string();
    for (const char *line : broken) {
        SCOPED_TRACE(line);
        // The comment, the empty line and NODEID=1 all count, which puts the broken line on row 4.
        // The good line after it does not save the file.
        cfg("server.cfg", std::string("# header\n\nNODEID=1\n") + line + "\nNODEID=2\n");
        log_capture();
        EXPECT_EQ(dynconf3_new(), nullptr);
        // The path is the full one and the line is quoted as written. Captured lines keep their
        // line break, so the expected text ends in one too.
        std::string expect = std::string("config_reader_read: Parse failed on row 4 in file ") +
                             path + ": `" + line + "'\n";
        std::vector<std::string> got = captured_lines();
        EXPECT_NE(std::find(got.begin(), got.end(), expect), got.end());
    }
    // Without any server.cfg there is no configuration at all, not an empty one.
    std::filesystem::remove(path);
    EXPECT_EQ(dynconf3_new(), nullptr);
}

TEST_F(Dynconf3Test, EnvironmentBeatsFile)
{
    // "_DASH_" in a section name stands for "-", so e2 opens "out-1". FOO is no section word, and
    // its entry is passed over where the same word in a file would fail. e5 and e6 do not begin
    // with "ZOV_".
    char e1[] = "ZOV_LOGLEVEL=DEBUG";
    char e2[] = "ZOV_CONNECTOR_out_DASH_1__INSTANCES=3";
    char e3[] = "ZOV_FOO_x__INSTANCES=1";
    char e4[] = "ZOV_CONNECTOR_in__NOTE=from env";
    char e5[] = "ZOVDIR=/elsewhere";
    char e6[] = "PATH=/bin";
    char *env[] = {e1, e2, e3, e4, e5, e6, nullptr};
    zov_envp = env;
    cfg("server.cfg",
        "LOGLEVEL=WARNING\n"
        "CONNECTOR in <\n"
        "NOTE=from file\n"
        "INSTANCES=2\n"
        ">\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), XLOG_DEBUG);
    conf_section_t *out1 = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "out-1");
    ASSERT_NE(out1, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(out1, CONF_CONNECTOR_INSTANCES, 0), 3);
    conf_section_t *in = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "in");
    // The two sources are merged key by key: NOTE comes from the environment while INSTANCES, set
    // only in the file, remains 2.
    EXPECT_EQ(section_text(in, CONF_CONNECTOR_NOTE), "from env");
    EXPECT_EQ(dynconf3_section_get_long_value(in, CONF_CONNECTOR_INSTANCES, 0), 2);
    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "x"), nullptr);
    int n = 0;
    dynconf3_foreach_section(
        conf, CONF_SECTION_CONNECTOR, [](const char *, conf_section_t *, void *a) { ++*(int *)a; },
        &n);
    EXPECT_EQ(n, 2);
    dynconf3_discard(conf);

    // The environment was copied at the first reading; later changes are not seen.
    char changed[] = "ZOV_LOGLEVEL=ERROR";
    env[0] = changed;
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), XLOG_DEBUG);
    dynconf3_discard(conf);
}

// The per-section form works alike for every section word; the section name runs to the
// last "__" of the entry's name, and a value may hold "__" and "=" of its own.
TEST_F(Dynconf3Test, EnvironmentSectionsOfEveryKind)
{
    // In "ZOV_PLUGIN_p__1__INSTANCES" the last "__" ends the name, giving section "p__1" and key
    // INSTANCES. The DB and THROTTLE entries include the mandatory keys of their kinds; the three
    // for "t" build one section together.
    std::vector<std::string> entries = {
        "ZOV_CONNECTOR_out_DASH_1__NOTE=n1",
        "ZOV_CONNECTORGROUP_grp_DASH_a__CONNECTOR=out-1",
        "ZOV_DB_main_db__TYPE=mysql",
        "ZOV_DOMAIN_example_DASH_com__SESSIONS=3",
        "ZOV_PLUGIN_p__1__INSTANCES=2",
        "ZOV_SATPOOL_pool__ADDRESSRANGE=100-200",
        "ZOV_SERVICE_svc__URL=http://localhost/",
        "ZOV_THROTTLE_t__KEYS=destaddr",
        "ZOV_THROTTLE_t__TIMESPAN=1m",
        "ZOV_THROTTLE_t__LIMIT=5",
        "ZOV_CONNECTOR_web__NOTE=http://h/?a__NOTE=c",
        "ZOV_SERVERNAME=gw__NOTE=1",
        "ZOV_connector_low__NOTE=x",
    };
    // The pointers lead into the strings of entries, which must not be changed or resized from
    // here on. The null at the end closes the list.
    std::vector<char *> env;
    for (std::string &e : entries)
        env.push_back(e.data());
    env.push_back(nullptr);
    zov_envp = env.data();
    // A file has to exist for dynconf3_new() to succeed, though it need not set anything.
    cfg("server.cfg", "# nothing but the environment\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);

    struct Case {
        conf_section_no_t kind;
        const char *name;
        conf_name_t key;
        const char *text;  // NULL: an integer
        int64_t number;
    } cases[] = {
        {CONF_SECTION_CONNECTOR, "out-1", CONF_CONNECTOR_NOTE, "n1", 0},
        {CONF_SECTION_CONNECTORGROUP, "grp-a", CONF_CONNECTORGROUP_CONNECTOR, "out-1", 0},
        {CONF_SECTION_DB, "main_db", CONF_DB_TYPE, "mysql", 0},
        {CONF_SECTION_DOMAIN, "example-com", CONF_DOMAIN_SESSIONS, nullptr, 3},
        {CONF_SECTION_PLUGIN, "p__1", CONF_PLUGIN_INSTANCES, nullptr, 2},
        {CONF_SECTION_SATPOOL, "pool", CONF_SAT_ADDRESSRANGE, "100-200", 0},
        {CONF_SECTION_SERVICE, "svc", CONF_SERVICE_URL, "http://localhost/", 0},
        {CONF_SECTION_THROTTLE, "t", CONF_THROTTLE_TIMESPAN, "1m", 0},
        {CONF_SECTION_THROTTLE, "t", CONF_THROTTLE_LIMIT, nullptr, 5},
        {CONF_SECTION_CONNECTOR, "web", CONF_CONNECTOR_NOTE, "http://h/?a__NOTE=c", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conf_section_t *s = dynconf3_find_section(conf, c.kind, c.name);
        ASSERT_NE(s, nullptr);
        if (c.text != nullptr)
            EXPECT_EQ(section_text(s, c.key), c.text);
        else
            EXPECT_EQ(dynconf3_section_get_long_value(s, c.key, -1), c.number);
    }
    // The "__" stands after the equals sign, so this is a general key and not a section entry.
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "gw__NOTE=1");
    int connectors = 0;
    dynconf3_foreach_section(
        conf, CONF_SECTION_CONNECTOR, [](const char *, conf_section_t *, void *a) { ++*(int *)a; },
        &connectors);
    EXPECT_EQ(connectors, 2);  // out-1 and web; the lower-case word opens nothing
    dynconf3_discard(conf);
}

// The host file is read after server.cfg as its continuation. INSTANCES has no opening line of its
// own and goes to "out", which server.cfg left open; after the ">" NODEID is general again.
TEST_F(Dynconf3Test, HostFileContinuesOpenSection)
{
    cfg("server.cfg", "NODEID=1\nCONNECTOR out <\nNOTE=main\n");
    cfg("server.cfg." + hostname(), "INSTANCES=5\n>\nNODEID=9\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    conf_section_t *out = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "out");
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_INSTANCES, 0), 5);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 1);  // the first value counts
    dynconf3_discard(conf);
}

TEST_F(Dynconf3Test, InheritanceAndLoops)
{
    // The chains are one to two to three and back to two, self to itself, and orphan to a name
    // that does not exist. No such chain refuses the file; they matter only when a lookup has to
    // climb.
    cfg("server.cfg",
        "CONNECTOR one <\nINHERIT=two\nNOTE=own\n>\n"
        "CONNECTOR two <\nINHERIT=three\nACCESS=a2\nACCESS_1=b2\n>\n"
        "CONNECTOR three <\nINHERIT=two\nINSTANCES=3\nACCESS=a3\n>\n"
        "CONNECTOR self <\nINHERIT=self\nINSTANCES=8\n>\n"
        "CONNECTOR orphan <\nINHERIT=nobody\n>\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    conf_section_t *one = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "one");
    conf_section_t *self = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "self");
    conf_section_t *orphan = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "orphan");

    log_capture();
    int found = -1;
    // MAXTRIES is set nowhere, so the search goes through one, two and three, meets two again,
    // stops there and gives the default with found set to 0.
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(one, CONF_CONNECTOR_MAXTRIES, 42, &found),
              42);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(dynconf3_section_get_long_value(one, CONF_CONNECTOR_MAXTRIES, 42), 42);
    EXPECT_EQ(dynconf3_section_get_long_value(self, CONF_CONNECTOR_MAXTRIES, 1), 1);
    EXPECT_EQ(dynconf3_section_get_long_value(self, CONF_CONNECTOR_INSTANCES, 1), 8);
    EXPECT_EQ(dynconf3_section_get_long_value(orphan, CONF_CONNECTOR_MAXTRIES, 6), 6);
    // Both MAXTRIES lookups on "one" run into the loop, yet it is reported a single time. The
    // unknown parent of "orphan" leaves no line in this list, and INSTANCES of "self" is found
    // before any climb.
    EXPECT_EQ(captured_lines(), (std::vector<std::string>{
                              "section_get_parent: INHERIT loop detected for connector `two'\n",
                              "section_get_parent: INHERIT loop detected for connector `self'\n"}));

    // Neither one nor two sets INSTANCES; three does, and the search ends there before the loop
    // closes.
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(one, CONF_CONNECTOR_INSTANCES, 1, &found),
              3);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(one, CONF_CONNECTOR_INSTANCES, 1),
              1);
    // The nearest section with the key wins: "a2" from two hides "a3" from three, and only the
    // first of two's values is given.
    EXPECT_EQ(section_text(one, CONF_CONNECTOR_ACCESS, &found), "a2");
    EXPECT_EQ(section_text(one, CONF_CONNECTOR_SUBJECT, &found), "<null>");
    EXPECT_EQ(found, 0);

    // The buffer starts with old text to show that a lookup without a hit empties it. The returned
    // string is a separate allocation, released with kax_free() whether it holds the value or the
    // default.
    vbuf_t *buf = vbuf_createbuf("stale");
    char *s = dynconf3_section_get_string_value_or(one, CONF_CONNECTOR_NOTE, "dflt", &buf);
    EXPECT_STREQ(s, "own");
    kax_free(s);
    s = dynconf3_section_get_string_value_or(one, CONF_CONNECTOR_SUBJECT, "dflt", &buf);
    EXPECT_STREQ(s, "dflt");
    EXPECT_EQ(buf_text(buf), "");
    kax_free(s);
    // An empty default gives null, not an allocated empty string.
    EXPECT_EQ(dynconf3_section_get_string_value_or(one, CONF_CONNECTOR_SUBJECT, "", &buf), nullptr);
    vbuf_destroy(buf);

    // The farthest ancestor's values come first.
    pbuf_t *list = pbuf_create(4, 4, [](void *v) { vbuf_destroy((vbuf_t *)v); });
    // Unlike a single lookup, appending gathers the values of the whole chain: "a3" from three,
    // then "a2" and "b2" from two. The loop back to two adds nothing twice.
    dynconf3_section_append_pbuf(one, CONF_CONNECTOR_ACCESS, CONF_TYPE_STRING, list);
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(list); i++)
        got.push_back(buf_text(static_cast<vbuf_t *>(pbuf_getat(list, i))));
    EXPECT_EQ(got, (std::vector<std::string>{"a3", "a2", "b2"}));
    pbuf_free(list);
    dynconf3_discard(conf);
}

// Address keys give their URLs: a holder of the first value's URL, and a new URL per value
// when appended; the farthest ancestor's values come first along a section's chain.
TEST_F(Dynconf3Test, AddressKeysGiveUrls)
{
    // The brackets around an IPv6 address are not part of the host, so the second peer gives
    // "::1". The value of "web" lists two alternatives.
    cfg("server.cfg",
        "CORVANE_PEER_1=peer1:7000\n"
        "CORVANE_PEER_2=[::1]:7001\n"
        "CONNECTOR base <\nADDRESS=https://u:p@far:8443/x\n>\n"
        "CONNECTOR web <\nINHERIT=base\nADDRESS_1=|near:1|near:2|RR\n>\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // Writes each URL as host:port/number of alternatives, so "near:1/2" is an address with two
    // alternatives that shows the first one's host and port.
    auto describe = [](const pbuf_t *list) {
        std::vector<std::string> out;
        for (int i = 0; i < pbuf_size(list); i++) {
            const url_t *u = static_cast<const url_t *>(pbuf_getat(list, i));
            out.push_back(buf_text(&u->host) + ":" + buf_text(&u->port) + "/" +
                          std::to_string(pbuf_size(&u->alternatives)));
        }
        return out;
    };
    auto url_free_element = [](void *u) { url_free(static_cast<url_t *>(u)); };

    pbuf_t *list = pbuf_create(4, 4, url_free_element);
    dynconf3_append_pbuf(conf, CONF_CORVANE_PEER, CONF_TYPE_ADDRESS, list);
    EXPECT_EQ(describe(list), (std::vector<std::string>{"peer1:7000/0", "::1:7001/0"}));
    // A new URL each time, not the value's own.
    url_t *held = nullptr;
    // held may be used only until refobj_release(hold). The address comparison must come before
    // that too, because freed memory could be handed out again.
    refobj_t *hold = refcounter_get(dynconf3_get_url_value(conf, CONF_CORVANE_PEER),
                                    reinterpret_cast<void **>(&held));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(buf_text(&held->host), "peer1");
    EXPECT_NE(pbuf_getat(list, 0), held);
    refobj_release(hold);
    // Frees the appended URLs themselves, which are the list's own.
    pbuf_free(list);
    EXPECT_EQ(dynconf3_get_url_value(conf, CONF_CORVANE_ME), nullptr);

    conf_section_t *web = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "web");
    ASSERT_NE(web, nullptr);
    list = pbuf_create(4, 4, url_free_element);
    dynconf3_section_append_pbuf(web, CONF_CONNECTOR_ADDRESS, CONF_TYPE_ADDRESS, list);
    // The inherited address comes first, then the section's own.
    EXPECT_EQ(describe(list), (std::vector<std::string>{"far:8443/0", "near:1/2"}));
    pbuf_free(list);
    // A single lookup takes the nearest value: two alternatives show it is that of "web", as the
    // one of "base" has none.
    url_t *own = nullptr;
    hold = refcounter_get(dynconf3_section_get_url_value(web, CONF_CONNECTOR_ADDRESS),
                          reinterpret_cast<void **>(&own));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(pbuf_size(&own->alternatives), 2);
    refobj_release(hold);

    // Other types give nothing.
    list = pbuf_create(4, 4, url_free_element);
    dynconf3_section_append_pbuf(web, CONF_CONNECTOR_ADDRESS, CONF_TYPE_INTEGER, list);
    EXPECT_EQ(pbuf_size(list), 0);
    pbuf_free(list);
    dynconf3_discard(conf);
}

// The check goes on after the first gap: "main" lacks TYPE, "t1" lacks both TIMESPAN and LIMIT,
// and all three are logged before the configuration is refused.
TEST_F(Dynconf3Test, EveryMissingMandatoryKeyIsListed)
{
    cfg("server.cfg",
        "DB main <\nHOST=localhost\n>\n"
        "THROTTLE t1 <\nKEYS=destaddr\n>\n"
        "SATPOOL pool <\nADDRESSRANGE=100-200\n>\n");
    EXPECT_EQ(dynconf3_new(), nullptr);
    std::string log = general_log();
    for (const char *line :
         {"section `main' is missing the mandatory option `TYPE'",
          "section `t1' is missing the mandatory option `TIMESPAN'",
          "section `t1' is missing the mandatory option `LIMIT'"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    // "pool" is complete with ADDRESSRANGE alone, and a key that is present must not be listed.
    EXPECT_FALSE(contains(log, "`pool' is missing"));
    EXPECT_FALSE(contains(log, "mandatory option `KEYS'"));
}

TEST_F(Dynconf3Test, CurrentConfigurationAndLogLevels)
{
    // With no configuration in use, a null conf is still allowed: text comes back empty, numbers
    // as the default, and the activation time is 0.
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "");
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 5), 5);
    EXPECT_EQ(dynconf3_activated_at(), 0);
    cfg("server.cfg", "LOGLEVEL=DEBUG\nSAT_LOGLEVEL=ERROR\nSERVERNAME=gw1\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // Taken before the call because time() counts whole seconds; the activation may fall in the
    // same one, hence "not earlier" below.
    time_t before = time(nullptr);
    // From here on the configuration belongs to the module, so the test does not discard it.
    dynconf3_use(conf);
    EXPECT_GE(dynconf3_activated_at(), before);
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "gw1");
    // The level is taken from the current configuration. SAT_LOGLEVEL=ERROR in the same file does
    // not change the general level.
    log_setlevels(nullptr, 0, 0);
    EXPECT_EQ(log_get_level(), XLOG_DEBUG);

    // A new current configuration replaces (and frees) the old one.
    cfg("server.cfg", "DEBUG=1\n");
    // DEBUG=1 without LOGLEVEL gives the level XLOG_DEBUG2. SERVERNAME is empty afterwards, since
    // nothing carries over from the replaced configuration.
    dynconf3_use(dynconf3_new());
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "");
    log_setlevels(nullptr, 0, 0);
    EXPECT_EQ(log_get_level(), XLOG_DEBUG2);
    // Ends the use of the last configuration and sets the activation time back to 0.
    dynconf3_use(nullptr);
    EXPECT_EQ(dynconf3_activated_at(), 0);
}

TEST_F(Dynconf3Test, ValuesWithUnits)
{
    // nvals is the number of values counted, 2 as soon as there is a colon: "5:" gives 5 and 0.
    // The unit is 0 when the text has none.
    struct Case {
        const char *text;
        int nvals;
        int64_t v0, v1;
        char unit;
    } good[] = {
        {"30", 1, 30, 0, 0},        {"500M:5", 2, 500, 5, 'M'}, {"1h : 24", 2, 1, 24, 'h'},
        {"5:", 2, 5, 0, 0},         {" 5m ", 1, 5, 0, 'm'},     {"", 1, 0, 0, 0},
        {"0", 1, 0, 0, 0},          {"0:3", 2, 0, 3, 0},        {"1:2147483647", 2, 1, INT_MAX, 0},
    };
    for (const Case &c : good) {
        SCOPED_TRACE(c.text);
        // The outputs start with values no good case expects, so one that is not written shows up.
        // With a single number the second value is still set, to 0.
        int64_t vals[2] = {-1, -1};
        int nvals = -1;
        char unit = '?';
        ASSERT_EQ(dynconf_parse_rotate_values("KW", c.text, vals, &nvals, &unit), 0);
        EXPECT_EQ(nvals, c.nvals);
        EXPECT_EQ(vals[0], c.v0);
        EXPECT_EQ(vals[1], c.v1);
        EXPECT_EQ(unit, c.unit);
    }
    // 2147483648 would not fit the count; the first number must fit any unit.
    for (const char *bad : {"0h", "0 ", "5 h", "5hm", "5:3 ", "5:3h", ":3", "x", "1:2147483650",
                            "1:2147483648", "9000000000", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        int64_t vals[2] = {-1, -1};
        int nvals = -1;
        char unit = '?';
        // On an error the count and unit stay untouched. Zero is accepted alone but not with a
        // unit, and a blank may lead or follow "5m" but not part the number from its unit.
        EXPECT_EQ(dynconf_parse_rotate_values("KW", bad, vals, &nvals, &unit), -1);
        EXPECT_EQ(nvals, -1);
        EXPECT_EQ(unit, '?');
    }
    log_capture();
    int nvals = 0;
    // The values and the unit may be null here. In the logged text "***" marks the place where
    // reading stopped: "5h" was understood, "m" was not.
    dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", "5hm", nullptr, &nvals, nullptr);
    pbuf_t *c = log_get_captured();
    ASSERT_EQ(pbuf_size(c), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(c, 0)),
                 "dynconf_parse_rotate_values: Syntax error in FAIL_DESTADDR_MAX_PAUSE: 5h***m\n");
    pbuf_free(c);
    // A week is 7 * 24 * 3600 = 604800 seconds.
    EXPECT_EQ(dynconf_time_unit('w'), 604800);
    EXPECT_EQ(dynconf_size_unit('k'), 1024);
}

}  // namespace
