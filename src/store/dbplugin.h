// The driver that forwards every database operation of a profile with PLUGIN to a
// shared-library plug-in.
#pragma once
#include "store/db.h"

void db_plugin_register(dbprofile_t *profile);
