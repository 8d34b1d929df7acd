// STAND-IN: filter lists loaded from their files.
#include "routing/filterlist.h"

void filterlists_refresh(void) {}

filterlist_t *filterlist_findbyname(const char *)
{
    return nullptr;
}
