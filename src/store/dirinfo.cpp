// The spool directory tree and its per-leaf file counts.
#include "store/dirinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"

// Keeps a tree of directory nodes for each file type and hands out places in it. dirinfo_init must
// run first; dirinfo_getfilename2 then searches for a leaf with room, reserves a place and builds
// the path, while dirinfo_getchild and dirinfo_addchild enter what is found on disk. Numbered
// nodes are created when first reached, and nodes are freed only by dirinfo_clear, so borrowed
// pointers hold until then. Each node's lock guards its count and children, and no function here
// holds two node locks at once.
const int dirinfo_maxcount = 256;

// Levels below a type root: {a}/{b}/{c}; nodes at this depth hold the files.
#define DIRINFO_LEAF_DEPTH 3
#define DIRINFO_NBASES 5

// The order must match dirinfobase_t, because a type value indexes both this table and
// dirinfo_roots.
static const char *const dirinfo_basenames[DIRINFO_NBASES] = {"qe", "dlr", "sat", "kwsession",
                                                              "trans"};

static dirinfo_t *dirinfo_roots[DIRINFO_NBASES];

// Sets the link to the parent only; the caller stores the node in the parent's children while
// holding the parent's lock.
static dirinfo_t *dirinfo_create(dirinfo_t *parent, int index, const char *name)
{
    dirinfo_t *node = new dirinfo_t{};
    node->index = index;
    node->name = name != nullptr ? xstrdup(name) : nullptr;
    node->lock = mutex_create();
    node->parent = parent;
    return node;
}

// Unused numbered positions are null, which is why null is accepted. No lock is taken, so nothing
// else may be using the subtree.
static void dirinfo_free(dirinfo_t *node)
{
    if (node == nullptr)
        return;
    for (dirinfo_t *child : node->children)
        dirinfo_free(child);
    mutex_destroy(node->lock);
    kax_free(node->name);
    delete node;
}

void dirinfo_init(void)
{
    for (int i = 0; i < DIRINFO_NBASES; i++)
        if (dirinfo_roots[i] == nullptr)
            dirinfo_roots[i] = dirinfo_create(nullptr, i, nullptr);
    xlog(XLOG_DEBUG2, "%s: Main QE dirinfo is at %p\n", "dirinfo_init",
         (void *)dirinfo_roots[DIRINFO_BASE_QE]);
}

// Ends the life of each node handed out before. The roots are set to null, so dirinfo_init can
// build the trees anew.
void dirinfo_clear(void)
{
    for (dirinfo_t *&root : dirinfo_roots) {
        dirinfo_free(root);
        root = nullptr;
    }
}

dirinfo_t *dirinfo_find(int type)
{
    if (type < 0 || type >= DIRINFO_NBASES)
        return nullptr;
    return dirinfo_roots[type];
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *node)
{
    return node != nullptr ? node->parent : nullptr;
}

// The numbered positions exist before any child from disk is appended after them.
// REQUIRES: node->lock held.
static void dirinfo_reserve_numbered(dirinfo_t *node)
{
    // Takes effect only on first use. Doing it before a named child is appended keeps indexes 0 to
    // 255 free for numbered directories.
    if (node->children.size() < (size_t)dirinfo_maxcount)
        node->children.resize(dirinfo_maxcount, nullptr);
}

// The numbered child at index, put into the picture when missing.
// REQUIRES: node->lock held.
static dirinfo_t *dirinfo_numbered_child(dirinfo_t *node, int index)
{
    dirinfo_reserve_numbered(node);
    dirinfo_t *child = node->children[index];
    if (child == nullptr) {
        child = dirinfo_create(node, index, nullptr);
        node->children[index] = child;
        xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
             "dirinfo_findspot", (void *)node, (void *)node->children.data(), (void *)child,
             index);
    }
    return child;
}

// Depth-first, lowest index first: the first leaf with room. With reserve the file is
// counted in the leaf before its lock is released, so that writers racing for the last
// place of a leaf cannot both take it.
static dirinfo_t *dirinfo_findspot(dirinfo_t *node, int depth, bool reserve)
{
    if (depth == DIRINFO_LEAF_DEPTH) {
        mutex_lock(node->lock);
        // A leaf takes files while its count is 0 to 255; at 256 it is full and the search moves
        // on, for example from 000/000/000 to 000/000/001.
        bool room = node->count < dirinfo_maxcount;
        if (room) {
            xlog(XLOG_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n",
                 "dirinfo_findspot", (void *)node, node->count);
            if (reserve)
                node->count++;
        }
        mutex_unlock(node->lock);
        return room ? node : nullptr;
    }
    for (int i = 0; i < dirinfo_maxcount; i++) {
        mutex_lock(node->lock);
        dirinfo_t *child = dirinfo_numbered_child(node, i);
        // Released before descending, so other threads can use this node during the search below
        // it. The child stays valid because nodes are not removed one by one.
        mutex_unlock(node->lock);
        dirinfo_t *leaf = dirinfo_findspot(child, depth + 1, reserve);
        if (leaf != nullptr)
            return leaf;
    }
    return nullptr;
}

static void dirinfo_uncount(dirinfo_t *leaf)
{
    mutex_lock(leaf->lock);
    // The count does not go below zero, even if a file was never counted.
    if (leaf->count > 0)
        leaf->count--;
    mutex_unlock(leaf->lock);
}

// The directory exists afterwards (made with create when missing).
static bool dirinfo_checkdir(const std::string &path, int create)
{
    struct stat st;
    // Something that exists but is not a directory counts as failure, with or without create.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (errno != ENOENT || !create)
        return false;
    // EEXIST means that another thread or process made the directory after the stat above, which
    // is just as good.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

dirinfo_t *dirinfo_getfilename2(const char *spooldir, int type, const char *basename, int number,
                                const char *idtext, vbuf_t *path, int create)
{
    static const char fn[] = "dirinfo_getfilename2";
    if (path == nullptr)
        return nullptr;
    // Emptied before any check, so that each failure below leaves an empty path.
    vbuf_truncateat(path, path->ptr);
    dirinfo_t *root = dirinfo_find(type);
    if (spooldir == nullptr || basename == nullptr || root == nullptr)
        return nullptr;

    std::string name = std::string(spooldir) + "/" + dirinfo_basenames[type];
    // Done before a place is reserved, so a failure here has nothing to give back.
    if (!dirinfo_checkdir(name, create))
        return nullptr;
    dirinfo_t *leaf = dirinfo_findspot(root, 0, create != 0);
    if (leaf == nullptr) {
        xlog(XLOG_ERROR, "%s: no room left for %s files in %s\n", fn, dirinfo_basenames[type],
             name.c_str());
        return nullptr;
    }

    dirinfo_t *levels[DIRINFO_LEAF_DEPTH];
    dirinfo_t *node = leaf;
    // Climbs from the leaf to the root, filling the array from the end so that the path can be
    // built from the top down. The root itself adds no part, as its name is already in the path.
    for (int i = DIRINFO_LEAF_DEPTH - 1; i >= 0; i--) {
        levels[i] = node;
        node = node->parent;
    }
    for (dirinfo_t *level : levels) {
        char number_name[16];
        const char *part = level->name;
        if (part == nullptr) {
            // Index 7 becomes "007". A node that was found on disk keeps the spelling it had
            // there.
            snprintf(number_name, sizeof number_name, "%03d", level->index);
            part = number_name;
        }
        name += "/";
        name += part;
        if (!dirinfo_checkdir(name, create)) {
            // Gives back the place that dirinfo_findspot reserved; without create none was taken.
            if (create)
                dirinfo_uncount(leaf);
            return nullptr;
        }
    }

    char id[16];
    if (idtext == nullptr) {
        // Number 42 becomes "00000042"; longer numbers are not cut.
        snprintf(id, sizeof id, "%08d", number);
        idtext = id;
    }
    name = name + "/" + basename + "-" + idtext + ".dat";
    // Only a new file takes a place; one written again keeps the place it has.
    struct stat st;
    if (create && stat(name.c_str(), &st) == 0)
        dirinfo_uncount(leaf);
    vbuf_append(path, name.c_str());
    xlog(XLOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", fn, type, basename,
         number, name.c_str(), (void *)leaf);
    return leaf;
}

// The index a directory name stands for, or -1 when it is no whole decimal number within
// the numbered positions.
static int dirinfo_parseindex(const char *name)
{
    if (*name == '\0')
        return -1;
    long value = 0;
    for (const char *p = name; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits cannot overflow value. "255" passes,
        // while "256" goes from 25 to 256 and is refused; leading zeros do no harm, so "007" gives
        // 7.
        if (value >= dirinfo_maxcount)
            return -1;
    }
    return (int)value;
}

dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name)
{
    static const char fn[] = "dirinfo_getchild";
    if (node == nullptr || name == nullptr)
        return nullptr;
    int index = dirinfo_parseindex(name);
    mutex_lock(node->lock);
    dirinfo_reserve_numbered(node);
    dirinfo_t *child = nullptr;
    if (index >= 0) {
        child = node->children[index];
        if (child == nullptr) {
            // The name is stored as found, so a directory called "7" gets index 7 but still
            // appears as "7" in paths.
            child = dirinfo_create(node, index, name);
            node->children[index] = child;
            xlog(XLOG_DEBUG2, "%s: Child `%s' has index %ld in dir %p\n", fn, name, (long)index,
                 (void *)node);
        }
    } else {
        // The daily clean-up walks the tree again: a name seen before keeps its node.
        for (size_t i = dirinfo_maxcount; i < node->children.size(); i++)
            if (strcmp(node->children[i]->name, name) == 0) {
                child = node->children[i];
                break;
            }
        if (child == nullptr) {
            // The first such child gets index 256. dirinfo_findspot stops at 255, so it does not
            // pick these directories for new files.
            child = dirinfo_create(node, (int)node->children.size(), name);
            node->children.push_back(child);
            xlog(XLOG_DEBUG2, "%s: Dir %p gets new child %s at %p\n", fn, (void *)node, name,
                 (void *)child);
        }
    }
    mutex_unlock(node->lock);
    return child;
}

void dirinfo_addchild(dirinfo_t *leaf)
{
    if (leaf == nullptr)
        return;
    mutex_lock(leaf->lock);
    // Copied under the lock, so the log shows the count that this call produced.
    int count = ++leaf->count;
    mutex_unlock(leaf->lock);
    xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", "dirinfo_addchild",
         (void *)leaf, count);
}

int dirinfo_unlink(dirinfo_t *leaf, const char *path)
{
    static const char fn[] = "dirinfo_unlink";
    // A read-only run forgets nothing of the spool.
    if (path == nullptr || spool_readonly)
        return -1;
    struct stat st;
    int rc = stat(path, &st);
    if (rc != 0) {
        if (errno != ENOENT)
            xlog(XLOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", fn, path, rc,
                 errno);
        return -1;
    }
    // The count is touched only after the deletion has worked, so a file that stays on disk keeps
    // its place.
    if (kax_unlink(path) != 0)
        return -1;
    if (leaf != nullptr) {
        mutex_lock(leaf->lock);
        if (leaf->count > 0)
            leaf->count--;
        int count = leaf->count;
        mutex_unlock(leaf->lock);
        xlog(XLOG_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", fn, path,
             (void *)leaf, count);
    }
    return 0;
}
