// STAND-IN: condition lists; until they exist no condition text parses.
#include "routing/conditions.h"

#include "runtime/log.h"

pbuf_t *conditions_parse(const char *text)
{
    xlog(XLOG_WARNING, "%s: conditions not available: %s\n", __func__, text != nullptr ? text : "");
    return nullptr;
}

int conditions_match(pbuf_t *, QE *)
{
    return 1;
}
