// STAND-IN: the plug-in database driver. Until then a profile with PLUGIN gets no
// operations, so its statements fail with "No implementation available".
#include "store/dbplugin.h"

void db_plugin_register(dbprofile_t *) {}
