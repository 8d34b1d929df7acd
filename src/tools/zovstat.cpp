// zovstat: logs in to a running zovd, asks for one status list and prints it as a table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/connector.h"
#include "runtime/cmdline.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/version.h"
#include "tools/client.h"
#include "tools/zovstat_report.h"

// get_options fills in the options, client_init the administrator flag and main the name width;
// zovstat_report then reads the result. Being static it starts zeroed, so an option not given
// reads as 0 or a null pointer.
static zovstat_t zs;

static void print_help(void)
{
    version_info();
    printf("Syntax:\nzovstat [options]\n\n");
    printf("Options:\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
    printf("--db                  Database connections\n");
    printf("--detailed|-x         Instance information (detailed)\n");
    printf("--plugin              Plugins\n");
    printf("--groups              Connector groups\n");
    printf("--wide                Wide display\n");
    printf("--entry|-e <name>     Show only the name connector or database profile\n");
    printf("--client|-c <name>    Show only connections by the given client\n");
}

int get_options(int argc, char **argv)
{
    int i;
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (client_common_option(argc, argv, &i, print_help, "-h"))
            continue;
        if (client_is_option(a, "--detailed", "-x")) {
            zs.detailed = 1;
        } else if (client_is_option(a, "--db", "-db")) {
            zs.db = 1;
        } else if (client_is_option(a, "--plugin", "-plugin")) {
            zs.plugin = 1;
        } else if (client_is_option(a, "--groups", "-groups")) {
            zs.groups = 1;
        } else if (client_is_option(a, "--corvane", "-corvane")) {
            zs.corvane = 1;
        } else if (client_is_option(a, "--wide", "-w")) {
            zs.wide = 1;
        } else if (client_is_option(a, "--entry", "-e")) {
            checkarg(a, i, argc);
            // Points into argv, which lasts as long as the program. It names a connector or,
            // together with --db, a database profile.
            zs.selected_entry = argv[++i];
        } else if (client_is_option(a, "--client", "-c")) {
            checkarg(a, i, argc);
            zs.selected_user = argv[++i];
            // Choosing a client turns on the detailed view by itself, without -x.
            zs.detailed = 1;
        } else if (client_is_option(a, "--format", "-f")) {
            checkarg(a, i, argc);
            const char *v = argv[++i];
            // Compared as whole strings, so 12 or 1x is refused, and the digit taken below can be
            // just 1 or 2.
            if (strcmp(v, "1") != 0 && strcmp(v, "2") != 0) {
                printf("The --format option value must be 1 or 2.\n");
                exit(1);
            }
            zs.format = v[0] - '0';
        } else if (client_is_option(a, "--nz")) {
            zs.skip_inactive = 1;
        } else {
            fail_invalidoption("zovstat", a);
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv)
{
    client_register_lists();
    logserver_alloc();
    int rc = client_init(argc, argv, &zs.isadmin);
    if (rc < 0) {
        client_exit(nullptr);
        logserver_free();
        // The failure codes of client_init are negative, so -1 exits with 1.
        return -rc;
    }
    // Fits the name column to the terminal unless --wide was given. When the call fails or reports
    // no columns, namewidth keeps its 0.
    if (!zs.wide) {
        int cols = 0;
        if (stty_getwinsize(nullptr, &cols) == 0 && cols > 0)
            zs.namewidth = zovstat_namewidth_for_columns(cols);
    }
    ZOVSocket *fb = fd_fb_get(client_cc->FD);
    // The status of the report becomes the exit code; it is held here because the connection and
    // the log are closed before main returns.
    int status = zovstat_report(&zs, fb, stdout);
    fflush(stdout);
    client_exit(fb);
    logserver_free();
    return status;
}
