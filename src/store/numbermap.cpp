/*
 * Keeps integer-keyed tables in a byte-keyed map and fills them from text files. Each entry is raw
 * bytes: an optional lead of one or two 32-bit integers, then an optional text without a
 * terminator, so readers find the parts from the entry's size. Reading a file picks one expression
 * by the map's type, matches every delivered line against it and hands the groups to the same add
 * functions that callers may use. Adding and lookup share one key form, and an entry too short for
 * the form asked for counts as missing.
 */
#include "store/numbermap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/regexp.h"
#include "runtime/vbuftype.h"

// The caller owns the result and releases it with map_free; NULL when the struct cannot be
// allocated.
map_t *map_create(maptype_t type)
{
    map_t *map = (map_t *)kax_calloc(1, sizeof(map_t));
    if (map == nullptr)
        return nullptr;
    map->maptype = type;
    map->map = tcmapnew();
    return map;
}

void map_free(map_t *map)
{
    if (map == nullptr)
        return;
    tcmapdel(map->map);
    kax_free(map);
}

static void map_put(map_t *map, int key, const void *value, int len)
{
    if (map == nullptr)
        return;
    // The key is stored as exactly four bytes, the same form map_lookup builds; a different width
    // on either side would make every lookup miss.
    int32_t k = key;
    // The map copies key and value, which is why callers may pass locals or free their buffer
    // right after.
    tcmapput(map->map, &k, sizeof k, value, len);
}

void map_add(map_t *map, int key, int value)
{
    int32_t v = value;
    map_put(map, key, &v, sizeof v);
}

void map_add2(map_t *map, int key, int value1, int value2)
{
    two_ints_t v = {value1, value2};
    map_put(map, key, &v, sizeof v);
}

static void map_add_bytes(map_t *map, int key, const void *lead, int leadlen, const char *text)
{
    size_t textlen = text != nullptr ? strlen(text) : 0;
    // Entry sizes are ints, so lead and text together must not pass INT_MAX. A text that is too
    // long, or a failed allocation, leaves the map unchanged.
    if (textlen > (size_t)(INT_MAX - leadlen))
        return;
    // The extra byte keeps the request above zero when both lead and text are empty.
    char *value = (char *)kax_malloc((size_t)leadlen + textlen + 1);
    if (value == nullptr)
        return;
    memcpy(value, lead, (size_t)leadlen);
    if (textlen > 0)
        memcpy(value + leadlen, text, textlen);
    map_put(map, key, value, leadlen + (int)textlen);
    kax_free(value);
}

void map_add_int_string(map_t *map, int key, int value, const char *text)
{
    int32_t v = value;
    map_add_bytes(map, key, &v, sizeof v, text);
}

static const char *map_lookup(const map_t *map, int key, int *size)
{
    *size = 0;
    if (map == nullptr)
        return nullptr;
    int32_t k = key;
    // The pointer leads into the map's own storage: it lasts until the entry is replaced or the
    // map is freed.
    return (const char *)tcmapget(map->map, &k, sizeof k, size);
}

// The value and its leading integer; NULL when there is none. Values shorter than an
// integer (texts of one to three bytes) hold none.
static const char *map_lookup_int(const map_t *map, int key, int32_t *v, int *size)
{
    const char *value = map_lookup(map, key, size);
    if (value == nullptr || *size < (int)sizeof *v)
        return nullptr;
    memcpy(v, value, sizeof *v);
    return value;
}

int map_get(const map_t *map, int key, int defvalue)
{
    int size;
    int32_t v;
    return map_lookup_int(map, key, &v, &size) != nullptr ? v : defvalue;
}

int map_get_values(const map_t *map, int key, int *value1, int *value2)
{
    int size;
    const char *value = map_lookup(map, key, &size);
    if (value == nullptr || size < (int)sizeof(two_ints_t))
        return 0;
    two_ints_t v;
    // Copied out because the stored bytes carry no promise of alignment for an int.
    memcpy(&v, value, sizeof v);
    if (value1 != nullptr)
        *value1 = v.i1;
    if (value2 != nullptr)
        *value2 = v.i2;
    return 1;
}

int map_get_string(const map_t *map, int key, vbuf_t *buf)
{
    int size;
    const char *value = map_lookup(map, key, &size);
    if (value == nullptr)
        return 0;
    if (buf != nullptr)
        vbuf_append2(buf, value, size);
    return 1;
}

int map_get_int_string(const map_t *map, int key, int defvalue, vbuf_t *text)
{
    int size;
    int32_t v;
    const char *value = map_lookup_int(map, key, &v, &size);
    if (value == nullptr)
        return defvalue;
    if (text != nullptr) {
        vbuf_init(text);
        // An eight-byte entry is four bytes of integer and four of text; a four-byte entry leaves
        // the text empty.
        if (size > (int)sizeof v)
            vbuf_append2(text, value + sizeof v, size - (int)sizeof v);
    }
    return v;
}

// ---- map files ----

// The numbers may stand anywhere in a line ("code 12 34" matches like "12 34"); the
// matcher anchors at the line's first byte, so a lazy prefix does the search.
static const char *const map_expressions[] = {
    ".*?([0-9]+)\\s+([0-9]+)",
    ".*?([0-9]+)\\s+([0-9]+)(?:\\s+([0-9]+))?",
    ".*?([0-9]+)\\s+(.+)",
    ".*?([0-9]+)\\s+([0-9]+)(?:\\s+(.+))?",
};

struct map_reader_t {
    map_t *map;
    regexp_matcher_t matcher;
};

// A decimal group as a 32-bit integer; an absent group gives absent_value, one that
// does not fit gives false.
static bool map_group_int(const regexp_matcher_t *m, int group, int absent_value, int *out)
{
    const char *s = matcher_result(m, group);
    if (s == nullptr || *s == '\0') {
        *out = absent_value;
        return true;
    }
    // strtol sets errno only on failure, so a value left from an earlier call would look like an
    // overflow.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // Where long has 64 bits, 3000000000 converts without ERANGE, and only the INT_MAX test
    // rejects it.
    if (errno == ERANGE || end == s || *end != '\0' || v > INT_MAX || v < INT_MIN)
        return false;
    *out = (int)v;
    return true;
}

static int map_read_line(void *arg, vbuf_t *line)
{
    map_reader_t *r = (map_reader_t *)arg;
    regexp_matcher_t *m = &r->matcher;
    // For an integer map, "v2 code 12 34" gives 12 and 34: the 2 is not followed by a number, so
    // the prefix grows past it.
    if (matcher_match2(m, vbuf_notnull(line), vbuf_length(line)) < 1)
        return -1;
    int key = 0, v1 = 0, v2 = 0;
    if (!map_group_int(m, 1, 0, &key))
        return -1;
    switch (r->map->maptype) {
    case MAP_INT:
        if (!map_group_int(m, 2, 0, &v1))
            return -1;
        map_add(r->map, key, v1);
        break;
    case MAP_INT_INT:
        // The third group is optional: "12 34" stores 34 and 0 under key 12.
        if (!map_group_int(m, 2, 0, &v1) || !map_group_int(m, 3, 0, &v2))
            return -1;
        map_add2(r->map, key, v1, v2);
        break;
    case MAP_STRING:
        map_add_bytes(r->map, key, "", 0, matcher_result(m, 2));
        break;
    case MAP_INT_STRING:
        if (!map_group_int(m, 2, 0, &v1))
            return -1;
        map_add_int_string(r->map, key, v1, matcher_result(m, 3));
        break;
    }
    return 0;
}

int map_read(map_t *map, const char *filename)
{
    static const char fn[] = "map_read";
    if (map == nullptr || filename == nullptr)
        return -1;
    // The type indexes map_expressions below, so it must be in range before the matcher is set up.
    if (map->maptype < MAP_INT || map->maptype > MAP_INT_STRING) {
        xlog(XLOG_ERROR, "%s: unknown map type %d for `%s'\n", fn, (int)map->maptype, filename);
        return -1;
    }
    map_reader_t reader;
    reader.map = map;
    if (matcher_init_regexp(&reader.matcher, map_expressions[map->maptype]) != 0)
        return -1;
    int rc = config_read(filename, &reader, map_read_line);
    // One compiled matcher serves all lines and is released whether or not the reading succeeded.
    matcher_destroy(&reader.matcher);
    return rc == 0 ? 0 : -1;
}
