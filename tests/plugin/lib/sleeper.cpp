// A plug-in that hangs: before_send blocks while the file named by CONFIG exists, then
// rewrites the message (so a call that outlived its caller shows if it touched the
// caller's message).
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"

namespace {
std::atomic<int> started{0}, finished{0};
}

extern "C" {

void *create_config(const char *, const char *conf) { return new std::string(conf != nullptr ? conf : ""); }

void destroy_config(void *config) { delete static_cast<std::string *>(config); }

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *)
{
    started++;
    const std::string &hold = *static_cast<std::string *>(config);
    struct timespec ts = {0, 5 * 1000 * 1000};
    while (!hold.empty() && access(hold.c_str(), F_OK) == 0)
        nanosleep(&ts, nullptr);
    qe_option_replace(request->qe, MGP_KEY_MESSAGE, "slept");
    finished++;
    return 0;
}

int sleeper_started(void) { return started; }
int sleeper_finished(void) { return finished; }
}
