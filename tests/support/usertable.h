// The user tables of a test MariaDB database: zt_zovuser and zt_zovuseraccess in database
// zu (dropped and made again), with a database profile "users" over the server's socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/dbconf.h"

struct dynconf3_t;

struct UserTable {
    DbConf db;
    dynconf3_t *conf = nullptr; // the configuration that made the profile (db.conf)
    int saved_schema = -1;

    // Creates the tables and the profile (configuration written to dir/server.cfg, with the
    // global lines of globals first) and sets the schema version to read every column. ""
    // on success, else the reason; *skip when MariaDB is not installed. extra: more lines of
    // the profile's section, then its end and what follows it.
    std::string create(const std::string &dir, bool *skip, const std::string &extra = ">\n",
                       const std::string &globals = "");
    // Writes the failed logins waiting for the table; frees the profiles and the
    // configuration; puts the schema version back.
    void destroy();

    // A user row (extra: "column=value, ..." in SQL) and its address rows (connector,
    // ipstr) of the user table; false when a statement failed.
    static bool add_user(const std::string &name, const std::string &extra,
                         const std::vector<std::pair<std::string, std::string>> &access);
    // Only the tables (database zu made anew), for a daemon that makes its own profile;
    // false when a statement failed.
    static bool create_tables();
    // The gateway's system table (zt_zovsystem) naming schema version `version`, for a daemon
    // that reads the user table's columns by it; false when a statement failed.
    static bool create_system_table(int version);
    // The OAuth client, grant and token tables (zt_zovuser_oauth_*), made empty; false when
    // a statement failed.
    static bool create_oauth_tables();
    // A client of the user with the secret stored as its SHA-256 digest in lower-case hex.
    static bool add_oauth_client(const std::string &user, const std::string &client_id,
                                 const std::string &secret);
    // Runs SQL in database zu; false when it failed.
    static bool sql(const std::string &text, std::string *out = nullptr);
};
