// The programs' own number maps: every lookup gives its default.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/numbermap.h"

void map_add(map_t *, int, int) {}

void map_add2(map_t *, int, int, int) {}

void map_add_int_string(map_t *, int, int, const char *) {}

map_t *map_create(maptype_t)
{
    return nullptr;
}

void map_free(map_t *) {}

int map_get(const map_t *, int, int defvalue)
{
    return defvalue;
}

int map_get_int_string(const map_t *, int, int defvalue, vbuf_t *)
{
    return defvalue;
}

int map_get_string(const map_t *, int, vbuf_t *)
{
    return 0;
}

int map_get_values(const map_t *, int, int *, int *)
{
    return 0;
}

int map_read(map_t *, const char *)
{
    return 0;
}
