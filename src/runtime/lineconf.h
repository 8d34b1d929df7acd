// The one reader of the system's line-oriented text files (configuration, routing,
// users, access lists, mapping files ...): it resolves a relative name against the base
// directory, drops "#" comments and trailing white space, skips empty lines and hands
// each remaining line to a callback, stopping at the first line the callback rejects.
// Also two small character-stream helpers used by the device lock files.
#pragma once
#include <cstdio>

struct vbuf_t;

// Callbacks get the caller's object and the line (without its line end); 0 accepts it.
typedef int (*config_linereader_t)(void *config, vbuf_t *line);
typedef int (*config_linereader_with_row_t)(void *config, vbuf_t *line, int row);

// Flags of a reader.
#define CONFIG_READER_KEEPHASH 0x1   // "#" is an ordinary character
#define CONFIG_READER_OPTIONAL 0x2   // a missing file is not an error
#define CONFIG_READER_SECRETS 0x4    // lines hold secrets: a failed line is named by its row only

struct config_reader_t {
    int flags;
    config_linereader_t linereader;
    config_linereader_with_row_t linereader_with_row;
};

void config_reader_init(config_reader_t *reader, config_linereader_t linereader, int flags);
void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_t linereader,
                                 int flags);
// 0 at the end of the file, the first non-zero callback result, or -1 when the file
// cannot be opened. Rows count every line of the file from 1.
int config_reader_read(const config_reader_t *reader, const char *configname, void *config);
int config_read(const char *configname, void *config, config_linereader_t linereader);
int config_read_with_row(const char *configname, void *config,
                         config_linereader_with_row_t linereader);

// Skips white space, CR, LF and comments running from one "#" to the next; returns the
// next character (left in the stream) or EOF.
int fskip_space(FILE *fp);
// Reads a decimal number after what fskip_space skips: returns the character after it
// (left in the stream) with *val set (0 when no digit came, INT_MAX when it is larger),
// or EOF with *val untouched.
int fget_int(FILE *fp, int *val);
