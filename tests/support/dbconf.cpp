/*
 * Builds and tears down the database profiles a test runs with, and supplies the SQL for the
 * configuration tables. init has to come first, because create parses server.cfg through the store
 * that init sets up. create leaves the parsed configuration in conf even when making the profiles
 * fails, so destroy is still needed after an error. The global profile is shared by the whole
 * process, which is why destroy resets it.
 */
#include "support/dbconf.h"

#include <filesystem>

#include "runtime/seqno.h"
#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "runtime/vbuftype.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "support/testutil.h"

void DbConf::init()
{
    dynconf3_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
}

std::string DbConf::create(const std::string &dir, const std::string &text)
{
    write_file(std::filesystem::path(dir) / "server.cfg", text);
    conf = dynconf3_new();
    if (conf == nullptr)
        return "cannot read server.cfg";
    if (db_createall(conf) != 0)
        return "cannot create the database profiles";
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
    globalprofile = db_findprofile(vbuf_nonempty_string(name));
    // The name is needed just for the lookup, so it is released here; the global pointer refers to
    // the profile, not to this buffer.
    vbuf_destroy(name);
    return "";
}

void DbConf::destroy()
{
    // Cleared before db_destroy frees the profiles, so the global pointer does not outlive what it
    // points to.
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    db_clear_registrars();
    if (conf != nullptr)
        dynconf3_discard(conf);
    // Cleared so that a second destroy does not discard the same configuration twice. It can
    // already be null here when create could not read server.cfg.
    conf = nullptr;
    dynconf3_destroy();
}

std::string dbconf_config_tables(const std::string &p)
{
    const std::string common = "id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY, ";
    const std::string tail = "note VARCHAR(20000), disabled TINYINT DEFAULT 0 NOT NULL, "
                             "updated DATETIME NOT NULL)";
    // Each statement opens with the id column from common, and tail supplies the last columns with
    // the closing parenthesis. cfg_general closes its own list instead, having no note or disabled
    // column. A prefix of "t_" gives t_cfg_general, t_cfg_connectors and so on; the statements are
    // joined by semicolons in one string, so they must be run as a multi-statement or split first.
    return "CREATE TABLE " + p + "cfg_general (" + common +
           "keyname VARCHAR(64), value VARCHAR(4000), keyorder INTEGER DEFAULT 0, "
           "updated DATETIME NOT NULL); "
           "CREATE TABLE " + p + "cfg_connectors (" + common +
           "name VARCHAR(64), connector_order INTEGER DEFAULT 0, " + tail + "; "
           "CREATE TABLE " + p + "cfg_connectoroptions (" + common +
           "connectorid INTEGER, keyorder INTEGER, keyname VARCHAR(64), value VARCHAR(4000), " +
           tail + "; "
           "CREATE TABLE " + p + "cfg_plugins (" + common +
           "name VARCHAR(64), instances INTEGER DEFAULT 1, `offset` INTEGER DEFAULT 0, "
           "library VARCHAR(255), config VARCHAR(255), dbprofile VARCHAR(64), " + tail + "; "
           "CREATE TABLE " + p + "cfg_satpools (" + common +
           "name VARCHAR(64), threaded TINYINT DEFAULT 0, quoted_reply TINYINT DEFAULT 0, "
           "ignore_destaddr TINYINT DEFAULT 0, random TINYINT DEFAULT 0, expire INTEGER "
           "DEFAULT 0, addressrange VARCHAR(255), softfail TINYINT DEFAULT 0, " + tail;
}
