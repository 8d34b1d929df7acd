// zovclient: an interactive administration shell for a running zovd, with line editing
// and an in-memory history (libedit).
#include <histedit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "runtime/cmdline.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/version.h"
#include "tools/client.h"
#include "tools/zovclient_cmd.h"

// The prompt callback gets only the EditLine pointer, so the session has to be reachable from file
// scope. Its exchange member stays NULL here, which makes the commands talk MGP over fb.
static zovclient_t zc;

static void print_help(void)
{
    version_info();
    printf("Syntax:\nzovclient [options]\n\n");
    printf("Options:\n");
    printf("--help                Display this help information\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
}

// Returns the index of the first argument that does not start with a dash, or -1 for an unknown
// option. The option text is kept in a because the helper receives the address of i and can move
// it.
int get_options(int argc, char **argv)
{
    int i;
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (!client_common_option(argc, argv, &i, print_help, "-h")) {
            fail_invalidoption("zovclient", a);
            return -1;
        }
    }
    return i;
}

// Hands out the live buffer, so a prompt rebuilt by a command shows on the next line without
// registering it again.
static char *prompt(EditLine *)
{
    return zc.promptbuf.data();
}

// Reads and runs command lines until end of input, quit or a quoting error.
static void serve(void)
{
    printf("Quillon client\n");
    printf("Type \"help\" for more information\n");
    printf("Administrator: %s\n", zc.isadmin ? "YES" : "NO");
    fflush(stdout);

    EditLine *el = el_init("zovclient", stdin, stdout, stderr);
    el_set(el, EL_PROMPT, prompt);
    el_set(el, EL_EDITOR, "emacs");
    HistEvent ev;
    History *hist = history_init();
    // A new libedit history has room for no events, so without a size nothing could be recalled.
    history(hist, &ev, H_SETSIZE, 100);
    el_set(el, EL_HIST, history, hist);
    set_prompt(&zc);

    for (;;) {
        int count = 0;
        const char *got = el_gets(el, &count);
        if (got == nullptr || count == 0)
            break;
        std::string line(got, (size_t)count);
        cmd_t *cmd = nullptr;
        int rc = parsecmd(line.c_str(), &cmd, stdout);
        if (rc == PARSECMD_QUOTING)
            break;
        // A line with too many arguments leaves cmd NULL: nothing runs, yet the line still enters
        // the history and can be recalled and shortened.
        int quit = cmd != nullptr && processcmd(&zc, cmd);
        xcmd_free(cmd);
        fflush(stdout);
        if (quit)
            break;
        history(hist, &ev, H_ENTER, line.c_str());
    }
    history_end(hist);
    el_end(el);
    printf("Bye...\n");
    fflush(stdout);
}

int main(int argc, char **argv)
{
    client_register_lists();
    logserver_alloc();
    // A negative result becomes a positive exit status, for example -1 gives 1. The connection is
    // only picked up below, once this has succeeded.
    int rc = client_init(argc, argv, &zc.isadmin);
    if (rc < 0) {
        client_exit(nullptr);
        logserver_free();
        return -rc;
    }
    zc.fb = fd_fb_get(client_cc->FD);
    zc.host = client_host;
    zc.port = vbuf_notnull(&client_port);
    serve();
    client_exit(zc.fb);
    logserver_free();
    return 0;
}
