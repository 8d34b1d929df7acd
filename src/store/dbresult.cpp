// Result sets of SQL statements.
#include "store/dbresult.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/log.h"
#include "runtime/memory.h"

// Creates, reads and frees result sets held in memory. A new set has room for its column names but
// no rows; whoever fills it attaches rows made with dbrow_create and raises nrows, and currow then
// tracks the fetch position. Freeing the set also frees its rows, fields and names, so pointers
// from the getters end with it. The numeric getters first copy a field into a terminated string,
// because the parsing functions need one.
dbresult_t *dbresult_create(int nfields)
{
    if (nfields < 0)
        nfields = 0;
    dbresult_t *res = static_cast<dbresult_t *>(kax_calloc(1, sizeof(dbresult_t)));
    res->nfields = nfields;
    res->affected = -1;
    res->colnames = static_cast<char **>(kax_calloc((size_t)nfields + 1, sizeof(char *)));
    return res;
}

// Leaves rs alone, since that belongs to the driver. The null checks allow for a set that never
// received rows.
void dbresult_free(dbresult_t *res)
{
    if (res == nullptr)
        return;
    xlog(XLOG_DEBUG2, "dbresult_free: enter for %d rows\n", res->nrows);
    if (res->rows != nullptr)
        for (int i = 0; i < res->nrows; i++)
            dbrow_free(res->rows[i]);
    kax_free(res->rows);
    if (res->colnames != nullptr)
        for (int i = 0; i < res->nfields; i++)
            kax_free(res->colnames[i]);
    kax_free(res->colnames);
    kax_free(res);
}

void dbresult_free_ptr(dbresult_t **p)
{
    if (p == nullptr)
        return;
    dbresult_free(*p);
    *p = nullptr;
}

// The set keeps ownership of the row, so the caller must not free it.
dbrow_t *dbresult_fetchrow(dbresult_t *res)
{
    if (res == nullptr || res->currow < 0 || res->currow >= res->nrows || res->rows == nullptr)
        return nullptr;
    return res->rows[res->currow++];
}

dbrow_t *dbresult_get_row(dbresult_t *res, int index)
{
    if (res == nullptr || index < 0 || index >= res->nrows || res->rows == nullptr)
        return nullptr;
    return res->rows[index];
}

// All fields start as null, meaning absent. The spare slot keeps the array non-empty for 0
// columns.
dbrow_t *dbrow_create(int nfields)
{
    if (nfields < 0)
        nfields = 0;
    dbrow_t *row = static_cast<dbrow_t *>(kax_calloc(1, sizeof(dbrow_t)));
    row->nfields = nfields;
    row->fields = static_cast<vbuf_t **>(kax_calloc((size_t)nfields + 1, sizeof(vbuf_t *)));
    return row;
}

void dbrow_free(dbrow_t *row)
{
    if (row == nullptr)
        return;
    for (int i = 0; i < row->nfields; i++)
        vbuf_destroy(row->fields[i]);
    kax_free(row->fields);
    kax_free(row);
}

vbuf_t *dbrow_field(dbrow_t *row, int col)
{
    if (row == nullptr || col < 0 || col >= row->nfields)
        return nullptr;
    return row->fields[col];
}

// The field's text with a terminating NUL (fields may hold binary zeros).
static std::string field_text(dbrow_t *row, int col)
{
    vbuf_t *f = dbrow_field(row, col);
    if (f == nullptr || f->len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(f->ptr), f->len);
}

// Text after the number is ignored, so "12abc" gives 12, while "abc" gives def. Values out of
// range are clamped by strtoll.
int64_t dbrow_int64(dbrow_t *row, int col, int64_t def)
{
    std::string s = field_text(row, col);
    if (s.empty())
        return def;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (end == s.c_str())
        return def;
    return (int64_t)v;
}

int dbrow_int(dbrow_t *row, int col, int def)
{
    std::string s = field_text(row, col);
    if (s.empty())
        return def;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (end == s.c_str())
        return def;
    // Out-of-range texts saturate rather than wrap.
    if (v > INT32_MAX)
        return INT32_MAX;
    // With a 64-bit long, "-3000000000" is parsed in full and becomes INT32_MIN here.
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int)v;
}

double dbrow_double(dbrow_t *row, int col, double def)
{
    if (row == nullptr)
        return def;
    // An absent field becomes an empty string, for which strtod returns 0.0.
    std::string s = field_text(row, col);
    return strtod(s.c_str(), nullptr);
}
