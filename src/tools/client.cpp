/*
 * Takes a command-line program from its arguments to a logged-in session and back down again.
 * client_init fills the settings from client.cfg, lets get_options replace them, connects over
 * TCP, wraps the socket in one connector with one child, and passes to client_login, which picks
 * the MGP or SMPP exchange by client_protocol. The globals carry the session between calls:
 * client_cc holds the connection, and client_ct is made once an SMPP login begins. A start that
 * fails leaves what it has built in those globals, so client_exit is needed after it as well.
 */
#include "tools/client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/ccconnect.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpio.h"
#include "message/mgpkeys.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/cmdline.h"
#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "smsc/cimd2.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"
#include "smsc/ucp.h"

char *client_host;
vbuf_t client_port;
char *client_username;
char *client_password;
protocol_t client_protocol;
int quiet;
connectorchild_t *client_cc;
connectorthread_t *client_ct;
connector_t *connector;

static char *client_zovdir;

#define MGP_OP_LOGON 1
#define MGP_OP_LOGOFF 3
// Tenths of a second.
#define CLIENT_MGP_TIMEOUT 300
#define CLIENT_SMPP_TIMEOUT 50

// Flushes at once, so that the message keeps its place before whatever the program prints or does
// next, even when stdout is a pipe. The log is not affected by quiet.
static void say(const char *text)
{
    if (!quiet) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

// The old text is freed before the new one is copied, so value must not point into *dst. A later
// setting simply replaces an earlier one.
static void set_text(char **dst, const char *value)
{
    kax_free(*dst);
    *dst = xstrdup(value);
}

// Starts from an empty buffer, because vbuf_append would otherwise join the values: 13000 from
// client.cfg and 14000 from --port must give 14000, not 1300014000. client_port must have been
// initialised before the first call, which client_init does ahead of reading the file.
static void set_port(const char *value)
{
    vbuf_freeptr(&client_port);
    vbuf_init0(&client_port);
    vbuf_append(&client_port, value);
}

void client_take_secret(char **dst, char *arg)
{
    // The copy has to come first, since the wipe leaves arg as an empty string. arg must be
    // writable memory, as the strings of argv are.
    set_text(dst, arg);
    // Wiped in place: /proc/PID/cmdline shows the process's own argument memory.
    memset(arg, 0, strlen(arg));
}

int client_is_option(const char *arg, const char *a, const char *b, const char *c)
{
    return strcmp(arg, a) == 0 || (b != nullptr && strcmp(arg, b) == 0) ||
           (c != nullptr && strcmp(arg, c) == 0);
}

// Values are taken from the slot after the option: with --port at index 1 and 13000 at index 2, *i
// goes in as 1 and comes out as 2, so the caller's own increment moves on to index 3. When the
// result is 0, *i is unchanged and the caller can try its own options on the same argument.
int client_common_option(int argc, char **argv, int *i, void (*help)(void),
                         const char *help_short)
{
    const char *a = argv[*i];
    if (client_is_option(a, "--debug", "-debug")) {
        log_set_level(XLOG_DEBUG);
        logstdout = 1;
    } else if (client_is_option(a, "--host", "-host")) {
        // Checked while *i still points at the option; the ++*i below then reads the value without
        // testing the bounds again.
        checkarg(a, *i, argc);
        set_text(&client_host, argv[++*i]);
    } else if (client_is_option(a, "--port", "-port")) {
        checkarg(a, *i, argc);
        set_port(argv[++*i]);
    } else if (client_is_option(a, "--username", "-username")) {
        checkarg(a, *i, argc);
        set_text(&client_username, argv[++*i]);
    } else if (client_is_option(a, "--password", "-password")) {
        checkarg(a, *i, argc);
        client_take_secret(&client_password, argv[++*i]);
    } else if (client_is_option(a, "--help", "-help", help_short)) {
        help();
        exit(0);
    } else {
        return 0;
    }
    return 1;
}

// An empty line gives 0 and the end of the file gives -1, so loops must test for >= 0. A last line
// without a newline is returned whole.
ssize_t client_getline(char **line, size_t *cap, FILE *f)
{
    ssize_t n = getline(line, cap, f);
    if (n > 0 && (*line)[n - 1] == '\n')
        (*line)[--n] = '\0';
    return n;
}

// 0, or -1 when the file cannot be opened (logged, nothing printed: the caller names it
// once it knows that the options did not end the program).
static int client_config_read(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        xlog(XLOG_ERROR, "client_config_read: could not open file `%s'\n", path);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = client_getline(&line, &cap, f)) >= 0) {
        lineno++;
        // Three characters are the shortest possible setting, as in A=b; blank lines fall out here
        // too.
        if (n < 3 || line[0] == '#')
            continue;
        // Only the first '=' splits the line, so PASSWORD=a=b sets a=b. Nothing is trimmed: with a
        // space before the '=', the keyword keeps that space and is not recognised.
        char *eq = strchr(line, '=');
        if (eq == nullptr) {
            xlog(XLOG_WARNING, "missing '=' in file `%s' line %d\n", path, lineno);
            continue;
        }
        *eq = '\0';
        const char *value = eq + 1;
        if (strcmp(line, "HOST") == 0) {
            set_text(&client_host, value);
        } else if (strcmp(line, "USERNAME") == 0) {
            set_text(&client_username, value);
        } else if (strcmp(line, "PASSWORD") == 0) {
            set_text(&client_password, value);
        } else if (strcmp(line, "PORT") == 0) {
            set_port(value);
        } else {
            // The '=' is already a terminator here, so the log gets the keyword alone and not its
            // value.
            xlog(XLOG_WARNING, "Unknown keyword in file %s line %d: %s\n", path, lineno, line);
        }
    }
    // getline allocated this buffer with malloc, hence free and not kax_free.
    free(line);
    fclose(f);
    return 0;
}

// The result starts as a refusal and only return code 0 changes it, so a failed write, a timeout
// and every other code all end as CLIENT_ERR_REFUSED. The exits after mgp_oh_init share one path,
// which destroys the reply and releases the handle.
static int mgp_login(int *isadmin)
{
    ZOVSocket *fb = fd_fb_get(client_cc->FD);
    if (fb == nullptr)
        return CLIENT_ERR_REFUSED;
    int rc = CLIENT_ERR_REFUSED;
    mgp_oh_t reply;
    mgp_oh_init(&reply, 16);
    if (mgp_logon(fb, client_username, client_password) != 0) {
        // Nothing to say: the write failed on a connection that was just made.
    } else {
        deadline_t deadline;
        deadline_init(CLIENT_MGP_TIMEOUT, &deadline);
        if (mgp_read_operation_with_deadline(fb, &reply, &deadline, 1) < 0) {
            say("No response from server.\n");
        } else {
            // Filled from any reply that arrives, even one that refuses the login, so the flag
            // means something only when the result is 0.
            if (isadmin != nullptr)
                *isadmin = mgp_oh_getint(&reply, MGP_KEY_ISADMIN, 0) & 1;
            // A reply without a return code counts as 2, which has no case of its own and is
            // reported as an unknown error.
            switch (mgp_oh_getint(&reply, MGP_KEY_RETCODE, 2)) {
            case 0:
                rc = 0;
                break;
            case 3:
                say("Authentication failed.\n");
                break;
            case 10:
                say("No access to server.\n");
                break;
            case 16:
                say("Not enough credits.\n");
                break;
            default:
                say("Unknown error.\n");
                break;
            }
        }
    }
    mgp_oh_destroy(&reply);
    fd_fb_release(fb);
    return rc;
}

// Answers a PDU of the peer that asks for one and that the client does not otherwise
// handle (an enquire_link while the bind is pending), so that the peer keeps the session.
static void smpp_answer_enquire_link(const smpp_op_t *op)
{
    // An SMPP response is the request's command id with the top bit set, which is what
    // SMPP_GENERIC_NACK consists of. The peer matches the answer by sequence number, so its own is
    // sent back, with status 0 and an empty body.
    smpp_header_t header = {0, SMPP_ENQUIRE_LINK | SMPP_GENERIC_NACK, 0, op->header.trn};
    vbuf_t body;
    vbuf_init0(&body);
    smpp_push_record(client_ct, &header, &body, nullptr);
    vbuf_freeptr(&body);
}

// client_ct stays set when the bind fails; client_exit frees it.
static int smpp_login_client()
{
    connector->interfaceversion = 34;
    connector_option_add(connector, MGP_KEY_USERNAME, client_username);
    connector_option_add(connector, MGP_KEY_PASSWORD, client_password);
    client_ct = connectorthread_create(client_cc, 3);
    if (smpp_op_bind(client_ct, SMPP_BIND_TRANSCEIVER, client_username, client_password) != 0) {
        say("Communication error.\n");
        return CLIENT_ERR_REFUSED;
    }
    deadline_t deadline;
    // Set once, outside the loop: 50 tenths give 5 seconds for the whole bind, and a peer that
    // keeps sending enquire_link cannot extend it.
    deadline_init(CLIENT_SMPP_TIMEOUT, &deadline);
    // Only the bind's own answer decides; a keep-alive of the peer is answered meanwhile.
    for (;;) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        int rc = smpp_read_operation(client_cc, &op, &deadline);
        // Id and status are copied out because op is cleared before they are judged, which lets a
        // single smpp_op_clear serve each way out of the loop.
        uint32_t id = op.header.command_id;
        int status = op.header.command_status;
        if (rc == 0 && id == SMPP_ENQUIRE_LINK)
            smpp_answer_enquire_link(&op);
        smpp_op_clear(&op);
        if (rc != 0) {
            say("Communication error.\n");
            return CLIENT_ERR_REFUSED;
        }
        // Accepts the bind's response or a bare generic_nack, which is a refusal whatever its
        // status. Other PDUs are dropped and the wait goes on.
        if (id == (SMPP_BIND_TRANSCEIVER | SMPP_GENERIC_NACK) || id == SMPP_GENERIC_NACK) {
            if (status == 0 && id != SMPP_GENERIC_NACK)
                return 0;
            say("Access to server denied.\n");
            return CLIENT_ERR_REFUSED;
        }
    }
}

static int client_login(int *isadmin)
{
    switch (client_protocol) {
    case PROTOCOL_MGP:
        return mgp_login(isadmin);
    case PROTOCOL_SMPP:
        return smpp_login_client();
    // These protocols exchange nothing at login, and client_ct stays null, so client_exit sends no
    // goodbye for them either.
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        return 0;
    default:
        say("Protocol not supported.\n");
        return 0;
    }
}

// client_init does not call this itself; the program has to do so beforehand.
void client_register_lists(void)
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
}

int client_init(int argc, char **argv, int *isadmin)
{
    client_zovdir = zovdir_init();
    vbuf_init0(&client_port);
    mgp_init_options();

    vbuf_t path;
    vbuf_init0(&path);
    vbuf_append(&path, client_zovdir);
    vbuf_append(&path, "/client.cfg");
    // Read before the options, so that a value from the command line replaces the one from the
    // file. A failure is only remembered here, because get_options may end the program, for
    // instance through --help.
    int cfg = client_config_read(vbuf_notnull(&path));

    int index = get_options(argc, argv);
    if (index < 0) {
        say("Wrong arguments\n");
        vbuf_freeptr(&path);
        return CLIENT_ERR_CONFIG;
    }
    // Ends the start even if the options supplied every setting.
    if (cfg != 0) {
        if (!quiet)
            printf("Could not open the configuration file %s.\n", vbuf_notnull(&path));
        fflush(stdout);
        vbuf_freeptr(&path);
        return CLIENT_ERR_CONFIG;
    }
    vbuf_freeptr(&path);

    if (client_host == nullptr || client_host[0] == '\0') {
        say("Server host missing.\n");
        return CLIENT_ERR_SERVER;
    }
    if (client_port.len == 0) {
        say("Server port missing.\n");
        return CLIENT_ERR_SERVER;
    }
    if (client_username == nullptr || client_password == nullptr) {
        say("Username and password must be specified.\n");
        return CLIENT_ERR_LOGIN;
    }
    // Decided only after get_options has had its chance to choose a protocol.
    if (client_protocol == 0)
        client_protocol = PROTOCOL_MGP;

    int fd = tcp_make_connection(client_host, &client_port);
    if (fd < 0) {
        // Saved first, since printf may change errno.
        int err = errno;
        if (!quiet) {
            printf("Could not connect to server, errno=%d.\n", err);
            if (err == ECONNREFUSED)
                printf("Is it running and does it have a connector for me?\n");
            fflush(stdout);
        }
        return CLIENT_ERR_CONNECT;
    }

    // connector_add makes the global list, which frees its connectors.
    connector = connector_create("client");
    connector->default_charcode_text_out = 3; // ISO-8859-1
    // No forced TON or NPI; only the outgoing defaults below.
    for (auto &layer : connector->addressinfo)
        for (auto &side : layer)
            for (auto &variant : side) {
                variant.ton = -1;
                variant.npi = -1;
            }
    // These two entries are exceptions to the -1 just written everywhere, so they must follow the
    // loop.
    connector->addressinfo[0][0][1].ton = 0;
    connector->addressinfo[0][0][1].npi = 0;
    connector->addressinfo[0][1][1].ton = 1;
    connector->addressinfo[0][1][1].npi = 1;
    connector->protocol = client_protocol;
    // The programs speak to the server as a client does: the drivers submit, not deliver.
    connector->type = CONNECTOR_TYPE_OUT;
    // The values a daemon connector has when its section sets nothing, where the drivers
    // read them: a zero would mean "send this field".
    connector->force_vp = INT_MIN;
    connector->smpp_ussd_service_op = -1;
    connector->replace_if_present = -1;
    connector->maxmessagelength = -1;
    connector->default_msgtype = MGP_MSGTYPE_NORMAL;
    connector->smscop = (mgp_operation_t)1;
    connector_add(connector);

    // The driver's setup gets a connector whose protocol, type and defaults are already in place.
    // MGP, MM1 and EAIF need no setup here.
    switch (client_protocol) {
    case PROTOCOL_UCP:
        ucp_func_setup(connector);
        break;
    case PROTOCOL_CIMD2:
        connector->flags2 |= CONNECTOR_FLAG2_RELATIVE_VP;
        cimd2_func_setup(connector);
        break;
    case PROTOCOL_SMPP:
        smpp_func_setup(connector);
        break;
    case PROTOCOL_MGP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        break;
    default:
        say("Protocol not supported.\n");
        break;
    }

    client_cc = connector_createchild(connector);
    // As a daemon session starts: the socket on the instance's handle, the sequence numbers
    // from the first one (not 0, which SMPP does not allow), the driver's transaction table.
    connector->first_trn = 1;
    // From here on the socket is reached through client_cc->FD, which mgp_login and client_exit
    // use to get their handles.
    cc_new_connection(client_cc, fd);
    client_cc->threadstate = KAXTHREADSTATE_NULL;

    if (client_login(isadmin) != 0)
        return CLIENT_ERR_REFUSED;
    return index;
}

int client_exit(ZOVSocket *fb)
{
    // The goodbye is sent only over a handle that is still valid. After a failed start fb is null
    // and the cleanup begins directly.
    if (fb != nullptr && fb_isvalid(fb)) {
        if (client_protocol == PROTOCOL_MGP) {
            // The answer is awaited only if the logoff could be written.
            if (mgp_send_operation(fb, MGP_OP_LOGOFF, nullptr) == 0)
                mgp_read_response(fb);
        } else if (client_ct != nullptr) {
            if (smpp_op_unbind(client_ct) == 0) {
                deadline_t deadline;
                deadline_init(CLIENT_SMPP_TIMEOUT, &deadline);
                smpp_op_t op;
                smpp_op_init(&op, nullptr, 0);
                // Waits up to 5 seconds for one PDU, of whatever kind, and ignores the outcome, as
                // the connection is closed next in any case.
                smpp_read_operation(client_cc, &op, &deadline);
                smpp_op_clear(&op);
            }
        }
    }
    if (fb != nullptr)
        fd_fb_release(fb);
    if (client_cc != nullptr) {
        // Closing uses a handle of its own rather than fb, so a connection whose login was refused
        // is closed as well, although the program never took a handle.
        ZOVSocket *own = fd_fb_get_for_close(client_cc->FD);
        if (own != nullptr) {
            xbclose(own);
            fd_fb_release(own);
        }
    }
    kax_free_ptr((void **)&client_zovdir);
    mgp_options_shutdown();
    kax_free_ptr((void **)&client_host);
    kax_free_ptr((void **)&client_username);
    kax_free_ptr((void **)&client_password);
    vbuf_freeptr(&client_port);
    connectorthread_free_ptr(&client_ct);
    // The list is null when the start ended before connector_add. It owns the connector, so
    // clearing it frees that too.
    if (connectors != nullptr) {
        connectors_clear();
        pbuf_free_ptr(&connectors);
    }
    // Cleared so that neither pointer outlives the list emptied above.
    client_cc = nullptr;
    connector = nullptr;
    return 0;
}
