// Start-up and shutdown order.
#include "daemon/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <event2/event.h>
#include <libxml/parser.h>

#include "connector/acl.h"
#include "connector/ccrefresh.h"
#include "connector/cmr.h"
#include "connector/connector.h"
#include "connector/connectorinit.h"
#include "connector/connectorqueue.h"
#include "daemon/backend.h"
#include "daemon/dynconf3.h"
#include "daemon/mainloop.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/failure.h"
#include "message/kwstore.h"
#include "message/merge.h"
#include "message/mgp.h"
#include "message/orphans.h"
#include "plugin/ebehelper.h"
#include "plugin/plugin.h"
#include "routing/connectorgroup.h"
#include "routing/connectorsetup.h"
#include "routing/connectorstate.h"
#include "routing/filterlist.h"
#include "routing/mgpserver.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "routing/throttle.h"
#include "runtime/dirs.h"
#include "runtime/dns.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/fdreserve.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/pool.h"
#include "runtime/proctitle.h"
#include "runtime/seqno.h"
#include "runtime/shm.h"
#include "runtime/version.h"
#include "smsc/smppdlr.h"
#include "smsc/ucp.h"
#include "store/dbdriver.h"
#include "store/dbsql.h"
#include "store/dirinfo.h"
#include "store/kwsession.h"
#include "store/persist.h"
#include "store/qedb.h"
#include "store/sat.h"
#include "store/scts.h"
#include "store/services.h"
#include "store/userops.h"
#include "web/httpadmin.h"
#include "web/httpurlhandler.h"
#include "web/wsp.h"


dbprofile_t *globalprofile = nullptr;
int use_zovuser_credits = 0;

static int startlock_held = 0;

static void startlock_release(void)
{
    if (startlock_held) {
        startlock_held = 0;
        mutex_unlock(startlock);
    }
}

void startlock_destroy(void)
{
    startlock_release();
    mutex_destroy(startlock);
    startlock = nullptr;
}

#define EXPORT_FILE "zov.xml"

void export_spool(void)
{
    static const char fn[] = "export_spool";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    // An earlier export is never overwritten: it may be the only copy of another host's
    // state. The exclusive create refuses any file of that name, readable or not.
    // Every queued message and report goes into it: the owner's alone.
    int fd = open(EXPORT_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0)
            close(fd);
        xlog(XLOG_ERROR,
             errno == EEXIST ? "%s: file `%s' already exists\n" : "%s: file `%s' cannot be created\n",
             fn, EXPORT_FILE);
        return;
    }
    fputs("<zov>\n", fp);
    qe_export(fp);
    dlr_export(fp);
    sat_export(fp);
    kwsession_export(fp);
    fputs("</zov>\n", fp);
    // A short export read back on another host would lose what is missing without a word.
    bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed)
        xlog(XLOG_ERROR, "%s: file `%s' could not be written completely\n", fn, EXPORT_FILE);
}

int load_sat_and_kwsession(void)
{
    int result = sat_db_loadall();
    if (result != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return result;
    }
    return kwsessions_load();
}

// A start-up step failed: the message (none when the failing code reported already) goes to
// the waiting parent and the log; the start lock is released and the configuration, not
// yet current, discarded.
static int run_fail(dynconf3_t *dc3, const char *message)
{
    if (message != nullptr)
        pipelog(1, XLOG_CRITICAL, "%s", message);
    startlock_release();
    dynconf3_discard(dc3);
    return 1;
}

// The schema upgrade modes end the process: the result is always exit code 1.
static void run_upgrade(dynconf3_t *dc3, int forreal)
{
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc3, CONF_DBPROFILE, &name);
    if (name->len == 0) {
        fprintf(stderr, "zovd: The parameter DBPROFILE must be set in the server.cfg file.\n");
        exit(1);
    }
    if (globalprofile == nullptr) {
        fprintf(stderr, "zovd: Can't find DB profile `%s'\n", vbuf_notnull(name));
        exit(1);
    }
    vbuf_destroy(name);
    int any = 0;
    int result = zov_upgradeschema(forreal, &any);
    if (result != 0)
        fprintf(stderr, "zovd: Schema upgrade aborted or failed. Please check the log for "
                        "details.\nHave you run the SQL script to create new tables?\n");
    else if (!any)
        fprintf(stderr, "zovd: The database schema is already up-to-date.\n");
    else if (forreal)
        fprintf(stderr, "zovd: Schema upgraded successfully. Now you can restart zovd.\n");
    else
        fprintf(stderr, "zovd: After running the SQL commands above, you can restart zovd.\n");
}

// The special modes end after the stores are open; a failed import ends with exit code 1.
static int run_special(dynconf3_t *dc3, int mode)
{
    int result = 0;
    if (mode == ZOVD_RUNMODE_IMPORTXML) {
        // A failed import is the process's failure too; what it imported before the failure
        // is still written out by cleanup.
        if (persist_importxml() != 0)
            result = 1;
    } else if (mode == ZOVD_RUNMODE_EXPORTXML) {
        if (load_sat_and_kwsession() == 0)
            export_spool();
    } else {
        connector_verifyall();
    }
    startlock_release();
    dynconf3_discard(dc3);
    return result;
}

// Normal operation: the configuration is applied and made current, the stores and
// queues are loaded, the connector threads released, and the main loop runs.
static int run_normal(dynconf3_t *dc3)
{
    static const char fn[] = "run";
    user_ops_init(dc3);
    // A stop requested while starting stays requested.
    if (shmptr != nullptr) {
        char expected = ZOVD_STATUS_NONE;
        __atomic_compare_exchange_n(shmptr, &expected, (char)ZOVD_STATUS_RUNNING, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    char version[VERSION_BUFSIZE];
    xlog(XLOG_CRITICAL, "zovd will start (version %s, %s)\n", version_get(version, ZOV_RELEASE),
         version_getos());
    setup_signals();
    xmlInitParser();
    wsp_init();
    http_urlhandler_host_init();
    server_refresh(dc3, 1, 0, nullptr);
    dynconf3_use(dc3);

    routelog_load();
    dirinfo_init();
    // The store first: messages of the queue file are saved into it as they are queued,
    // and loading it afterwards would queue them twice.
    int result = qe_db_loadall();
    if (result != 0) {
        xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", fn, result);
        startlock_release();
        return 1;
    }
    queues_load();
    if (load_sat_and_kwsession() != 0) {
        startlock_release();
        return 1;
    }
    persist_load();
    dns_init(dc3);
    connector_totalqueuesize_init();
    count_threads();
    pipe_report_started();
    log_enable_flushlogs();
    merge_in_init();
    startlock_release();
    xlog(XLOG_CRITICAL, "zovd started\n");

    connector_reroute_if_needed();
    // Orphans loaded from the store go where the routing now sends them: the connector
    // they waited for may be back, or another one may take their route.
    orphans_reroute();
    main_loop();
    xlog(XLOG_CRITICAL, "zovd will shut down\n");
    return 0;
}

// SERVERNAME for the MGP LOGON answer; the name is only replaced while instances pause.
static void mgp_servername(vbuf_t *out)
{
    vbuf_append(out, servername != nullptr ? servername : "ZOV");
}

int run(dynconf3_t *dc3)
{
    const int mode = zovdrunmode;
    const bool normal = mode == ZOVD_RUNMODE_NORMAL;
    const bool verify = mode == ZOVD_RUNMODE_VERIFY;
    const bool upgradesql = mode == ZOVD_RUNMODE_UPGRADESQL;
    const bool upgradedb = mode == ZOVD_RUNMODE_UPGRADEDB;
    const bool importxml = mode == ZOVD_RUNMODE_IMPORTXML;
    const bool exportxml = mode == ZOVD_RUNMODE_EXPORTXML;

    periodic_init();
    periodic_log(nullptr, nullptr);
    if (normal)
        fd_limit_init();
    mgpserver_daemon.refresh = zovd_refresh;
    mgpserver_daemon.servername = mgp_servername;
    http_admin_daemon = {zovd_refresh, dynconf3_foreach_section_type,
                         dynconf3_section_foreach_value, dynconf3_activated_at};
    // Connectors and users name their charge lists while they are read.
    filterlists_init();

    // Forked before any thread exists.
    if (normal && ebehelper_init() != 0)
        return run_fail(dc3, "Can't start the EBE helper\n");
    if (plugin_createall(dc3) == -1)
        return run_fail(dc3, "zovd: Not able to load plugin libraries, exiting.\n");
    backend_t seqno_backend =
        backend_from_key(dc3, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
    if (seqno_backend == BACKEND_NONE)
        return run_fail(dc3, nullptr);
    if (db_createall(dc3) == -1)
        return run_fail(dc3, "zovd: Not able to create database threads, exiting.\n");
    if (!upgradesql && !verify) {
        if (qe_seqno_init(dc3, seqno_backend) != 0)
            return run_fail(dc3, "Can't open the seqno database.\n");
        if (plugins_start(dc3) != 0)
            return run_fail(dc3, "zovd: Not able to start plugin libraries, exiting.\n");
    }

    vbuf_t *profile_name = nullptr;
    dynconf3_get_string_value(dc3, CONF_DBPROFILE, &profile_name);
    globalprofile = db_findprofile(vbuf_nonempty_string(profile_name));
    vbuf_destroy(profile_name);

    if (upgradedb || upgradesql) {
        run_upgrade(dc3, upgradedb);
        return run_fail(dc3, nullptr);
    }
    if (zov_versioncheck() == -1)
        return run_fail(dc3, nullptr);
    if (mode == ZOVD_RUNMODE_INITDBCONFIG) {
        dynconf_init_dbconfig(dc3);
        return run_fail(dc3, nullptr);
    }

    use_zovuser_credits = (int)dynconf3_get_long_value(dc3, CONF_USE_ZOVUSER_CREDIT, 0);
    if (use_zovuser_credits && get_nodeid(dc3) == 0) {
        use_zovuser_credits = 0;
        return run_fail(dc3, "zovd: USE_ZOVUSER_CREDIT requires NODEID to be non-zero.\n");
    }

    // Each store's backend is selected before anything opens the store.
    if (!verify && zov_backend_set(dc3, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                              kwsession_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (routelist_init(!verify) != 0)
        return run_fail(dc3, "Can't open the kwsession database.\n");
    if (!verify) {
        if (zov_backend_set(dc3, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr,
                            sat_db_setbackend) != 0)
            return run_fail(dc3, nullptr);
        if (satpool_createall(dc3, 1) == -1)
            return run_fail(dc3, "zovd: Not able to create satpools, exiting.\n");
    }
    if (zov_backend_set(dc3, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (!verify && dlr_init() != 0)
        return run_fail(dc3, "Can't open the DLR database.\n");
    if (zov_backend_set(dc3, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (!verify && scts_db_init() != 0)
        return run_fail(dc3, nullptr);
    if (failure_init(dc3) != 0)
        return run_fail(dc3, nullptr);

    // From here on no connector thread works until start-up is complete.
    startlock = mutex_create();
    mutex_lock(startlock);
    startlock_held = 1;
    orphans_init();

    // The export only reads the stored reports; a normal start rewrites them.
    if ((normal || exportxml) && dlr_import(normal ? 1 : 0) != 0)
        return run_fail(dc3, "Could not load DLR records\n");
    if (!verify) {
        backend_t backend =
            backend_from_key(dc3, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr);
        if (backend == BACKEND_NONE)
            return run_fail(dc3, nullptr);
        if (connectorstate_init(backend) != 0)
            return run_fail(dc3, "Selected backend not supported for ConnectorState\n");
    }
    // A users or routing file that does not read whole refuses the start, as a broken
    // configuration file does.
    if ((normal || verify) && connector_check_files(dc3) != 0)
        return run_fail(dc3, "Server not started: a users or routing file is refused, see the "
                             "log.\n");
    if (update_connectors(dc3, 0, verify ? 1 : 0, verify ? 0 : 1) != 0)
        return run_fail(dc3, normal ? "Could not create one or more connectors.\nServer not started.\n"
                                 "Check your configuration for errors, \"zovd -verify\".\n"
                                 "Could it be that zovd is already running?\n"
                               : nullptr);
    if (importxml || verify)
        routelist_refresh(dc3);
    // The message store may be kept by a named service, which must exist before it is
    // selected.
    if (normal || exportxml || importxml)
        services_create_all(dc3);
    // The import fills the configured message store too, so it selects it here and opens it
    // itself.
    if (importxml && zov_backend_set(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                                     qe_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (normal || exportxml) {
        if (zov_backend_set(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                            qe_db_setbackend) != 0)
            return run_fail(dc3, nullptr);
        int result = qe_db_init();
        if (result != 0) {
            char message[128];
            snprintf(message, sizeof message,
                     "Could not initialize message store, qe_db_init returned %d\n", result);
            return run_fail(dc3, message);
        }
    }
    if (zov_backend_set(dc3, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr,
                        qeinfo_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (!verify && routelog_init(dc3) != 0)
        return run_fail(dc3, "Can't open the qeinfo database.\n");
    if (zov_backend_set(dc3, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) != 0)
        return run_fail(dc3, nullptr);
    if (!verify)
        kwstore_init();

    if (!normal)
        return run_special(dc3, mode);
    return run_normal(dc3);
}

void cleanup(void)
{
    fd_limit_cleanup();
    // The export only read the stores: what they hold is there already, and nothing of it
    // is written back (the report records, pools and sessions are saved at shutdown only
    // when they are not persisted as they change).
    if (zovdrunmode == ZOVD_RUNMODE_EXPORTXML) {
        persistfiles = 1;
        dlr_persist = 1;
    }
    int flush = zovdrunmode == ZOVD_RUNMODE_IMPORTXML ||
                (persistfiles == 0 && dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0);

    connector_gentlecloseall(1, nullptr);
    merge_in_shutdown();
    connector_shutdown();
    // Only now that the connector threads have ended may the stores they use close.
    kwstore_shutdown();
    connectorstate_shutdown();
    throttling_shutdown();
    dlr_shutdown();
    plugin_stop_all();
    queues_flush(flush);
    satpools_shutdown();
    kwsessions_shutdown();
    services_stop_all();
    qe_db_shutdown();
    orphans_cleanup();
    routelog_destroy();
    connectors_clear();
    plugin_shutdown();
    dns_destroy();
    // The last charges are written while the database profiles and their handle pools
    // still exist.
    user_ops_shutdown();
    pools_shutdown();
    db_destroy();
    pbuf_free(connectors);
    connectors = nullptr;
    kaxthread_shutdown();
    ebehelper_shutdown();
    kax_free(servername);
    servername = nullptr;
    qe_seqno_shutdown();
    cmr_destroy();
    acl_global_set(ACL_TYPE_BLACK, nullptr);
    acl_global_set(ACL_TYPE_WHITE, nullptr);
    routelist_shutdown();
    // Routing targets, connectors and users pointed at these; all are gone now.
    connectorgroups_cleanup();
    filterlists_cleanup();
    dirinfo_clear();
    shm_destroy();
    ucp_cleanup();
    smpp_cleanup();
    merge_in_cleanup();
    cleanup2();
    libevent_global_shutdown();
}

void cleanup2(void)
{
    dynconf3_destroy();
    mgp_options_shutdown();
    db_clear_registrars();
    satpools_free();
    periodic_clear();
    kax_free(zovdir);
    zovdir = nullptr;
    logserver_free();
    kax_free(spooldir);
    spooldir = nullptr;
    kax_free(routedlr_name);
    routedlr_name = nullptr;
    xmlCleanupParser();
    wsp_shutdown();
    set_proc_cleanup();
}
