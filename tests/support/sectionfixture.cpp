/*
 * Builds what one step of the connector section reading needs: SetUp starts the log and the
 * configuration code, read parses a server.cfg, make adds a connector with its reading context,
 * and TearDown gives everything back. Call read before make when the context is to carry the
 * configuration, since make stores the conf_ pointer it finds at that moment.
 */
#include "support/sectionfixture.h"

#include <filesystem>

#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"

void ConnectorSectionTest::SetUp()
{
    logs_.start(XLOG_INFO);
    std::filesystem::create_directories(logs_.dir());
    dynconf3_init();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    mgp_init_options();
}

void ConnectorSectionTest::TearDown()
{
    for (connector_t *c : made_)
        connector_free(c);
    made_.clear();
    for (creation_t &ctx : ctxs_) {
        vbuf_destroy(ctx.ssl_keyfile);
        vbuf_destroy(ctx.ssl_password);
        vbuf_destroy(ctx.perl_server);
        vbuf_destroy(ctx.vbuf);
    }
    ctxs_.clear();
    if (conf_ != nullptr)
        dynconf3_discard(conf_);
    conf_ = nullptr;
    dynconf3_destroy();
}

void ConnectorSectionTest::read(const std::string &text)
{
    // dynconf3_new takes no path; TempLogServer has pointed ZOVDIR at its temporary base
    // directory, where this file goes.
    write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
}

conf_section_t *ConnectorSectionTest::section(const char *name)
{
    return dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, name);
}

connector_t *ConnectorSectionTest::make(const char *name, int protocol, int type, int test,
                                        int instances)
{
    connector_t *c = connector_create(name);
    // From here TearDown frees the connector, so a test must not.
    made_.push_back(c);
    c->protocol = (protocol_t)protocol;
    c->type = type;
    c->instances = instances;
    // A deque keeps references to its elements valid when more are added at the end, so a context
    // taken from ctx() survives a later make.
    creation_t &ctx = ctxs_.emplace_back();
    ctx = creation_t{};
    ctx.test = test;
    ctx.dc3 = conf_;
    if (conf_ != nullptr) {
        dynconf3_get_string_value(conf_, CONF_SSL_KEYFILE, &ctx.ssl_keyfile);
        dynconf3_get_string_value(conf_, CONF_SSL_PASSWORD, &ctx.ssl_password);
        dynconf3_get_string_value(conf_, CONF_PERL_SERVER, &ctx.perl_server);
    }
    ctx.connector = c;
    return c;
}

bool ConnectorSectionTest::logged(const std::vector<std::string> &lines, const std::string &what)
{
    for (const std::string &l : lines)
        if (contains(l, what))
            return true;
    return false;
}
