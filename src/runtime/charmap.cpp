/*
 * Reads a mapping file into two tables of byte replacements and applies one of them to a text.
 * Each line passes through mapping_read_line to mapping_handle_line, which opens a block, adds an
 * entry or closes the block, all on one reader state that lives in mapping_load. Entries gather in
 * the reader and reach the mapping only when their block is closed. A bad line or an unclosed
 * block discards the whole mapping. mapping_apply then goes through a text once, from front to
 * back.
 */
#include "runtime/charmap.h"

#include <cstring>
#include <string>

#include "runtime/lineconf.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/regexp.h"
#include "runtime/xstring.h"

namespace {

// The state of one file being read.
struct mapping_reader_t {
    const char *filename;
    mapping_t *mapping;
    regexp_matcher_t matcher;
    int block;       // mappingtype_t of the open block
    // Set exactly while block is not MAPPINGTYPE_NONE: the header line creates it and the closing
    // line hands it to the mapping.
    pbuf_t *entries; // the open block's entries
};

}  // namespace

static void mappingentry_free(void *element)
{
    mappingentry_t *entry = static_cast<mappingentry_t *>(element);
    if (entry == nullptr)
        return;
    vbuf_freeptr(&entry->in);
    vbuf_freeptr(&entry->out);
    kax_free(entry);
}

// Appends the bytes of one field (hex items separated by ",", the last one possibly a
// quoted text) to out. 0 or -1.
static int mapping_parse_field(const char *field, vbuf_t *out)
{
    static const char fn[] = "mapping_parse_field";
    const char *p = field;
    for (;;) {
        if (*p == '"') {
            const char *end = strchr(p + 1, '"');
            if (end == nullptr)
                return -1;
            // A pair of quotes with nothing between them adds no bytes. This is how an empty
            // replacement is written, since an empty unquoted item is refused below.
            vbuf_append2(out, p + 1, (int)(end - p - 1));
            return 0;  // whatever follows the closing quote is ignored
        }
        size_t len = strcspn(p, ",");
        if (len != 2 || hexvalue(p[0]) < 0 || hexvalue(p[1]) < 0) {
            if (len == 1 && hexvalue(p[0]) >= 0)
                xlog(XLOG_ERROR, "%s: Invalid hex value: `%.*s' in a mapping file.\n", fn,
                     (int)len, p);
            return -1;
        }
        // For 00,41 the first pass appends 0 * 16 + 0 = 0 and the second 4 * 16 + 1 = 65.
        vbuf_appendbyte(out, hexvalue(p[0]) * 16 + hexvalue(p[1]));
        p += len;
        if (*p == '\0')
            return 0;
        // Another item must follow the comma: a field ending in one leaves an item of length 0,
        // which is refused.
        p++;
    }
}

// 0 when the line was taken in; -1 on a syntax error.
static int mapping_handle_line(mapping_reader_t *reader, vbuf_t *line)
{
    int rc = matcher_match2(&reader->matcher, (const char *)line->ptr, (int)line->len);
    if (rc < 0)
        return -1;
    if (rc < 3) {
        const char *whole = matcher_result(&reader->matcher, 0);
        if (*whole == '\0')
            return 0;  // blank
        if (reader->block == MAPPINGTYPE_NONE)
            return -1;  // ">" outside a block
        pbuf_t **table = reader->block == MAPPINGTYPE_IN ? &reader->mapping->in
                                                         : &reader->mapping->out;
        // The table of an earlier block of this kind is released before its place is taken.
        // Clearing the reader's pointer afterwards keeps mapping_load from freeing the entries the
        // mapping now owns.
        pbuf_free(*table);
        *table = reader->entries;
        reader->entries = nullptr;
        reader->block = MAPPINGTYPE_NONE;
        return 0;
    }
    const char *first = matcher_result(&reader->matcher, 1);
    const char *second = matcher_result(&reader->matcher, 2);
    if (reader->block == MAPPINGTYPE_NONE) {
        if (strcmp(second, "<") != 0)
            return -1;
        if (strcmp(first, "IN") == 0)
            reader->block = MAPPINGTYPE_IN;
        else if (strcmp(first, "OUT") == 0)
            reader->block = MAPPINGTYPE_OUT;
        else
            return -1;
        reader->entries = pbuf_create(16, 16, mappingentry_free);
        return 0;
    }
    // A second header inside an open block also comes here and fails to parse, because IN is not a
    // hex byte.
    mappingentry_t *entry = static_cast<mappingentry_t *>(kax_malloc(sizeof(mappingentry_t)));
    vbuf_init0(&entry->in);
    vbuf_init0(&entry->out);
    // An empty search text would match everywhere and move mapping_apply forward by 0 bytes, so
    // its loop would never end.
    if (mapping_parse_field(first, &entry->in) != 0 || entry->in.len == 0 ||
        mapping_parse_field(second, &entry->out) != 0) {
        mappingentry_free(entry);
        return -1;
    }
    pbuf_append(reader->entries, entry);
    return 0;
}

static int mapping_read_line(void *config, vbuf_t *line, int row)
{
    static const char fn[] = "mapping_read_line";
    mapping_reader_t *reader = static_cast<mapping_reader_t *>(config);
    if (mapping_handle_line(reader, line) == 0)
        return 0;
    xlog(XLOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", fn, row,
         reader->filename);
    return -1;
}

mapping_t *mapping_load(const char *filename)
{
    static const char fn[] = "mapping_load";
    if (filename == nullptr)
        return nullptr;
    xlog(XLOG_DEBUG, "%s: file=%s\n", fn, filename);
    mapping_reader_t reader = {};
    reader.filename = filename;
    reader.mapping = static_cast<mapping_t *>(kax_calloc(1, sizeof(mapping_t)));
    reader.block = MAPPINGTYPE_NONE;
    int rc = matcher_init(&reader.matcher, REGEXP_MATCHER_MAPPING_ENTRY);
    if (rc == 0)
        rc = config_read_with_row(filename, &reader, mapping_read_line);
    // Checked only when reading went through, since a syntax error may leave a block open too and
    // has its own message.
    if (rc == 0 && reader.block != MAPPINGTYPE_NONE) {
        xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", fn, filename);
        rc = -1;
    }
    matcher_destroy(&reader.matcher);
    // Not NULL only when reading ended inside a block; no table of the mapping refers to these
    // entries.
    pbuf_free(reader.entries);
    if (rc != 0) {
        mapping_free(reader.mapping);
        return nullptr;
    }
    return reader.mapping;
}

void mapping_free(mapping_t *mapping)
{
    if (mapping == nullptr)
        return;
    pbuf_free(mapping->in);
    pbuf_free(mapping->out);
    kax_free(mapping);
}

int mapping_apply(const mapping_t *mapping, int type, const vbuf_t *src, vbuf_t *dest)
{
    static const char fn[] = "mapping_apply";
    if (mapping == nullptr || src == nullptr || dest == nullptr)
        return -1;
    const pbuf_t *table = type == MAPPINGTYPE_IN    ? mapping->in
                          : type == MAPPINGTYPE_OUT ? mapping->out
                                                    : nullptr;
    int count = pbuf_size(table);
    if (count <= 0)
        return -1;
    // src may be dest itself: then the mapping works on a copy of the text.
    std::string copy;
    const unsigned char *s = src->ptr;
    uint32_t srclen = src->len;
    // Appending may move the bytes of dest and makes it longer, so the loop reads the copy, up to
    // the length taken above. The old text stays in front of the mapped one.
    if (src == dest) {
        copy.assign(reinterpret_cast<const char *>(s), srclen);
        s = reinterpret_cast<const unsigned char *>(copy.data());
    }
    uint32_t pos = 0;
    while (pos < srclen) {
        const mappingentry_t *hit = nullptr;
        // File order decides, not length: with 41 listed before 41,42 the second entry can never
        // be the hit.
        for (int i = 0; i < count && hit == nullptr; i++) {
            const mappingentry_t *entry = static_cast<mappingentry_t *>(pbuf_getat(table, i));
            if (entry != nullptr && entry->in.len <= srclen - pos &&
                memcmp(entry->in.ptr, s + pos, entry->in.len) == 0)
                hit = entry;
        }
        if (hit != nullptr) {
            vbuf_append2(dest, hit->out.ptr, (int)hit->out.len);
            // The replacement itself is not searched again. With 40 mapped to 00,41 the bytes 40
            // 42 become 00 41 42.
            pos += hit->in.len;
        } else {
            vbuf_appendbyte(dest, s[pos]);
            pos++;
        }
    }
    xlog(XLOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", fn, (int)srclen, (const char *)s,
         (int)dest->len, (const char *)dest->ptr);
    return (int)dest->len;
}
