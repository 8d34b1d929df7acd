// A message filter as an operator would write one: it reads and changes the message
// through the gateway's own option functions (resolved in zovd at load time).
//   before_receive: a text beginning with "REFUSE" is refused with 9.
//   before_send: "RESULT r ERR e" answers r and error code e; "ABORT" kills the process;
//                "OWNER" also names bob as the owner and 7 as the charge;
//                any other text is sent as "filtered:" + text.
//                With CONFIG "abortonce=PATH" the 100th call kills the process, once: it
//                creates PATH first and never aborts while PATH exists.
//   route: names the connector given as CONFIG "route=NAME".
//   after_send, after_dlr: append "function id status" lines to the file given as
//                CONFIG "record=PATH".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"
#include "runtime/memory.h"

namespace {
struct filter_t {
    std::string route;
    std::string record;
    std::string abortonce;
    std::atomic<int> sends{0};
    std::atomic<int> reloads{0};
    std::atomic<int> threads{0};
};

std::string setting(const char *conf, const char *key)
{
    if (conf == nullptr)
        return "";
    std::string s(conf), k = std::string(key) + "=";
    size_t at = s.find(k);
    if (at == std::string::npos)
        return "";
    size_t end = s.find(' ', at);
    return s.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

void record(filter_t *f, const char *what, pluginrequest_t *request)
{
    if (f->record.empty())
        return;
    FILE *fp = fopen(f->record.c_str(), "a");
    if (fp == nullptr)
        return;
    fprintf(fp, "%s %s %d\n", what, qe_id_s(request->qe), request->result);
    fclose(fp);
}
} // namespace

extern "C" {

void *create_config(const char *, const char *conf)
{
    auto *f = new filter_t;
    f->route = setting(conf, "route");
    f->record = setting(conf, "record");
    f->abortonce = setting(conf, "abortonce");
    return f;
}

void destroy_config(void *config) { delete static_cast<filter_t *>(config); }

void *plugin_thread_start(void *config, void *)
{
    if (config != nullptr)
        static_cast<filter_t *>(config)->threads++;
    return config;
}

void plugin_thread_stop(void *state)
{
    if (state != nullptr)
        static_cast<filter_t *>(state)->threads--;
}

int before_receive(void *, pluginrequest_t *request, pluginresponse_t *)
{
    int len = 0;
    const char *text = qe_option_get2(request->qe, MGP_KEY_MESSAGE, &len);
    return text != nullptr && len >= 6 && memcmp(text, "REFUSE", 6) == 0 ? 9 : 0;
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    auto *f = static_cast<filter_t *>(config);
    if (f != nullptr && !f->abortonce.empty() && ++f->sends == 100) {
        FILE *fp = fopen(f->abortonce.c_str(), "wx");
        if (fp != nullptr) {
            fclose(fp);
            abort();
        }
    }
    int len = 0;
    const char *text = qe_option_get2(request->qe, MGP_KEY_MESSAGE, &len);
    std::string s(text != nullptr ? text : "", text != nullptr ? (size_t)len : 0);
    int r = 0, e = 0;
    if (sscanf(s.c_str(), "RESULT %d ERR %d", &r, &e) == 2) {
        response->errorcode = e;
        response->errormessage = xstrdup("refused by filter");
        return r;
    }
    if (s == "ABORT")
        abort();
    if (s == "OWNER") {
        qe_option_replace(request->qe, MGP_KEY_XUSERNAME, "bob");
        qe_option_replace(request->qe, MGP_KEY_CHARGE, "7");
    }
    std::string out = "filtered:" + s;
    qe_option_replace2(request->qe, MGP_KEY_MESSAGE, out.data(), (int)out.size());
    return 0;
}

int route(void *config, pluginrequest_t *, pluginresponse_t *response)
{
    auto *f = static_cast<filter_t *>(config);
    if (f->route.empty()) {
        response->errorcode = 1;
        return 1;
    }
    response->route = xstrdup(f->route.c_str());
    return 0;
}

int after_send(void *config, pluginrequest_t *request, pluginresponse_t *)
{
    record(static_cast<filter_t *>(config), "after_send", request);
    return 0;
}

int after_dlr(void *config, pluginrequest_t *request, pluginresponse_t *)
{
    record(static_cast<filter_t *>(config), "after_dlr", request);
    return 0;
}

int after_reload(void *config, pluginrequest_t *, pluginresponse_t *)
{
    static_cast<filter_t *>(config)->reloads++;
    return 0;
}

// For the tests: what the filter saw.
int filter_reloads(void *config) { return static_cast<filter_t *>(config)->reloads; }
int filter_threads(void *config) { return static_cast<filter_t *>(config)->threads; }
}
