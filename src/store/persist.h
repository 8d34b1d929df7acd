// The spool directory: spool files of messages, reports and pools written when the stores
// do not keep them, their loading at start and their clean-up (persist.cpp, not built yet:
// there are no spool files to load or remove), and the import of the XML export "zov.xml"
// (persistxml.cpp). The tree of spool directories is store/dirinfo.h.
#pragma once

struct _xmlNode;

// Reads "zov.xml" from the current working directory into the stores: its messages are
// queued, its reports saved, its pool entries and keyword sessions stored. The file comes
// from outside: a file that cannot be opened or parsed, or an element that is malformed or
// cannot be imported, is logged and ends the import; what came before stays imported.
// 0 when the whole file was imported, -1 otherwise. REQUIRES: the report engine, the
// connectors and the routing lists are up (the daemon's import run mode).
int persist_importxml(void);
// One <dlr> element of the export: a new report record with every field that dlr_export
// writes (dlrpid is not read back), saved through dlr_save. 0, or -1 (logged) when the
// element is malformed or the record could not be saved.
int persist_parsexml_dlr(_xmlNode *node);

// Loads the spool files of the spool directory.
void persist_load(void);
// Removes old spool files, at most once a day, when PERSISTFILES is on.
void persist_cleanup(void);
