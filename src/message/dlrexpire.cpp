// The end of report records: expiry reports for records whose report never came, clearing
// of expired records an hour later, trimming of the oldest records when the engine is full,
// and the XML export of every record.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "message/dlr.h"
#include "message/dlrindex.h"

#include "connector/connector.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "store/dirinfo.h"
#include "store/dlrdb.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

// Takes report records through the end of their life and moves them in and out of storage formats.
// dlr_checkexpire drives the first half: it clears old entries of list_expired, expires the due
// ones of list_expires through dlr_expire, then trims from trimlist. These steps take records out
// of a list under busy_lock, and put back the ones they may not touch. The second half exports
// idmap as XML and rebuilds records from spool files and "dlrs.dat". dlr_load has to queue the
// spool files before dlr_import_spoolfiles runs. Time comes from dlr_clock when it is set.
time_t (*dlr_clock)(void) = nullptr;

time_t dlr_now(void)
{
    return dlr_clock != nullptr ? dlr_clock() : xgetsecs2(__func__);
}

// Call without busy_lock held. Clearing the vector keeps the same holds from being given back
// twice.
static void release_all(std::vector<dlr_t *> &held)
{
    for (dlr_t *dlr : held)
        dlr_release(dlr);
    held.clear();
}

// REQUIRES: busy_lock. Moves the record to list_expired with expired = now.
static void mark_expired_locked(dlr_t *dlr, time_t now)
{
    // The EXPIRED flag also guards against a second expiry: expire_lists sets aside a record that
    // carries it.
    dlr->flags |= DLR_FLAG_DONE | DLR_FLAG_EXPIRED;
    // Clearing counts its hour from this time as well as from dlr->expires.
    dlr->expired = now;
    dlr_index_expired_locked(dlr);
}

// The caller passes in a hold, which is used up on every path, either by dlr_release or by
// dlr_send2, so the record must not be touched afterwards. busy_lock must not be held, since it is
// taken here.
void dlr_expire(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    // Such a record ends without a report and without passing through list_expired.
    if ((dlr->status & 0x20) != 0) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr at %p killed by proxy\n", __func__, (void *)dlr);
        dlr_flags_change(dlr, DLR_FLAG_FREEIT, 0);
        dlr_release(dlr);
        return;
    }
    connector_t *connector = dlr_services.getbyname != nullptr && dlr->connectorname != nullptr
                                 ? dlr_services.getbyname(dlr->connectorname)
                                 : nullptr;
    time_t now = dlr_now();
    if (connector == nullptr) {
        // No one is left to tell, but the record must not linger outside every ordered list,
        // where neither clearing nor trimming would ever find it: it expires without a
        // report and is cleared with the other expired records.
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s not found\n", __func__,
             dlr->connectorname != nullptr ? dlr->connectorname : "");
        mutex_lock(dlr_engine.busy_lock);
        mark_expired_locked(dlr, now);
        mutex_unlock(dlr_engine.busy_lock);
        dlr_release(dlr);
        return;
    }
    // The record can carry its own expiry status in its flags, starting at bit 4: masked bits of
    // 0x20 give status 2. Zero means none was set, and the general dlr_expires_status applies.
    int status = (dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4;
    if (status == 0)
        status = dlr_expires_status;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s sending status %d for dlr %s\n", __func__, connector->name, status,
         dlr->id != nullptr ? dlr->id : "");
    // Marked before the report is sent: if the record has to wait for a peer, it is already in
    // list_expired and will be cleared in time.
    mutex_lock(dlr_engine.busy_lock);
    mark_expired_locked(dlr, now);
    mutex_unlock(dlr_engine.busy_lock);
    connectorchild_t *cc =
        dlr_services.getdummychild != nullptr ? dlr_services.getdummychild(connector) : nullptr;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = (mgp_status_t)status;
    // A negative setting leaves the value that dlrinfo_init put there.
    if (dlr_expires_error >= 0)
        info.bufferedstatus = dlr_expires_error;
    // Consumes the hold: the record goes with its report (flag 0x0001) or waits for a peer.
    dlr_send2(cc, dlr, nullptr, nullptr, &info, nullptr);
    dlrinfo_destroy(&info);
}

// Drops the oldest records while the engine holds DLRSSIZE records or more.
static void dlr_trim(void)
{
    // Records to drop go to gone, records in use go to aside. Each gets a hold, so it survives
    // until it is dealt with after the unlock.
    std::vector<dlr_t *> aside, gone;
    mutex_lock(dlr_engine.busy_lock);
    if (dlr_engine.trimlist.empty() && dlr_engine.list_expires.empty() && dlr_engine.list_expired.empty()) {
        mutex_unlock(dlr_engine.busy_lock);
        return;
    }
    int trimmed = 0;
    // Dropped records stay counted in list_expires until their release below, so trimmed is
    // subtracted. With a limit of 100 and 102 entries, the loop sees 102, 101 and 100, drops three
    // and stops at 99. A negative limit turns trimming off. Every turn takes an entry off
    // trimlist, so the loop ends even when all of them are in use.
    while (dlrs_maxsize >= 0 && (int)dlr_engine.list_expires.size() - trimmed >= dlrs_maxsize &&
           !dlr_engine.trimlist.empty()) {
        dlr_t *dlr = dlr_engine.trimlist.begin()->dlr;
        dlr_ordered_take_locked(dlr_engine.trimlist, dlr);
        dlr->busy++;
        // Our own hold makes busy at least 1, so more than 1 means that someone else holds the
        // record too. Those, and the ones already on their way out, are not dropped.
        if (dlr->busy > 1 || (dlr->flags & DLR_FLAG_FREEIT) != 0) {
            aside.push_back(dlr);
        } else {
            dlr->flags |= DLR_FLAG_FREEIT;
            gone.push_back(dlr);
            trimmed++;
        }
    }
    mutex_unlock(dlr_engine.busy_lock);
    release_all(gone);
    mutex_lock(dlr_engine.busy_lock);
    // Put back before the holds are released, since a record may be gone after that.
    for (dlr_t *dlr : aside)
        dlr_ordered_put_back_locked(dlr_engine.trimlist, dlr);
    mutex_unlock(dlr_engine.busy_lock);
    release_all(aside);
    if (trimmed > 0)
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: trimmed %d records\n", __func__, trimmed);
}

// Runs in three steps: clearing, expiring, trimming. Call without busy_lock held, since each step
// takes it for itself.
static void expire_lists(time_t now)
{
    // Clearing: expired records an hour past their time.
    std::vector<dlr_t *> aside;
    int removed = 0;
    mutex_lock(dlr_engine.busy_lock);
    while (!dlr_engine.list_expired.empty()) {
        dlr_t *dlr = dlr_engine.list_expired.begin()->dlr;
        // Either time is enough. At now 10000, an expired time of 6000 is 4000 seconds back and
        // qualifies, while one of 6400 is exactly 3600 back and does not. An expired time of 0
        // means not set and is ignored.
        bool ancient = now - dlr->expires > 3600 || (dlr->expired > 0 && now - dlr->expired > 3600);
        // Stopping at the first younger record relies on list_expired being in order of age.
        if (!ancient)
            break;
        dlr_ordered_take_locked(dlr_engine.list_expired, dlr);
        // No hold has been taken yet, so busy above 0 means that another thread is using the
        // record. It gets a hold, goes back into the list and is looked at again in a later run.
        if (dlr->busy > 0 || (dlr->flags & DLR_FLAG_FREEIT) != 0) {
            dlr->busy++;
            aside.push_back(dlr);
        } else {
            // Nobody holds this record, so it can be removed directly while the lock is kept.
            dlr_remove_locked(dlr);
            removed++;
        }
    }
    for (dlr_t *dlr : aside)
        dlr_ordered_put_back_locked(dlr_engine.list_expired, dlr);
    mutex_unlock(dlr_engine.busy_lock);
    release_all(aside);
    if (removed > 0)
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: removed %d ancient records\n", __func__, removed);

    // Expiring: records whose time has come, unless a report was forwarded for them.
    std::vector<dlr_t *> deathrow;
    mutex_lock(dlr_engine.busy_lock);
    while (!dlr_engine.list_expires.empty()) {
        dlr_t *dlr = dlr_engine.list_expires.begin()->dlr;
        // A record is due in the very second of its expires time: only a later one ends the loop.
        if (dlr->expires > now)
            break;
        dlr_ordered_take_locked(dlr_engine.list_expires, dlr);
        dlr->busy++;
        // Here our hold is already counted, so the test is for more than 1. Set-aside records
        // leave the list for the moment, which lets the loop reach the next one.
        if (dlr->busy > 1 ||
            (dlr->flags & (DLR_FLAG_FREEIT | DLR_FLAG_FORWARDED | DLR_FLAG_EXPIRED)) != 0)
            aside.push_back(dlr);
        else
            deathrow.push_back(dlr);
    }
    mutex_unlock(dlr_engine.busy_lock);
    // dlr_expire takes busy_lock itself, so it runs after the unlock. It uses up the holds, which
    // leaves the pointers in deathrow unusable: only their number is read below.
    for (dlr_t *dlr : deathrow)
        dlr_expire(dlr);
    mutex_lock(dlr_engine.busy_lock);
    for (dlr_t *dlr : aside)
        dlr_ordered_put_back_locked(dlr_engine.list_expires, dlr);
    mutex_unlock(dlr_engine.busy_lock);
    if (!deathrow.empty())
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: expired %d records\n", __func__, (int)deathrow.size());
    // Trimming comes before the set-aside records are released. They still carry our hold, so
    // dlr_trim finds them in use and does not drop them.
    dlr_trim();
    release_all(aside);
}

// The periodic entry point. The sizes are read under the lock but may change right after it, so
// they serve only for the log and for skipping the work when all three lists are empty.
void dlr_checkexpire(void)
{
    if (!dlr_engine.started)
        return;
    mutex_lock(dlr_engine.busy_lock);
    int ntrim = (int)dlr_engine.trimlist.size(), nexpires = (int)dlr_engine.list_expires.size(),
        nexpired = (int)dlr_engine.list_expired.size();
    mutex_unlock(dlr_engine.busy_lock);
    bool any = ntrim + nexpires + nexpired > 0;
    xlog(XLOG_FAC_DLR | (any ? XLOG_DEBUG : XLOG_DEBUG2), "%s: enter, trimlist size %d expires %d expired %d\n",
         __func__, ntrim, nexpires, nexpired);
    if (any)
        expire_lists(dlr_now());
    // Runs even when the lists are empty.
    dlr_parked_finish(nullptr, dlr_now());
}

// ---- Export -------------------------------------------------------------------------

static void open_tag(vbuf_t *out, const char *tag)
{
    vbuf_append(out, " <");
    vbuf_append(out, tag);
    vbuf_append(out, ">");
}

static void close_tag(vbuf_t *out, const char *tag)
{
    vbuf_append(out, "</");
    vbuf_append(out, tag);
    vbuf_append(out, ">\n");
}

// XML 1.0 has no way to write control bytes other than tab and line ends, not even as
// character references: a text with one goes out hex-encoded, as the import reads it.
static int needs_hex(const char *value)
{
    // Read as unsigned, bytes from 0x80 up, as in UTF-8 text, are not mistaken for control bytes.
    // With signed characters they would be negative and pass the test for less than 0x20.
    for (const unsigned char *p = (const unsigned char *)value; *p != '\0'; p++)
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')
            return 1;
    return 0;
}

// An absent or empty text produces no element, so the two look the same in the export.
static void field_text(vbuf_t *out, const char *tag, const char *value)
{
    if (value == nullptr || *value == '\0')
        return;
    if (needs_hex(value)) {
        vbuf_append(out, " <");
        vbuf_append(out, tag);
        vbuf_append(out, " encoding=\"hex\">");
        vbuf_appendhex(out, value);
        close_tag(out, tag);
        return;
    }
    open_tag(out, tag);
    vbuf_appendcdata(out, value);
    close_tag(out, tag);
}

// Zero is left out, so a missing element stands for 0.
static void field_number(vbuf_t *out, const char *tag, long long value)
{
    if (value == 0)
        return;
    open_tag(out, tag);
    vbuf_appendint64(out, value);
    close_tag(out, tag);
}

static const char *typed_text(typed_address_t *a)
{
    return a != nullptr && a->address != nullptr ? vbuf_tostring(a->address) : nullptr;
}

// REQUIRES: busy_lock (the record's members are read while no holder changes them).
static void export_one(vbuf_t *out, dlr_t *dlr)
{
    vbuf_append(out, "<dlr>\n");
    field_text(out, "id", dlr->id);
    // Written as a signed 32-bit number: a status with its top bit set appears as a negative
    // value. The same goes for the flags below.
    field_number(out, "status", (int32_t)dlr->status);
    field_number(out, "flags", (int32_t)dlr->flags);
    field_number(out, "created", dlr->created);
    field_number(out, "expires", dlr->expires);
    field_number(out, "expired", dlr->expired);
    field_number(out, "submitted", dlr->submitted);
    field_number(out, "donets", dlr->donets);
    field_text(out, "sourceaddr", dlr->sourceaddr);
    field_text(out, "sourceaddrin", typed_text(dlr->sourceaddrin));
    field_number(out, "sourceaddrton", dlr->sourceaddrin != nullptr ? dlr->sourceaddrin->ton : 0);
    field_number(out, "sourceaddrnpi", dlr->sourceaddrin != nullptr ? dlr->sourceaddrin->npi : 0);
    field_text(out, "destaddr", dlr->destaddr);
    field_text(out, "destaddrin", typed_text(dlr->destaddrin));
    field_number(out, "destaddrton", dlr->destaddrin != nullptr ? dlr->destaddrin->ton : 0);
    field_number(out, "destaddrnpi", dlr->destaddrin != nullptr ? dlr->destaddrin->npi : 0);
    field_text(out, "keyword", dlr->keyword);
    field_text(out, "keywordin", dlr->keywordin);
    field_text(out, "connectorname", dlr->connectorname);
    field_text(out, "route", dlr->route);
    field_text(out, "xusername", dlr->xusername);
    field_text(out, "dlraddress", dlr->dlraddress);
    field_text(out, "dlrpid", dlr->dlrpid);
    field_text(out, "pluginarg", dlr->pluginarg);
    field_text(out, "outconnector", dlr->outconnector);
    vbuf_append(out, "</dlr>\n");
}

// busy_lock is held for the whole export, file writes included, so other threads that need the
// records wait for it. The file stays open and belongs to the caller.
void dlr_export(FILE *fp)
{
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: enter\n", __func__);
    if (dlr_engine.started && fp != nullptr) {
        mutex_lock(dlr_engine.busy_lock);
        for (auto &e : dlr_engine.idmap) {
            vbuf_t out;
            vbuf_init0(&out);
            export_one(&out, e.second);
            fwrite(vbuf_tostring(&out), 1, (size_t)vbuf_length(&out), fp);
            vbuf_freeptr(&out);
        }
        mutex_unlock(dlr_engine.busy_lock);
    }
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: done\n", __func__);
}

// ---- Import -------------------------------------------------------------------------

// A legacy spool file waiting to be read by dlr_import.
struct dlr_fileinfo_t {
    // Needed again to unlink the file after reading, and also stored in the record made from it.
    dirinfo_t *dirinfo;
    std::string path;
};
// Filled by dlr_load and emptied in one go by dlr_import_spoolfiles.
static std::vector<dlr_fileinfo_t> dlr_load_list;

// Only remembers the path; the file is opened later by read_spool_file.
void dlr_load(const char *path, dirinfo_t *dirinfo)
{
    if (path == nullptr)
        return;
    dlr_load_list.push_back(dlr_fileinfo_t{dirinfo, path});
    periodic_log("stored DLR file name for loading", nullptr);
}

// The text fields of a spooled record file, by the name of their line.
static const struct {
    // These names are not the export's tags: "connector" and "username" here are "connectorname"
    // and "xusername" there.
    const char *name;
    char *dlr_t::*member;
} spool_text_fields[] = {
    {"sourceaddr", &dlr_t::sourceaddr}, {"destaddr", &dlr_t::destaddr},
    {"keyword", &dlr_t::keyword},       {"keywordin", &dlr_t::keywordin},
    {"connector", &dlr_t::connectorname}, {"route", &dlr_t::route},
    {"username", &dlr_t::xusername},    {"dlraddress", &dlr_t::dlraddress},
    {"dlrpid", &dlr_t::dlrpid},
};

// The leading decimal digits of value into *out; a value without digits leaves it alone.
template <typename T> static void leading_number(const std::string &value, T *out)
{
    // For example "12ab" gives 12, while "-5" and an empty value leave *out as it was.
    if (value.empty() || !isdigit((unsigned char)value[0]))
        return;
    long long n = 0;
    // The limit is tested before each digit, so n can pass 2^40 by one digit at most. It stays
    // below about 1.1e13 and cannot overflow, however long the digits run.
    for (size_t i = 0; i < value.size() && isdigit((unsigned char)value[i]) && n < (1LL << 40); i++)
        n = n * 10 + (value[i] - '0');
    *out = (T)n;
}

// Reads the next line of a spool file without its line ending; false at the end of the file.
static bool next_line(FILE *fp, char **line, size_t *cap, std::string *text)
{
    // getline enlarges the buffer as needed and reuses it for the next line. The caller starts
    // with null and 0 and frees it once after the last line.
    ssize_t n = getline(line, cap, fp);
    if (n < 0)
        return false;
    text->assign(*line, (size_t)n);
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    return true;
}

// One legacy spool record file: "name: value" lines.
static void read_spool_file(const dlr_fileinfo_t &file)
{
    FILE *fp = fopen(file.path.c_str(), "r");
    if (fp == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: could not open file %s\n", __func__, file.path.c_str());
        return;
    }
    // The id comes from the file name alone: "/spool/dlr-abc.1.dat" becomes "dlr-abc.1.dat", then
    // "abc.1.dat" without the prefix, and "abc" after the cut at the first dot.
    std::string base = file.path.substr(file.path.rfind('/') == std::string::npos ? 0 : file.path.rfind('/') + 1);
    if (base.rfind("dlr-", 0) == 0)
        base.erase(0, 4);
    base = base.substr(0, base.find('.'));
    dlr_t *dlr = dlr_create();
    dlr->id = xstrdup(base.c_str());
    dlr->filename = xstrdup(file.path.c_str());
    dlr->dirinfo = file.dirinfo;
    char *line = nullptr;
    size_t cap = 0;
    std::string text;
    while (next_line(fp, &line, &cap, &text)) {
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        // Only the first colon separates, so a value may contain more of them. One leading space
        // is dropped, and further ones belong to the value.
        std::string name = text.substr(0, colon), value = text.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (name == "status")
            leading_number(value, &dlr->status);
        else if (name == "flags") {
            leading_number(value, &dlr->flags);
            // Flags in DLR_FLAGS_PROCESS are not taken over from the file.
            dlr->flags &= ~DLR_FLAGS_PROCESS;
        } else if (name == "created")
            leading_number(value, &dlr->created);
        else if (name == "expires")
            leading_number(value, &dlr->expires);
        else if (name == "expired")
            leading_number(value, &dlr->expired);
        else if (name == "submitted")
            leading_number(value, &dlr->submitted);
        else if (name == "done")
            leading_number(value, &dlr->donets);
        else if (name == "destaddrin")
            typed_address_set(dlr->destaddrin, value.c_str(), dlr->destaddrin->ton, dlr->destaddrin->npi);
        else
            for (const auto &field : spool_text_fields)
                if (name == field.name) {
                    dlr_replace_text(&(dlr->*field.member), value.c_str());
                    break;
                }
    }
    free(line);
    fclose(fp);
    if (*dlr->id == '\0') {
        // A file named ".dat" names no record.
        dlr_free(dlr);
        return;
    }
    dlr->flags |= DLR_FLAG_CHANGED;
    dlr_save(dlr);
}

// The record of one run of '!' lines of "dlrs.dat"; fields in their order.
static dlr_t *dlrsdat_record(const std::vector<std::string> &f)
{
    // Without an id in the first field there is no record, and the caller saves nothing.
    if (f.empty() || f[0].empty())
        return nullptr;
    dlr_t *dlr = dlr_create();
    dlr->id = xstrdup(f[0].c_str());
    // Targets of fields 3 to 8 in file order, so field 4 lands in texts[1], the keyword. Around
    // them, field 0 is the id, 1 and 2 are the created and expires times, and 9 is the flags.
    char **texts[] = {&dlr->destaddr, &dlr->keyword, &dlr->keywordin, &dlr->connectorname, &dlr->route,
                      &dlr->xusername};
    // A short record is accepted: fields that are missing keep what dlr_create gave them, and so
    // do empty texts.
    for (size_t i = 0; i < f.size(); i++) {
        if (i == 1)
            leading_number(f[i], &dlr->created);
        else if (i == 2)
            leading_number(f[i], &dlr->expires);
        else if (i >= 3 && i <= 8 && !f[i].empty())
            dlr_replace_text(texts[i - 3], f[i].c_str());
        else if (i == 9)
            leading_number(f[i], &dlr->flags);
    }
    dlr->flags = (dlr->flags & ~DLR_FLAGS_PROCESS) | DLR_FLAG_CHANGED;
    // The format has no separate incoming address, so the destination serves for both, with type
    // and numbering plan 0.
    if (dlr->destaddr != nullptr)
        typed_address_set(dlr->destaddrin, dlr->destaddr, (mgp_addrton_t)0, (mgp_addrnpi_t)0);
    return dlr;
}

void dlr_import_dlrsdat(const char *dir)
{
    if (dir == nullptr)
        return;
    std::string path = std::string(dir) + "/dlrs.dat";
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return;
    std::vector<std::string> fields;
    // False between records. The first '!' line starts one and a line without '!' ends it, so
    // "!a", "!1", "!2" and a blank line give one record with three fields.
    bool inrecord = false;
    char *line = nullptr;
    size_t cap = 0;
    std::string text;
    while (next_line(fp, &line, &cap, &text)) {
        bool bang = !text.empty() && text[0] == '!';
        // Between records only a '!' line is accepted. Anything else ends the reading, while
        // records saved before it are kept.
        if (!inrecord) {
            if (!bang) {
                xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %s\n", __func__, path.c_str(),
                     text.c_str());
                break;
            }
            inrecord = true;
            fields.clear();
        }
        if (bang) {
            // Fields past the tenth are dropped, but still count as part of the record.
            if (fields.size() < 10)
                fields.push_back(text.substr(1));
            continue;
        }
        // The separator ends the record, early or not.
        dlr_t *dlr = dlrsdat_record(fields);
        if (dlr != nullptr)
            dlr_save(dlr);
        inrecord = false;
    }
    // End of file inside a record: only a complete one is kept.
    if (inrecord && fields.size() >= 10) {
        dlr_t *dlr = dlrsdat_record(fields);
        if (dlr != nullptr)
            dlr_save(dlr);
    }
    free(line);
    fclose(fp);
    // A read-only run has the records in memory only: the file stays for the next start.
    if (!spool_readonly)
        kax_unlink(path.c_str());
}

// When loading the database fails, -1 is returned before the spool files are touched, so they stay
// on the list and on disk.
int dlr_import(int convert)
{
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    if (dlr_db_loadall(!convert) != 0)
        return -1;
    dlr_import_spoolfiles(convert);
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: done\n", __func__);
    return 0;
}

void dlr_import_spoolfiles(int convert)
{
    // Records of the legacy files stay persistent only when converting.
    int persist = dlr_persist;
    // dlr_persist is global and governs the saves made while the files are read, so it is swapped
    // for this loop and restored at the end. An early return added in between would leave it
    // wrong.
    dlr_persist = convert;
    std::vector<dlr_fileinfo_t> files;
    // The swap empties the shared list, so a second call does not read the same files again.
    files.swap(dlr_load_list);
    for (const dlr_fileinfo_t &file : files) {
        read_spool_file(file);
        dirinfo_unlink(file.dirinfo, file.path.c_str());
        periodic_log("loaded DLR into the database", nullptr);
    }
    periodic_log(nullptr, nullptr);
    dlr_persist = persist;
}
