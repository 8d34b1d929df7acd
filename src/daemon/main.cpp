// zovd: the gateway daemon.
#include <curl/curl.h>
#include <mysql.h>
#include <nng/nng.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "connector/ccdlrservices.h"
#include "connector/connectorinit.h"
#include "connector/proxy.h"
#include "daemon/dynconf3.h"
#include "daemon/mainloop.h"
#include "daemon/startup.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/cmdline.h"
#include "runtime/dirs.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/proctitle.h"
#include "runtime/shm.h"
#include "runtime/version.h"
#include "runtime/xtime.h"
#include "store/dbdriver.h"
#include "store/ldb.h"
#include "store/services.h"
#include "web/hlrlookup.h"
#include "web/mms.h"

int main(int argc, char **argv, char **envp)
{
    // Logs, stores and spool files hold messages and addresses: no file of the daemon's,
    // including those libraries create (LevelDB, Tokyo Cabinet), is for other accounts or
    // writable by the group, whatever umask it was started under. Set before any thread.
    umask(umask(0) | 027);
    // A peer that hangs up must give a write error, not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    zov_argc = argc;
    zov_argv = argv;
    zov_envp = envp;
    init_set_proc_title(argv, envp);

    // Nothing may be logged before the log server exists.
    int level = log_get_level();
    log_set_level(-999);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    srandom((unsigned)time(nullptr));
    logserver_alloc();
    zovdir = zovdir_init();
    log_set_level(level);

    int first = get_options(argc, argv);
    if (first < argc) {
        fail_invalidoption("zovd", argv[first]);
        printf("Server not started.\n");
        return 1;
    }

    mgp_init_options();

    if (zovdrunmode == ZOVD_RUNMODE_VERSION) {
        version_info();
        printf("SSL support enabled, using OpenSSL version %s.\n", OPENSSL_FULL_VERSION_STR);
        return 0;
    }

    db_add_registrar(0, "MYSQL", db_mysql_register);

    dynconf3_init();
    dynconf3_t *dc3 = dynconf3_new();
    if (dc3 == nullptr) {
        dynconf3_destroy();
        return 3;
    }

    persistfiles = (int)dynconf3_get_long_value(dc3, CONF_PERSISTFILES, 1);
    persistdlrs = (int)dynconf3_get_long_value(dc3, CONF_PERSISTDLRS, persistfiles);
    if (!loglevelfromcmd)
        log_setlevels(dc3, 0, 1);
    set_time_offset((int)dynconf3_get_long_value(dc3, CONF_TIME_OFFSET, 0) * 60);

    mysql_server_init(0, nullptr, nullptr);

    vbuf_t *setting = nullptr;
    dynconf3_get_string_value(dc3, CONF_SPOOLDIR, &setting);
    // The export moves a gateway's state to another host: the spool it reads stays exactly
    // as it was, for this host to go on with or to export again. Set before the spool
    // directory is checked, which would write a probe file into it.
    spool_readonly = zovdrunmode == ZOVD_RUNMODE_EXPORTXML ? 1 : 0;
    spooldir = spooldir_init(vbuf_notnull(setting));
    vbuf_destroy(setting);
    if (spooldir == nullptr) {
        printf("Invalid spool directory: (missing, bad permissions, etc)\n");
        dynconf3_discard(dc3);
        return 1;
    }

    shmkey = (int)dynconf3_get_long_value(dc3, CONF_SHMKEY, 0);

    switch (zovdrunmode) {
    case ZOVD_RUNMODE_STOP:
        dynconf3_discard(dc3);
        zovd_signal_stop();
        return 0;
    case ZOVD_RUNMODE_REFRESH:
    case ZOVD_RUNMODE_RELOAD:
        dynconf3_discard(dc3);
        return zovd_signal_refresh(zovdrunmode == ZOVD_RUNMODE_REFRESH) == 0 ? 0 : 1;
    case ZOVD_RUNMODE_REPAIRDB: {
        dynconf3_discard(dc3);
        // The engine's repair does not take the database's lock: never under a running
        // daemon, which would go on writing into the files being rebuilt.
        if (char *running = shm_create(shmkey, ZOVD_SHM_SIZE, 0)) {
            shm_detach(running);
            printf("zovd is running; stop it before repairing the store `%s'.\n", repair_store);
            return 1;
        }
        int result = ldb_repair(repair_store);
        printf(result == 0 ? "Store `%s' repaired.\n" : "Store `%s' could not be repaired.\n",
               repair_store);
        return result == 0 ? 0 : 1;
    }
    case ZOVD_RUNMODE_UPGRADEDB:
    case ZOVD_RUNMODE_UPGRADESQL:
    case ZOVD_RUNMODE_VERIFY:
    case ZOVD_RUNMODE_IMPORTXML:
    case ZOVD_RUNMODE_EXPORTXML:
    case ZOVD_RUNMODE_INITDBCONFIG:
        keeptty = 1;
        break;
    default:
        // Before the segment exists and before any thread, so that every thread inherits
        // the mask: from here on SIGINT, SIGHUP and the like cannot end the daemon and
        // leave its segment behind; SIGTERM asks for a stop.
        setup_signals();
        shmptr = shm_create(shmkey, ZOVD_SHM_SIZE, 1);
        if (shmptr == nullptr) {
            printf("Server could not be started. Is it already running?\n");
            printf("Permission denied to shared memory segment with key=0x%08x.\n",
                   (unsigned)(shmkey != 0 ? shmkey : SHM_DEFAULT_KEY));
            printf("Display existing segments with \"ipcs -m\".\n");
            dynconf3_discard(dc3);
            return 1;
        }
        break;
    }

    connector_init();
    connector_dlr_services();
    // Lookup results go to the HTTP request that waits for them, not to a connector.
    dlr_services.hlrlookup_reply = hlrlookup_reply;
    qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    kaxthread_init();

    if (!keeptty)
        disconnect_tty();

    curl_global_init(CURL_GLOBAL_ALL);
    services_init();

    int result = run(dc3);
    // A failure that did not report itself still reaches the waiting parent, and the
    // parent does not wait for the shutdown.
    pipe_finish(result);

    cleanup();
    startlock_destroy();
    connector_totalqueuesize_clear();
    hlr_cleanup();
    default_charge_free();
    dumpstats();
    services_cleanup();
    curl_global_cleanup();

    for (;;) {
        if (waitpid(0, nullptr, 0) > 0)
            continue;
        if (errno == EINTR)
            continue;
        break;
    }

    mysql_server_end();
    nng_fini();
    return result;
}
