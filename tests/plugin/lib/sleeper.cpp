// A plug-in that hangs: before_send blocks while the file named by CONFIG exists, then
// rewrites the message (so a call that outlived its caller shows if it touched the
// caller's message). destroy_config appends "BUILD freed MADEBY" to CONFIG + ".freed",
// so that a test with two builds of the library sees which one freed which configuration.
// Each worker's state remembers the build and configuration that made it: before_send
// writes "stale" instead of "slept" when it is handed another's, and CONFIG + ".states"
// gets "BUILD start" for each state made and "BUILD stop MADEBY on CONFIGBUILD" (read
// through the state's configuration) for each one stopped.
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

struct sleeper_state_t {
    sleeper_config_t *config;
    int build;
};

void note(const sleeper_config_t *c, const std::string &line)
{
    if (c == nullptr || c->hold.empty())
        return;
    if (FILE *fp = fopen((c->hold + ".states").c_str(), "a")) {
        fprintf(fp, "%s\n", line.c_str());
        fclose(fp);
    }
}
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

void *plugin_thread_start(void *config, void *)
{
    auto *c = static_cast<sleeper_config_t *>(config);
    note(c, std::to_string(SLEEPER_BUILD) + " start");
    return new sleeper_state_t{c, SLEEPER_BUILD};
}

void plugin_thread_stop(void *state)
{
    auto *s = static_cast<sleeper_state_t *>(state);
    if (s == nullptr)
        return;
    if (s->config != nullptr)
        note(s->config, std::to_string(SLEEPER_BUILD) + " stop " + std::to_string(s->build) + " on " +
                            std::to_string(s->config->build));
    delete s;
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *)
{
    started++;
    auto *state = static_cast<sleeper_state_t *>(request->threadlocal);
    bool own = state != nullptr && state->build == SLEEPER_BUILD && state->config == config &&
               state->config->build == SLEEPER_BUILD;
    const std::string &hold = static_cast<sleeper_config_t *>(config)->hold;
    struct timespec ts = {0, 5 * 1000 * 1000};
    while (!hold.empty() && access(hold.c_str(), F_OK) == 0)
        nanosleep(&ts, nullptr);
    qe_option_replace(request->qe, MGP_KEY_MESSAGE, own ? "slept" : "stale");
    finished++;
    return 0;
}

int sleeper_started(void) { return started; }
int sleeper_finished(void) { return finished; }
int sleeper_build(void) { return SLEEPER_BUILD; }
}
