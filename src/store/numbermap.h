// Integer-keyed maps filled from text files of one number and one value per line; the
// UCP and SMPP drivers keep their error-code translation tables in them. Keys are 4-byte
// integers; the value is one or two integers, a text, or an integer with an optional
// text, by the map's type. Maps are read once while their owner is configured and then
// only looked up, so this layer takes no lock.
#pragma once
#include <cstdint>

#include "runtime/tcmap.h"

struct vbuf_t;

enum maptype_t {
    MAP_INT = 0,         // key -> integer
    MAP_INT_INT = 1,     // key -> two integers
    MAP_STRING = 2,      // key -> text
    MAP_INT_STRING = 3,  // key -> integer and an optional text
};

struct two_ints_t {
    int32_t i1;
    int32_t i2;
};

struct map_t {
    maptype_t maptype;
    TCMAP *map;
};

map_t *map_create(maptype_t type);
void map_free(map_t *map);

// An entry replaces an earlier one of the same key.
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
// A NULL or empty text stores the integer alone.
void map_add_int_string(map_t *map, int key, int value, const char *text);

// The entry's (first) integer, else defvalue.
int map_get(const map_t *map, int key, int defvalue);
// 1 with both integers of a two-integer entry through the non-NULL outs, else 0.
int map_get_values(const map_t *map, int key, int *value1, int *value2);
// 1 with the entry's text appended to buf, else 0.
int map_get_string(const map_t *map, int key, vbuf_t *buf);
// The entry's integer with the text after it copied into text (emptied first, when
// given), else defvalue with text left alone.
int map_get_int_string(const map_t *map, int key, int defvalue, vbuf_t *text);

// Fills the map from a text file (relative names lie in the configuration directory;
// "#" comments, empty lines skipped). 0, or -1 for a file that cannot be read, a line
// that does not match the map's type or whose numbers do not fit, or an unknown type.
// Entries of the lines before a bad line stay in the map.
int map_read(map_t *map, const char *filename);
