// The result of one SQL statement: rows of text fields held in memory. Drivers fill it;
// callers read it through the getters and free it. A field that was SQL NULL or empty is
// absent (NULL), so the two read the same.
#pragma once
#include <cstdint>
#include "runtime/vbuftype.h"

struct dbrow_t {
    int nfields;
    vbuf_t **fields; // by column; owned, NULL for an absent field
};

struct dbresult_t {
    int64_t lastid;    // insert id of the statement, 0 when none
    int64_t affected;  // rows a statement without a result set changed; -1 when the driver
                       // does not say
    int currow;        // index of the row dbresult_fetchrow returns next
    int err;           // the database's error code (0 success)
    int nfields;
    int nrows;
    dbrow_t **rows;    // nrows rows, owned
    char **colnames;   // nfields names, owned
    void *rs;          // the driver's own result while it fills the set
};

dbresult_t *dbresult_create(int nfields);
void dbresult_free(dbresult_t *res);
void dbresult_free_ptr(dbresult_t **p);
// The row at the cursor, advancing it; NULL at the end.
dbrow_t *dbresult_fetchrow(dbresult_t *res);
// The row at index without moving the cursor; NULL out of range.
dbrow_t *dbresult_get_row(dbresult_t *res, int index);

dbrow_t *dbrow_create(int nfields);
void dbrow_free(dbrow_t *row);
// The field, NULL for no row or an absent field.
vbuf_t *dbrow_field(dbrow_t *row, int col);
// The field as a decimal number; def when there is no row, no field or no leading number.
int dbrow_int(dbrow_t *row, int col, int def);
int64_t dbrow_int64(dbrow_t *row, int col, int64_t def);
// The field as a floating-point number (0.0 for an absent field); def only without a row.
double dbrow_double(dbrow_t *row, int col, double def);
