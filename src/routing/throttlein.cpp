// The receive throttles of one message on an incoming session: global, the connector's,
// then the logged-in user's; a passing verdict's delay holds the session.
#include <ctime>
#include <string>

#include "connector/cclimits.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "routing/throttle.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"

throttle_dispatch_t throttle_dispatch = {};

int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result)
{
    if (throttle_dispatch.throttle_in != nullptr)
        return throttle_dispatch.throttle_in(cc, qe, result);
    time_t now = time(nullptr);
    int verdict = throttling_check(nullptr, qe, 1, now, result);
    if (verdict != THROTTLING_PASS)
        return verdict;
    {
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(cc->connector, &settings);
        ZOV_CLEANUP(refobj_release_ptr, &held);
        verdict = throttling_check_list(settings->throttle_in, qe, 1, now, result);
    }
    if (verdict != THROTTLING_PASS)
        return verdict;
    mutex_lock(cc->userlock);
    const char *name = cc->au != nullptr ? au_throttlename(cc->au) : nullptr;
    std::string own = name != nullptr ? name : "";
    mutex_unlock(cc->userlock);
    if (!own.empty()) {
        verdict = throttling_check(own.c_str(), qe, 1, now, result);
        if (verdict != THROTTLING_PASS)
            return verdict;
    }
    // A delay interrupted by termination refuses the message rather than taking it late.
    for (int left = result != nullptr ? result->delay : 0; left > 0; left--) {
        if (connector_shouldterminate(cc))
            return THROTTLING_REJECT;
        xpause(connector_limits.throttle_step_msecs);
    }
    if (connector_shouldterminate(cc) && result != nullptr && result->delay > 0)
        return THROTTLING_REJECT;
    return THROTTLING_PASS;
}
