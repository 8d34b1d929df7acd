// Phone books in the tables "pb" and "pbentry" of the global database profile. Every text
// goes into SQL through the driver's quoting; ids go in as numbers read from the request.
//
// A book that is not global belongs to the user who made it: besides the global books
// that only administrators change, a user who is not an administrator may read or change
// only books whose creator is exactly that user.
#include "store/phonebook.h"

#include <cstring>

#include "message/mgp.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "store/db.h"

// The MGP operations served here.
static constexpr int PBCREATE = 20;
static constexpr int PBDELETE = 21;
static constexpr int PBADD = 22;
static constexpr int PBUPDATE = 23;
static constexpr int PBREMOVE = 24;

// pbtype of a book that every user sees.
static constexpr int PB_TYPE_GLOBAL = 1;

static bool has_option(mgp_oh_t *request, int key)
{
    return mgp_option_get0(request, key) != nullptr;
}

static void append_quoted_option(DBH *dbh, vbuf_t *sql, mgp_oh_t *request, int key)
{
    int len = 0;
    const char *text = mgp_oh_get2(request, key, &len);
    db_appendstring2(dbh, sql, text != nullptr ? text : "", len);
}

// Exact comparison: the database may compare names without regard to case, while a book
// belongs to exactly one user.
static bool pb_is_owner(const vbuf_t *owner, const char *username)
{
    return owner != nullptr && owner->len == strlen(username) &&
           memcmp(owner->ptr, username, owner->len) == 0;
}

// Whether a user who is not an administrator may touch the book that the statement finds
// (columns pbtype and username): 0 yes, 10 no, 14 when the statement failed. A book that
// does not exist is refused like another user's, so that a user can neither add entries
// to it nor learn which ids exist.
static int pb_check_owner(DBH *dbh, const vbuf_t *sql, const char *username, bool changing)
{
    dbresult_t *res = dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1);
    if (res == nullptr)
        return 14;
    dbrow_t *row = dbresult_fetchrow(res);
    int rc = 10;
    if (row != nullptr) {
        int type = dbrow_int(row, 0, -1);
        if (type == PB_TYPE_GLOBAL)
            rc = changing ? 10 : 0;
        else if (pb_is_owner(dbrow_field(row, 1), username))
            rc = 0;
    }
    dbresult_free(res);
    return rc;
}

// The book of pbid, for the owner check.
static int pb_check_book(DBH *dbh, int pbid, const char *username, bool changing)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT pbtype, username FROM ");
    db_appendtablename(&sql, "pb");
    vbuf_append(&sql, " WHERE pbid=");
    vbuf_appendint(&sql, pbid);
    int rc = pb_check_owner(dbh, &sql, username, changing);
    vbuf_freeptr(&sql);
    return rc;
}

// The book of entry id, for the owner check.
static int pb_check_entry(DBH *dbh, int id, const char *username)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT pb1.pbtype, pb1.username FROM ");
    db_appendtablename(&sql, "pb");
    vbuf_append(&sql, " pb1, ");
    db_appendtablename(&sql, "pbentry");
    vbuf_append(&sql, " pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
    vbuf_appendint(&sql, id);
    int rc = pb_check_owner(dbh, &sql, username, true);
    vbuf_freeptr(&sql);
    return rc;
}

// The arguments each operation needs: 0, 2 when one is missing, 10 for a global book made
// by a user who is not an administrator, 6 for an operation that is not served here.
static int pb_check_arguments(mgp_oh_t *request, int op, int pbid, int pbtype, int admin)
{
    switch (op) {
    case PBCREATE:
        if (pbtype == -1 || !has_option(request, MGP_KEY_PBNAME))
            return 2;
        return pbtype == PB_TYPE_GLOBAL && !admin ? 10 : 0;
    case PBDELETE:
    case PBREMOVE:
        return pbid == -1 ? 2 : 0;
    case PBADD:
    case PBUPDATE:
        if (pbid == -1 || !has_option(request, MGP_KEY_COMPANY) ||
            !has_option(request, MGP_KEY_NAME) || !has_option(request, MGP_KEY_DESTADDR))
            return 2;
        return 0;
    default:
        return 6;
    }
}

static void pb_build_statement(DBH *dbh, vbuf_t *sql, mgp_oh_t *request, int op, int pbid,
                               int pbtype, const char *username)
{
    vbuf_t id;
    vbuf_init0(&id);
    switch (op) {
    case PBCREATE:
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "pb");
        db_appendid(dbh, &id, "pb");
        if (id.len > 0) {
            vbuf_append(sql, " (pbid, pbtype, pbname, username) VALUES (");
            vbuf_append2(sql, id.ptr, (int)id.len);
            vbuf_append(sql, ",");
        } else {
            vbuf_append(sql, " (pbtype, pbname, username) VALUES (");
        }
        vbuf_appendint(sql, pbtype);
        vbuf_append(sql, ", ");
        append_quoted_option(dbh, sql, request, MGP_KEY_PBNAME);
        vbuf_append(sql, ", ");
        db_appendstring(dbh, sql, username);
        vbuf_append(sql, ")");
        break;
    case PBDELETE:
        // The book's entries stay: they are reached only through the book.
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "pb");
        vbuf_append(sql, " WHERE pbid=");
        vbuf_appendint(sql, pbid);
        break;
    case PBADD:
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "pbentry");
        db_appendid(dbh, &id, "pbentry");
        if (id.len > 0) {
            vbuf_append(sql, " (id, pbid, company, name, destaddr) VALUES (");
            vbuf_append2(sql, id.ptr, (int)id.len);
            vbuf_append(sql, ",");
        } else {
            vbuf_append(sql, " (pbid, company, name, destaddr) VALUES (");
        }
        vbuf_appendint(sql, pbid);
        vbuf_append(sql, ", ");
        append_quoted_option(dbh, sql, request, MGP_KEY_COMPANY);
        vbuf_append(sql, ", ");
        append_quoted_option(dbh, sql, request, MGP_KEY_NAME);
        vbuf_append(sql, ", ");
        append_quoted_option(dbh, sql, request, MGP_KEY_DESTADDR);
        vbuf_append(sql, ")");
        break;
    case PBUPDATE:
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " SET company=");
        append_quoted_option(dbh, sql, request, MGP_KEY_COMPANY);
        vbuf_append(sql, ", name=");
        append_quoted_option(dbh, sql, request, MGP_KEY_NAME);
        vbuf_append(sql, ", destaddr=");
        append_quoted_option(dbh, sql, request, MGP_KEY_DESTADDR);
        vbuf_append(sql, " WHERE id=");
        vbuf_appendint(sql, pbid);
        break;
    case PBREMOVE:
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " WHERE id=");
        vbuf_appendint(sql, pbid);
        break;
    default:
        break;
    }
    vbuf_freeptr(&id);
}

int pb_action(mgp_oh_t *request, int op, const char *username, int admin)
{
    if (username == nullptr)
        username = "";
    // The entry id of PBUPDATE and PBREMOVE travels in PBID too.
    int pbid = mgp_oh_getint(request, MGP_KEY_PBID, -1);
    int pbtype = mgp_oh_getint(request, MGP_KEY_PBTYPE, -1);
    int rc = pb_check_arguments(request, op, pbid, pbtype, admin);
    if (rc != 0)
        return rc;
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return 14;
    if (!admin) {
        if (op == PBDELETE || op == PBADD)
            rc = pb_check_book(dbh, pbid, username, true);
        else if (op == PBUPDATE || op == PBREMOVE)
            rc = pb_check_entry(dbh, pbid, username);
    }
    if (rc == 0) {
        vbuf_t sql;
        vbuf_init0(&sql);
        pb_build_statement(dbh, &sql, request, op, pbid, pbtype, username);
        dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        vbuf_freeptr(&sql);
        rc = res != nullptr ? res->err : 14;
        dbresult_free(res);
    }
    dbh_release(dbh);
    xlog(XLOG_DEBUG, "%s: operation %d by `%s' gives %d\n", __func__, op, username, rc);
    return rc;
}

// Adds the text of a field as option key; an absent field as an empty text.
static void add_field(mgp_oh_t *reply, int key, dbrow_t *row, int col)
{
    vbuf_t *field = dbrow_field(row, col);
    if (field != nullptr)
        mgp_option_addbuf(reply, key, field);
    else
        mgp_option_add(reply, key, "");
}

int pb_genlist_to(mgp_oh_t *request, const char *username, int admin, mgp_oh_t *reply)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (username == nullptr)
        username = "";
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return -1;
    int pbid = mgp_oh_getint(request, MGP_KEY_PBID, -1);
    vbuf_t sql;
    vbuf_init0(&sql);
    if (pbid == -1) {
        // username is selected too, for the exact comparison.
        vbuf_append(&sql, "SELECT pbid, pbtype, pbname, username FROM ");
        db_appendtablename(&sql, "pb");
        if (!admin) {
            vbuf_append(&sql, " WHERE username=");
            db_appendstring(dbh, &sql, username);
            vbuf_append(&sql, " OR pbtype=1");
        }
    } else {
        int allowed = admin ? 0 : pb_check_book(dbh, pbid, username, false);
        if (allowed != 0) {
            vbuf_freeptr(&sql);
            dbh_release(dbh);
            xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, allowed);
            mgp_option_addint(reply, MGP_KEY_RETCODE, allowed);
            return allowed == 14 ? -1 : 0;
        }
        vbuf_append(&sql, "SELECT id, company, name, destaddr FROM ");
        db_appendtablename(&sql, "pbentry");
        vbuf_append(&sql, " WHERE pbid=");
        vbuf_appendint(&sql, pbid);
    }
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    if (res == nullptr) {
        xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, 14);
        mgp_option_addint(reply, MGP_KEY_RETCODE, 14);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, res->err);
    mgp_option_addint(reply, MGP_KEY_RETCODE, res->err);
    int listed = 0;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        if (pbid == -1) {
            if (!admin && dbrow_int(row, 1, -1) != PB_TYPE_GLOBAL &&
                !pb_is_owner(dbrow_field(row, 3), username))
                continue;
            add_field(reply, MGP_KEY_PBID, row, 0);
            add_field(reply, MGP_KEY_PBTYPE, row, 1);
            add_field(reply, MGP_KEY_PBNAME, row, 2);
        } else {
            add_field(reply, MGP_KEY_PBID, row, 0);
            add_field(reply, MGP_KEY_COMPANY, row, 1);
            add_field(reply, MGP_KEY_NAME, row, 2);
            add_field(reply, MGP_KEY_DESTADDR, row, 3);
        }
        listed++;
    }
    dbresult_free(res);
    return listed;
}
