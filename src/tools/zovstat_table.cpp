/*
 * Prints a daemon's status reply as text tables for operators and scripts. The reply is a flat
 * list of options without nesting, so the table printers work as small state machines: one option
 * opens a row, another opens an instance or a group member, and the options that follow fill in
 * whatever is open. A record is complete only when the next one starts or the list ends, which is
 * why each printer flushes once more after its loop. The order of the options therefore decides
 * which record a value lands in. Progress is kept in locals; only namewidth in zovstat_t outlives
 * a call.
 */
#include "tools/zovstat_table.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "connector/connector.h"
#include "message/mgp.h"

// Seconds since a cluster peer's last data; the key has no keyword.
#define ZOVSTAT_KEY_PEER_AGE 225

int zovstat_namewidth_for_columns(int columns)
{
    // 80 columns give 14, 90 give 24, and 96 or more give 30.
    int w = columns - 66;
    if (w > 30)
        w = 30;
    if (w < 14)
        w = 14;
    return w;
}

std::string zovstat_state_text(int32_t value)
{
    // The marks add up: 0x1013 gives the name of state 3 followed by "*!".
    std::string s = connector_getstatestr(value & 0x0f);
    if (value & 0x10)
        s += "*";
    if (value & 0x1000)
        s += "!";
    return s;
}

std::string zovstat_db_state_text(int32_t value)
{
    switch (value) {
    case 0:
        return "DEAD";
    case 1:
        return "BOUND";
    case 2:
        return "ERROR";
    default:
        return std::to_string(value);
    }
}

std::string zovstat_queue_cell(int queuesize, int maxqueuesize)
{
    char buf[64];
    // Only -1 means that no maximum is known. A maximum of 0 is still printed, so 3 queued of 0
    // shows as "3/0".
    if (maxqueuesize == -1) {
        snprintf(buf, sizeof(buf), "%6d ", queuesize);
    } else {
        std::string q = std::to_string(queuesize) + "/" + std::to_string(maxqueuesize);
        snprintf(buf, sizeof(buf), "%6s ", q.c_str());
    }
    return buf;
}

std::string zovstat_age_text(long age)
{
    // Each larger unit starts just past two of its own: 120 is "120 seconds" but 121 is "2
    // minutes", and 7201 is "2 hours". The division rounds down, yet the result is at least 2, so
    // only seconds need a singular form.
    if (age < 0)
        return "never";
    if (age == 0)
        return "now";
    if (age > 172800)
        return std::to_string(age / 86400) + " days";
    if (age > 7200)
        return std::to_string(age / 3600) + " hours";
    if (age > 120)
        return std::to_string(age / 60) + " minutes";
    return std::to_string(age) + (age > 1 ? " seconds" : " second");
}

int zovstat_rate_active(const char *text)
{
    // Text that is not a number reads as 0 and counts as inactive. The limit fits the two decimals
    // of the tables: "0.004" would print as 0.00 and is inactive, while "0.01" is active.
    return text != nullptr && strtod(text, nullptr) > 0.005;
}

namespace {

// An empty optional means that the option was not in the reply, which differs from an option sent
// with empty text. The printers use this to leave out a value instead of showing a made-up one.
typedef std::optional<std::string> text_t;

// One table row.
struct stats_t {
    // Position in the reply, counted from 0 by the connector and profile printers. The plug-in
    // table neither sets nor prints it.
    int index = 0;
    std::string name;
    text_t dbname, type, protocol, state, qstats1, qstats5, qstats15;
    int instances = 0, instances_in_use = 0, maxinstances = 0;
    int queuesize = 0;
    int maxqueuesize = -1; // -1: the server sent no maximum
};

// One instance line.
struct instance_t {
    // The number as the server sent it. The connector table adds 1 when printing; the profile and
    // plug-in tables print it unchanged.
    int index = 0;
    text_t state, remoteip, username, proxy, qstats1, qstats5, qstats15, cc;
    int mode = 0; // 1 TX, 2 RX, 3 TRX
};

// PS_NONE holds until the first name option. PS_ROW means a row is being filled and has not been
// printed; PS_INSTANCE means the row is already out and an instance is being filled.
enum parse_state_t { PS_NONE, PS_ROW, PS_INSTANCE };

int is_inactive(const text_t &q1, const text_t &q5, const text_t &q15)
{
    // A missing rate counts as inactive, so a record without any rates is hidden under
    // skip_inactive. One active average of the three is enough to keep it.
    auto active = [](const text_t &t) { return zovstat_rate_active(t ? t->c_str() : nullptr); };
    return !active(q1) && !active(q5) && !active(q15);
}

const char *cstr(const text_t &t)
{
    return t ? t->c_str() : "";
}

// Calls f for every live option of reply, in order.
template <typename F> void foreach_option(const mgp_oh_t *reply, F f)
{
    // Deleted options keep their slot in the buffer, so they are skipped here and not by every
    // printer. A missing value is passed on as "", which lets the callbacks copy it into a string
    // without a null check.
    for (int i = 0; i < pbuf_size(&reply->options); i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&reply->options, i);
        if (o == nullptr || mgp_option_isdeleted(o))
            continue;
        const char *v = mgp_option_get(o);
        f(o->key, v ? v : "", o);
    }
}

// Longest live value of key, or 0.
int longest(const mgp_oh_t *reply, int key)
{
    // The length is in bytes, the same unit in which printf counts the width and precision of the
    // name column.
    int w = 0;
    foreach_option(reply, [&](int k, const char *v, const mgp_option_t *) {
        if (k == key && (int)strlen(v) > w)
            w = (int)strlen(v);
    });
    return w;
}

void print_rates(FILE *out, const text_t &q1, const text_t &q5, const text_t &q15)
{
    // The texts are parsed again so that every rate gets two decimals, however the server wrote
    // it. The last one has no trailing space because the callers end the line after it.
    if (q1)
        fprintf(out, "%7.2f ", strtod(q1->c_str(), nullptr));
    if (q5)
        fprintf(out, "%7.2f ", strtod(q5->c_str(), nullptr));
    if (q15)
        fprintf(out, "%7.2f", strtod(q15->c_str(), nullptr));
}

// Returns 1 when the row was printed.
int flushrow(const zovstat_t *zs, const stats_t &row, FILE *out)
{
    // The result also tells the caller whether "No instances" may follow; below a hidden row that
    // line would seem to belong to the row before.
    if (zs->skip_inactive && is_inactive(row.qstats1, row.qstats5, row.qstats15))
        return 0;
    fprintf(out, "%-*.*s ", zs->namewidth, zs->namewidth, row.name.c_str());
    // The cells must stay in step with the two headers in zovstat_print_connectors: layout 1 has
    // INDEX after the name, layout 2 has INUSE after INST. In both, the USED column shows
    // maxinstances.
    if (zs->format == 1)
        fprintf(out, "%5d ", row.index);
    if (row.type)
        fprintf(out, "%-4.4s ", row.type->c_str());
    if (row.protocol)
        fprintf(out, "%-5.5s ", row.protocol->c_str());
    fprintf(out, "%4d ", row.instances);
    if (zs->format == 2)
        fprintf(out, "%5d ", row.instances_in_use);
    fprintf(out, "%4d ", row.maxinstances);
    if (row.state)
        fprintf(out, "%-6.6s ", row.state->c_str());
    fputs(zovstat_queue_cell(row.queuesize, row.maxqueuesize).c_str(), out);
    print_rates(out, row.qstats1, row.qstats5, row.qstats15);
    fputc('\n', out);
    return 1;
}

void flushinstance(const zovstat_t *zs, const instance_t &in, FILE *out)
{
    if (!zs->detailed)
        return;
    // The user filter needs an exact match, and an instance without a username fails it. It hides
    // instance lines only; the connector rows are printed regardless.
    if (zs->selected_user != nullptr && (!in.username || *in.username != zs->selected_user))
        return;
    if (zs->skip_inactive && is_inactive(in.qstats1, in.qstats5, in.qstats15))
        return;
    // The reply counts instances from 0 and operators see them from 1, so index 0 prints as
    // "Instance: 1".
    fprintf(out, "Instance: %d, state: %s", in.index + 1, cstr(in.state));
    static const char *const modes[] = {nullptr, "TX", "RX", "TRX"};
    // The range check guards the array index: 0, the default, and unknown modes print no MODE.
    if (in.mode >= 1 && in.mode <= 3)
        fprintf(out, ", MODE: %s", modes[in.mode]);
    if (in.remoteip)
        fprintf(out, ", IP: %s", in.remoteip->c_str());
    if (in.username)
        fprintf(out, ", username: %s", in.username->c_str());
    if (in.proxy)
        fprintf(out, ", proxy: %s", in.proxy->c_str());
    // The one-minute rate decides whether the group appears. The texts are printed as received,
    // and a missing later average becomes an empty string.
    if (in.qstats1)
        fprintf(out, ", mps: %s %s %s", in.qstats1->c_str(), cstr(in.qstats5), cstr(in.qstats15));
    fputc('\n', out);
}

// A rate goes to the row or to the instance, whichever is being read.
void set_stats(parse_state_t ps, stats_t &row, instance_t &in, int key, const char *v)
{
    // Rates ahead of the first connector belong to nothing and are dropped. Past this point any
    // key other than QSTATS1 and QSTATS5 is stored as the 15-minute rate, so the caller must pass
    // only the three rate keys.
    if (ps == PS_NONE)
        return;
    text_t &q1 = ps == PS_ROW ? row.qstats1 : in.qstats1;
    text_t &q5 = ps == PS_ROW ? row.qstats5 : in.qstats5;
    text_t &q15 = ps == PS_ROW ? row.qstats15 : in.qstats15;
    (key == MGP_KEY_QSTATS1 ? q1 : key == MGP_KEY_QSTATS5 ? q5 : q15) = v;
}

} // namespace

void zovstat_print_connectors(zovstat_t *zs, const mgp_oh_t *reply, FILE *out)
{
    // A width of 0 is replaced by the longest name plus 1 and stored in zs, so the header, the
    // rows and any later call with the same zs use the same width.
    if (zs->namewidth == 0)
        zs->namewidth = longest(reply, MGP_KEY_CONNECTOR) + 1;
    if (zs->format == 2)
        fprintf(out, "%-*.*s TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n",
                zs->namewidth, zs->namewidth, "NAME");
    else
        fprintf(out, "%-*.*s INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n",
                zs->namewidth, zs->namewidth, "NAME");

    // A connector's options follow its name, so its row is held back until the first INSTANCE, the
    // next CONNECTOR or the end of the reply. Once the row is printed, STATE and the rates go to
    // the instance, while counts such as QUEUESIZE still go to the row and no longer show.
    parse_state_t ps = PS_NONE;
    stats_t row;
    instance_t in;
    int index = 0;
    foreach_option(reply, [&](int key, const char *v, const mgp_option_t *o) {
        int n = mgp_option_getint(o, 0);
        switch (key) {
        case MGP_KEY_CONNECTOR:
            if (ps == PS_ROW) {
                if (flushrow(zs, row, out) && zs->detailed)
                    fputs("No instances\n", out);
                // Counted even when flushrow hid the row, so INDEX remains the connector's
                // position in the reply whatever the filters are.
                index++;
            } else if (ps == PS_INSTANCE && row.instances > 0) {
                flushinstance(zs, in, out);
            }
            // Starting from fresh records keeps the previous connector's values from showing up
            // where this one sent none.
            row = stats_t();
            row.index = index;
            row.name = v;
            in = instance_t();
            ps = PS_ROW;
            break;
        case MGP_KEY_TYPE:
            if (ps != PS_NONE)
                row.type = connector_gettypestr(n);
            break;
        case MGP_KEY_PROTOCOL:
            if (ps != PS_NONE)
                row.protocol = connector_getprotocolstr(n);
            break;
        case MGP_KEY_INSTANCES:
            row.instances = n;
            break;
        case MGP_KEY_INSTANCES_INUSE:
            row.instances_in_use = n;
            break;
        case MGP_KEY_MAXINSTANCES:
            row.maxinstances = n;
            break;
        case MGP_KEY_QUEUESIZE:
            row.queuesize = n;
            break;
        case MGP_KEY_MAXQUEUESIZE:
            row.maxqueuesize = n;
            break;
        case MGP_KEY_STATE:
            if (ps == PS_ROW)
                row.state = zovstat_state_text(n);
            else if (ps == PS_INSTANCE)
                in.state = zovstat_state_text(n);
            break;
        case MGP_KEY_QSTATS1:
        case MGP_KEY_QSTATS5:
        case MGP_KEY_QSTATS15:
            set_stats(ps, row, in, key, v);
            break;
        case MGP_KEY_INSTANCE:
            if (ps == PS_INSTANCE) {
                flushinstance(zs, in, out);
            } else if (ps == PS_ROW) {
                // The first instance completes the row, which has to come out before its instance
                // lines. The row's values are kept, because its instance count is tested again
                // when the last instance is flushed.
                flushrow(zs, row, out);
                index++;
            }
            in = instance_t();
            in.index = n;
            ps = PS_INSTANCE;
            break;
        case MGP_KEY_MODE:
            in.mode = n;
            break;
        case MGP_KEY_REMOTEIP:
            in.remoteip = v;
            break;
        case MGP_KEY_USERNAME:
            in.username = v;
            break;
        case MGP_KEY_PROXY:
            in.proxy = v;
            break;
        default:
            break;
        }
    });
    // Nothing follows the last record to trigger its flush, so the same steps as at a new
    // CONNECTOR are taken here, without the index.
    if (ps == PS_ROW) {
        if (flushrow(zs, row, out) && zs->detailed)
            fputs("No instances\n", out);
    } else if (ps == PS_INSTANCE && row.instances > 0) {
        flushinstance(zs, in, out);
    }
}

namespace {

void flushrowdb(const zovstat_t *zs, const stats_t &row, FILE *out)
{
    // Missing texts go through cstr and are padded as blanks, so the columns of this table stay
    // aligned whatever the server left out.
    fprintf(out, "%-*.*s %5d %-10.10s %-8.8s %4d %-6.6s \n", zs->namewidth, zs->namewidth,
            row.name.c_str(), row.index, cstr(row.type), cstr(row.dbname), row.instances,
            cstr(row.state));
}

void flushinstancedb(const zovstat_t *zs, const instance_t &in, FILE *out)
{
    if (zs->detailed)
        fprintf(out, "Instance: %d, state: %s\n", in.index, cstr(in.state));
}

} // namespace

void zovstat_print_dbprofiles(zovstat_t *zs, const mgp_oh_t *reply, FILE *out)
{
    // Same rule as for connectors, but measured over the NAME options, which are what opens a row
    // in this reply.
    if (zs->namewidth == 0)
        zs->namewidth = longest(reply, MGP_KEY_NAME) + 1;
    fprintf(out, "%-*.*s %s %-10.10s %-8.8s INST STATE\n", zs->namewidth, zs->namewidth, "NAME",
            "INDEX", "TYPE", "DBNAME");
    // The same row and instance states as in zovstat_print_connectors. The skip_inactive and
    // selected_user filters are not applied here, so every profile gets its row.
    parse_state_t ps = PS_NONE;
    stats_t row;
    instance_t in;
    int index = 0;
    foreach_option(reply, [&](int key, const char *v, const mgp_option_t *o) {
        int n = mgp_option_getint(o, 0);
        switch (key) {
        case MGP_KEY_NAME:
            if (ps == PS_ROW) {
                flushrowdb(zs, row, out);
                if (zs->detailed)
                    fputs("No instances\n", out);
                index++;
            } else if (ps == PS_INSTANCE && row.instances > 0) {
                flushinstancedb(zs, in, out);
            }
            row = stats_t();
            row.index = index;
            row.name = v;
            in = instance_t();
            ps = PS_ROW;
            break;
        case MGP_KEY_TYPE:
            // Profiles send their type as text, whereas connectors send a number that has to be
            // translated.
            row.type = v;
            break;
        case MGP_KEY_DBNAME:
            row.dbname = v;
            break;
        case MGP_KEY_INSTANCES:
            row.instances = n;
            break;
        case MGP_KEY_INSTANCE:
            if (ps == PS_INSTANCE) {
                flushinstancedb(zs, in, out);
            } else if (ps == PS_ROW) {
                // The row goes out before its first instance, and from then on STATE describes the
                // instance.
                flushrowdb(zs, row, out);
                index++;
            }
            in = instance_t();
            in.index = n;
            ps = PS_INSTANCE;
            break;
        case MGP_KEY_STATE:
            if (ps == PS_ROW)
                row.state = zovstat_db_state_text(n);
            else if (ps == PS_INSTANCE)
                in.state = zovstat_db_state_text(n);
            break;
        default: // USERNAME, QUEUESIZE and the rates are not shown
            break;
        }
    });
    if (ps == PS_ROW) {
        flushrowdb(zs, row, out);
        if (zs->detailed)
            fputs("No instances\n", out);
    } else if (ps == PS_INSTANCE && row.instances > 0) {
        flushinstancedb(zs, in, out);
    }
}

void zovstat_print_plugins(const zovstat_t *zs, const mgp_oh_t *reply, FILE *out)
{
    // The width is always taken from the data here, zs->namewidth is not used. The minimum of 4
    // leaves room for the heading "NAME".
    int width = longest(reply, MGP_KEY_NAME);
    if (width < 4)
        width = 4;
    fprintf(out, "%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", width, "NAME");
    // Held by pointer: g++ 12 takes optional members of an optional for uninitialised.
    std::unique_ptr<stats_t> row;
    // At most one of row and in is set at any time: NAME flushes both and opens a row, INSTANCE
    // flushes both and opens an instance. A null pointer means that nothing is waiting to be
    // printed.
    std::unique_ptr<instance_t> in;
    auto flush_plugin = [&]() {
        if (!row)
            return;
        fprintf(out, "%-*s  %4d %5d ", width, row->name.c_str(), row->instances, row->queuesize);
        print_rates(out, row->qstats1, row->qstats5, row->qstats15);
        fputc('\n', out);
        row.reset();
    };
    auto flushinstance_plugin = [&]() {
        if (!in)
            return;
        // Without detailed the instance is still tracked and dropped, so that its options are not
        // mistaken for those of a plug-in.
        if (zs->detailed) {
            fprintf(out, " Instance %d", in->index);
            if (in->cc)
                fprintf(out, ", client %s", in->cc->c_str());
            fputc('\n', out);
        }
        in.reset();
    };
    foreach_option(reply, [&](int key, const char *v, const mgp_option_t *o) {
        int n = mgp_option_getint(o, 0);
        switch (key) {
        case MGP_KEY_NAME:
            flushinstance_plugin();
            flush_plugin();
            row = std::make_unique<stats_t>();
            row->name = v;
            break;
        case MGP_KEY_INSTANCES:
            // After the first INSTANCE the row has been printed and reset, so row values arriving
            // later are ignored by these checks.
            if (row)
                row->instances = n;
            break;
        case MGP_KEY_QUEUESIZE:
            if (row)
                row->queuesize = n;
            break;
        case MGP_KEY_QSTATS1:
            if (row)
                row->qstats1 = v;
            break;
        case MGP_KEY_QSTATS5:
            if (row)
                row->qstats5 = v;
            break;
        case MGP_KEY_QSTATS15:
            if (row)
                row->qstats15 = v;
            break;
        case MGP_KEY_INSTANCE:
            flush_plugin();
            flushinstance_plugin();
            in = std::make_unique<instance_t>();
            in->index = n;
            break;
        case MGP_KEY_CONNECTORNAME:
            if (in)
                in->cc = v;
            break;
        default:
            break;
        }
    });
    flush_plugin();
    flushinstance_plugin();
}

void zovstat_print_groups(const mgp_oh_t *reply, FILE *out)
{
    int width = longest(reply, MGP_KEY_NAME);
    if (width < 4)
        width = 4;
    fprintf(out, "%-*s  TYPE      CONNECTOR(s)\n", width, "NAME");
    struct connectoritem_t {
        int weight = 0;
        std::string connector;
    };
    text_t name;
    std::string type;
    // Set only for type LB, where each connector is listed with its weight, as in "a:10, b:5".
    // Other types list the bare names.
    int weights = 0;
    std::vector<connectoritem_t> members;
    auto flush_group = [&]() {
        // No name means that no group has been opened yet, which is the case at the first NAME and
        // for a reply without groups.
        if (!name)
            return;
        std::string list;
        for (const connectoritem_t &m : members) {
            if (!list.empty())
                list += ", ";
            list += m.connector;
            if (weights) {
                list += ':';
                list += std::to_string(m.weight);
            }
        }
        fprintf(out, "%-*s  %-8s  %s\n", width, name->c_str(), type.c_str(), list.c_str());
    };
    foreach_option(reply, [&](int key, const char *v, const mgp_option_t *o) {
        int n = mgp_option_getint(o, 0);
        switch (key) {
        case MGP_KEY_NAME:
            flush_group();
            name = v;
            // flush_group leaves its data in place, so it is cleared here; otherwise the next
            // group would inherit type and members.
            type.clear();
            weights = 0;
            members.clear();
            break;
        case MGP_KEY_TYPE:
            if (n == 0) {
                type = "LB";
                weights = 1;
            } else if (n == 1) {
                type = "FAILOVER";
            } else {
                type.clear();
            }
            break;
        case MGP_KEY_INSTANCE:
            // Each INSTANCE opens a member, and CONNECTORNAME and PRIORITY fill the newest one in
            // either order. Without an open member they are ignored.
            members.emplace_back();
            break;
        case MGP_KEY_CONNECTORNAME:
            if (!members.empty())
                members.back().connector = v;
            break;
        case MGP_KEY_PRIORITY:
            if (!members.empty())
                members.back().weight = n;
            break;
        default:
            break;
        }
    });
    flush_group();
}

void zovstat_print_corvane(const mgp_oh_t *reply, FILE *out)
{
    int width = longest(reply, MGP_KEY_ADDRESS) + 1;
    struct cvpeerinfo_t {
        // The defaults stand for values a peer did not send: a receive_diff of -1 prints as
        // "never".
        int nodeid = -1;
        long receive_diff = -1;
        text_t address;
        std::string state, rsa_mode;
    } peer;
    // The first ADDRESS in the reply is this node's own and each later one is a peer's. Whether
    // this is set also tells if Corvane is configured at all.
    text_t own_address;
    auto print_corvane_peer = [&]() {
        // Callers must check peer.address first, since it is dereferenced here. The reset
        // afterwards stops values from carrying over to the next peer.
        fprintf(out, "%-5d %-*s %-12s %-8s %s\n", peer.nodeid, width, peer.address->c_str(),
                peer.state.c_str(), peer.rsa_mode.c_str(),
                zovstat_age_text(peer.receive_diff).c_str());
        peer = cvpeerinfo_t();
    };
    foreach_option(reply, [&](int key, const char *v, const mgp_option_t *o) {
        switch (key) {
        case MGP_KEY_ID:
            // This node's own ID comes through here too, but its address went to own_address, so
            // no peer line is printed for it.
            if (peer.address)
                print_corvane_peer();
            peer.nodeid = mgp_option_getint(o, -1);
            break;
        case MGP_KEY_ADDRESS:
            if (!own_address)
                own_address = v;
            else
                peer.address = v;
            break;
        case MGP_KEY_INSTANCES:
            // Prints the summary and the column header. The node number is taken from peer.nodeid,
            // so the node's own ID and ADDRESS must come before INSTANCES, and the peers after it.
            if (own_address) {
                int n = mgp_option_getint(o, 0);
                fprintf(out, "Corvane running for node %d on %s with %d peer%s.\n", peer.nodeid,
                        own_address->c_str(), n, n == 1 ? "" : "s");
                fprintf(out, "%-5s %-*s %-12s %-8s DELAY\n", "ID", width, "URL", "STATE", "CRYPTO");
            }
            break;
        case MGP_KEY_STATE:
            peer.state = v;
            break;
        case MGP_KEY_MODE:
            peer.rsa_mode = v;
            break;
        case ZOVSTAT_KEY_PEER_AGE:
            peer.receive_diff = mgp_option_getint(o, -1);
            break;
        default:
            break;
        }
    });
    if (!own_address)
        fputs("Corvane is not configured on this node.\n", out);
    else if (peer.address)
        print_corvane_peer();
}
