// Database profiles for tests, made the way the daemon makes them: the configuration store
// and the MySQL driver set up, a server.cfg written and read, its DB sections made into
// profiles, and DBPROFILE's profile the global one.
#pragma once

#include <string>

struct dynconf3_t;

struct DbConf {
    dynconf3_t *conf = nullptr;

    // Sets up the configuration store and registers the MySQL driver.
    void init();
    // Writes text to dir/server.cfg, reads it and creates its profiles; "" on success, else
    // the reason.
    std::string create(const std::string &dir, const std::string &text);
    // Frees the profiles, the drivers and the configuration; clears the global profile and
    // its schema version.
    void destroy();
};

// CREATE TABLE statements of the five tables of the database-held configuration, with the
// table prefix given.
std::string dbconf_config_tables(const std::string &prefix);
