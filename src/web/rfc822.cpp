/*
 * Reads a block of header lines from a connection into an ordered list, finds fields in such lists
 * by name, and writes dates in RFC 822 form. The block reader runs one line behind: it holds a
 * pending field and stores it only once the next line proves not to continue it, so the last field
 * is stored after the loop. The list is created by the first field that is kept, so an empty block
 * gives NULL just as a failure does, and only the result code tells them apart.
 */
#include "web/rfc822.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/xtime.h"

rfc822_headerfield_t *rfc822_headerfield_create(const char *name, const char *value)
{
    auto *field = static_cast<rfc822_headerfield_t *>(kax_calloc(1, sizeof(rfc822_headerfield_t)));
    vbuf_init0(&field->key);
    vbuf_init0(&field->value);
    if (name != nullptr)
        vbuf_append(&field->key, name);
    if (value != nullptr)
        vbuf_append(&field->value, value);
    return field;
}

void rfc822_headerfield_free_element(void *field)
{
    rfc822_headerfield_free((rfc822_headerfield_t *)field);
}

void rfc822_headerfield_free(rfc822_headerfield_t *field)
{
    if (field == nullptr)
        return;
    vbuf_freeptr(&field->key);
    vbuf_freeptr(&field->value);
    kax_free(field);
}

static pbuf_t *rfc822_list_create(void)
{
    // The list is given the free function of its elements, so freeing the list frees the fields
    // too.
    return pbuf_create(8, 8, rfc822_headerfield_free_element);
}

void rfc822_addfield(pbuf_t **list, const char *name, const char *value)
{
    if (list == nullptr)
        return;
    if (*list == nullptr)
        *list = rfc822_list_create();
    pbuf_append(*list, rfc822_headerfield_create(name, value));
}

// Takes an unsigned char and a fixed set of characters, so the outcome depends neither on the
// locale nor on the sign of char.
static bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Stores a collected field: the name up to the first ":", the value after the white space
// that follows it. Without a name, a ":" or a value the text is dropped.
static void rfc822_store(pbuf_t **list, const vbuf_t *text)
{
    const char *s = vbuf_notnull(text);
    int len = vbuf_length(text);
    const char *colon = static_cast<const char *>(memchr(s, ':', (size_t)len));
    // This also covers the empty pending field that the block reader passes in when it meets its
    // first line.
    if (colon == nullptr || colon == s)
        return;
    const char *value = colon + 1;
    const char *end = s + len;
    while (value < end && is_blank((unsigned char)*value))
        value++;
    if (value == end)
        return;
    if (*list == nullptr)
        *list = rfc822_list_create();
    auto *field = rfc822_headerfield_create(nullptr, nullptr);
    // Both parts are copied by length, since the name ends at the colon and not at a NUL. "Host:
    // a" gives the key "Host" and the value "a".
    vbuf_append2(&field->key, s, (int)(colon - s));
    vbuf_append2(&field->value, value, (int)(end - value));
    pbuf_append(*list, field);
}

// Reads one line (CR dropped, LF or NUL ends it) into line, refusing one longer than
// maxlen. Its length, or a negative result. *taken grows by the bytes taken from the
// connection, CR and LF included, so that a line of CR bytes counts and ends too.
static int rfc822_readline(ZOVSocket *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                           int64_t *taken)
{
    vbuf_init(line);
    int crs = 0;
    for (;;) {
        unsigned char c;
        // Taking single bytes leaves whatever follows the line, such as a message body, unread for
        // the next reader.
        int rc = xbreadt(fb, &c, 1, deadline);
        if (rc < 0)
            return rc;
        // At the end of the input an unfinished line still counts. The next call then returns 0,
        // which ends the block.
        if (rc == 0)
            return vbuf_length(line);
        (*taken)++;
        if (c == '\n' || c == 0)
            return vbuf_length(line);
        // CR bytes are dropped wherever they stand but still counted. With maxlen 10, ten
        // characters and one CR pass (11 in all), and a second CR is refused.
        if (c == '\r')
            crs++;
        else
            vbuf_appendbyte(line, c);
        // One CR may end the line.
        if (vbuf_length(line) > maxlen || vbuf_length(line) + crs > maxlen + 1)
            return RFC822_TOOLARGE;
    }
}

pbuf_t *rfc822_readheaders2(ZOVSocket *fb, const deadline_t *deadline, int maxfieldlen,
                            int maxfields, int *result)
{
    return rfc822_readheaders3(fb, deadline, maxfieldlen, maxfields, 0, result);
}

pbuf_t *rfc822_readheaders3(ZOVSocket *fb, const deadline_t *deadline, int maxfieldlen,
                            int maxfields, int64_t maxblock, int *result)
{
    if (maxfieldlen <= 0)
        maxfieldlen = RFC822_MAX_FIELDLEN;
    if (maxfields <= 0)
        maxfields = RFC822_MAX_FIELDS;
    pbuf_t *list = nullptr;
    // Lines and fields of the usual size stay on the stack: a header block costs no heap
    // but the fields it keeps.
    char linebuf[512], fieldbuf[512];
    vbuf_t line, field;
    vbuf_initbuf(&line, linebuf, (int)sizeof linebuf);
    vbuf_initbuf(&field, fieldbuf, (int)sizeof fieldbuf);
    int rc = 0;
    int lines = 0;
    int64_t taken = 0;
    for (;;) {
        int len = rfc822_readline(fb, &line, maxfieldlen, deadline, &taken);
        if (len < 0) {
            rc = len;
            break;
        }
        // Tested before the end of the block is recognised, so the closing empty line counts as
        // well. The excess read is at most about one line, which maxfieldlen bounds.
        if (maxblock > 0 && taken > maxblock) {
            rc = RFC822_TOOLARGE;
            break;
        }
        // Besides the empty line, a line of one character and the end of the input stop the block
        // here.
        if (len < 2)
            break;
        // A flood of continuation or malformed lines is bounded as a flood of fields is.
        if (++lines > maxfields * 4) {
            // With the default of 200 fields, 800 lines pass and the next one is refused.
            rc = RFC822_TOOLARGE;
            break;
        }
        if (is_blank((unsigned char)vbuf_notnull(&line)[0])) {
            // The limit applies to the joined field, so a long value cannot get round it by being
            // split over many lines. "A: b" followed by " c" becomes "A: b c".
            if (vbuf_length(&field) + len > maxfieldlen) {
                rc = RFC822_TOOLARGE;
                break;
            }
            vbuf_appendbuf(&field, &line);
            continue;
        }
        // A line that does not start with white space completes the pending field, which is stored
        // before the new line takes its place.
        rfc822_store(&list, &field);
        if (pbuf_size(list) > maxfields) {
            rc = RFC822_TOOLARGE;
            break;
        }
        vbuf_init(&field);
        vbuf_appendbuf(&field, &line);
    }
    // The last field has no line after it to trigger its storing, and the limit on fields has to
    // be tested once more for it.
    if (rc == 0) {
        rfc822_store(&list, &field);
        if (pbuf_size(list) > maxfields)
            rc = RFC822_TOOLARGE;
    }
    vbuf_freeptr(&line);
    vbuf_freeptr(&field);
    // A partial list is never handed out, so a caller cannot mistake a cut-off block for a
    // complete one.
    if (rc != 0)
        pbuf_free_ptr(&list);
    if (result != nullptr)
        *result = rc;
    return list;
}

pbuf_t *rfc822_readheaders(ZOVSocket *fb, const deadline_t *deadline)
{
    return rfc822_readheaders2(fb, deadline, 0, 0, nullptr);
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    // The search runs in the order of arrival, so the first of several fields with the same name
    // is found.
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *field = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        if (field != nullptr && strcasecmp(vbuf_notnull(&field->key), name) == 0)
            return field;
    }
    return nullptr;
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name)
{
    if (name == nullptr || *name == '\0') {
        for (int i = 0; i < pbuf_size(list); i++)
            if (pbuf_getat(list, i) != nullptr)
                return static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        return nullptr;
    }
    return rfc822_findheader(list, name);
}

void rfc822_append_date(vbuf_t *buf, long long secs, int local)
{
    // The names come from fixed tables because the date format demands English whatever the locale
    // is.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = (time_t)secs;
    struct tm tm;
    // A time that cannot be broken down into calendar fields leaves the buffer unchanged.
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr)
        return;
    char text[64];
    int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d ", days[tm.tm_wday % 7],
                     tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
    vbuf_append2(buf, text, n);
    if (!local) {
        vbuf_append(buf, "GMT");
        return;
    }
    // The offset is in seconds east of UTC. The sign is taken off first so that the divisions work
    // on a positive number: -12600 gives "-", 3 hours and 30 minutes, written "-0330".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    n = snprintf(text, sizeof text, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    vbuf_append2(buf, text, n);
}

void smtp_append_date(vbuf_t *buf, int local)
{
    rfc822_append_date(buf, (long long)xgetsecs2("smtp_append_date"), local);
}
