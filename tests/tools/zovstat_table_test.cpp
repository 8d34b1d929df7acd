// zovstat's tables printed from replies built by hand: the cells, the walk over the
// options in order, and what the command-line switches leave out.
#include "tools/zovstat_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/mgp.h"

namespace {

// Feeds hand-built option lists to zovstat's table printers and compares the whole text, and calls
// the cell formatters directly with single values. The list is a vector of pairs because keys
// repeat and their order carries the structure: a connector or name key opens a row, an instance
// key opens an instance under it, and the options that follow belong to whichever was opened last.
// print() loads the list into an mgp_oh_t in that order, runs one printer on a memory stream and
// returns what it wrote.
typedef std::vector<std::pair<int, std::string>> opts_t;

class ZovstatTable : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. The ZovstatCells tests build no option
    // lists and do without it.
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }

    // Prints reply through f and returns the text.
    template <typename F> static std::string print(const opts_t &opts, F f)
    {
        mgp_oh_t oh;
        mgp_oh_init(&oh, 8);
        for (const auto &[k, v] : opts)
            mgp_option_add(&oh, k, v.c_str());
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        f(&oh, out);
        // The stream must be closed before buf and len are read: open_memstream brings them up to
        // date only on a flush or close.
        fclose(out);
        std::string s(buf, len);
        // The buffer belongs to the caller of open_memstream and outlives the stream, so it is
        // freed here, after s has its copy.
        free(buf);
        mgp_oh_destroy(&oh);
        return s;
    }
    // zs is taken by value, so the printer works on a copy and the caller's settings stay as they
    // were.
    std::string connectors(zovstat_t zs, const opts_t &opts)
    {
        return print(opts, [&](mgp_oh_t *oh, FILE *out) { zovstat_print_connectors(&zs, oh, out); });
    }
};

TEST(ZovstatCells, StateTexts)
{
    // The mark bits are taken off before the name is chosen: 0x1018 is 0x1000 + 0x10 + 8, so BOUND
    // with '*' for 0x10 and '!' for 0x1000. In 0x28 the bit 0x20 is ignored and 8 still gives
    // BOUND. A value without a name, such as 5, gives an empty text.
    const std::pair<int, const char *> cases[] = {
        {1, "CONN"},    {2, "IDLE"},       {3, "ERROR"}, {4, "DEAD"},   {8, "BOUND"},
        {0, ""},        {5, ""},           {0x12, "IDLE*"}, {0x1004, "DEAD!"},
        {0x1018, "BOUND*!"}, {0x28, "BOUND"}, // only bits 0x10 and 0x1000 add marks
    };
    for (const auto &[v, text] : cases)
        EXPECT_EQ(zovstat_state_text(v), text) << v;
}

TEST(ZovstatCells, DatabaseStateShowsAnUnknownValueAsItsNumber)
{
    // Unlike the connector states above, a value outside 0 to 2 stays visible as a number,
    // negative ones included.
    const std::pair<int, const char *> cases[] = {
        {0, "DEAD"}, {1, "BOUND"}, {2, "ERROR"}, {3, "3"}, {-1, "-1"},
    };
    for (const auto &[v, text] : cases)
        EXPECT_EQ(zovstat_db_state_text(v), text) << v;
}

TEST(ZovstatCells, QueueCell)
{
    // The text is right-aligned in six characters and followed by a space. A maximum of -1 means
    // none and drops the "/max" part, while 0 is a real maximum and is shown.
    const struct {
        int q, max;
        const char *cell;
    } cases[] = {
        {5, 100, " 5/100 "},  {0, -1, "     0 "},   {1234567, -1, "1234567 "},
        {0, 0, "   0/0 "},    {1000, 10000, "1000/10000 "}, // wider than the cell: not cut
    };
    for (const auto &c : cases)
        EXPECT_EQ(zovstat_queue_cell(c.q, c.max), c.cell) << c.q << "/" << c.max;
}

TEST(ZovstatCells, AgeTexts)
{
    // A unit is kept up to and including twice the next one: 120 is still seconds, 121 turns into
    // minutes. Division drops the remainder, so 7300 / 3600 gives 2 hours. Since the switch comes
    // after two units, minutes, hours and days start at 2 and need no singular.
    const std::pair<long, const char *> cases[] = {
        {-1, "never"},        {0, "now"},           {1, "1 second"},       {2, "2 seconds"},
        {90, "90 seconds"},   {120, "120 seconds"}, {121, "2 minutes"},    {7200, "120 minutes"},
        {7201, "2 hours"},    {7300, "2 hours"},    {172800, "48 hours"}, {172801, "2 days"},
        {200000, "2 days"},
    };
    for (const auto &[age, text] : cases)
        EXPECT_EQ(zovstat_age_text(age), text) << age;
}

TEST(ZovstatCells, NameWidthFromTerminal)
{
    // These cases fit the terminal's columns less 66, held between 14 and 30: 90 gives 24, 120
    // would give 54 and is cut to 30, and 40 is raised to 14.
    EXPECT_EQ(zovstat_namewidth_for_columns(80), 14);
    EXPECT_EQ(zovstat_namewidth_for_columns(120), 30);
    EXPECT_EQ(zovstat_namewidth_for_columns(90), 24);
    EXPECT_EQ(zovstat_namewidth_for_columns(40), 14);
}

TEST(ZovstatCells, RateCountsAboveFiveThousandths)
{
    // A null pointer counts as no traffic. The limit itself does not count either: 0.005 is idle,
    // 0.006 is active.
    EXPECT_FALSE(zovstat_rate_active(nullptr));
    EXPECT_FALSE(zovstat_rate_active("0.005"));
    EXPECT_FALSE(zovstat_rate_active("0.00"));
    EXPECT_TRUE(zovstat_rate_active("0.006"));
    EXPECT_TRUE(zovstat_rate_active("12"));
}

// Two connectors, the first with two instances and a maximum queue, the second with no
// maximum: nothing of the first row carries over.
const opts_t two_connectors = {
    {MGP_KEY_CONNECTOR, "smsc"},      {MGP_KEY_TYPE, "2"},       {MGP_KEY_PROTOCOL, "8"},
    {MGP_KEY_INSTANCES, "2"},         {MGP_KEY_INSTANCES_INUSE, "1"},
    {MGP_KEY_MAXINSTANCES, "4"},      {MGP_KEY_STATE, "18"},     {MGP_KEY_QUEUESIZE, "5"},
    {MGP_KEY_MAXQUEUESIZE, "100"},    {MGP_KEY_QSTATS1, "1.5"},  {MGP_KEY_QSTATS5, "0.25"},
    {MGP_KEY_QSTATS15, "0.001"},
    {MGP_KEY_INSTANCE, "0"},          {MGP_KEY_STATE, "8"},      {MGP_KEY_MODE, "3"},
    {MGP_KEY_REMOTEIP, "10.0.0.1"},   {MGP_KEY_USERNAME, "alice"}, {MGP_KEY_QSTATS1, "1.50"},
    {MGP_KEY_QSTATS5, "0.25"},        {MGP_KEY_QSTATS15, "0.00"},
    {MGP_KEY_INSTANCE, "1"},          {MGP_KEY_STATE, "4100"},   {MGP_KEY_USERNAME, "bob"},
    {MGP_KEY_PROXY, "p1"},
    {MGP_KEY_CONNECTOR, "a-very-long-connector-name"}, {MGP_KEY_TYPE, "1"},
    {MGP_KEY_PROTOCOL, "1"},          {MGP_KEY_INSTANCES, "0"},  {MGP_KEY_MAXINSTANCES, "10"},
    {MGP_KEY_STATE, "2"},             {MGP_KEY_QUEUESIZE, "0"},
};

TEST_F(ZovstatTable, ConnectorsFormatOneFitsTheLongestName)
{
    // With no width set, the name column is the longest name plus one. USED shows
    // MGP_KEY_MAXINSTANCES (4), not the number in use now (1). State 18 is 0x12, hence IDLE*, and
    // the states of the instances that follow do not overwrite it. The second connector has no
    // rates, so its row ends after the queue cell.
    EXPECT_EQ(connectors(zovstat_t{}, two_connectors),
              "NAME                        INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "smsc                            0 OUT  SMPP     2    4 IDLE*   5/100    1.50    0.25    0.00\n"
              "a-very-long-connector-name      1 IN   MGP      0   10 IDLE        0 \n");
}

TEST_F(ZovstatTable, ConnectorsFormatTwoWithInstancesInANarrowColumn)
{
    zovstat_t zs;
    zs.format = 2;
    zs.detailed = 1;
    // A fixed width cuts longer names to 14 characters instead of widening the table.
    zs.namewidth = 14;
    // Instances are printed counting from 1, so key 0 reads "Instance: 1". State 4100 is 0x1004,
    // hence DEAD!. An option the instance lacks is left out together with its label: bob has no
    // mode, address or rates.
    EXPECT_EQ(connectors(zs, two_connectors),
              "NAME           TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "smsc           OUT  SMPP     2     1    4 IDLE*   5/100    1.50    0.25    0.00\n"
              "Instance: 1, state: BOUND, MODE: TRX, IP: 10.0.0.1, username: alice, mps: 1.50 0.25 0.00\n"
              "Instance: 2, state: DEAD!, username: bob, proxy: p1\n"
              "a-very-long-co IN   MGP      0     0   10 IDLE        0 \n"
              "No instances\n");
}

TEST_F(ZovstatTable, ClientShowsOnlyThatUsersInstancesAndEveryRow)
{
    zovstat_t zs;
    zs.detailed = 1;
    // The user filter works on instances, not on rows: alice's line goes, while the connector
    // without instances keeps its row.
    zs.selected_user = "bob";
    zs.namewidth = 5;
    EXPECT_EQ(connectors(zs, two_connectors),
              "NAME  INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "smsc      0 OUT  SMPP     2    4 IDLE*   5/100    1.50    0.25    0.00\n"
              "Instance: 2, state: DEAD!, username: bob, proxy: p1\n"
              "a-ver     1 IN   MGP      0   10 IDLE        0 \n"
              "No instances\n");
}

TEST_F(ZovstatTable, NzHidesIdleRowsAndInstancesButKeepsTheIndex)
{
    // "idle" sits exactly on the limit of 0.005 and is hidden, yet it still uses up index 0. One
    // average above the limit is enough to keep a row: "busy" has just the 15 minute one. Its
    // instances are judged by their own rates, so the first is dropped.
    const opts_t opts = {
        {MGP_KEY_CONNECTOR, "idle"},  {MGP_KEY_QSTATS1, "0.005"}, {MGP_KEY_QSTATS5, "0"},
        {MGP_KEY_CONNECTOR, "busy"},  {MGP_KEY_INSTANCES, "2"},   {MGP_KEY_QSTATS15, "0.01"},
        {MGP_KEY_INSTANCE, "0"},      {MGP_KEY_QSTATS1, "0.00"},
        {MGP_KEY_INSTANCE, "1"},      {MGP_KEY_QSTATS1, "0.50"},
    };
    zovstat_t zs;
    zs.skip_inactive = 1;
    zs.detailed = 1;
    // Cells without an option are left out, not padded, which moves the rest of the row left: 0.01
    // is the 15 minute average, although it stands further left.
    EXPECT_EQ(connectors(zs, opts),
              "NAME  INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "busy      1    2    0      0    0.01\n"
              "Instance: 2, state: , mps: 0.50  \n");
}

TEST_F(ZovstatTable, DatabaseProfiles)
{
    // MGP_KEY_STATE occurs at both levels. The one before the first instance is the profile's, so
    // the 7 of instance 1 leaves the row at BOUND.
    const opts_t opts = {
        {MGP_KEY_NAME, "main"},    {MGP_KEY_TYPE, "mysql"}, {MGP_KEY_DBNAME, "zovdb"},
        {MGP_KEY_INSTANCES, "2"},  {MGP_KEY_STATE, "1"},    {MGP_KEY_USERNAME, "zov"},
        {MGP_KEY_INSTANCE, "0"},   {MGP_KEY_STATE, "1"},
        {MGP_KEY_INSTANCE, "1"},   {MGP_KEY_STATE, "7"},
        {MGP_KEY_NAME, "spare"},   {MGP_KEY_TYPE, "mysql"}, {MGP_KEY_DBNAME, "averylongdbname"},
        {MGP_KEY_INSTANCES, "0"},  {MGP_KEY_STATE, "0"},
    };
    zovstat_t zs;
    zs.detailed = 1;
    // Instance numbers appear here as sent, from 0, unlike those of connectors. The database name
    // is cut to eight characters.
    EXPECT_EQ(print(opts, [&](mgp_oh_t *oh, FILE *out) { zovstat_print_dbprofiles(&zs, oh, out); }),
              "NAME   INDEX TYPE       DBNAME   INST STATE\n"
              "main       0 mysql      zovdb       2 BOUND  \n"
              "Instance: 0, state: BOUND\n"
              "Instance: 1, state: 7\n"
              "spare      1 mysql      averylon    0 DEAD   \n"
              "No instances\n");
}

TEST_F(ZovstatTable, PluginsWithAndWithoutInstances)
{
    const opts_t opts = {
        {MGP_KEY_NAME, "filter"}, {MGP_KEY_INSTANCES, "2"}, {MGP_KEY_QUEUESIZE, "3"},
        {MGP_KEY_QSTATS1, "0.5"}, {MGP_KEY_QSTATS5, "0.25"}, {MGP_KEY_QSTATS15, "0.125"},
        {MGP_KEY_INSTANCE, "0"},  {MGP_KEY_CONNECTORNAME, "smsc"},
        {MGP_KEY_INSTANCE, "1"},
        {MGP_KEY_NAME, "db"},     {MGP_KEY_INSTANCES, "1"},
    };
    // 0.125 is exact in binary, so rounding to two decimals is a tie and goes to the even digit,
    // 0.12.
    const char *rows = "NAME    INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                       "filter     2     3    0.50    0.25    0.12\n";
    zovstat_t zs;
    EXPECT_EQ(print(opts, [&](mgp_oh_t *oh, FILE *out) { zovstat_print_plugins(&zs, oh, out); }),
              std::string(rows) + "db         1     0 \n");
    // Only this switch changes between the two runs: without it the instance options are read
    // past, and "db" must still start a row of its own after them.
    zs.detailed = 1;
    EXPECT_EQ(print(opts, [&](mgp_oh_t *oh, FILE *out) { zovstat_print_plugins(&zs, oh, out); }),
              std::string(rows) + " Instance 0, client smsc\n Instance 1\ndb         1     0 \n");
    // An empty reply still prints the header, with the name column sized by its own title.
    EXPECT_EQ(print({}, [&](mgp_oh_t *oh, FILE *out) { zovstat_print_plugins(&zs, oh, out); }),
              "NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n");
}

TEST_F(ZovstatTable, GroupsShowWeightsOnlyForLoadBalancing)
{
    // The last group has an unknown type and no members: its type cell stays blank and the row is
    // still printed. The priority 5 under "failover" must not show, since there the order of the
    // connectors is what counts.
    const opts_t opts = {
        {MGP_KEY_NAME, "lb"},       {MGP_KEY_TYPE, "0"},
        {MGP_KEY_INSTANCE, "0"},    {MGP_KEY_CONNECTORNAME, "a"}, {MGP_KEY_PRIORITY, "3"},
        {MGP_KEY_INSTANCE, "1"},    {MGP_KEY_CONNECTORNAME, "b"}, {MGP_KEY_PRIORITY, "1"},
        {MGP_KEY_NAME, "failover"}, {MGP_KEY_TYPE, "1"},
        {MGP_KEY_INSTANCE, "0"},    {MGP_KEY_CONNECTORNAME, "b"}, {MGP_KEY_PRIORITY, "5"},
        {MGP_KEY_INSTANCE, "1"},    {MGP_KEY_CONNECTORNAME, "a"},
        {MGP_KEY_NAME, "odd"},      {MGP_KEY_TYPE, "9"},
    };
    EXPECT_EQ(print(opts, [](mgp_oh_t *oh, FILE *out) { zovstat_print_groups(oh, out); }),
              "NAME      TYPE      CONNECTOR(s)\n"
              "lb        LB        a:3, b:1\n"
              "failover  FAILOVER  b, a\n"
              "odd                 \n");
}

TEST_F(ZovstatTable, CorvaneReport)
{
    // The first address, id and count describe the node itself; each later id opens a peer. Option
    // 225 is an age in seconds, so 121 reads "2 minutes", and a peer without it reads "never".
    const opts_t peers = {
        {MGP_KEY_ADDRESS, "tcp://10.0.0.1:7000"}, {MGP_KEY_ID, "1"}, {MGP_KEY_INSTANCES, "2"},
        {MGP_KEY_ID, "2"}, {MGP_KEY_ADDRESS, "tcp://10.0.0.2:7000"}, {MGP_KEY_STATE, "RUNNING"},
        {225, "121"},      {MGP_KEY_MODE, "AES"},
        {MGP_KEY_ID, "3"}, {MGP_KEY_ADDRESS, "tcp://10.0.0.3:7000"}, {MGP_KEY_STATE, "CONNECTING"},
        {MGP_KEY_MODE, "NONE"},
    };
    auto report = [&](const opts_t &o) {
        return print(o, [](mgp_oh_t *oh, FILE *out) { zovstat_print_corvane(oh, out); });
    };
    EXPECT_EQ(report(peers),
              "Corvane running for node 1 on tcp://10.0.0.1:7000 with 2 peers.\n"
              "ID    URL                  STATE        CRYPTO   DELAY\n"
              "2     tcp://10.0.0.2:7000  RUNNING      AES      2 minutes\n"
              "3     tcp://10.0.0.3:7000  CONNECTING   NONE     never\n");
    // The URL column also makes room for the node's own address, so it has a width even with no
    // peers.
    EXPECT_EQ(report({{MGP_KEY_ADDRESS, "tcp://h:1"}, {MGP_KEY_ID, "4"}, {MGP_KEY_INSTANCES, "0"}}),
              "Corvane running for node 4 on tcp://h:1 with 0 peers.\n"
              "ID    URL        STATE        CRYPTO   DELAY\n");
    // The number in the heading comes from MGP_KEY_INSTANCES, not from the rows: one peer is
    // announced and none is listed. One is the singular case.
    EXPECT_EQ(report({{MGP_KEY_ADDRESS, "tcp://h:1"}, {MGP_KEY_ID, "4"}, {MGP_KEY_INSTANCES, "1"}}),
              "Corvane running for node 4 on tcp://h:1 with 1 peer.\n"
              "ID    URL        STATE        CRYPTO   DELAY\n");
    EXPECT_EQ(report({}), "Corvane is not configured on this node.\n");
}

} // namespace
