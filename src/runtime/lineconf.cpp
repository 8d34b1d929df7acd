/*
 * Turns a text file into a series of callback calls, one for each line that still has content
 * after trimming. config_read and config_read_with_row build a short-lived reader on the stack and
 * hand it to config_reader_read, which resolves the path, filters the lines and ends at the first
 * non-zero callback result. Callers that need flags set up their own config_reader_t with one of
 * the init functions first. The two stream helpers at the end work apart from this and share only
 * the position of the FILE, where each leaves the character that stopped it for the next read.
 */
#include "runtime/lineconf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"

// Clears the other callback slot, because config_reader_read prefers linereader_with_row and a
// leftover value there would win.
void config_reader_init(config_reader_t *reader, config_linereader_t linereader, int flags)
{
    if (reader == nullptr)
        return;
    reader->flags = flags;
    reader->linereader = linereader;
    reader->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_t linereader,
                                 int flags)
{
    if (reader == nullptr)
        return;
    reader->flags = flags;
    reader->linereader = nullptr;
    reader->linereader_with_row = linereader;
}

// An absolute name is used as it is; with base "/srv/kax", the name "users.conf" becomes
// "/srv/kax/users.conf".
static std::string config_path(const char *configname)
{
    if (configname[0] == '/')
        return configname;
    char *base = zovdir_init();
    std::string path = std::string(base ? base : "") + "/" + configname;
    // The path holds its own copy by now, so the base string can be released.
    kax_free(base);
    return path;
}

int config_reader_read(const config_reader_t *reader, const char *configname, void *config)
{
    static const char fn[] = "config_reader_read";
    if (reader == nullptr || configname == nullptr)
        return 0;
    std::string path = config_path(configname);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        // An optional file that cannot be opened gives 0 without a log line, the same result as an
        // empty file.
        if (reader->flags & CONFIG_READER_OPTIONAL)
            return 0;
        // The operator needs the path as resolved (a relative base directory shows here)
        // and the system's reason.
        xlog(XLOG_ERROR, "%s: Could not load config file '%s': %s\n", fn, path.c_str(),
             strerror(errno));
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: Reading `%s'\n", fn, path.c_str());

    vbuf_t line;
    vbuf_init0(&line);
    std::string original;
    int row = 0;
    int result = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        // Counted before any filtering, so that the row matches the line number an editor shows
        // even after comments and empty lines.
        row++;
        if (!(reader->flags & CONFIG_READER_KEEPHASH)) {
            // The first "#" cuts the line wherever it stands, with no quoting: "port 80 # web"
            // becomes "port 80 ", and the trimming below makes it "port 80". Files whose values
            // may contain "#" need CONFIG_READER_KEEPHASH.
            const void *hash = memchr(line.ptr, '#', line.len);
            if (hash != nullptr)
                vbuf_truncateat(&line, hash);
        }
        // Only the end is trimmed; leading white space reaches the callback. A line of nothing but
        // blanks or a comment comes down to 0 and is skipped.
        uint32_t len = line.len;
        while (len > 0 && isspace(line.ptr[len - 1]))
            len--;
        if (len == 0)
            continue;
        vbuf_truncateat(&line, line.ptr + len);
        // The callback may take the buffer apart; the report shows the line as read.
        original.assign(reinterpret_cast<const char *>(line.ptr), line.len);
        if (reader->linereader_with_row != nullptr)
            result = reader->linereader_with_row(config, &line, row);
        else if (reader->linereader != nullptr)
            result = reader->linereader(config, &line);
        if (result != 0) {
            // Replaced before both reports, so that neither stderr nor the log receives the text.
            if (reader->flags & CONFIG_READER_SECRETS)
                original = "(not shown: the line holds a secret)";
            fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", fn, row, path.c_str(),
                    original.c_str());
            xlog(XLOG_ERROR, "%s: Parse failed on row %d in file %s: `%s'\n", fn, row,
                 path.c_str(), original.c_str());
            // Leaves the loop instead of returning, so that the buffer and the file are released
            // below.
            break;
        }
    }
    vbuf_freeptr(&line);
    fclose(fp);
    return result;
}

int config_read(const char *configname, void *config, config_linereader_t linereader)
{
    config_reader_t reader;
    // Flags 0: a file that cannot be opened is an error, "#" starts a comment, and a rejected line
    // is reported in full.
    config_reader_init(&reader, linereader, 0);
    return config_reader_read(&reader, configname, config);
}

int config_read_with_row(const char *configname, void *config,
                         config_linereader_with_row_t linereader)
{
    config_reader_t reader;
    config_reader_init_with_row(&reader, linereader, 0);
    return config_reader_read(&reader, configname, config);
}

int fskip_space(FILE *fp)
{
    if (fp == nullptr)
        return EOF;
    int c;
    while ((c = getc(fp)) != EOF) {
        if (c == '#') {
            // The comment may span lines, as only another "#" ends it; one left open runs to EOF.
            // From "# lock # 12" the caller gets '1'.
            while ((c = getc(fp)) != EOF && c != '#')
                ;
            if (c == EOF)
                return EOF;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            ungetc(c, fp);
            return c;
        }
    }
    return EOF;
}

int fget_int(FILE *fp, int *val)
{
    if (fskip_space(fp) == EOF)
        return EOF;
    int c;
    int value = 0;
    // No sign is accepted: "-5" stops at once, giving 0 with '-' left in the stream.
    while ((c = getc(fp)) != EOF && c >= '0' && c <= '9') {
        // A number from a foreign file saturates rather than overflows.
        int digit = c - '0';
        // The limit is tested before multiplying. With a 32-bit int, 214748364 followed by 7 still
        // fits and gives 2147483647, while a following 8 lowers the limit to 214748363 and yields
        // INT_MAX. Once there, further digits keep it there.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    if (c == EOF)
        return EOF;
    ungetc(c, fp);
    if (val != nullptr)
        *val = value;
    return c;
}
