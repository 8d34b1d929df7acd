/*
 * Asks the gateway for one status list over MGP and prints it as a table to out. zovstat_report
 * picks the list; the generate functions build the request, send it through ask, test the RETCODE
 * with refused and hand the reply to the matching zovstat_print function. An unanswered request
 * and a refusal return different exit codes, and 0 means that the gateway answered without an
 * error. The request and reply of a report live in one reply_t for the length of that call.
 */
#include "tools/zovstat_report.h"

#include "message/mgp.h"
#include "message/mgpio.h"
#include "routing/mgpserver.h"

namespace {

// Sends op and reads its reply into reply; the read's result (below 0: none came), with
// reply emptied then, since a half-read reply would print as a short table.
int ask(ZOVSocket *fb, int op, const mgp_oh_t *req, mgp_oh_t *reply)
{
    int rc = mgp_send_operation(fb, op, req) == 0 ? mgp_read_operation(fb, reply, 1) : -1;
    if (rc < 0)
        mgp_oh_clear(reply);
    return rc;
}

// The RETCODE check of every report; 0 when the table may be printed.
int refused(const mgp_oh_t *reply, FILE *out)
{
    int rc = mgp_oh_getint(reply, MGP_KEY_RETCODE, 0);
    if (rc != 0)
        fprintf(out, "Operation failed, err %d.\n", rc);
    return rc;
}

// The destructor releases both lists on each of the early returns in the generate functions.
struct reply_t {
    mgp_oh_t req, reply;
    reply_t()
    {
        mgp_oh_init(&req, 8);
        mgp_oh_init(&reply, 64);
    }
    ~reply_t()
    {
        mgp_oh_destroy(&req);
        mgp_oh_destroy(&reply);
    }
    // A copy would make two destructors destroy the same lists.
    reply_t(const reply_t &) = delete;
    reply_t &operator=(const reply_t &) = delete;
};

int generate_stats(zovstat_t *zs, ZOVSocket *fb, FILE *out)
{
    fprintf(out, "Administrator: %s\n", zs->isadmin ? "YES" : "NO");
    reply_t r;
    if (zs->selected_entry != nullptr)
        mgp_option_add(&r.req, MGP_KEY_CONNECTOR, zs->selected_entry);
    int answered = ask(fb, MGP_OP_GETCONNECTORINFO, &r.req, &r.reply) >= 0;
    if (answered && refused(&r.reply, out))
        return ZOVSTAT_EXIT_REFUSED;
    // Without an answer this call gets the list that ask emptied, and the exit code below tells
    // the failure.
    zovstat_print_connectors(zs, &r.reply, out);
    return answered ? 0 : ZOVSTAT_EXIT_NOANSWER;
}

int generate_dbstats(zovstat_t *zs, ZOVSocket *fb, FILE *out)
{
    fprintf(out, "Administrator: %s\n", zs->isadmin ? "YES" : "NO");
    reply_t r;
    if (zs->selected_entry != nullptr)
        mgp_option_add(&r.req, MGP_KEY_DBNAME, zs->selected_entry);
    int answered = ask(fb, MGP_OP_GETDBINFO, &r.req, &r.reply) >= 0;
    if (answered) {
        int rc = mgp_oh_getint(&r.reply, MGP_KEY_RETCODE, 0);
        // Has to come before refused, which would print just the error number. Without a selected
        // entry there is no name to show, and the code goes the general way.
        if (rc == MGP_RETCODE_NOT_FOUND && zs->selected_entry != nullptr) {
            fprintf(out, "Database profile `%s' not found\n", zs->selected_entry);
            return ZOVSTAT_EXIT_REFUSED;
        }
        if (refused(&r.reply, out))
            return ZOVSTAT_EXIT_REFUSED;
    }
    zovstat_print_dbprofiles(zs, &r.reply, out);
    return answered ? 0 : ZOVSTAT_EXIT_NOANSWER;
}

int generate_plugin_stats(zovstat_t *zs, ZOVSocket *fb, FILE *out)
{
    reply_t r;
    int answered = ask(fb, MGP_OP_GETPLUGININFO, &r.req, &r.reply) >= 0;
    if (answered && refused(&r.reply, out))
        return ZOVSTAT_EXIT_REFUSED;
    zovstat_print_plugins(zs, &r.reply, out);
    return answered ? 0 : ZOVSTAT_EXIT_NOANSWER;
}

int generate_group_stats(ZOVSocket *fb, FILE *out)
{
    reply_t r;
    int answered = ask(fb, MGP_OP_GETGROUPINFO, &r.req, &r.reply) >= 0;
    if (answered && refused(&r.reply, out))
        return ZOVSTAT_EXIT_REFUSED;
    zovstat_print_groups(&r.reply, out);
    return answered ? 0 : ZOVSTAT_EXIT_NOANSWER;
}

int generate_corvane_stats(ZOVSocket *fb, FILE *out)
{
    reply_t r;
    int rc = ask(fb, MGP_OP_GETCORVANEINFO, &r.req, &r.reply);
    // Unlike in the other reports, no table follows an unanswered request; the line shows the
    // code, which is -1 if the request could not be sent.
    if (rc < 0) {
        fprintf(out, "%s: mgp_read_operation returned %d\n", "generate_corvane_stats", rc);
        return ZOVSTAT_EXIT_NOANSWER;
    }
    if (refused(&r.reply, out))
        return ZOVSTAT_EXIT_REFUSED;
    zovstat_print_corvane(&r.reply, out);
    return 0;
}

} // namespace

int zovstat_report(zovstat_t *zs, ZOVSocket *fb, FILE *out)
{
    // The first flag set wins: --db with --plugin shows the database profiles alone.
    if (zs->db)
        return generate_dbstats(zs, fb, out);
    if (zs->plugin)
        return generate_plugin_stats(zs, fb, out);
    if (zs->groups)
        return generate_group_stats(fb, out);
    if (zs->corvane)
        return generate_corvane_stats(fb, out);
    return generate_stats(zs, fb, out);
}
