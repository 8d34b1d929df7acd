// Option lists: an ordered array of owned options in which a key may repeat and deleted
// entries stay as tombstones until the list is rebuilt.
#include <algorithm>
#include <cstring>

#include "message/mgp.h"
#include "runtime/xtime.h"

// Stores options as pointers in a growable array that owns them and releases them through this
// callback. Additions to a list end in append_owned, which takes ownership even when it fails,
// while lookups scan from the front, so the first match wins when a key repeats. Deleting only
// sets a flag: normal lookups and copies then skip the entry, but it keeps its slot and still
// counts in mgp_oh_noptions. The replace functions reuse the first entry of a key, deleted or not,
// before they add a new one. There is no locking here, so a list shared between threads needs
// protection by its users.
static void option_free_element(void *element) { mgp_option_free((mgp_option_t *)element); }

// Checks nothing: the caller must know that the array exists and that i is below used. The result
// can be null for an empty slot.
static mgp_option_t *entry_at(const mgp_oh_t *oh, int i)
{
    return (mgp_option_t *)oh->options.ptr[i];
}

// Prepares a list whose structure the caller provides; mgp_oh_destroy is the counterpart. Sizes
// below 8 are raised, so asking for 3 slots gives 8.
void mgp_oh_init(mgp_oh_t *oh, int size)
{
    if (oh == nullptr)
        return;
    if (size < 8)
        size = 8;
    pbuf_init(&oh->options, size, 0, option_free_element);
    oh->flags = 0;
}

// Takes the size as given, without the minimum of 8 that mgp_oh_init applies.
void mgp_oh_init_slots(mgp_oh_t *oh, int size)
{
    if (oh == nullptr)
        return;
    pbuf_init(&oh->options, size, 8, option_free_element);
    oh->flags = 0;
}

// For lists that often stay empty: slots are first reserved when append_owned adds something.
// Until then options.ptr may be null, which is why the scans in this file test it.
void mgp_oh_init_empty(mgp_oh_t *oh)
{
    if (oh == nullptr)
        return;
    pbuf_init_empty(&oh->options, 8, option_free_element);
    oh->flags = 0;
}

// Release the result with mgp_options_free, which also frees the structure.
mgp_oh_t *mgp_options_alloc(int size)
{
    if (size < 0)
        return nullptr;
    mgp_oh_t *oh = (mgp_oh_t *)kax_malloc(sizeof(mgp_oh_t));
    // A failed allocation needs no branch of its own, as mgp_oh_init ignores null and the null is
    // then returned.
    mgp_oh_init(oh, size);
    return oh;
}

void mgp_oh_clear(mgp_oh_t *oh)
{
    if (oh != nullptr)
        pbuf_clear(&oh->options);
}

// Releases the contents but not the structure, so it suits a list embedded in another object or on
// the stack.
void mgp_oh_destroy(mgp_oh_t *oh)
{
    if (oh != nullptr)
        pbuf_destroy(&oh->options);
}

void mgp_options_free(mgp_oh_t *oh)
{
    if (oh == nullptr)
        return;
    // The contents must go first, since they are reached through the structure freed next.
    mgp_oh_destroy(oh);
    kax_free(oh);
}

// Clears the caller's pointer, so a second call does nothing.
void mgp_oh_free_ptr(mgp_oh_t **oh)
{
    if (oh == nullptr)
        return;
    mgp_options_free(*oh);
    *oh = nullptr;
}

// Counts slots, including deleted entries and empty slots. It is the limit for walking with
// mgp_oh_at and not the number of live options.
int mgp_oh_noptions(const mgp_oh_t *oh) { return oh != nullptr ? oh->options.used : 0; }

// Does not filter: the entry may carry MGP_OPTION_DELETED, which the caller has to test, and null
// can mean an empty slot as well as an index out of range.
mgp_option_t *mgp_oh_at(const mgp_oh_t *oh, int i)
{
    return oh != nullptr && i >= 0 && i < oh->options.used ? entry_at(oh, i) : nullptr;
}

int mgp_oh_persisted(const mgp_oh_t *oh)
{
    return oh != nullptr && (oh->flags & MGP_FLAG_PERSISTED) ? 1 : 0;
}

// ---- Lookup ---------------------------------------------------------------------------

// The first entry with the key whose deleted state is accepted by the mode:
// 0 live only, 1 live or tombstone, 2 tombstone only.
static mgp_option_t *find_entry(const mgp_oh_t *oh, int key, int mode)
{
    if (oh == nullptr || oh->options.ptr == nullptr)
        return nullptr;
    for (int i = 0; i < oh->options.used; i++) {
        mgp_option_t *option = entry_at(oh, i);
        // Empty slots are stepped over, so a null in the middle does not end the search.
        if (option == nullptr || option->key != key)
            continue;
        bool deleted = (option->flags & MGP_OPTION_DELETED) != 0;
        // With a deleted entry of key 5 at index 0 and a live one at index 1, mode 0 gives index
        // 1, while modes 1 and 2 give index 0.
        if ((mode == 0 && !deleted) || mode == 1 || (mode == 2 && deleted))
            return option;
    }
    return nullptr;
}

mgp_option_t *mgp_option_getraw(const mgp_oh_t *oh, int key, int deletedok)
{
    return find_entry(oh, key, deletedok ? 1 : 0);
}

mgp_option_t *mgp_option_get0(const mgp_oh_t *oh, int key) { return find_entry(oh, key, 0); }

mgp_option_t *mgp_oh_get_deleted(const mgp_oh_t *oh, int key) { return find_entry(oh, key, 2); }

const char *mgp_oh_get2(const mgp_oh_t *oh, int key, int *len)
{
    return mgp_option_get2(find_entry(oh, key, 0), len);
}

const char *mgp_oh_get(const mgp_oh_t *oh, int key) { return mgp_oh_get2(oh, key, nullptr); }

int32_t mgp_oh_getint(const mgp_oh_t *oh, int key, int32_t defval)
{
    return mgp_option_getint(find_entry(oh, key, 0), defval);
}

int64_t mgp_oh_getint64(const mgp_oh_t *oh, int key, int64_t defval)
{
    return mgp_option_getint64(find_entry(oh, key, 0), defval);
}

time_t mgp_oh_gettime(const mgp_oh_t *oh, int key, time_t defval)
{
    return mgp_option_gettime(find_entry(oh, key, 0), defval);
}

// Calls f on every live entry with the key, in list order; returns how many.
template <typename F>
static int each_live_entry(const mgp_oh_t *oh, int key, F f)
{
    // oh itself must not be null, which both callers check.
    if (oh->options.ptr == nullptr)
        return 0;
    int n = 0;
    for (int i = 0; i < oh->options.used; i++) {
        mgp_option_t *option = entry_at(oh, i);
        // The flag is tested before f runs, so f may mark the entry it is given as deleted, as
        // mgp_option_delete does.
        if (option == nullptr || option->key != key || (option->flags & MGP_OPTION_DELETED))
            continue;
        f(option);
        n++;
    }
    return n;
}

// The array receives the pointers that mgp_option_get returns, not copies made here, so it must
// not free them, and they should not be used once the options change or go away.
int mgp_option_getpbuf(const mgp_oh_t *oh, int key, pbuf_t *array)
{
    if (oh == nullptr || array == nullptr)
        return 0;
    return each_live_entry(oh, key, [&](mgp_option_t *option) {
        pbuf_append(array, (void *)mgp_option_get(option));
    });
}

// ---- Adding ---------------------------------------------------------------------------

// Appends and takes ownership; the option is freed when the array cannot take it.
static int append_owned(pbuf_t *array, mgp_option_t *option)
{
    // Lets callers pass the result of a create function straight in: a failed creation arrives as
    // null and becomes -1.
    if (option == nullptr)
        return -1;
    // The fill count before and after the append shows whether the option was taken.
    int before = array->used;
    // A list made without slots starts with a few, not a whole chunk.
    if (array->ptr == nullptr)
        pbuf_reserve(array, MGP_OH_FIRST_SLOTS);
    pbuf_append(array, option);
    if (array->used == before) {
        mgp_option_free(option);
        return -1;
    }
    return 0;
}

// Ownership passes in every case, also with a null list, so the caller must not free the option
// after a failure.
int mgp_oh_add0(mgp_oh_t *oh, mgp_option_t *option)
{
    if (oh == nullptr) {
        mgp_option_free(option);
        return -1;
    }
    return append_owned(&oh->options, option);
}

// Custom options have a creator of their own because their text holds a name as well as a value.
// Keys below 1 are refused before anything is allocated.
int mgp_option_add2(mgp_oh_t *oh, int key, const char *text, int len)
{
    if (oh == nullptr || key < 1)
        return -1;
    if (key == MGP_KEY_CUSTOM_OPTION)
        return mgp_oh_add0(oh, mgp_option_create_custom_option(text, len));
    return mgp_oh_add0(oh, mgp_option_create_string(key, text, len));
}

int mgp_option_add(mgp_oh_t *oh, int key, const char *text)
{
    return mgp_option_add2(oh, key, text, -1);
}

// A null buffer still adds an option, one with length 0, whereas mgp_option_replace_vbuf treats
// null as a request to delete.
int mgp_option_addbuf(mgp_oh_t *oh, int key, const vbuf_t *buf)
{
    if (buf == nullptr)
        return mgp_option_add2(oh, key, nullptr, 0);
    return mgp_option_add2(oh, key, (const char *)buf->ptr, (int)buf->len);
}

int mgp_option_addint(mgp_oh_t *oh, int key, int32_t value)
{
    if (oh == nullptr || key < 1)
        return -1;
    return mgp_oh_add0(oh, mgp_option_create_int(key, value));
}

int mgp_option_addint64(mgp_oh_t *oh, int key, int64_t value)
{
    if (oh == nullptr || key < 1)
        return -1;
    return mgp_oh_add0(oh, mgp_option_create_int64(key, value));
}

int mgp_option_addtime(mgp_oh_t *oh, int key, time_t value)
{
    if (oh == nullptr || key < 1)
        return -1;
    return mgp_oh_add0(oh, mgp_option_create_time(key, value));
}

int mgp_option_addtm(mgp_oh_t *oh, int key, const struct tm *tm)
{
    if (oh == nullptr || key < 1 || tm == nullptr)
        return -1;
    struct tm copy = *tm; // mktime normalises its argument
    return mgp_option_addtime(oh, key, xmktime(&copy));
}

// Works on a bare array and creates it on first use with the option destructor, so freeing the
// array frees its options. A new array stays in *array even if the option cannot be added.
int mgp_option_add2pbuf2(pbuf_t **array, int key, const char *text, int len)
{
    if (array == nullptr || key < 1)
        return -1;
    if (*array == nullptr) {
        *array = pbuf_create(4, 0, option_free_element);
        if (*array == nullptr)
            return -1;
    }
    return append_owned(*array, mgp_option_create_string(key, text, len));
}

int mgp_option_add2pbuf(pbuf_t **array, int key, const char *text)
{
    if (text == nullptr)
        return -1;
    return mgp_option_add2pbuf2(array, key, text, -1);
}

// ---- Replacing and deleting -----------------------------------------------------------

int mgp_option_replace2(mgp_oh_t *oh, int key, const char *text, int len)
{
    if (oh == nullptr || key < 1)
        return -1;
    // Only the first entry of the key is changed. Later repeats keep their values: "a", "b"
    // replaced by "c" becomes "c", "b".
    mgp_option_t *option = find_entry(oh, key, 1);
    if (option == nullptr)
        return mgp_oh_add0(oh, mgp_option_create_string(key, text, len));
    mgp_option_setstring(option, text, len);
    return 0;
}

int mgp_option_replace(mgp_oh_t *oh, int key, const char *text)
{
    // Null means removal of all live entries of the key, and the result is 0 even when there were
    // none. An empty string is stored as a value.
    if (text == nullptr) {
        mgp_option_delete(oh, key);
        return 0;
    }
    return mgp_option_replace2(oh, key, text, -1);
}

int mgp_option_replace_vbuf(mgp_oh_t *oh, int key, const vbuf_t *buf)
{
    if (buf == nullptr) {
        mgp_option_delete(oh, key);
        return 0;
    }
    return mgp_option_replace2(oh, key, (const char *)buf->ptr, (int)buf->len);
}

// Sets the first entry of key (live or tombstone, reviving it) to value, or adds one made
// by create.
template <typename T>
static int replace_number(mgp_oh_t *oh, int key, T value, mgp_option_t *(*create)(int, T),
                          void (*set)(mgp_option_t *, T))
{
    if (oh == nullptr || key < 1)
        return -1;
    mgp_option_t *option = find_entry(oh, key, 1);
    if (option == nullptr)
        return mgp_oh_add0(oh, create(key, value));
    set(option, value);
    return 0;
}

int mgp_option_replaceint(mgp_oh_t *oh, int key, int32_t value)
{
    // The type is deduced from value and from both function pointers, so all three must agree
    // exactly or the call does not compile.
    return replace_number(oh, key, value, mgp_option_create_int, mgp_option_setint);
}

int mgp_option_replaceint64(mgp_oh_t *oh, int key, int64_t value)
{
    return replace_number(oh, key, value, mgp_option_create_int64, mgp_option_setint64);
}

int mgp_option_replacetime(mgp_oh_t *oh, int key, time_t value)
{
    return replace_number(oh, key, value, mgp_option_create_time, mgp_option_settime);
}

// Takes ownership of option whatever the result. An existing entry keeps its slot and takes over
// the contents, so pointers to that entry stay valid, but the caller should not use option
// afterwards.
int mgp_oh_replace0(mgp_oh_t *oh, mgp_option_t *option)
{
    if (oh == nullptr || option == nullptr) {
        mgp_option_free(option);
        return -1;
    }
    mgp_option_t *entry = find_entry(oh, option->key, 1);
    if (entry == nullptr)
        return append_owned(&oh->options, option);
    // An option that already is that entry stays as it is: releasing it would leave the
    // list holding freed memory.
    if (entry == option)
        return 0;
    entry->valuetype = option->valuetype;
    entry->state = option->state;
    entry->flags = option->flags;
    entry->u = option->u;
    vbuf_init(&entry->vbuf);
    if (option->vbuf.len > 0)
        vbuf_append2(&entry->vbuf, option->vbuf.ptr, (int)option->vbuf.len);
    // An option taken from later in this list leaves its slot; any other is just released.
    if (pbuf_remove(&oh->options, option) == 0)
        mgp_option_free(option);
    return 0;
}

// Marks every live entry of the key and returns how many, so a second call returns 0. The values
// stay readable through mgp_oh_get_deleted.
int mgp_option_delete(mgp_oh_t *oh, int key)
{
    if (oh == nullptr || key < 1)
        return 0;
    return each_live_entry(oh, key, [](mgp_option_t *option) { option->flags |= MGP_OPTION_DELETED; });
}

// ---- Whole lists ----------------------------------------------------------------------

static void copy_live(const mgp_oh_t *from, mgp_oh_t *to)
{
    if (from == nullptr || from->options.ptr == nullptr)
        return;
    for (int i = 0; i < from->options.used; i++) {
        mgp_option_t *option = entry_at(from, i);
        if (option == nullptr || (option->flags & MGP_OPTION_DELETED))
            continue;
        // Each option is duplicated, so the two lists share no entries and can be freed
        // independently.
        mgp_oh_add0(to, mgp_option_dup(option));
    }
}

// Null means an empty list as well as a failed allocation. A list holding only deleted entries is
// not empty in this sense and gives a copy without options. The list flags are not carried over,
// so mgp_oh_persisted is 0 for the copy.
mgp_oh_t *mgp_oh_duplicate(const mgp_oh_t *oh)
{
    int n = mgp_oh_noptions(oh);
    if (n == 0)
        return nullptr;
    mgp_oh_t *copy = mgp_options_alloc(n);
    if (copy == nullptr)
        return nullptr;
    copy_live(oh, copy);
    return copy;
}

int mgp_oh_copy(int64_t id, const mgp_oh_t *from, mgp_oh_t *to)
{
    if (to == nullptr)
        return -1;
    // The new id goes in ahead of the copied options. If from brings an ID of its own, both are in
    // the list, but a lookup finds this one first, provided to had none before.
    mgp_option_addint64(to, MGP_KEY_ID, id);
    copy_live(from, to);
    return 0;
}

// Deleted entries keep their state, so they are not taken for saved ones.
void mgp_oh_saved(mgp_oh_t *oh)
{
    if (oh == nullptr || oh->options.ptr == nullptr)
        return;
    for (int i = 0; i < oh->options.used; i++) {
        mgp_option_t *option = entry_at(oh, i);
        if (option != nullptr && !(option->flags & MGP_OPTION_DELETED))
            option->state = MGP_STATE_SAVED;
    }
}

// Moves the pointers only: an option keeps its address but may change its index. Because repeats
// keep their order, a lookup by key finds the same entry before and after.
void mgp_oh_sort(mgp_oh_t *oh)
{
    if (oh == nullptr || oh->options.ptr == nullptr || oh->options.used < 2)
        return;
    void **begin = oh->options.ptr;
    // Stable, so repeated keys keep their order; empty slots go to the end.
    std::stable_sort(begin, begin + oh->options.used, [](void *a, void *b) {
        // Two empty slots compare as equal, which the strict ordering that std::stable_sort
        // demands requires. Keys 7, empty, 3, 3 end up as 3, 3, 7, empty.
        if (a == nullptr || b == nullptr)
            return a != nullptr && b == nullptr;
        return ((mgp_option_t *)a)->key < ((mgp_option_t *)b)->key;
    });
}
