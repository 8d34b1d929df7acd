// The spool directory tree: records kept as one file each live in
// {spool}/{type}/{a}/{b}/{c}/{base}-{id}.dat, three numbered levels ("000" to "255") so that
// no directory holds more than 256 entries. This module keeps an in-memory picture of each
// type's tree with a file count per leaf, picks the leaf for a new file (the lowest with
// room), builds its path, creates missing directories (mode 0700) and keeps the counts right
// as files come and go. The spool walker rebuilds the picture from disk at start-up.
#pragma once
#include <vector>

#include "runtime/mutex.h"
#include "runtime/vbuftype.h"

enum dirinfobase_t {
    DIRINFO_BASE_QE = 0,
    DIRINFO_BASE_DLR = 1,
    DIRINFO_BASE_SAT = 2,
    DIRINFO_BASE_KWSESSION = 3,
    DIRINFO_BASE_TRANSACTION = 4,
};

// Children per directory level and files per leaf.
extern const int dirinfo_maxcount;

// One directory of the picture.
struct dirinfo_t {
    int count;         // files in the directory (leaves)
    int index;         // position in the parent: 0..255 for numbered directories
    char *name;        // the name found on disk; NULL for numbered directories made here
    mutex_t *lock;     // guards count and children
    dirinfo_t *parent; // NULL for a type root
    // Indexed by `index`; directories whose names are not numbers sit after position 255
    // and never receive new files.
    std::vector<dirinfo_t *> children;
};

// Creates the root nodes of the five types (a second call does nothing); frees them all.
void dirinfo_init(void);
void dirinfo_clear(void);

// The type's root node (borrowed), NULL for a value that is no type or before dirinfo_init.
dirinfo_t *dirinfo_find(int type);

// Picks the leaf for a new file of the type and replaces path with
// {spooldir}/{type}/{a}/{b}/{c}/{basename}-{id}.dat, id being idtext or, when idtext is
// NULL, number as eight digits. Without create a missing directory fails; with it missing
// directories are made and a file that does not exist yet is counted in the leaf at once.
// Returns the leaf (borrowed), or NULL on failure (path is then empty).
dirinfo_t *dirinfo_getfilename2(const char *spooldir, int type, const char *basename, int number,
                                const char *idtext, vbuf_t *path, int create);

// The child of node for a directory found on disk, put into the picture when missing: a
// whole decimal number up to 255 is the child at that index, any other name a child after
// position 255. Borrowed; NULL for a NULL node or name.
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);

// The parent (borrowed); NULL for NULL.
dirinfo_t *dirinfo_get_parent(dirinfo_t *node);

// Counts one more file in the leaf. NULL accepted.
void dirinfo_addchild(dirinfo_t *leaf);

// Deletes the file (or the empty directory) at path and counts it out of the leaf (NULL
// accepted). A file that does not exist, or that cannot be deleted, leaves the count as it
// is. 0 when deleted, -1 otherwise.
int dirinfo_unlink(dirinfo_t *leaf, const char *path);
