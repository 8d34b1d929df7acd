// The URL handlers of a connector across readings: handlers still configured keep their
// descriptor, take the new prefix and let their library go; removed ones stay marked.
#include <gtest/gtest.h>

#include <string>

#include "plugin/plugin.h"
#include "routing/urlhandlers.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

namespace {

std::string lib(const char *name) { return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so"; }

// As a reading parses one URLHANDLER value.
http_pluginconfig_t *handler(const char *prefix, const std::string &file, const char *func)
{
    http_pluginconfig_t *h = http_pluginconfig_create();
    vbuf_append(&h->prefix, prefix);
    h->filename = xstrdup(file.c_str());
    h->funcname = xstrdup(func);
    if (!http_pluginconfig_open(h))
        h->flags |= HTTP_PLUGINCONFIG_FAILED;
    return h;
}

pbuf_t *reading(std::initializer_list<http_pluginconfig_t *> handlers)
{
    pbuf_t *list = pbuf_create(4, 4, PBUF_NOFREE);
    for (http_pluginconfig_t *h : handlers)
        pbuf_append(list, h);
    return list;
}

http_pluginconfig_t *at(pbuf_t *list, int i) { return static_cast<http_pluginconfig_t *>(pbuf_getat(list, i)); }

TEST(UrlHandlerLists, ReadingsKeepDescriptorsAndReleaseLibrariesOnlyAfterTheirCalls)
{
    pbuf_t *list = nullptr;
    http_pluginconfig_t *a = handler("/a", lib("filter"), "before_send");
    http_pluginconfig_t *b = handler("/b", lib("beforedlr"), "before_dlr");
    http_pluginconfig_t *missing = handler("/m", lib("filter"), "no_such_function");
    ASSERT_EQ(connector_set_pluginconfigs(nullptr, &list, reading({a, b, missing})), 0);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_EQ(at(list, 0), a);
    EXPECT_EQ(at(list, 1), b);
    void *filter = a->dllhandle;
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(dll_usage_count(filter), 1);

    // A request runs in a's library while the next reading comes.
    ASSERT_EQ(dll_hold(filter), 1);
    http_pluginconfig_t *a2 = handler("/a2", lib("filter"), "before_send");
    http_pluginconfig_t *d = handler("/d", lib("filter"), "route");
    ASSERT_EQ(connector_set_pluginconfigs(nullptr, &list, reading({a2, d})), 0);
    ASSERT_EQ(pbuf_size(list), 3);
    EXPECT_EQ(at(list, 0), a);
    EXPECT_STREQ(vbuf_notnull(&a->prefix), "/a2");
    EXPECT_EQ(a->dllhandle, nullptr);
    EXPECT_EQ(http_pluginconfig_get_flags(a), 0);
    EXPECT_EQ(http_pluginconfig_get_flags(b), HTTP_PLUGINCONFIG_REMOVE);
    EXPECT_STREQ(vbuf_notnull(&at(list, 2)->prefix), "/d");
    // d's opening and the running request: a's copy and a2 let go.
    EXPECT_EQ(dll_usage_count(filter), 2);
    dll_close(filter);
    EXPECT_EQ(dll_usage_count(filter), 1);

    // The next request opens the library again.
    mutex_lock(a->lock);
    EXPECT_EQ(http_pluginconfig_reload(a), 1);
    mutex_unlock(a->lock);
    EXPECT_NE(a->dllhandle, nullptr);
    EXPECT_NE(a->callback, nullptr);
    pbuf_free(list);
}

} // namespace
