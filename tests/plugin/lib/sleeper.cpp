// A plug-in that hangs: before_send blocks while the file named by CONFIG exists, then
// rewrites the message (so a call that outlived its caller shows if it touched the
// caller's message). destroy_config appends "BUILD freed MADEBY" to CONFIG + ".freed",
// so that a test with two builds of the library sees which one freed which configuration.
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <ctime>
#include <string>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"

#ifndef SLEEPER_BUILD
#define SLEEPER_BUILD 1
#endif

namespace {
std::atomic<int> started{0}, finished{0};

struct sleeper_config_t {
    std::string hold;
    int build;
};
} // namespace

extern "C" {

void *create_config(const char *, const char *conf)
{
    return new sleeper_config_t{conf != nullptr ? conf : "", SLEEPER_BUILD};
}

void destroy_config(void *config)
{
    auto *c = static_cast<sleeper_config_t *>(config);
    if (!c->hold.empty())
        if (FILE *fp = fopen((c->hold + ".freed").c_str(), "a")) {
            fprintf(fp, "%d freed %d\n", SLEEPER_BUILD, c->build);
            fclose(fp);
        }
    delete c;
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *)
{
    started++;
    const std::string &hold = static_cast<sleeper_config_t *>(config)->hold;
    struct timespec ts = {0, 5 * 1000 * 1000};
    while (!hold.empty() && access(hold.c_str(), F_OK) == 0)
        nanosleep(&ts, nullptr);
    qe_option_replace(request->qe, MGP_KEY_MESSAGE, "slept");
    finished++;
    return 0;
}

int sleeper_started(void) { return started; }
int sleeper_finished(void) { return finished; }
int sleeper_build(void) { return SLEEPER_BUILD; }
}
