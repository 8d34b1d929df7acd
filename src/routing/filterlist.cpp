/*
 * Keeps a registry of named filter lists and answers lookups against them. filterlist_findbyname
 * finds or registers a name without opening the file; filterlist_match reads it when needed under
 * the list's write lock and then scans the entries under its read lock. Two flag bits steer this:
 * neither set means unread, and filterlists_refresh clears both to force another reading.
 * filterlists_init has to run before a name can be registered.
 */
#include "routing/filterlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "routing/conditions.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

// Counted without the closing NUL: a path of exactly 4095 characters passes, one of 4096 is
// refused.
#define FILTERLIST_PATH_MAX 4095

static pbuf_t *filterlists;
static mutex_t *filterlists_lock;

static void conditional_result_free(void *element)
{
    conditional_result_t *line = static_cast<conditional_result_t *>(element);
    if (line == nullptr)
        return;
    pbuf_free(line->conditions);
    vbuf_freeptr(&line->result);
    kax_free(line);
}

// Element destructor of the registry. Freeing condlist takes its entries along through
// conditional_result_free. No thread may hold or wait for the lock by now, as it is destroyed with
// the list.
static void filterlist_free(void *element)
{
    filterlist_t *list = static_cast<filterlist_t *>(element);
    if (list == nullptr)
        return;
    pbuf_free(list->condlist);
    kax_free(list->filename);
    rwlock_free(list->lock);
    kax_free(list);
}

void filterlists_init(void)
{
    // Each half is created only when absent, so a second call keeps the lists already registered.
    if (filterlists == nullptr)
        filterlists = pbuf_create(4, 4, filterlist_free);
    if (filterlists_lock == nullptr)
        filterlists_lock = mutex_create();
}

void filterlists_cleanup(void)
{
    // No lock is taken here: other threads must have stopped using the registry, and list pointers
    // they still keep dangle afterwards. The null pointers let filterlists_init build a fresh
    // registry.
    pbuf_free(filterlists);
    filterlists = nullptr;
    mutex_destroy(filterlists_lock);
    filterlists_lock = nullptr;
}

void filterlists_refresh(void)
{
    static const char fn[] = "filterlists_refresh";
    if (filterlists_lock == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    // The registry mutex comes first, then each list's lock. filterlist_match takes the list lock
    // alone, so the two cannot be taken in opposite orders.
    mutex_lock(filterlists_lock);
    for (int i = 0; i < pbuf_size(filterlists); i++) {
        filterlist_t *list = static_cast<filterlist_t *>(pbuf_getat(filterlists, i));
        if (list == nullptr)
            continue;
        rwlock_writelock(list->lock);
        // The old entries stay in condlist until filterlist_load clears them. The write lock makes
        // this step wait for lookups still scanning the list.
        list->flags &= ~(FILTERLIST_FLAG_LOADED | FILTERLIST_FLAG_FAILED);
        rwlock_unlock_writer(list->lock);
    }
    mutex_unlock(filterlists_lock);
    xlog(XLOG_DEBUG, "%s: done\n", fn);
}

filterlist_t *filterlist_findbyname(const char *name)
{
    static const char fn[] = "filterlist_findbyname";
    if (name == nullptr)
        return nullptr;
    if (filterlists_lock == nullptr) {
        xlog(XLOG_ERROR, "%s: no filter lists yet, `%s' ignored\n", fn, name);
        return nullptr;
    }
    // Search and append share one hold of the mutex, so two threads asking for the same new name
    // get one list. Names are compared as text: `a' and `./a' are two lists.
    mutex_lock(filterlists_lock);
    for (int i = 0; i < pbuf_size(filterlists); i++) {
        filterlist_t *list = static_cast<filterlist_t *>(pbuf_getat(filterlists, i));
        if (list != nullptr && strcmp(list->filename, name) == 0) {
            mutex_unlock(filterlists_lock);
            return list;
        }
    }
    // Zeroed memory leaves flags at 0, the unread state.
    filterlist_t *list = static_cast<filterlist_t *>(kax_calloc(1, sizeof(filterlist_t)));
    list->condlist = pbuf_create(8, 8, conditional_result_free);
    list->filename = xstrdup(name);
    list->lock = rwlock_create();
    pbuf_append(filterlists, list);
    mutex_unlock(filterlists_lock);
    return list;
}

// Reads the file into the list. 0 when every line was read, else -1 with the list empty.
// REQUIRES: list->lock held for writing.
static int filterlist_load(filterlist_t *list)
{
    static const char fn[] = "filterlist_load";
    pbuf_clear(list->condlist);
    std::string path;
    if (list->filename[0] == '/') {
        path = list->filename;
    } else {
        char *dir = zovdir != nullptr ? xstrdup(zovdir) : zovdir_init();
        path = std::string(dir) + "/" + list->filename;
        if (path.size() > FILTERLIST_PATH_MAX) {
            xlog(XLOG_ERROR, "%s: filename %s/%s too long\n", fn, dir, list->filename);
            kax_free(dir);
            return -1;
        }
        kax_free(dir);
    }
    // Absolute names are measured here; the check above covers relative ones alone.
    if (path.size() > FILTERLIST_PATH_MAX) {
        xlog(XLOG_ERROR, "%s: filename %s too long\n", fn, list->filename);
        return -1;
    }
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        xlog(XLOG_ERROR, "%s: can't open %s\n", fn, path.c_str());
        return -1;
    }
    // getline allocates and enlarges this buffer with malloc, so it is released with free rather
    // than kax_free, after the loop and thus after a break too.
    char *line = nullptr;
    size_t room = 0;
    ssize_t got;
    int row = 0;
    int rc = 0;
    while ((got = getline(&line, &room, file)) >= 0) {
        row++;
        size_t len = (size_t)got;
        // The newline goes first, so that a carriage return before it becomes the last character:
        // `x', CR, LF shrinks from 3 characters to 2, then to 1.
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = '\0';
        // A hash sign cuts the line wherever it stands, in the conditions as well. A line starting
        // with one becomes empty and is skipped; `abc # note' keeps `abc ' and then fails for want
        // of a Tab.
        char *hash = strchr(line, '#');
        if (hash != nullptr)
            *hash = '\0';
        if (line[0] == '\0')
            continue;
        char *tab = strchr(line, '\t');
        if (tab == nullptr) {
            xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", fn, row, list->filename);
            rc = -1;
            break;
        }
        pbuf_t *conditions = conditions_parse(tab + 1);
        if (conditions == nullptr) {
            xlog(XLOG_ERROR, "%s: bad conditions on line %d in %s\n", fn, row, list->filename);
            rc = -1;
            break;
        }
        conditional_result_t *entry =
            static_cast<conditional_result_t *>(kax_calloc(1, sizeof(conditional_result_t)));
        entry->conditions = conditions;
        vbuf_init0(&entry->result);
        // Only the first Tab divides the line. For `gold', Tab and conditions it sits at index 4,
        // so 4 characters are stored.
        vbuf_append2(&entry->result, line, (int)(tab - line));
        pbuf_append(list->condlist, entry);
    }
    free(line);
    fclose(file);
    if (rc != 0)
        pbuf_clear(list->condlist); // never used: drop them now
    return rc;
}

int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result)
{
    static const char fn[] = "filterlist_match";
    if (list == nullptr || qe == nullptr)
        return 0;
    rwlock_readlock(list->lock);
    if ((list->flags & (FILTERLIST_FLAG_LOADED | FILTERLIST_FLAG_FAILED)) == 0) {
        // The read lock is given up before the write lock is requested; waiting to write while
        // still holding it would block this thread on itself.
        rwlock_unlock_reader(list->lock);
        rwlock_writelock(list->lock);
        // Another thread may have read it meanwhile.
        if ((list->flags & (FILTERLIST_FLAG_LOADED | FILTERLIST_FLAG_FAILED)) == 0)
            list->flags |= filterlist_load(list) == 0 ? FILTERLIST_FLAG_LOADED
                                                      : FILTERLIST_FLAG_FAILED;
        rwlock_unlock_writer(list->lock);
        rwlock_readlock(list->lock);
    }
    if ((list->flags & FILTERLIST_FLAG_LOADED) == 0) {
        rwlock_unlock_reader(list->lock);
        return 0;
    }
    for (int i = 0; i < pbuf_size(list->condlist); i++) {
        conditional_result_t *line =
            static_cast<conditional_result_t *>(pbuf_getat(list->condlist, i));
        if (line == nullptr || !conditions_match(line->conditions, qe))
            continue;
        // The text is copied, and logged below, while the read lock is held: a reload needs the
        // write lock and frees these entries.
        if (result != nullptr) {
            vbuf_init(result);
            vbuf_appendbuf(result, &line->result);
        }
        xlog(XLOG_DEBUG, "%s: return %s\n", fn, vbuf_notnull(&line->result));
        rwlock_unlock_reader(list->lock);
        return 1;
    }
    rwlock_unlock_reader(list->lock);
    return 0;
}
