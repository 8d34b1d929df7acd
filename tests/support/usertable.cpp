/*
 * Builds a throwaway user database on the test MariaDB server and a configuration whose profile
 * points at it. create checks for the server, makes the tables, loads the configuration and then
 * raises the global schema version, which destroy puts back. The static methods use no member of
 * the object: they need just the server and database zu, so a test whose daemon has its own
 * profile can call them alone.
 */
#include "support/usertable.h"

#include "daemon/dynconf3.h"
#include "runtime/seqno.h"
#include "store/accessuser.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "support/mariadb.h"
#include "support/testutil.h"

std::string UserTable::create(const std::string &dir, bool *skip, const std::string &extra,
                              const std::string &globals)
{
    std::string why;
    *skip = false;
    // The reason comes back here too, so a caller must look at *skip before it takes a non-empty
    // result for a failure.
    if (!mariadb_installed(&why)) {
        *skip = true;
        return why;
    }
    const MariaDbServer *server = mariadb_server(&why);
    if (server == nullptr)
        return "MariaDB is installed but gives no server: " + why;
    if (!create_tables())
        return "cannot create the user tables";
    db.init();
    // The section is left open: extra brings its remaining lines and the closing ">", which is all
    // the default argument holds. globals stands first because its lines belong outside the
    // section.
    why = db.create(dir, globals + "TABLE_PREFIX=zt_\nDB users <\nTYPE=MYSQL\nHOST=localhost\n"
                                   "USERNAME=root\nDBNAME=zu\nSOCKET=" +
                                       server->socket + "\n" + extra);
    conf = db.conf;
    if (!why.empty())
        return why;
    // Each create needs its destroy before the next one, or the value saved here would be the 47
    // set below.
    saved_schema = globalprofile_schema;
    globalprofile_schema = 47;
    return "";
}

bool UserTable::create_tables()
{
    // Dropping the whole database also removes system and OAuth tables left by an earlier test. It
    // has to succeed first, since sql starts with USE zu.
    return mariadb_root_sql("DROP DATABASE IF EXISTS zu; CREATE DATABASE zu") == 0 &&
           sql("CREATE TABLE zt_zovuser (userid INT PRIMARY KEY AUTO_INCREMENT,"
             " username VARCHAR(64), password VARCHAR(64), md5password CHAR(32),"
             " crypt_password VARCHAR(255), creditssend VARCHAR(32), creditssenddec INT,"
             " charge_balance DECIMAL(13,4), usergroup VARCHAR(16), routing VARCHAR(255),"
             " clientconfig VARCHAR(255), charges VARCHAR(80), mode VARCHAR(8),"
             " cert_fingerprint VARCHAR(64), min_vp INT, max_vp INT, dlr_delay DECIMAL(4,3),"
             " expires_at DATETIME, satpoolcreate VARCHAR(80), route VARCHAR(80),"
             " routedlr VARCHAR(80), routesat VARCHAR(80), forcesourceaddr VARCHAR(80),"
             " throughput INT, maxsessions INT, idletimeout INT, lockeduntil DATETIME,"
             " failedlogins INT, valid_sources VARCHAR(255), throttle VARCHAR(255),"
             " lastlogin DATETIME, lastfailedlogin DATETIME, lastipstr VARCHAR(80),"
             " allowpostpaid TINYINT NOT NULL DEFAULT 0, charge_balance_postpaid_limit"
             " DECIMAL(13,4), creditslookup INT);"
             "CREATE TABLE zt_zovuseraccess (userid INT, connector VARCHAR(255),"
             " ipaddress INT UNSIGNED, ipwidth INT, ipstr VARCHAR(255))");
}

void UserTable::destroy()
{
    // Failed logins still waiting for their rows go to this table, not the next test's.
    accessuser_flush_logins();
    db.destroy();
    conf = nullptr;
    globalprofile_schema = saved_schema;
}

bool UserTable::sql(const std::string &text, std::string *out)
{
    // USE goes before each text, so that no caller depends on the database chosen by an earlier
    // call.
    return mariadb_root_sql("USE zu; " + text, out) == 0;
}

bool UserTable::add_user(const std::string &name, const std::string &extra,
                         const std::vector<std::pair<std::string, std::string>> &access)
{
    bool ok = sql("INSERT INTO zt_zovuser SET username='" + name + "'" +
                  (extra.empty() ? "" : ", " + extra));
    for (const auto &[conn, ip] : access)
        ok = ok && sql("INSERT INTO zt_zovuseraccess SELECT userid, '" + conn + "', NULL, " +
                       (ip.empty() ? "0" : "32") + ", " + (ip.empty() ? "NULL" : "'" + ip + "'") +
                       " FROM zt_zovuser WHERE username='" + name + "'");
    return ok;
}

bool UserTable::create_system_table(int version)
{
    // There is no DROP here, so a second call fails until create_tables has made the database
    // anew.
    return sql("CREATE TABLE zt_zovsystem (keyname VARCHAR(64) NOT NULL, value VARCHAR(255));"
               " INSERT INTO zt_zovsystem VALUES ('zovschema', '" + std::to_string(version) + "')");
}

bool UserTable::create_oauth_tables()
{
    return sql("DROP TABLE IF EXISTS zt_zovuser_oauth_client, zt_zovuser_oauth_grant,"
               " zt_zovuser_oauth_token;"
               "CREATE TABLE zt_zovuser_oauth_client (id INT PRIMARY KEY AUTO_INCREMENT,"
               " zovuser_id INT, client_id VARCHAR(255), client_secret CHAR(64));"
               "CREATE TABLE zt_zovuser_oauth_grant (id INT PRIMARY KEY AUTO_INCREMENT,"
               " client_id INT, scope_type INT, code CHAR(64), code_expires_at DATETIME);"
               "CREATE TABLE zt_zovuser_oauth_token (id INT PRIMARY KEY AUTO_INCREMENT,"
               " client_id INT, scope_type INT, access_token CHAR(64),"
               " access_expires_at DATETIME, refresh_token CHAR(64))");
}

bool UserTable::add_oauth_client(const std::string &user, const std::string &client_id,
                                 const std::string &secret)
{
    // SHA2 with 256 gives 64 hex digits, the width of client_secret. For an unknown user the
    // SELECT finds no row: nothing is inserted, yet the statement succeeds.
    return sql("INSERT INTO zt_zovuser_oauth_client (zovuser_id, client_id, client_secret)"
               " SELECT userid, '" + client_id + "', SHA2('" + secret + "', 256)"
               " FROM zt_zovuser WHERE username='" + user + "'");
}
