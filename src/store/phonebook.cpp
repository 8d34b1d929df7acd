// STAND-IN: phone books in the database.
#include "store/phonebook.h"

int pb_action(mgp_oh_t *, int, const char *, int)
{
    return 14;
}

int pb_genlist_to(mgp_oh_t *, const char *, int, mgp_oh_t *)
{
    return -1;
}
