/*
 * Starts and stops the report engine for tests, either as a fixture of its own or beside another
 * one. Both ways point the global spooldir at a temporary directory, set up the configuration
 * store, refresh the engine's settings from a server.cfg and then call dlr_init; teardown goes the
 * opposite way. The counting and search helpers look straight into the engine's shared state and
 * hold busy_lock while they do.
 */
#include "support/dlrfixture.h"

#include <cstring>
#include <filesystem>

#include "daemon/dynconf3.h"
#include "message/dlrindex.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/dlrdb.h"

void DlrFixture::SetUp()
{
    saved_spooldir = spooldir;
    // A heap copy, because TearDown releases spooldir with kax_free; the earlier pointer is kept
    // aside and put back untouched.
    spooldir = xstrdup(spool.c_str());
    logs.start(XLOG_INFO);
    std::filesystem::create_directories(logs.dir());
    dynconf3_init();
    ASSERT_EQ(mgp_init_options(), 0);
    // The settings are loaded before dlr_init, so the engine starts from an empty server.cfg
    // rather than from what an earlier test configured.
    configure("");
    ASSERT_EQ(dlr_init(), 0);
}

void DlrFixture::TearDown()
{
    dlr_shutdown();
    // Drops the settings the test made, so they do not carry over to the next one. It must precede
    // dynconf3_destroy, since configure reads through that store.
    configure("");
    dynconf3_destroy();
    kax_free(spooldir);
    spooldir = saved_spooldir;
}

void ReportEngine::start(const std::string &dir)
{
    saved_spooldir = spooldir;
    spooldir = xstrdup(spool.c_str());
    dynconf3_init();
    write_file(std::filesystem::path(dir) / "server.cfg", "");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dlr_refresh(conf);
    // The parsed configuration is needed just for the refresh and is discarded at once, as in
    // configure.
    dynconf3_discard(conf);
    ASSERT_EQ(dlr_init(), 0);
}

void ReportEngine::stop()
{
    dlr_shutdown();
    dynconf3_destroy();
    kax_free(spooldir);
    spooldir = saved_spooldir;
}

size_t ReportEngine::parked()
{
    mutex_lock(dlr_engine.busy_lock);
    size_t n = dlr_engine.parked.size();
    mutex_unlock(dlr_engine.busy_lock);
    return n;
}

QE *DlrFixture::message(const char *id, const char *dest, const char *source)
{
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_ID, id);
    // A null address leaves the option out altogether, which differs from adding an empty one.
    if (dest != nullptr)
        qe_option_add(qe, MGP_KEY_DESTADDR, dest);
    if (source != nullptr)
        qe_option_add(qe, MGP_KEY_SOURCEADDR, source);
    return qe;
}

void DlrFixture::configure(const std::string &text)
{
    write_file(std::filesystem::path(logs.base()) / "server.cfg", text);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dlr_refresh(conf);
    dynconf3_discard(conf);
}

int DlrFixture::records()
{
    mutex_lock(dlr_engine.busy_lock);
    int n = (int)dlr_engine.slots.size();
    mutex_unlock(dlr_engine.busy_lock);
    return n;
}

int DlrFixture::kw_count(const char *kw)
{
    mutex_lock(dlr_engine.busy_lock);
    // Uses find rather than the index operator, so asking about an unknown id gives 0 without
    // adding an entry to the map.
    auto it = dlr_engine.kwmap.find(kw);
    int n = it == dlr_engine.kwmap.end() ? 0 : (int)it->second.size();
    mutex_unlock(dlr_engine.busy_lock);
    return n;
}

dlr_t *DlrFixture::find_by_keyword(const char *kw)
{
    // Leading zeros are dropped before the search: "0042" is looked up as "42", and "000" becomes
    // the empty string.
    while (*kw == '0')
        kw++;
    dlrfindarg_t arg{};
    arg.keyword = kw;
    arg.destaddr = "";
    arg.sourceaddr = "";
    arg.minmatchlengthdest = -1;
    arg.minmatchlengthsource = -1;
    arg.func = dlr_keyword_test;
    mutex_lock(dlr_engine.busy_lock);
    dlr_t *dlr = dlr_db_extract(&arg, kw, (int)strlen(kw));
    mutex_unlock(dlr_engine.busy_lock);
    return dlr;
}
