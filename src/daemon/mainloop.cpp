// The main loop, the control byte, refresh and reload, and the signal set-up.
#include "daemon/mainloop.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "connector/acl.h"
#include "connector/ccconnect.h"
#include "connector/ccrefresh.h"
#include "connector/cmr.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/failure.h"
#include "message/kwstore.h"
#include "message/orphans.h"
#include "plugin/plugin.h"
#include "routing/connectorsetup.h"
#include "routing/filterlist.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/logreopen.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "runtime/profiling.h"
#include "runtime/shm.h"
#include "runtime/xtime.h"
#include "store/db.h"
#include "store/services.h"
#include "store/dlrdb.h"
#include "store/ipaccess.h"
#include "store/kwsession.h"
#include "store/kwstoredb.h"
#include "store/persist.h"
#include "store/qedb.h"
#include "store/sat.h"
#include "store/scts.h"
#include "store/credits.h"
#include "store/userops.h"

char *servername = nullptr;
int maxtotalqueuesize = -1;
int maxtotalqueuesize_soft = -1;
int disable_credits = 0;
char *default_charge = nullptr;
int no_expire = 0;
int default_charcode_text = 0;
int connector_log_names = 0;

sigset_t signalset;

// One refresh at a time, whoever asked for it.
static pthread_mutex_t refresh_mutex = PTHREAD_MUTEX_INITIALIZER;
// Passes since the expiry work last ran; main thread only.
static int expire_passes = 0;
// Set by the SIGHUP handler on a thread that does not block it (one started before the
// mask was set), served by the main loop: reopening takes locks, which a handler must not.
// Lock-free, so safe to store in a handler.
static std::atomic<int> reopen_logs_requested{0};

// Whether SIGHUP asked for the log files to be reopened since the last pass. The signal
// stays blocked in the threads started after setup_signals (a handler there would break
// their waits with EINTR); it waits as pending until this takes it.
static bool reopen_logs_due(void)
{
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    struct timespec none = {0, 0};
    bool due = reopen_logs_requested.exchange(0) != 0;
    while (sigtimedwait(&hup, nullptr, &none) == SIGHUP)
        due = true;
    return due;
}

void default_charge_free(void)
{
    kax_free(default_charge);
    default_charge = nullptr;
}

// Sets the control byte back to running, unless it changed while the request was served:
// a stop requested during a refresh must not be overwritten.
static void control_byte_done(int requested)
{
    char *shm = shmptr;
    if (shm == nullptr)
        return;
    char expected = (char)requested;
    __atomic_compare_exchange_n(shm, &expected, (char)ZOVD_STATUS_RUNNING, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void expire_all(void)
{
    if (!no_expire) {
        connector_checkexpire();
        orphans_expire();
    }
    cmr_expire();
    dlr_checkexpire();
    kwsessions_expire();
    satpools_expire();
    kwstore_db_expire();
    persist_cleanup();
    qe_db_cleanup();
    dlr_db_cleanup();
    kwsession_db_cleanup();
}

int do_things(void)
{
    xlog(XLOG_DEBUG, "%s: Enter\n", "do_things");
    xpause(1000);

    if (reopen_logs_due())
        logserver_reopen();

    int status = zovd_status_get(shmptr);
    if (status == ZOVD_STATUS_STOP)
        return -1;
    if (status == ZOVD_STATUS_REFRESH || status == ZOVD_STATUS_RELOAD) {
        int result = zovd_refresh(status == ZOVD_STATUS_REFRESH, nullptr);
        // The requester reads the outcome once the control byte has gone back.
        if (shmptr != nullptr)
            __atomic_store_n(shmptr + ZOVD_SHM_REFRESH_RESULT, (char)(result != 0 ? 1 : 0),
                             __ATOMIC_SEQ_CST);
        control_byte_done(status);
    }

    int64_t interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
    if (++expire_passes >= interval) {
        expire_passes = 0;
        expire_all();
    }

    scts_db_trim();
    logserver_flush();
    return 0;
}

void main_loop(void)
{
    while (do_things() == 0) {
        periodic_flush();
        user_ops_flush(1);
        throttling_trim();
    }
}

int zovd_refresh(int closeall, connectorchild_t *initiator)
{
    // An instance that waited here would never reach its refresh point, and the refresh
    // under way would wait for it in vain: it is refused instead.
    if (initiator != nullptr) {
        if (pthread_mutex_trylock(&refresh_mutex) != 0) {
            xlog(XLOG_WARNING, "%s: another refresh is under way, request refused\n",
                 "zovd_refresh");
            return ZOVD_REFRESH_BUSY;
        }
    } else {
        pthread_mutex_lock(&refresh_mutex);
    }
    // A reload is where an operator expects rotated log files to be let go, as on SIGHUP;
    // the lines about this reload already go to the new files.
    logserver_reopen();

    dynconf3_t *dc3 = dynconf3_new();
    if (dc3 == nullptr) {
        pthread_mutex_unlock(&refresh_mutex);
        return 1;
    }
    // A users or routing file that does not read whole refuses the configuration before
    // anything of it is applied, as a server.cfg that does not parse does.
    if (connector_check_files(dc3) != 0) {
        xlog(XLOG_ERROR, "%s: reload refused: the running configuration stays\n",
             "zovd_refresh");
        dynconf3_discard(dc3);
        pthread_mutex_unlock(&refresh_mutex);
        return 1;
    }

    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);

    int result = server_refresh(dc3, 0, closeall, initiator);
    if (result != 0)
        dynconf3_discard(dc3);
    else
        dynconf3_use(dc3);

    if (profiling_enabled) {
        std::string text = closeall ? "refreshing" : "reloading";
        text += " the configuration";
        if (initiator != nullptr) {
            text += " on behalf of (";
            const char *name = initiator->connector != nullptr ? initiator->connector->name
                                                                : nullptr;
            text += name != nullptr ? name : "<unknown>";
            text += ',';
            text += std::to_string(initiator->instance);
            text += ')';
        }
        vbuf_t *op = vbuf_createbuf(text.c_str());
        profiling_complete(&prof, op);
        vbuf_destroy(op);
    }
    profiling_release(&prof);

    pthread_mutex_unlock(&refresh_mutex);
    return result;
}

int server_refresh(dynconf3_t *dc3, int first, int closeall, connectorchild_t *initiator)
{
    static const char fn[] = "server_refresh";
    xlog(XLOG_INFO, "%s: started\n", fn);
    logserver_initvalues(dc3);

    pbuf_t *children = nullptr;
    int result = server_refresh2(dc3, first, closeall, initiator, &children);
    if (!first) {
        // An abandoned refresh applied nothing of the new configuration; the database
        // profiles stay those of the current one, like everything else.
        if (result == ZOVD_REFRESH_NOT_PAUSED)
            logserver_initvalues(nullptr);
        else {
            db_reloadall(dc3);
            services_create_all(dc3);
        }
        xlog(XLOG_DEBUG, "%s: unlock all\n", fn);
        // Also after a failure: the instances that did pause must not stay paused.
        connector_unlockall(initiator, children);
    }
    pbuf_free(children);

    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", fn);
    connector_start_threads();
    xlog(XLOG_INFO, "%s: done, return %d\n", fn, result);
    return result;
}

// The text of a general key, or NULL when it is empty.
static char *string_setting(dynconf3_t *dc3, conf_name_t name)
{
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, name, &value);
    char *text = value->len > 0 ? xstrdup(vbuf_notnull(value)) : nullptr;
    vbuf_destroy(value);
    return text;
}

static void replace_text(char **slot, char *text)
{
    char *old = *slot;
    *slot = text;
    kax_free(old);
}

int server_refresh2(dynconf3_t *dc3, int first, int closeall, connectorchild_t *initiator,
                    pbuf_t **childrenp)
{
    static const char fn[] = "server_refresh2";
    if (!first) {
        log_setlevels(dc3, loglevelfromcmd, 0);
        if (closeall) {
            xlog(XLOG_DEBUG, "%s: close all\n", fn);
            connector_gentlecloseall(0, initiator);
            xlog(XLOG_DEBUG, "%s: all closed\n", fn);
        }
        if (!connector_lockall(initiator, childrenp)) {
            xlog(XLOG_ERROR, "%s: not all connector instances paused, refresh abandoned\n", fn);
            // The levels above were the new configuration's, which is discarded.
            log_setlevels(nullptr, loglevelfromcmd, 0);
            return ZOVD_REFRESH_NOT_PAUSED;
        }
        // The queue of a connector that left the configuration is routed again while the
        // connectors are re-created: by the routing of the new configuration, which must be
        // in place by then, or its messages follow routes that name the gone connector and
        // all become orphans.
        routelist_refresh(dc3);
        xlog(XLOG_DEBUG, "%s: re-create all\n", fn);
        int result = update_connectors(dc3, 1, 0, 1);
        if (result != 0)
            return result;
    }

    log_update_rotate_values(dc3);
    throttling_init(dc3);

    char *name = string_setting(dc3, CONF_SERVERNAME);
    replace_text(&servername, name != nullptr ? name : xstrdup("ZOV"));

    dlr_refresh(dc3);
    kwstore_refresh(dc3);
    routelog_refresh(dc3);
    routelist_refresh(dc3);
    orphans_reroute();

    char *file = string_setting(dc3, CONF_BLACKLIST);
    acl_global_set(ACL_TYPE_BLACK, acl_load(file, ACL_TYPE_BLACK));
    kax_free(file);
    file = string_setting(dc3, CONF_WHITELIST);
    acl_global_set(ACL_TYPE_WHITE, acl_load(file, ACL_TYPE_WHITE));
    kax_free(file);

    maxtotalqueuesize = (int)dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE, -1);
    maxtotalqueuesize_soft = (int)dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE_SOFT, -1);

    filterlists_refresh();

    disable_credits = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_CREDITS, 0);
    if (disable_credits)
        xlog(XLOG_DEBUG, "%s: disabling user credits\n", fn);

    char *charge = string_setting(dc3, CONF_DEFAULT_CHARGE);
    replace_text(&default_charge, charge != nullptr ? charge : xstrdup("0.0001"));
    credits_set_default_charge(default_charge);

    no_expire = (int)dynconf3_get_long_value(dc3, CONF_NOEXPIRE, 0);
    refresh_sleep = (int)dynconf3_get_long_value(dc3, CONF_REFRESH_SLEEP, 0);

    double threshold_default = log_get_level() >= XLOG_DEBUG ? 0.0 : -1.0;
    profiling_threshold =
        dynconf3_get_float_value(dc3, CONF_PROFILING_THRESHOLD, threshold_default);
    xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", fn, profiling_threshold);
    profiling_enabled = profiling_threshold >= 0.0 ? 1 : 0;

    ipaccess_refresh(dc3);
    failure_init(dc3);

    if (!first)
        user_ops_reload();
    return 0;
}

int update_connectors(dynconf3_t *dc3, int update, int testonly, int init_db)
{
    static const char fn[] = "update_connectors";
    default_charcode_text = (int)dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0);
    xlog(XLOG_DEBUG, "%s: using internal charcode %d (%s)\n", fn, default_charcode_text,
         charset_name(default_charcode_text));
    connector_log_names = dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0 ? 1 : 0;

    if (dynconf3_get_long_value(dc3, CONF_DBCONFIG, 0) == 0)
        return update_connectors_and_deps(dc3, update, testonly, init_db);

    xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", fn);
    vbuf_t tmbuf;
    vbuf_init0(&tmbuf);
    int result = dynconf_load_from_db(&tmbuf);
    if (result != 0) {
        vbuf_freeptr(&tmbuf);
        return result;
    }
    const char *tm = vbuf_notnull(&tmbuf);
    result = dynconf_read_dbconfig(dc3, tm);
    if (result == 0)
        result = update_connectors_and_deps(dc3, update, testonly, init_db);
    if (result != 0) {
        dynconf_remove_current();
        // Parsed on top of the failed snapshot, the last good one would keep every value
        // that it does not set itself: it goes on a clean base instead.
        result = dynconf3_renew(dc3) != 0 ? -1 : dynconf_read_dbconfig(dc3, nullptr);
        if (result == 0)
            result = update_connectors_and_deps(dc3, update, testonly, init_db);
    } else if (tmbuf.len > 0) {
        dynconf_update_lastok(tm);
        dynconf3_update_dbconfig(dc3, tm);
    }
    vbuf_freeptr(&tmbuf);
    return result;
}

int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db)
{
    if (plugin_createall(dc3) == -1) {
        xlog(XLOG_CRITICAL, "zovd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (plugins_start(dc3) != 0) {
        xlog(XLOG_CRITICAL, "zovd: Not able to start plugin libraries, exiting.\n");
        return 1;
    }
    if (satpool_createall(dc3, init_db) == -1) {
        xlog(XLOG_CRITICAL, "zovd: Not able to create satpools..\n");
        return 14;
    }
    return connector_createall(dc3, update, testonly);
}

void caught_signal(int sig)
{
    if (sig == SIGHUP) {
        reopen_logs_requested.store(1);
        return;
    }
    if (sig != SIGTERM)
        return;
    // A single byte store: safe in a signal handler.
    char *shm = shmptr;
    if (shm != nullptr)
        __atomic_store_n(shm, (char)ZOVD_STATUS_STOP, __ATOMIC_SEQ_CST);
}

void setup_signals(void)
{
    sigfillset(&signalset);
    sigdelset(&signalset, SIGKILL);
    sigdelset(&signalset, SIGSTOP);
    sigdelset(&signalset, SIGTERM);
    sigprocmask(SIG_BLOCK, &signalset, nullptr);
    pthread_sigmask(SIG_BLOCK, &signalset, nullptr);

    struct sigaction sa = {};
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    // SIGHUP reopens the log files (logrotate's postrotate). It stays blocked, and the main
    // loop takes it as pending; the handler serves threads started before this with the
    // signal open, where it would otherwise end the daemon.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}
