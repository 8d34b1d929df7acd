// The help text of --help, the measurement of --threadcount and the estimate of the threads
// that the configured daemon needs.
#include <pthread.h>

#include <cstdio>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/zovd.h"
#include "plugin/plugin.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/version.h"

// threadmax links the two halves of the thread check: zov_countthreads stores how many threads it
// could create, and count_threads compares its estimate with that. It stays 0 until a measurement
// has run, and count_threads then gives its estimate without a comparison. The estimate adds up
// what the plugins and connectors report, so it covers only those present when it is called.
int threadmax = 0;

void print_program_help(void)
{
    version_info();
    printf("Syntax:\nzovd [options]\n\n");
    printf("Options:\n");
    printf("--help         Display this help information\n");
    printf("--refresh      Refresh running server\n");
    printf("--reload       Refresh running server, keeping all connectors open\n");
    printf("--stop         Stop running server\n");
    printf("--version      Display version information\n");
    printf("--debug        Set debug level to DEBUG\n");
    printf("--fg           Run in foreground\n");
    printf("--upgradedb    Upgrade the database schema\n");
    printf("--upgradesql   Print the SQL commands to upgrade the database schema\n");
    printf("--nostdout     Don't send log output to stdout\n");
    printf("--threadcount  Count the number of threads that can be created\n");
    printf("--exportxml    Export the databases to the file 'zov.xml'\n");
    printf("--importxml    Import the messages from the file 'zov.xml'.\n");
    printf("--initdbconfig Copy settings from server.cfg to the database.\n");
    printf("--repairdb S   Rebuild the LevelDB store S (qe, dlr, ...) from what of it can be\n"
           "               read, with zovd stopped; records that cannot be read are lost.\n");
    fflush(stdout);
}

// One thread of the measurement: it waits on its mutex until released.
struct countthread_t {
    pthread_t thread;
    // Held by the measuring thread from before the start of this one until its release, which
    // keeps this one alive meanwhile.
    mutex_t *lock;
};

static void *countthread_run(void *arg)
{
    countthread_t *ct = static_cast<countthread_t *>(arg);
    // Blocks here until countthread_free lets go; the lock is given back at once because it is
    // destroyed after the join.
    mutex_lock(ct->lock);
    mutex_unlock(ct->lock);
    return nullptr;
}

// The order matters: unlocking lets the thread run on, the join waits until it has left the mutex,
// and only then may the mutex and the memory go. Joining without unlocking first would wait
// forever.
static void countthread_free(void *element)
{
    countthread_t *ct = static_cast<countthread_t *>(element);
    if (ct == nullptr)
        return;
    mutex_unlock(ct->lock);
    pthread_join(ct->thread, nullptr);
    mutex_destroy(ct->lock);
    kax_free(ct);
}

// Creates threads until the system refuses one. All of them stay blocked meanwhile, so the result
// is how many can exist at the same time, not how many can be started in turn.
void zov_countthreads(void)
{
    pbuf_t *threads = pbuf_create(256, 256, countthread_free);
    for (;;) {
        countthread_t *ct = static_cast<countthread_t *>(kax_malloc(sizeof(countthread_t)));
        ct->lock = mutex_create();
        // Taken before the thread exists; otherwise it could pass its lock and end at once, and
        // would no longer count against the limit.
        mutex_lock(ct->lock);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        size_t stacksize;
        // Half a megabyte of stack each, so that the default stack size does not use up the
        // address space first. The count holds for threads with stacks of that size.
        if (pthread_attr_getstacksize(&attr, &stacksize) == 0)
            pthread_attr_setstacksize(&attr, 524288);
        int rc = pthread_create(&ct->thread, &attr, countthread_run, ct);
        pthread_attr_destroy(&attr);
        // The expected end of the loop. This entry has no thread to join, so it is taken apart
        // here instead of by countthread_free.
        if (rc != 0) {
            mutex_unlock(ct->lock);
            mutex_destroy(ct->lock);
            kax_free(ct);
            break;
        }
        pbuf_append(threads, ct);
    }
    threadmax = pbuf_size(threads);
    fprintf(stderr, "%s: Successfully created %d threads.\n", "zov_countthreads", threadmax);
    // Releases and joins every thread through countthread_free, the function given to pbuf_create;
    // the size is read before this.
    pbuf_free(threads);
}

// Gives the threads of one connector instance: threads are those it needs in any case, readers
// those that may come on top. SMPP gives 1 and 1, or 1 and 0 with csm set; a protocol not listed
// gives 1 and 0. Either output may be NULL.
void count_connector_threads(int protocol, int csm, int *threads, int *readers)
{
    int t = 1, r = 0;
    switch (protocol) {
    case PROTOCOL_NONE:
    case 12:
        t = 0;
        break;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        r = csm ? 0 : 1;
        break;
    default:
        break;
    }
    if (threads != nullptr)
        *threads = t;
    if (readers != nullptr)
        *readers = r;
}

static const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

// Running sums for the connector walk, handed to the callback through its void pointer because a
// lambda passed as a plain function pointer cannot capture.
struct threadcount_t {
    int threads;
    int readers;
};

// Logs each part at debug level and then the sum. Two plugin threads and three SMPP instances
// without csm give 1 + 2 + 3 + 1 = 7 threads, and 10 with their readers, logged as "between 7 and
// 10".
void count_threads(void)
{
    static const char fn[] = "count_threads";
    xlog(XLOG_DEBUG, "%s: found 1 main ZOV thread\n", fn);

    int plugins = 0;
    plugin_foreach_ro(
        [](http_pluginconfig_t *plugin, void *arg) {
            *static_cast<int *>(arg) += plugin_thread_count(plugin);
        },
        &plugins);
    xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", fn, plugins, plural(plugins));

    threadcount_t connectors = {0, 0};
    connector_foreach(
        [](connectorchild_t *cc, void *arg) {
            if (cc == nullptr || cc->connector == nullptr)
                return;
            threadcount_t *count = static_cast<threadcount_t *>(arg);
            int threads, readers;
            bool csm =
                (connector_getflags(cc->connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CSM) != 0;
            count_connector_threads(cc->connector->protocol, csm, &threads, &readers);
            count->threads += threads;
            count->readers += readers;
        },
        &connectors);
    xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", fn, connectors.threads,
         plural(connectors.threads));
    xlog(XLOG_DEBUG, "%s: found 1 EBE watcher thread\n", fn);

    int total = 1 + plugins + connectors.threads + 1;
    int maximum = total + connectors.readers;
    if (connectors.readers == 0)
        xlog(XLOG_INFO, "%s: zovd will need %d thread%s\n", fn, total, plural(total));
    else
        xlog(XLOG_INFO, "%s: zovd will need between %d and %d thread%s\n", fn, total, maximum,
             plural(maximum));
    // Reaching the measured number already counts as too many: a maximum of 10 is reported when
    // threadmax is 10, but not when it is 11. It is only logged; nothing is stopped here.
    if (threadmax > 0 && maximum >= threadmax)
        xlog(XLOG_CRITICAL,
             "%s: zovd will need a maximum of %d threads, but only %d threads can be created "
             "on this system.\nPlease lower the number of instances on the connectors, "
             "database profiles, etc.\n",
             fn, maximum, threadmax);
}
