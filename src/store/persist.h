// The spool directory: spool files of messages, reports and pools written when the stores
// do not keep them, their loading at start and their clean-up, and the XML import. Not
// built yet: there are no spool files to load or remove. The tree of spool directories is
// store/dirinfo.h.
#pragma once

// Reads "zov.xml" from the current working directory into the stores.
void persist_importxml(void);
// Loads the spool files of the spool directory.
void persist_load(void);
// Removes old spool files, at most once a day, when PERSISTFILES is on.
void persist_cleanup(void);
