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

    // Creates the tables and the profile (configuration written to dir/server.cfg) and sets
    // the schema version to read every column. "" on success, else the reason; *skip when
    // MariaDB is not installed. extra: more lines of the profile's section, then its end
    // and what follows it.
    std::string create(const std::string &dir, bool *skip, const std::string &extra = ">\n");
    // Only the tables, in a database zu made anew; false when a statement failed.
    static bool create_tables();
    // Frees the profiles and the configuration; puts the schema version back.
    void destroy();

    // A user row (extra: "column=value, ..." in SQL) and its address rows (connector,
    // ipstr) of the user table; false when a statement failed.
    static bool add_user(const std::string &name, const std::string &extra,
                         const std::vector<std::pair<std::string, std::string>> &access);
    // Runs SQL in database zu; false when it failed.
    static bool sql(const std::string &text, std::string *out = nullptr);
};
