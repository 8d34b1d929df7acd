// The keyword store's front: keys, adding, getting, querying, removing, and the one
// record walk that both backends run for updates and reads.
#include "message/kwstore.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "connector/connector.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "store/kwstoredb.h"

// A record this large is a sign of a key that many messages share (a fixed sender and
// recipient); warned about every 1000 entries from here on.
#define KWSTORE_LARGE_RECORD 3000

// Static storage starts with both slots null, so every use tests its slot before calling through
// it.
static kwstore_core_t core;
// Read by connector threads while a refresh writes them.
static std::atomic<int> expires{KWSTORE_DEFAULT_EXPIRES};
static std::atomic<int> maxentries{KWSTORE_DEFAULT_MAXENTRIES};

void kwstore_set_core(const kwstore_core_t *table)
{
    // A NULL table empties both slots again instead of leaving the earlier functions in place.
    core = table != nullptr ? *table : kwstore_core_t{};
}

int kwstore_expires(void)
{
    return expires;
}

int kwstore_maxentries(void)
{
    return maxentries;
}

int kwstore_init(void)
{
    return kwstore_db_init();
}

void kwstore_refresh(dynconf3_t *dc3)
{
    // Both front settings are stored before the backend refreshes, so a backend that asks
    // kwstore_expires or kwstore_maxentries during its own refresh gets the new values.
    expires = (int)dynconf3_get_long_value(dc3, CONF_KWSTORE_EXPIRES, KWSTORE_DEFAULT_EXPIRES);
    maxentries =
        (int)dynconf3_get_long_value(dc3, CONF_KWSTORE_MAXENTRIES, KWSTORE_DEFAULT_MAXENTRIES);
    kwstore_db_refresh(dc3);
    xlog(XLOG_DEBUG, "%s: expires %d\n", __func__, (int)expires);
}

void kwstore_shutdown(void)
{
    kwstore_db_shutdown();
}

// ---- Keys --------------------------------------------------------------------------------

void kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source)
{
    if (key == nullptr)
        return;
    vbuf_init(key);
    // A missing address counts as empty text and the dash stays: source NULL with destination 200
    // gives "-200", while source 100 gives "100-200". Without use_source the key is just "200".
    if (use_source) {
        vbuf_append(key, source_in != nullptr ? source_in : "");
        vbuf_appendbyte(key, '-');
    }
    vbuf_append(key, dest_in != nullptr ? dest_in : "");
}

static bool is_cimd2(const connector_t *connector)
{
    // An unknown connector counts as not CIMD2, which makes the source part of the key.
    return connector != nullptr && connector->protocol == PROTOCOL_CIMD2;
}

int kwstore_use_source(connector_t *connector, const QE *qe, const char *kw_out)
{
    if (kw_out == nullptr)
        return !is_cimd2(connector);
    // With kw_out, the connector passed in is not consulted. The key has to equal the one built
    // when the message was queued, so the incoming connector is looked up by the name kept in the
    // message. If the name, the slot or the connector is missing, the source is used.
    const char *name = qe != nullptr ? qe_option_get(qe, MGP_KEY_CONNECTOR) : nullptr;
    connector_t *in = name != nullptr && core.getbyname != nullptr ? core.getbyname(name) : nullptr;
    return !is_cimd2(in);
}

static connector_t *connector_of(connectorchild_t *cc)
{
    return cc != nullptr ? cc->connector : nullptr;
}

static const char *shown(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// ---- Adding ------------------------------------------------------------------------------

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out)
{
    static const char fn[] = "kwstore_add";
    if (qe == nullptr || (qe->flags & QE_FLAG_KWSTORE_FAILED))
        return -1;
    // The key is built from the original addresses, since those are what a client names later; the
    // addresses as sent are only stored in the entry.
    const char *source_in = qe_option_get(qe, MGP_KEY_ORIGSOURCEADDR);
    const char *dest_in = qe_option_get(qe, MGP_KEY_ORIGDESTADDR);
    const char *kw = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: id %s source `%s' dest `%s' kw `%s' kw_out `%s'\n", fn, id,
         shown(source_in), shown(dest_in), shown(kw), shown(kw_out));
    int use_source = kwstore_use_source(connector_of(cc), qe, kw_out);
    // The source is required only when it is part of the key. This return leaves the message's
    // flags alone, unlike a backend failure further down.
    if ((use_source && source_in == nullptr) || dest_in == nullptr)
        return -1;

    kwentry_t *entry = kwentry_create();
    kwstore_build_key(&entry->key, source_in, dest_in, use_source);
    vbuf_append(&entry->qeid_s, id);
    entry->source_out = xstrdup(source_out);
    entry->dest_out = xstrdup(dest_out);
    entry->kw = xstrdup(kw);
    // At queueing kw_out is NULL, and kwstore_query reads that as still queued; the later call
    // with the SMSC's id turns the entry into a forwarded one.
    entry->kw_out = xstrdup(kw_out);
    entry->sent_at = time(nullptr);
    int dlr = qe_option_getint(qe, MGP_KEY_DLR, 0);
    // A negative DLR value is stored as 0, the same as no value.
    entry->dlr = dlr > 0 ? dlr : 0;

    int result = kwstore_db_add(entry, source_in, dest_in, kw, use_source);
    if (result != 0)
        qe->flags |= QE_FLAG_KWSTORE_FAILED;
    // The entry is freed on success and on failure alike, so it stays owned by this function
    // throughout.
    kwentry_free(entry);
    return result;
}

// ---- Getting and querying ----------------------------------------------------------------

pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
    int use_source = kwstore_use_source(connector_of(cc), nullptr, nullptr);
    // A missing destination must return before the debug line below, which prints dest_in without
    // going through shown.
    if ((use_source && source_in == nullptr) || dest_in == nullptr)
        return nullptr;
    pbuf_t *entries = kwstore_db_get(source_in, dest_in, kw_in, use_source);
    xlog(XLOG_DEBUG, "%s: source `%s' dest `%s' kw `%s' found %d records\n", __func__,
         shown(source_in), dest_in, shown(kw_in), pbuf_size(entries));
    return entries;
}

pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, std::vector<dlr_messageinfo_t *> **forwarded,
                      int deleteit)
{
    pbuf_t *entries = kwstore_get(cc, sourceaddr, destaddr, kw);
    pbuf_t *queued = nullptr;
    int nforwarded = 0;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *entry = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (entry == nullptr)
            continue;
        // An SMSC id means the message has left the queues, so with a list to fill it is reported
        // there and skips the deletion below.
        if (entry->kw_out != nullptr && forwarded != nullptr) {
            if (*forwarded == nullptr)
                *forwarded = new std::vector<dlr_messageinfo_t *>();
            (*forwarded)->push_back(dlr_messageinfo_create_from_kwentry(entry));
            nforwarded++;
            continue;
        }
        // Deletion goes by the gateway id, since kw is only the id the sender knows.
        if (deleteit && core.delete_qe != nullptr)
            core.delete_qe(cc, vbuf_notnull(&entry->qeid_s));
        if (queued == nullptr)
            queued = pbuf_create(4, 0, nullptr);
        // The text is copied because the entries are freed before returning. A missing kw becomes
        // an empty string, so the array still holds one element per message.
        pbuf_append(queued, xstrdup(entry->kw != nullptr ? entry->kw : ""));
    }
    xlog(XLOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", __func__, pbuf_size(queued),
         nforwarded);
    pbuf_free(entries);
    return queued;
}

// ---- Removing ----------------------------------------------------------------------------

void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in)
{
    int use_source = kwstore_use_source(connector, nullptr, nullptr);
    // In kwstore_get a missing kw_in stands for every entry under the addresses; here it ends the
    // call, so a removal always names one id.
    if ((use_source && source_in == nullptr) || dest_in == nullptr || kw_in == nullptr)
        return;
    kwstore_db_remove(source_in, dest_in, kw_in, use_source);
}

// ---- One stored record -------------------------------------------------------------------

static void kwentry_free_element(void *entry)
{
    // Adapts kwentry_free to the untyped element pointer that the array hands to its free
    // function.
    kwentry_free(static_cast<kwentry_t *>(entry));
}

static void collect(pbuf_t **found, const kwentry_t *entry)
{
    // Without an output array the caller still learns of the match through the return value; only
    // the copy is skipped.
    if (found == nullptr)
        return;
    if (*found == nullptr)
        *found = pbuf_create(4, 0, kwentry_free_element);
    // A clone is stored because kwstore_process_record frees the entries it read before it
    // returns.
    pbuf_append(*found, kwentry_clone(entry));
}

int kwstore_process_record(void *dbarg, int cmd, const vbuf_t *key, const char *kw_in,
                           const kwentry_t *kwentry_in, pbuf_t **found)
{
    static const char fn[] = "kwstore_process_record";
    const char *keytext = vbuf_notnull(key);
    xlog(XLOG_DEBUG2, "%s: cmd=%d key `%s' kw `%s'\n", fn, cmd, keytext, shown(kw_in));
    pbuf_t *entries = kwstore_db_get_entries(dbarg, key);
    if (entries == nullptr) {
        xlog(XLOG_DEBUG, "%s: get failed, cmd=%d key `%s'\n", fn, cmd, keytext);
        // An absent record counts as no match, and an update does not create one.
        return 0;
    }
    int size = pbuf_size(entries);
    xlog(XLOG_DEBUG, "%s: get ok, cmd=%d key `%s' size=%d\n", fn, cmd, keytext, size);
    // The size is the one read, before cmd changes anything: 3000 and 4000 warn, 3500 does not.
    if (size >= KWSTORE_LARGE_RECORD && size % 1000 == 0)
        xlog(XLOG_WARNING, "%s: large kwentries for key %s, size=%d\n", fn, keytext, size);

    vbuf_t record;
    vbuf_init0(&record);
    int matched = 0;
    bool changed = false;
    // The record is rebuilt entry by entry and written once at the end. With ids A, B, C, removing
    // B packs A and C; if B was the only entry, the buffer stays empty and the key is deleted. The
    // loop does not stop at the first match, so entries sharing an id are all handled.
    if (kw_in != nullptr) {
        for (int i = 0; i < size; i++) {
            auto *entry = static_cast<kwentry_t *>(pbuf_getat(entries, i));
            if (entry == nullptr)
                continue;
            if (entry->kw == nullptr || strcmp(entry->kw, kw_in) != 0) {
                // Entries with another id are packed again unchanged, because the write replaces
                // the whole record and would lose whatever is left out.
                storage_pack_kwentry(&record, entry);
                continue;
            }
            xlog(XLOG_DEBUG, "%s: kw match `%s'\n", fn, kw_in);
            matched = 1;
            if (cmd == PROCESS_REMOVE) {
                changed = true;
            } else if (cmd == PROCESS_UPDATE) {
                // The new entry takes the place of the old one, so the order in the record is
                // kept. Without kwentry_in the old entry is packed again.
                storage_pack_kwentry(&record, kwentry_in != nullptr ? kwentry_in : entry);
                changed = true;
            } else {
                storage_pack_kwentry(&record, entry);
                if (cmd == PROCESS_GET)
                    collect(found, entry);
            }
        }
    } else if (cmd == PROCESS_REMOVE) {
        changed = true; // every entry goes: the key is deleted
    } else if (cmd == PROCESS_GET) {
        for (int i = 0; i < size; i++)
            if (pbuf_getat(entries, i) != nullptr)
                collect(found, static_cast<kwentry_t *>(pbuf_getat(entries, i)));
    }
    // An id that was not found leaves changed false, so the stored record is not touched.
    if (changed && cmd != PROCESS_GET && kwstore_db_update_record(dbarg, key, &record) != 0)
        xlog(XLOG_WARNING, "%s: could not write back key `%s'\n", fn, keytext);
    vbuf_freeptr(&record);
    pbuf_free(entries);
    return matched;
}
