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
    vbuf_destroy(name);
    return "";
}

void DbConf::destroy()
{
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    db_clear_registrars();
    if (conf != nullptr)
        dynconf3_discard(conf);
    conf = nullptr;
    dynconf3_destroy();
}
