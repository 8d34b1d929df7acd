/*
 * Turns a typed line into a command word with arguments, then runs it as one request to the server
 * and prints the outcome. parsecmd builds the cmd_t and processcmd picks the function by its word.
 * Commands that need the server fill an exchange_t, run it and translate its RETCODE into text,
 * while help, top and displayentries work on the session alone. The shared state is the
 * zovclient_t: its context decides which commands are allowed, curname names the connector they
 * act on, and displayentries limits the listings.
 */
#include "tools/zovclient_cmd.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "message/mgp.h"
#include "message/mgpio.h"
#include "routing/mgpserver.h"
#include "runtime/xstring.h"

// ---- Line parsing -----------------------------------------------------------------------

void xcmd_free(cmd_t *cmd)
{
    if (cmd == nullptr)
        return;
    // Plain free matches the calloc and strdup in parsecmd; unused argument slots are NULL, which
    // free accepts.
    free(cmd->cmd);
    for (char *a : cmd->args)
        free(a);
    free(cmd);
}

// Trims the line, takes the text up to the first space as the command word and scans the remainder
// for arguments. For example, send 4512 "a b" gives the word send and the arguments 4512 and a b.
// A blank line is also PARSECMD_OK, with an empty word that processcmd ignores.
int parsecmd(const char *line, cmd_t **result, FILE *out)
{
    *result = nullptr;
    std::string_view s(line);
    // The cast is needed because isspace is undefined for negative values, which bytes above 127
    // become where char is signed.
    while (!s.empty() && isspace((unsigned char)s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isspace((unsigned char)s.back()))
        s.remove_suffix(1);

    // Only a space separates; a tab inside the line stays part of the word or argument. Without a
    // space, find returns npos, so the whole line is the word and rest is empty.
    size_t sp = s.find(' ');
    std::string word(s.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);

    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ') {
            i++;
            continue;
        }
        std::string arg;
        // A quote is special only as the first character of an argument: ab"c d" yields the two
        // arguments ab"c and d".
        if (rest[i] != '"') {
            while (i < rest.size() && rest[i] != ' ')
                arg += rest[i++];
            args.push_back(arg);
            continue;
        }
        i++; // the opening quote
        bool closed = false;
        while (i < rest.size()) {
            if (rest[i] == '"') {
                closed = true;
                i++;
                break;
            }
            arg += rest[i++];
        }
        if (closed) {
            // Text directly after a closing quote, as in "a"b, refuses the line. Nothing has been
            // allocated yet, so there is nothing to free.
            if (i < rest.size() && rest[i] != ' ') {
                fputs("Syntax error\n", out);
                return PARSECMD_QUOTING;
            }
            args.push_back(arg); // "" gives an empty argument
        } else {
            // An unclosed quote is reported but does not refuse the line: the text up to its end
            // becomes the last argument, spaces included. If nothing follows the quote, no
            // argument is added.
            fputs("Ending \" is missing\n", out);
            if (!arg.empty())
                args.push_back(arg);
        }
    }
    // Checked before the command is built, so args[k] below stays within the array: 10 arguments
    // pass, 11 are refused.
    if (args.size() > CMD_MAXARGS) {
        fprintf(out, "Too many arguments (at most %d)\n", CMD_MAXARGS);
        return PARSECMD_TOO_MANY;
    }
    // The zeroed memory leaves unused slots NULL, which is how the commands recognise a missing
    // argument.
    cmd_t *cmd = (cmd_t *)calloc(1, sizeof(cmd_t));
    cmd->cmd = strdup(word.c_str());
    for (size_t k = 0; k < args.size(); k++)
        cmd->args[k] = strdup(args[k].c_str());
    *result = cmd;
    return PARSECMD_OK;
}

// ---- Talking to the server --------------------------------------------------------------

static const char *const contextstr[] = {"top", "connector"};

// The context value indexes contextstr, so that table must keep the order of context_enum_t. With
// host h, port 99 and connector c1 the result is "h:99 (connector c1)> ". Call this after a change
// of context or name, since the prompt is not derived when it is displayed.
void set_prompt(zovclient_t *zc)
{
    zc->promptbuf = zc->host + ":" + zc->port + " (" + contextstr[zc->curcontext];
    if (zc->curcontext == CONTEXT_CONNECTOR)
        zc->promptbuf += " " + zc->curname;
    zc->promptbuf += ")> ";
}

// The exchange used when the session sets none of its own. A missing connection, a failed send and
// a failed read all give -1, so callers see them alike as no reply.
static int mgp_exchange(zovclient_t *zc, int op, const mgp_oh_t *request, mgp_oh_t *reply)
{
    if (zc->fb == nullptr || mgp_send_operation(zc->fb, op, request) != 0)
        return -1;
    return mgp_read_operation(zc->fb, reply, 1) < 0 ? -1 : 0;
}

namespace {

// One request and its reply, both freed at the end of the command.
struct exchange_t {
    mgp_oh_t req, reply;
    // Stays 0 until run succeeds, so retcode never reads a reply that did not come.
    int answered = 0;
    exchange_t()
    {
        mgp_oh_init(&req, 8);
        mgp_oh_init(&reply, 16);
    }
    ~exchange_t()
    {
        mgp_oh_destroy(&req);
        mgp_oh_destroy(&reply);
    }
    // A copy would share the option lists, and both destructors would then destroy them.
    exchange_t(const exchange_t &) = delete;
    exchange_t &operator=(const exchange_t &) = delete;

    // 1 when a reply came.
    int run(zovclient_t *zc, int op)
    {
        // A function set in the session replaces the MGP connection, so the commands can run
        // without fb.
        zovclient_exchange_t f = zc->exchange ? zc->exchange : mgp_exchange;
        answered = f(zc, op, &req, &reply) == 0;
        return answered;
    }
    // RETCODE; missing when there is no reply or no RETCODE in it.
    int retcode(int missing) const
    {
        // The caller's choice of missing matters. With -1 an absent code counts as an error, so
        // run's result may be ignored; with 0 it counts as success, so the caller must test run
        // first.
        return answered ? mgp_oh_getint(&reply, MGP_KEY_RETCODE, missing) : missing;
    }
};

// Base 0 lets the prefix choose the number base: 31 and 0x1f are the same id, while 010 is read as
// octal 8. Text without a leading number gives 0.
int64_t read_id(const char *text)
{
    return strtoll(text, nullptr, 0);
}

void sendmessage(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr || cmd->args[1] == nullptr) {
        fputs("send requires two arguments (recipient and message)\n", zc->out);
        return;
    }
    exchange_t x;
    mgp_option_add(&x.req, MGP_KEY_DESTADDR, cmd->args[0]);
    mgp_option_add(&x.req, MGP_KEY_MESSAGE, cmd->args[1]);
    // A reply without RETCODE is treated like no reply, so a message is reported as sent only on
    // an explicit 0.
    if (!x.run(zc, MGP_OP_SENDMESSAGE) || mgp_option_get0(&x.reply, MGP_KEY_RETCODE) == nullptr) {
        fputs("Problem sending\n", zc->out);
        return;
    }
    int rc = x.retcode(-1);
    if (rc != 0) {
        fprintf(zc->out, "Problem sending message (%d)\n", rc);
        return;
    }
    const char *id = mgp_oh_get(&x.reply, MGP_KEY_ID);
    fprintf(zc->out, "Sent message ok, id=%s\n", id ? id : "");
}

// The answer to a message command the server did not carry out (rc non-zero).
static void message_refused(zovclient_t *zc, int rc)
{
    switch (rc) {
    case 2:
        fputs("Syntax error\n", zc->out);
        break;
    case 7:
        fputs("No such message\n", zc->out);
        break;
    case 10:
        fputs("Permission denied\n", zc->out);
        break;
    // Also reached with -1 when no reply came, which prints "Unknown error (-1)".
    default:
        fprintf(zc->out, "Unknown error (%d)\n", rc);
        break;
    }
}

// delete id, or deleteall in connector context.
void deletemessage(zovclient_t *zc, const cmd_t *cmd, int all)
{
    if (!all && cmd->args[0] == nullptr) {
        fputs("delete requires one argument (id)\n", zc->out);
        return;
    }
    exchange_t x;
    const char *what;
    // The request carries either the connector name or a single id, never both; this is what
    // separates deleteall from delete.
    if (all) {
        mgp_option_add(&x.req, MGP_KEY_CONNECTOR, zc->curname.c_str());
        what = zc->curname.c_str();
    } else {
        mgp_option_addint64(&x.req, MGP_KEY_ID, read_id(cmd->args[0]));
        what = cmd->args[0];
    }
    // The result can be ignored because retcode(-1) turns a missing reply into an error below.
    x.run(zc, MGP_OP_DELETEMESSAGE);
    int rc = x.retcode(-1);
    switch (rc) {
    case 0:
        fputs("Message deleted\n", zc->out);
        break;
    case 5:
        fprintf(zc->out, "Could not delete messages for connector %s\n", what);
        break;
    default:
        message_refused(zc, rc);
        break;
    }
}

void querymessage(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr) {
        fputs("query requires one argument (id)\n", zc->out);
        return;
    }
    exchange_t x;
    mgp_option_addint64(&x.req, MGP_KEY_ID, read_id(cmd->args[0]));
    x.run(zc, MGP_OP_QUERYMESSAGE);
    int rc = x.retcode(-1);
    // Success needs an explicit 0 from the server; only then is STATUS looked up and put into
    // words.
    if (rc == 0)
        fprintf(zc->out, "Message status: %s\n",
                mgp_getstatusstr(mgp_oh_getint(&x.reply, MGP_KEY_STATUS, 0)));
    else
        message_refused(zc, rc);
}

// The entry listing of queue, orphans and routelog.
void getqueue(zovclient_t *zc, int op, const char *user, int withconnector)
{
    exchange_t x;
    // QUEUESIZE has two meanings: in the request it is the number of entries wanted, in the reply
    // the number available.
    mgp_option_addint(&x.req, MGP_KEY_QUEUESIZE, zc->displayentries);
    if (withconnector)
        mgp_option_add(&x.req, MGP_KEY_CONNECTOR, zc->curname.c_str());
    if (user != nullptr)
        mgp_option_add(&x.req, MGP_KEY_USERNAME, user);
    if (!x.run(zc, op)) {
        fputs("Failed\n", zc->out);
        return;
    }
    // A listing without RETCODE is accepted as successful, which is possible because a missing
    // reply has already returned above.
    int rc = x.retcode(0);
    if (rc != 0) {
        fprintf(zc->out, "Operation failed with MGP status %d\n", rc);
        return;
    }
    int available = mgp_oh_getint(&x.reply, MGP_KEY_QUEUESIZE, 0);
    if (available == 0) {
        fputs("No entries in queue\n", zc->out);
        return;
    }
    // Shows the smaller of the two numbers: with a limit of 10, 37 available entries give "10 out
    // of 37" and 3 give "3 out of 3".
    fprintf(zc->out, "Displayed entries: %d out of %d\n",
            available < zc->displayentries ? available : zc->displayentries, available);
    int entries = 0;
    // The reply is one flat list of options in which an ID starts a new entry, so the order of the
    // options carries the grouping.
    for (int i = 0; i < pbuf_size(&x.reply.options); i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&x.reply.options, i);
        if (o == nullptr || mgp_option_isdeleted(o))
            continue;
        if (o->key == MGP_KEY_ID) {
            // The limit is applied here as well, in case the reply holds more than was asked for.
            // With a limit of 10 the eleventh ID ends the loop before any of that entry is
            // printed.
            if (++entries > zc->displayentries)
                break;
            if (entries > 1)
                fputc('\n', zc->out);
        }
        // These are left out of the listing; RETCODE and QUEUESIZE describe the whole reply and
        // were used above.
        if (o->key == MGP_KEY_UDH || o->key == MGP_KEY_RETCODE || o->key == MGP_KEY_QUEUESIZE ||
            o->key == MGP_KEY_HEADER)
            continue;
        const char *kw = mgp_getkeyword(o->key);
        const char *v = mgp_option_get(o);
        fprintf(zc->out, "%s:%s ", kw ? kw : "???", v ? v : "");
    }
    // Line breaks are otherwise written only before the second and later entries, so the last one
    // is ended here.
    fputc('\n', zc->out);
}

void refresh(zovclient_t *zc, int full)
{
    exchange_t x;
    // Both variants share the reply handling; full only selects the operation, set for refresh and
    // clear for reload.
    if (!x.run(zc, full ? MGP_OP_REFRESH : MGP_OP_RELOAD)) {
        fputs("Problem refreshing\n", zc->out);
        return;
    }
    int rc = x.retcode(-1);
    if (rc == 0)
        fputs("Server refreshed\n", zc->out);
    else if (rc == 10)
        fputs("Permission denied\n", zc->out);
    else
        fprintf(zc->out, "Unknown error (%d)\n", rc);
    // The server's log lines of the refresh, so that the operator sees what went wrong.
    for (int i = 0; i < pbuf_size(&x.reply.options); i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&x.reply.options, i);
        if (o == nullptr || mgp_option_isdeleted(o) || o->key != MGP_KEY_MESSAGE)
            continue;
        // The log text arrives as hex, two digits to a byte: 10 digits decode to 5 bytes in a
        // buffer of 6. The resize then cuts the string to the decoded length, and a result of 0 or
        // less prints an empty line.
        int len = 0;
        const char *hex = mgp_option_get2(o, &len);
        std::string text((size_t)len / 2 + 1, '\0');
        int n = hex_decode2(hex, text.data(), len);
        text.resize(n > 0 ? (size_t)n : 0);
        fprintf(zc->out, "%s\n", text.c_str());
    }
}

void reschedule_message(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr || cmd->args[1] == nullptr) {
        fputs("Usage: reschedule messageid delay [connector]\n", zc->out);
        return;
    }
    exchange_t x;
    // The id is sent as typed, without the number conversion that delete and query apply through
    // read_id.
    mgp_option_add(&x.req, MGP_KEY_ID, cmd->args[0]);
    mgp_option_add(&x.req, MGP_KEY_DELTIME, cmd->args[1]);
    if (cmd->args[2] != nullptr)
        mgp_option_add(&x.req, MGP_KEY_CONNECTOR, cmd->args[2]);
    x.run(zc, MGP_OP_RESCHEDULEMESSAGE);
    int rc = x.retcode(-1);
    // Status 7 has two texts because the search covers a named connector only when the third
    // argument was given.
    if (rc == 0)
        fputs("Message rescheduled\n", zc->out);
    else if (rc == 7 && cmd->args[2] != nullptr)
        fprintf(zc->out, "Message `%s' not found on connector `%s'\n", cmd->args[0], cmd->args[2]);
    else if (rc == 7)
        fprintf(zc->out, "Message `%s' not found\n", cmd->args[0]);
    else
        fprintf(zc->out, "Reschedule returned status %d\n", rc);
}

// The connector context is entered only when the server confirmed the name: a missing
// reply must not leave the operator acting on a connector that may not exist. The status
// list of a known connector comes without RETCODE, so an absent one reads as 0.
void set_current_context(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr) {
        fputs("Connector must be specified.\n", zc->out);
        return;
    }
    exchange_t x;
    mgp_option_add(&x.req, MGP_KEY_CONNECTOR, cmd->args[0]);
    if (!x.run(zc, MGP_OP_GETCONNECTORINFO)) {
        fputs("Failed\n", zc->out);
        return;
    }
    if (x.retcode(0) != 0) {
        fprintf(zc->out, "Invalid connector %s\n", cmd->args[0]);
        return;
    }
    // Changed only after the checks above, so a failed attempt keeps the former context and
    // prompt. The name is copied into curname because the caller frees cmd after the command.
    zc->curcontext = CONTEXT_CONNECTOR;
    zc->curname = cmd->args[0];
    set_prompt(zc);
}

void connectorhold(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr) {
        fputs("hold requires one argument (1/0/?)\n", zc->out);
        return;
    }
    // Only the first character is examined, and it is checked before anything is sent.
    char c = cmd->args[0][0];
    if (c != '1' && c != '0' && c != '?') {
        fprintf(zc->out, "Unknown status %s.\n", cmd->args[0]);
        return;
    }
    exchange_t x;
    mgp_option_add(&x.req, MGP_KEY_CONNECTOR, zc->curname.c_str());
    // Leaving STATUS out is what makes the request a query. For a change it is 1 to hold and 0 to
    // release.
    if (c != '?')
        mgp_option_addint(&x.req, MGP_KEY_STATUS, c == '1');
    if (!x.run(zc, MGP_OP_CONNECTORHOLD)) {
        fputs("Failed\n", zc->out);
        return;
    }
    // The fallback of 0 lets a reply without RETCODE go on to the STATUS test, where anything but
    // 1, or no STATUS, reads as released.
    int rc = x.retcode(0);
    if (rc == 2)
        fputs("Syntax error\n", zc->out);
    else if (rc == 10)
        fputs("Permission denied\n", zc->out);
    else if (rc != 0)
        fprintf(zc->out, "Unknown error (%d)\n", rc);
    else if (mgp_oh_getint(&x.reply, MGP_KEY_STATUS, 0) == 1)
        fputs("Connector on hold.\n", zc->out);
    else
        fputs("Connector released.\n", zc->out);
}

void movemessage(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr) {
        fputs("Usage: move <destination connector>\n", zc->out);
        return;
    }
    exchange_t x;
    // CONNECTOR is the source, taken from the current context, and OUTCONNECTOR is the destination
    // the operator typed.
    mgp_option_add(&x.req, MGP_KEY_CONNECTOR, zc->curname.c_str());
    mgp_option_add(&x.req, MGP_KEY_OUTCONNECTOR, cmd->args[0]);
    if (!x.run(zc, MGP_OP_MOVEMESSAGE)) {
        fputs("Failed\n", zc->out);
        return;
    }
    // A refused move (no such target, no permission) must not read as "nothing to move".
    int rc = x.retcode(0);
    if (rc != 0) {
        fprintf(zc->out, "Operation failed with MGP status %d\n", rc);
        return;
    }
    fprintf(zc->out, "Moved %d messages\n", mgp_oh_getint(&x.reply, MGP_KEY_QUEUESIZE, 0));
}

void force_close(zovclient_t *zc, const cmd_t *cmd)
{
    if (cmd->args[0] == nullptr) {
        fputs("Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) "
              "(<instance>)\n",
              zc->out);
        return;
    }
    exchange_t x;
    mgp_option_add(&x.req, MGP_KEY_CONNECTOR, zc->curname.c_str());
    mgp_option_add(&x.req, MGP_KEY_MODE, cmd->args[0]);
    // The optional instance takes two forms: /bob sends XUSERNAME bob without the slash, while 3
    // sends INSTANCE 3. When it is omitted, neither option is sent.
    const char *inst = cmd->args[1];
    if (inst != nullptr && inst[0] == '/')
        mgp_option_add(&x.req, MGP_KEY_XUSERNAME, inst + 1);
    else if (inst != nullptr)
        mgp_option_addint(&x.req, MGP_KEY_INSTANCE, atoi(inst));
    x.run(zc, MGP_OP_FORCECLOSE);
    fprintf(zc->out, "Close returned status %d\n", x.retcode(-1));
}

void help(zovclient_t *zc, const char *topic)
{
    FILE *o = zc->out;
    // Without a topic the list depends on the context, so a command added to processcmd has to be
    // named here too for operators to find it.
    if (topic == nullptr) {
        fputs("Contexts: top, connector\n", o);
        fputs("General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n", o);
        if (zc->curcontext == CONTEXT_TOP)
            fputs("Current context commands: connector\n", o);
        else
            fputs("Current context commands: queue, deleteall, hold, top, move, forceclose\n", o);
        fprintf(o, "Variables:\ndisplayentries %d\n", zc->displayentries);
        return;
    }
    static const struct {
        const char *topic;
        const char *text;
    } topics[] = {
        {"query", "Syntax:\nquery <message id>\n"},
        {"delete", "Syntax:\ndelete <message id>\n"},
        {"displayentries",
         "Maximum number of queue entries displayed.\nTo change:\ndisplayentries <number of "
         "entries>\n"},
        {"orphans", "Display orphans.\n"},
        {"hold", "Hold/release current connector.\nOnly available in connector context.\n"},
        {"queue", "Display queue for current connector.\nAdmin can specify a username as "
                  "argument.\nOnly available in connector context.\n"},
        {"send", "Syntax:\nsend <recipient> <message>\nor (if message contains space)\nsend "
                 "<recipient> \"<message>\"\n"},
        {"move", "Syntax:\nmove <targetConnector>\nOnly available in connector context.\n"},
        {"forceclose", "Force close/bounce of current connector.\nSyntax:\nforceclose <mode> "
                       "(<instance>)\nmode: 0 => clear, 1 => set and persist, 2 => bounce\nOnly "
                       "available in connector context.\n"},
        {"reschedule",
         "Set the delay until a message will be considered for transmission.\nSyntax:\n"
         "reschedule <messageid> <delay> (<connector>)\nIf delay is 0, the message is sent as "
         "soon as possible.\nOtherwise it is sent after at least <delay> seconds..\nThe "
         "connector name can be added for efficiency.\n"},
    };
    // Topics must match exactly; several commands, such as top and quit, have no entry and get the
    // fallback text.
    for (const auto &t : topics) {
        if (strcmp(t.topic, topic) == 0) {
            fputs(t.text, o);
            return;
        }
    }
    fputs("No help available on that topic\n", o);
}

} // namespace

// Compares the word with the known commands and returns 1 only for quit, which ends the session
// loop. Failures are printed by the command functions and do not show in the result.
int processcmd(zovclient_t *zc, const cmd_t *cmd)
{
    const char *w = cmd->cmd;
    const char *a0 = cmd->args[0];
    if (*w == '\0')
        return 0;
    static const char *const connector_cmds[] = {"hold", "queue", "deleteall", "move",
                                                 "forceclose"};
    // Runs before the dispatch so that the functions below can rely on curname. Without it,
    // deleteall in top context would send an empty connector name. A new command that uses curname
    // belongs in this table.
    for (const char *c : connector_cmds) {
        if (strcmp(w, c) == 0 && zc->curcontext != CONTEXT_CONNECTOR) {
            fputs("Not available in this context\n", zc->out);
            return 0;
        }
    }
    if (strcmp(w, "help") == 0) {
        help(zc, a0);
    } else if (strcmp(w, "send") == 0) {
        sendmessage(zc, cmd);
    } else if (strcmp(w, "delete") == 0) {
        deletemessage(zc, cmd, 0);
    } else if (strcmp(w, "query") == 0) {
        querymessage(zc, cmd);
    } else if (strcmp(w, "displayentries") == 0) {
        if (a0 == nullptr) {
            fputs("displayentries requires one argument (number of entries)\n", zc->out);
        } else {
            // Kept in the session only; the next listing uses it both as the number requested and
            // as the limit for printing.
            zc->displayentries = atoi(a0);
            fprintf(zc->out, "displayentries is now %d\n", zc->displayentries);
        }
    } else if (strcmp(w, "orphans") == 0) {
        getqueue(zc, MGP_OP_GETORPHANS, a0, 0);
    } else if (strcmp(w, "routelog") == 0) {
        getqueue(zc, MGP_OP_GETROUTELOG, a0, 0);
    } else if (strcmp(w, "refresh") == 0) {
        refresh(zc, 1);
    } else if (strcmp(w, "reload") == 0) {
        refresh(zc, 0);
    } else if (strcmp(w, "reschedule") == 0) {
        reschedule_message(zc, cmd);
    } else if (strcmp(w, "connector") == 0) {
        set_current_context(zc, cmd);
    } else if (strcmp(w, "top") == 0) {
        // Context, name and prompt change together, which keeps curname empty outside connector
        // context.
        zc->curcontext = CONTEXT_TOP;
        zc->curname.clear();
        set_prompt(zc);
    } else if (strcmp(w, "quit") == 0) {
        return 1;
    } else if (strcmp(w, "hold") == 0) {
        connectorhold(zc, cmd);
    } else if (strcmp(w, "queue") == 0) {
        getqueue(zc, MGP_OP_GETCONNECTORQUEUE, a0, 1);
    } else if (strcmp(w, "deleteall") == 0) {
        deletemessage(zc, cmd, 1);
    } else if (strcmp(w, "move") == 0) {
        movemessage(zc, cmd);
    } else if (strcmp(w, "forceclose") == 0) {
        force_close(zc, cmd);
    } else {
        fprintf(zc->out, "Unknown command `%s'\n", w);
    }
    return 0;
}
