// THROTTLE sections: at most LIMIT messages with the same values of chosen options within
// TIMESPAN. Each key keeps a ring of the times of its recent messages; a ring slot stands
// for a group of limit2 messages when LIMIT is above 256, so memory per key stays bounded.
// The rings live in memory and in a LevelDB database per section (CBOR records), so the
// limits hold across restarts.
#include <openssl/evp.h>

#include <cbor.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/throttle.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/profiling.h"
#include "runtime/vbufappend.h"
#include "store/ldb.h"

enum throttling_mode_t {
    TM_DEALERS_CHOICE = 0,
    TM_REJECT = 1,
    TM_DELAY = 2,
    TM_LOG = 3,
    TM_DROP = 4,
    TM_REROUTE = 5,
};

#define THROTTLING_KEYLEN 32
#define THROTTLING_MAX_SLOTS 256
#define THROTTLING_MAX_LIMIT 65536
#define THROTTLING_MAX_KEYS 255
#define THROTTLING_MAX_TIMESPAN 604800
// Time budget of one disk trim pass.
#define THROTTLING_TRIM_BUDGET_NSECS 10000

struct throttling_entry_t {
    uint8_t next = 0;    // slot written next; the oldest one once the ring is full
    uint8_t counter = 0; // messages in the current slot's group, modulo limit2
    uint16_t limit = 1, limit2 = 1;
    std::vector<uint64_t> timestamps; // epoch seconds; 0: empty
};

struct throttling_config_t {
    std::string name;
    int mode = TM_DEALERS_CHOICE;
    int limit = 1, limit2 = 1;
    std::vector<int> keys;
    int timespan = 0;
    std::unordered_map<std::string, throttling_entry_t> entries; // by 32-byte key
    leveldb_t *db = nullptr;
    time_t irrelevant_at = 0;
    std::string reason;
    std::string reroute_to;
    mutex_t *lock = nullptr;
    vbuf_t logname; // the section's throttle log
    std::atomic<bool> valid{false}; // false once its settings failed: checks then pass
    std::string trim_from; // where the next disk trim pass starts
};

// Sections live until throttling_shutdown, so a pointer found by name stays usable after
// the registry lock is released even while a reload appends or invalidates sections.
static std::mutex registry_lock;
static std::vector<throttling_config_t *> sections;
static std::shared_ptr<const std::vector<std::string>> global_in, global_out;

throttling_ops_t throttling_ops;

static const char *verdict_name(int verdict)
{
    switch (verdict) {
    case THROTTLING_PASS: return "PASS";
    case THROTTLING_REJECT: return "REJECT";
    case THROTTLING_DROP: return "DROP";
    case THROTTLING_REROUTE: return "REROUTE";
    }
    return "unknown";
}

static const char *mode_name(int mode)
{
    switch (mode) {
    case TM_DEALERS_CHOICE: return "DEALERS CHOICE";
    case TM_REJECT: return "REJECT";
    case TM_DELAY: return "DELAY";
    case TM_LOG: return "LOG";
    case TM_DROP: return "DROP";
    case TM_REROUTE: return "REROUTE";
    }
    return "unknown";
}

void throttling_result_init(throttling_result_t *result)
{
    if (result == nullptr)
        return;
    result->delay = 0;
    vbuf_init0(&result->status_info_text);
    vbuf_init0(&result->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *result)
{
    if (result == nullptr)
        return;
    vbuf_freeptr(&result->status_info_text);
    vbuf_freeptr(&result->reroute_to);
}

static void set_text(vbuf_t *buf, const std::string &text)
{
    vbuf_freeptr(buf);
    vbuf_init0(buf);
    vbuf_append2(buf, text.data(), (int)text.size());
}

// ---- Configuration -------------------------------------------------------------------

static void free_value(void *v)
{
    vbuf_destroy((vbuf_t *)v);
}

// Every value of a key of the section, in order.
static std::vector<std::string> values_of(conf_section_t *section, conf_name_t name)
{
    std::vector<std::string> out;
    pbuf_t *values = pbuf_create(2, 2, free_value);
    dynconf3_section_append_pbuf(section, name, CONF_TYPE_STRING, values);
    for (int i = 0; i < pbuf_size(values); i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        out.emplace_back(vbuf_notnull(v), (size_t)vbuf_length(v));
    }
    pbuf_free(values);
    return out;
}

// Items separated by commas and/or blanks.
static std::vector<std::string> split_items(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t'))
            i++;
        size_t start = i;
        while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t')
            i++;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

static throttling_config_t *find_section_locked(const char *name)
{
    for (throttling_config_t *tc : sections)
        if (tc->name == name)
            return tc;
    return nullptr;
}

static throttling_config_t *find_section(const char *name)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    throttling_config_t *tc = find_section_locked(name);
    return tc != nullptr && tc->valid ? tc : nullptr;
}

// LIMIT as a ring of limit slots of limit2 messages each, limit at most 256.
static void throttling_config_set_limit(throttling_config_t *tc, long value)
{
    static const char fn[] = "throttling_config_set_limit";
    if (value > THROTTLING_MAX_LIMIT) {
        xlog(XLOG_WARNING, "%s: throttle section `%s' has invalid LIMIT value %ld, lowered to 65536\n",
             fn, tc->name.c_str(), value);
        value = THROTTLING_MAX_LIMIT;
    }
    // A ring needs a slot; LIMIT 0 would leave none to compare with.
    if (value < 1) {
        xlog(XLOG_WARNING, "%s: throttle section `%s' has invalid LIMIT value %ld, raised to 1\n",
             fn, tc->name.c_str(), value);
        value = 1;
    }
    if (value <= THROTTLING_MAX_SLOTS) {
        tc->limit = (int)value;
        tc->limit2 = 1;
    } else {
        long best = 0, best_rem = 0;
        for (long d = value / THROTTLING_MAX_SLOTS; d <= 255; d++) {
            if (d == 0 || value / d > THROTTLING_MAX_SLOTS)
                continue;
            if (value / d < d)
                break;
            long rem = value % d;
            if (best == 0 || rem < best_rem) {
                best = d;
                best_rem = rem;
            }
            if (rem == 0)
                break;
        }
        // Near 65536 no resolution up to 255 gives 256 slots or fewer: take the smallest
        // that does (65536 gives 256 slots of 256).
        if (best == 0)
            best = (value + THROTTLING_MAX_SLOTS - 1) / THROTTLING_MAX_SLOTS;
        tc->limit = (int)(value / best);
        tc->limit2 = (int)best;
    }
    if (tc->limit * tc->limit2 <= THROTTLING_MAX_SLOTS) {
        tc->limit *= tc->limit2;
        tc->limit2 = 1;
    }
    if (tc->limit2 < 2)
        xlog(XLOG_DEBUG, "%s: throttle section `%s' uses limit %d\n", fn, tc->name.c_str(),
             tc->limit);
    else
        xlog(XLOG_DEBUG2, "%s: will use resolution %d in %d steps for a combined limit of %d\n",
             fn, tc->limit2, tc->limit, tc->limit * tc->limit2);
}

static int parse_mode(throttling_config_t *tc, const std::string &mode)
{
    static const char fn[] = "throttling_config_init";
    const char *name = tc->name.c_str();
    tc->reroute_to.clear();
    if (mode.empty())
        tc->mode = TM_DEALERS_CHOICE;
    else if (mode == "REJECT")
        tc->mode = TM_REJECT;
    else if (mode == "DELAY")
        tc->mode = TM_DELAY;
    else if (mode == "LOG")
        tc->mode = TM_LOG;
    else if (mode == "DROP")
        tc->mode = TM_DROP;
    else if (mode == "REROUTE") {
        xlog(XLOG_WARNING,
             "%s: throttle section `%s' uses REROUTE, but the syntax is MODE=REROUTE:targetConnector\n",
             fn, name);
        return -1;
    } else if (mode.rfind("REROUTE:", 0) == 0) {
        std::string target = mode.substr(8);
        if (target.empty()) {
            xlog(XLOG_WARNING, "%s: throttle section `%s' uses REROUTE without any target after ':'.\n",
                 fn, name);
            return -1;
        }
        if (connector_getbyname(target.c_str()) == nullptr) {
            xlog(XLOG_WARNING,
                 "%s: throttle section `%s' uses REROUTE with target `%s', but that connector does not exist.\n",
                 fn, name, target.c_str());
            return -1;
        }
        tc->mode = TM_REROUTE;
        tc->reroute_to = target;
    } else {
        xlog(XLOG_WARNING, "%s: unknown MODE `%s' in throttle section `%s'\n", fn, mode.c_str(), name);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: throttle section `%s' will use mode `%s'\n", fn, name, mode_name(tc->mode));
    return 0;
}

static int parse_keys(throttling_config_t *tc, const std::vector<std::string> &values)
{
    static const char fn[] = "throttling_config_init";
    std::vector<int> keys;
    for (const std::string &v : values) {
        for (const std::string &item : split_items(v)) {
            int key = mgp_getkey(item.c_str());
            if (key <= 0) {
                xlog(XLOG_DEBUG2, "%s: throttle `%s' configured with unknown key `%s'\n", fn,
                     tc->name.c_str(), item.c_str());
                return -1;
            }
            if (keys.size() >= THROTTLING_MAX_KEYS) {
                xlog(XLOG_WARNING, "%s: too many keys given for throttle section `%s'\n", fn,
                     tc->name.c_str());
                return -1;
            }
            keys.push_back(key);
        }
    }
    if (keys.empty()) {
        xlog(XLOG_ERROR, "%s: no keys given for throttle section `%s'\n", fn, tc->name.c_str());
        return 0;
    }
    tc->keys = keys;
    return 0;
}

static int parse_timespan(throttling_config_t *tc, const std::vector<std::string> &values)
{
    static const char fn[] = "throttling_config_init";
    const char *name = tc->name.c_str();
    std::string text = values.empty() ? "" : values.back();
    int64_t vals[2] = {0, 0};
    int nvals = 1;
    char unit = 0;
    if (values.size() > 1) {
        xlog(XLOG_WARNING, "%s: invalid TIMESPAN value `%s' for throttle section `%s'\n", fn,
             text.c_str(), name);
        return -1;
    }
    if (!text.empty()) {
        if (dynconf_parse_rotate_values("TIMESPAN", text.c_str(), vals, &nvals, &unit) != 0)
            return -1;
        if (nvals != 1 || std::strchr("sSmMhHdDwW", unit == 0 ? 's' : unit) == nullptr) {
            xlog(XLOG_WARNING, "%s: invalid TIMESPAN value `%s' for throttle section `%s'\n", fn,
                 text.c_str(), name);
            return -1;
        }
    }
    int64_t secs = vals[0] * dynconf_time_unit(unit);
    if (secs > THROTTLING_MAX_TIMESPAN) {
        xlog(XLOG_INFO, "%s: invalid TIMESPAN value `%s' for throttle section `%s', lowered to 1 week\n",
             fn, text.c_str(), name);
        secs = THROTTLING_MAX_TIMESPAN;
    }
    // Below a minute only when asked for in seconds: a bare number reads as a slip.
    if (secs < 60 && unit != 's' && unit != 'S')
        secs = 60;
    tc->timespan = (int)secs;
    xlog(XLOG_DEBUG, "%s: throttle section `%s' uses timespan %d seconds\n", fn, name, tc->timespan);
    return 0;
}

static std::string db_name(const std::string &name)
{
    std::string s = "throttle-" + name;
    std::replace(s.begin(), s.end(), '/', '-');
    return s;
}

static void throttling_config_free(throttling_config_t *tc)
{
    ldb_close(tc->db);
    mutex_destroy(tc->lock);
    vbuf_freeptr(&tc->logname);
    delete tc;
}

static void throttling_config_init(const char *name, conf_section_t *section, void *)
{
    static const char fn[] = "throttling_config_init";
    throttling_config_t *tc;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        tc = find_section_locked(name);
        if (tc == nullptr) {
            tc = new throttling_config_t();
            tc->name = name;
            tc->lock = mutex_create();
            vbuf_init0(&tc->logname);
            vbuf_append(&tc->logname, name);
            tc->db = ldb_open(db_name(tc->name).c_str());
            sections.push_back(tc);
        }
    }
    mutex_lock(tc->lock);
    std::vector<std::string> modes = values_of(section, CONF_THROTTLE_MODE);
    int rc = parse_mode(tc, modes.empty() ? "" : modes.back());
    if (rc == 0)
        rc = parse_keys(tc, values_of(section, CONF_THROTTLE_KEYS));
    if (rc == 0)
        rc = parse_timespan(tc, values_of(section, CONF_THROTTLE_TIMESPAN));
    if (rc == 0) {
        throttling_config_set_limit(tc, (long)dynconf3_section_get_long_value(section, CONF_THROTTLE_LIMIT, 1));
        std::vector<std::string> reasons = values_of(section, CONF_THROTTLE_REASON);
        tc->reason = reasons.empty() ? "" : reasons.back();
        vbuf_t span;
        vbuf_init0(&span);
        vbuf_append_human_delta_time(&span, tc->timespan);
        std::string keynames;
        for (int key : tc->keys) {
            char buf[MGP_KEYWORD_BUFSIZE];
            if (!keynames.empty())
                keynames += ", ";
            keynames += mgp_getkeyword2(key, buf);
        }
        std::string target = tc->mode == TM_REROUTE ? " (with target `" + tc->reroute_to + "')" : "";
        int allowed = tc->limit * tc->limit2;
        int nkeys = (int)tc->keys.size();
        xlog_throttle(&tc->logname, XLOG_INFO,
                      "Using mode `%s'%s allowing %d message%s over %s, using %d message option%s: %s\n",
                      mode_name(tc->mode), target.c_str(), allowed, allowed > 1 ? "s" : "",
                      vbuf_notnull(&span), nkeys, nkeys < 2 ? "" : "s", keynames.c_str());
        vbuf_freeptr(&span);
    }
    tc->valid = rc == 0;
    mutex_unlock(tc->lock);
    if (rc != 0)
        xlog(XLOG_WARNING, "%s: removing invalid throttle `%s'\n", fn, name);
}

static std::shared_ptr<const std::vector<std::string>> global_list(dynconf3_t *dc3, conf_name_t key)
{
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, key, &value);
    auto names = std::make_shared<std::vector<std::string>>(
            split_items(std::string(vbuf_notnull(value), (size_t)vbuf_length(value))));
    vbuf_destroy(value);
    return names;
}

int throttling_init(dynconf3_t *dc3)
{
    dynconf3_foreach_section(dc3, CONF_SECTION_THROTTLE, throttling_config_init, nullptr);
    auto in = global_list(dc3, CONF_THROTTLE_IN);
    auto out = global_list(dc3, CONF_THROTTLE_OUT);
    std::lock_guard<std::mutex> guard(registry_lock);
    global_in = in;
    global_out = out;
    return 0;
}

void throttling_shutdown(void)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    for (throttling_config_t *tc : sections)
        throttling_config_free(tc);
    sections.clear();
    global_in.reset();
    global_out.reset();
}

// ---- Records -------------------------------------------------------------------------

// The ring's times from the oldest to the newest.
static std::vector<uint64_t> entry_times(const throttling_entry_t &e)
{
    std::vector<uint64_t> times;
    for (int i = 0; i < e.limit; i++) {
        uint64_t ts = e.timestamps[(size_t)((e.next + i) % e.limit)];
        if (ts != 0)
            times.push_back(ts);
    }
    return times;
}

static uint64_t entry_newest(const throttling_entry_t &e)
{
    return e.timestamps[(size_t)((e.next + e.limit - 1) % e.limit)];
}

static void add_pair(cbor_item_t *map, const char *key, cbor_item_t *value)
{
    cbor_map_add(map, (struct cbor_pair){.key = cbor_move(cbor_build_string(key)),
                                         .value = cbor_move(value)});
}

static void entry_write(throttling_config_t *tc, const std::string &key, const throttling_entry_t &e)
{
    std::vector<uint64_t> times = entry_times(e);
    cbor_item_t *map = cbor_new_indefinite_map();
    cbor_item_t *array = cbor_new_definite_array(times.size());
    for (uint64_t ts : times)
        cbor_array_push(array, cbor_move(cbor_build_uint64(ts)));
    add_pair(map, "times", array);
    if (e.limit2 > 1 && e.counter != 0)
        add_pair(map, "counter", cbor_build_uint16(e.counter));
    if (e.limit2 > 1)
        add_pair(map, "limit2", cbor_build_uint16(e.limit2));
    unsigned char *buf = nullptr;
    size_t bufsize = 0;
    size_t len = cbor_serialize_alloc(map, &buf, &bufsize);
    cbor_decref(&map);
    // A write that fails costs the counter its restart safety, not the message.
    if (len > 0)
        ldb_update_record3(tc->db, key.data(), (int)key.size(), buf, (int)len);
    free(buf);
}

static void entry_init(throttling_entry_t *e, int limit, int limit2)
{
    e->next = 0;
    e->counter = 0;
    e->limit = (uint16_t)limit;
    e->limit2 = (uint16_t)limit2;
    e->timestamps.assign((size_t)limit, 0);
}

// The largest record entry_write makes: an indefinite map with "times" (an array of up to
// THROTTLING_MAX_SLOTS 8-byte integers), "counter" and "limit2" (16-bit each), and the break.
#define THROTTLING_RECORD_MAX                                                                   \
    (1 + (1 + 5) + 3 + THROTTLING_MAX_SLOTS * 9 + (1 + 7) + 3 + (1 + 6) + 3 + 1)

// Walks one CBOR item from *pos and checks that every length it declares fits the bytes
// left: libcbor allocates a definite array or map for its declared count before it reads the
// items, so five bytes could ask it for gigabytes. Returns false for any malformed item.
static bool cbor_item_fits(const unsigned char *data, size_t len, size_t *pos, int depth)
{
    if (depth > 8 || *pos >= len)
        return false;
    unsigned char head = data[(*pos)++];
    int major = head >> 5, info = head & 0x1f;
    uint64_t arg = info;
    if (info >= 24 && info <= 27) {
        size_t n = (size_t)1 << (info - 24);
        if (len - *pos < n)
            return false;
        arg = 0;
        for (size_t i = 0; i < n; i++)
            arg = (arg << 8) | data[(*pos)++];
    } else if (info >= 28 && info <= 30) {
        return false;
    }
    size_t left = len - *pos;
    if (info == 31) {
        if (major == 0 || major == 1 || major == 6 || major == 7)
            return false; // a break is only read inside an indefinite item, below
        for (;;) {
            if (*pos >= len)
                return false;
            if (data[*pos] == 0xff) {
                (*pos)++;
                return true;
            }
            if ((major == 2 || major == 3) && (data[*pos] >> 5) != major)
                return false;
            int items = major == 5 ? 2 : 1;
            for (int i = 0; i < items; i++)
                if (!cbor_item_fits(data, len, pos, depth + 1))
                    return false;
        }
    }
    switch (major) {
    case 2:
    case 3:
        if (arg > left)
            return false;
        *pos += (size_t)arg;
        return true;
    case 4:
    case 5: {
        // Every item takes at least one byte.
        uint64_t items = major == 5 ? arg * 2 : arg;
        if (arg > left || items > left)
            return false;
        for (uint64_t i = 0; i < items; i++)
            if (!cbor_item_fits(data, len, pos, depth + 1))
                return false;
        return true;
    }
    case 6:
        return cbor_item_fits(data, len, pos, depth + 1);
    default:
        return true;
    }
}

// A stored record as an entry of the section's sizes; false when it is no CBOR map, or not a
// record that entry_write could have made.
static bool entry_decode(const throttling_config_t *tc, const unsigned char *data, size_t len,
                         throttling_entry_t *e)
{
    size_t pos = 0;
    if (len > THROTTLING_RECORD_MAX || !cbor_item_fits(data, len, &pos, 0) || pos != len) {
        xlog(XLOG_WARNING, "%s: throttle section `%s' has a malformed record of %zu bytes, "
                           "ignored\n",
             __func__, tc->name.c_str(), len);
        return false;
    }
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(data, len, &res);
    if (item == nullptr)
        return false;
    if (!cbor_isa_map(item)) {
        cbor_decref(&item);
        return false;
    }
    entry_init(e, tc->limit, tc->limit2);
    struct cbor_pair *pairs = cbor_map_handle(item);
    for (size_t i = 0; i < cbor_map_size(item); i++) {
        cbor_item_t *k = pairs[i].key, *v = pairs[i].value;
        if (!cbor_isa_string(k) || !cbor_string_is_definite(k))
            continue;
        std::string name((const char *)cbor_string_handle(k), cbor_string_length(k));
        if (name == "times" && cbor_isa_array(v)) {
            std::vector<uint64_t> times;
            for (size_t j = 0; j < cbor_array_size(v); j++) {
                cbor_item_t *t = cbor_array_get(v, j);
                if (cbor_isa_uint(t))
                    times.push_back(cbor_get_int(t));
                cbor_decref(&t);
            }
            size_t skip = times.size() > (size_t)e->limit ? times.size() - (size_t)e->limit : 0;
            size_t n = 0;
            for (size_t j = skip; j < times.size(); j++)
                e->timestamps[n++] = times[j];
            e->next = (uint8_t)(n % (size_t)e->limit);
        } else if (name == "counter" && cbor_isa_uint(v)) {
            e->counter = (uint8_t)cbor_get_int(v);
            xlog(XLOG_DEBUG2, "%s: restored counter %d\n", __func__, e->counter);
        } else if (name == "limit2" && cbor_isa_uint(v)) {
            uint64_t l2 = cbor_get_int(v);
            // A resolution no section can have is not from us: keep the section's.
            if (l2 >= 1 && l2 <= 255)
                e->limit2 = (uint16_t)l2;
            xlog(XLOG_DEBUG2, "%s: restored limit2 %d\n", __func__, e->limit2);
        }
    }
    if (e->counter >= e->limit2)
        e->counter = 0;
    cbor_decref(&item);
    return true;
}

// Counts one message that is within the limit.
static void entry_add_ts(throttling_entry_t *e, uint64_t now)
{
    if (e->limit2 > 1) {
        uint8_t found = e->counter;
        e->counter = (uint8_t)((e->counter + 1) % e->limit2);
        if (found != 0)
            return;
    }
    e->timestamps[e->next] = now;
    e->next = (uint8_t)((e->next + 1) % e->limit);
}

// The ring rebuilt for the section's current sizes: the old history replayed oldest first,
// each slot standing for its group of old-resolution messages (the newest one for the
// messages counted in it so far); the newest history wins where the new ring is smaller.
static void entry_resize(throttling_entry_t *e, int limit, int limit2)
{
    throttling_entry_t old = *e;
    entry_init(e, limit, limit2);
    std::vector<uint64_t> times = entry_times(old);
    for (size_t i = 0; i < times.size(); i++) {
        int group = old.limit2;
        if (i + 1 == times.size() && old.limit2 > 1 && old.counter != 0)
            group = old.counter;
        for (int m = 0; m < group; m++)
            entry_add_ts(e, times[i]);
    }
}

// ---- Checks --------------------------------------------------------------------------

// The values of the section's options, each prefixed by its length so that no two
// different sets of values hash alike ("a/" + "b" against "a" + "/b").
static std::string message_key(const throttling_config_t *tc, const QE *qe)
{
    std::string text;
    for (int key : tc->keys) {
        int len = 0;
        const char *v = qe != nullptr ? qe_option_get2(qe, key, &len) : nullptr;
        if (v == nullptr || len < 0)
            len = 0;
        unsigned char prefix[4] = {(unsigned char)(len >> 24), (unsigned char)(len >> 16),
                                   (unsigned char)(len >> 8), (unsigned char)len};
        text.append((const char *)prefix, 4);
        text.append(v != nullptr ? v : "", (size_t)len);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(text.data(), text.size(), md, &mdlen, EVP_sha256(), nullptr);
    return std::string((const char *)md, THROTTLING_KEYLEN);
}

static std::string describe(const QE *qe)
{
    std::string d = "message";
    struct part { const char *label; int key; };
    std::string id = qe != nullptr ? qe_id_s(qe) : "";
    if (!id.empty())
        d += " id " + id;
    for (part p : {part{" sent by ", MGP_KEY_USERNAME}, part{" from ", MGP_KEY_SOURCEADDR},
                   part{" to ", MGP_KEY_DESTADDR}}) {
        int len = 0;
        const char *v = qe != nullptr ? qe_option_get2(qe, p.key, &len) : nullptr;
        if (v != nullptr && len > 0)
            d += p.label + std::string(v, (size_t)len);
    }
    return d;
}

static std::string time_text(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_appendtm(&b, &tm, ' ');
    std::string s(vbuf_notnull(&b), (size_t)vbuf_length(&b));
    vbuf_freeptr(&b);
    return s;
}

static std::string duration_text(int64_t secs)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append_human_delta_time(&b, secs);
    std::string s(vbuf_notnull(&b), (size_t)vbuf_length(&b));
    vbuf_freeptr(&b);
    return s;
}

// REQUIRES: tc->lock.
static throttling_entry_t *entry_get(throttling_config_t *tc, const std::string &key)
{
    auto it = tc->entries.find(key);
    if (it == tc->entries.end()) {
        throttling_entry_t e;
        vbuf_t value;
        vbuf_init0(&value);
        int rc = ldb_read_vbuf2(tc->db, key.data(), (int)key.size(), &value);
        const unsigned char *k = (const unsigned char *)key.data();
        xlog(XLOG_DEBUG2, "%s: reading record from db at %p with key %02x%02x... (size %d) returned %d bytes\n",
             __func__, (void *)tc->db, k[0], k[1], (int)key.size(), vbuf_length(&value));
        // A record that cannot be read or decoded starts the key afresh.
        if (rc != 0 || vbuf_length(&value) == 0 ||
            !entry_decode(tc, (const unsigned char *)vbuf_notnull(&value), (size_t)vbuf_length(&value), &e))
            entry_init(&e, tc->limit, tc->limit2);
        vbuf_freeptr(&value);
        it = tc->entries.emplace(key, std::move(e)).first;
    }
    throttling_entry_t *e = &it->second;
    if (e->limit != tc->limit || e->limit2 != tc->limit2)
        entry_resize(e, tc->limit, tc->limit2);
    return e;
}

static int check_section(throttling_config_t *tc, QE *qe, int incoming, time_t now,
                         throttling_result_t *result)
{
    mutex_lock(tc->lock);
    if (!tc->valid) {
        mutex_unlock(tc->lock);
        return THROTTLING_PASS;
    }
    std::string key = message_key(tc, qe);
    throttling_entry_t *e = entry_get(tc, key);
    // The counters must outlive a restart, so they hold wall-clock stamps. After the clock
    // stepped back, stamps from before the step lie in the future and would hold the key
    // for the step and the span: they count as made now, so the wait stays within a span.
    for (uint64_t &ts : e->timestamps)
        if (ts > (uint64_t)now)
            ts = (uint64_t)now;
    int verdict = THROTTLING_PASS;
    uint64_t oldest = e->timestamps[e->next];
    // A message that joins the open group of its slot was counted when the group began:
    // judging it by the oldest slot would let only (limit - 1) x limit2 + 1 messages
    // through. A group whose slot has expired is closed, and the message starts a new one.
    bool joins = false;
    if (e->limit2 > 1 && e->counter != 0) {
        joins = (int64_t)entry_newest(*e) + tc->timespan >= (int64_t)now;
        if (!joins)
            e->counter = 0;
    }
    if (joins || (int64_t)oldest + tc->timespan < (int64_t)now) {
        entry_add_ts(e, (uint64_t)now);
    } else {
        int64_t wait = (int64_t)oldest + tc->timespan - now + 1;
        time_t ok_at = (time_t)(oldest + (uint64_t)tc->timespan + 1);
        std::string at = time_text(ok_at);
        xlog(XLOG_DEBUG2, "%s: it would be ok at %s, delay %s\n", __func__, at.c_str(),
             duration_text(wait).c_str());
        int mode = tc->mode;
        if (mode == TM_DEALERS_CHOICE)
            mode = incoming ? TM_REJECT : TM_DELAY;
        std::string what = describe(qe);
        switch (mode) {
        case TM_REJECT:
            verdict = THROTTLING_REJECT;
            xlog_throttle(&tc->logname, XLOG_INFO, "Rejecting %s, will accept messages again after %s.\n",
                          what.c_str(), at.c_str());
            break;
        case TM_DELAY:
            if (result != nullptr && wait > result->delay)
                result->delay = (int)wait;
            xlog_throttle(&tc->logname, XLOG_DEBUG, "Delaying %s for %s, until %s.\n", what.c_str(),
                          duration_text(wait).c_str(), at.c_str());
            break;
        case TM_LOG:
            xlog_throttle(&tc->logname, XLOG_DEBUG, "Triggered by %s, %s too early.\n", what.c_str(),
                          duration_text(wait).c_str());
            break;
        case TM_DROP:
            verdict = THROTTLING_DROP;
            xlog_throttle(&tc->logname, XLOG_INFO, "Dropping %s, will accept messages again after %s.\n",
                          what.c_str(), at.c_str());
            break;
        case TM_REROUTE:
            verdict = THROTTLING_REROUTE;
            if (result != nullptr)
                set_text(&result->reroute_to, tc->reroute_to);
            xlog_throttle(&tc->logname, XLOG_INFO, "Rerouting %s to connector `%s', %s too early.\n",
                          what.c_str(), tc->reroute_to.c_str(), duration_text(wait).c_str());
            break;
        }
    }
    if (verdict == THROTTLING_PASS)
        entry_write(tc, key, *e);
    if (tc->irrelevant_at < now)
        tc->irrelevant_at = now + tc->timespan;
    if (result != nullptr && verdict != THROTTLING_PASS) {
        // A reject reads as the section's REASON when it has one: that is the text the
        // sender is meant to see.
        if (verdict == THROTTLING_REJECT && !tc->reason.empty())
            set_text(&result->status_info_text, tc->reason);
        else
            set_text(&result->status_info_text,
                     std::string(verdict_name(verdict)) + " by " + tc->name);
    }
    mutex_unlock(tc->lock);
    return verdict;
}

static int check_names(const std::vector<std::string> &names, QE *qe, int incoming, time_t now,
                       throttling_result_t *result)
{
    for (const std::string &name : names) {
        int verdict = throttling_check(name.c_str(), qe, incoming, now, result);
        if (verdict != THROTTLING_PASS)
            return verdict;
    }
    return THROTTLING_PASS;
}

int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result)
{
    if (throttling_ops.check != nullptr)
        return throttling_ops.check(name, qe, incoming, now, result);
    if (name == nullptr) {
        std::shared_ptr<const std::vector<std::string>> list;
        {
            std::lock_guard<std::mutex> guard(registry_lock);
            list = incoming ? global_in : global_out;
        }
        return list != nullptr ? check_names(*list, qe, incoming, now, result) : THROTTLING_PASS;
    }
    xlog(XLOG_DEBUG, "%s: enter for throttle `%s'\n", __func__, name);
    throttling_config_t *tc = find_section(name);
    if (tc == nullptr) {
        xlog(XLOG_DEBUG2, "%s: ignoring non-existent throttle `%s'\n", __func__, name);
        return THROTTLING_PASS;
    }
    return check_section(tc, qe, incoming, now, result);
}

int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result)
{
    if (names == nullptr)
        return THROTTLING_PASS;
    for (int i = 0; i < pbuf_size(names); i++) {
        const vbuf_t *name = (const vbuf_t *)pbuf_getat(names, i);
        if (name == nullptr || vbuf_length(name) == 0)
            continue;
        std::string n(vbuf_notnull(name), (size_t)vbuf_length(name));
        int verdict = throttling_check(n.c_str(), qe, incoming, now, result);
        if (verdict != THROTTLING_PASS)
            return verdict;
    }
    return THROTTLING_PASS;
}

// ---- Trimming ------------------------------------------------------------------------

struct disk_trim_t {
    throttling_config_t *tc;
    time_t now;
    struct timespec start;
    int deleted;
    bool budget_out;
    std::string last;
};

static int64_t elapsed_nsecs(const struct timespec *start)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)(ts.tv_sec - start->tv_sec) * 1000000000 + (ts.tv_nsec - start->tv_nsec);
}

static int disk_trim_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                         void *arg)
{
    disk_trim_t *dt = (disk_trim_t *)arg;
    throttling_config_t *tc = dt->tc;
    throttling_entry_t e;
    // A record that does not decode would be read as a new key anyway: it only takes room.
    bool expired = true;
    if (entry_decode(tc, (const unsigned char *)value, valuelen, &e))
        expired = (int64_t)entry_newest(e) + tc->timespan < (int64_t)dt->now;
    if (expired) {
        ldb_update_record3(tc->db, key, (int)keylen, nullptr, 0);
        dt->deleted++;
    }
    dt->last.assign(key, keylen);
    if (elapsed_nsecs(&dt->start) >= THROTTLING_TRIM_BUDGET_NSECS) {
        dt->budget_out = true;
        return 0;
    }
    return 1;
}

static void trim_section(throttling_config_t *tc, time_t now)
{
    mutex_lock(tc->lock);
    disk_trim_t dt{tc, now, {}, 0, false, {}};
    clock_gettime(CLOCK_MONOTONIC, &dt.start);
    // Each pass goes on after the record where the last one stopped, so that every
    // record is reached even when a pass only has time for a few.
    ldb_foreach_from(tc->db, tc->trim_from.data(), tc->trim_from.size(), disk_trim_one, &dt);
    if (dt.budget_out)
        tc->trim_from = dt.last + std::string(1, '\0');
    else
        tc->trim_from.clear();
    if (profiling_enabled && dt.deleted > 0)
        xlog(XLOG_FAC_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from disk\n",
             tc->name.c_str(), dt.deleted, dt.deleted == 1 ? "" : "s");

    // The memory pass runs when the disk pass got through, so one pass never spends the
    // time of both.
    if (!dt.budget_out && !tc->entries.empty() && now >= tc->irrelevant_at) {
        tc->irrelevant_at = now + tc->timespan;
        int removed = 0;
        for (auto it = tc->entries.begin(); it != tc->entries.end();) {
            time_t irrelevant = (time_t)entry_newest(it->second) + tc->timespan;
            if (irrelevant >= now) {
                tc->irrelevant_at = std::min(tc->irrelevant_at, irrelevant);
                ++it;
                continue;
            }
            ldb_update_record3(tc->db, it->first.data(), (int)it->first.size(), nullptr, 0);
            it = tc->entries.erase(it);
            removed++;
        }
        if (removed > 0) {
            xlog(XLOG_DEBUG, "%s: throttle `%s' trimmed %d record%s\n", __func__, tc->name.c_str(),
                 removed, removed == 1 ? "" : "s");
            if (profiling_enabled)
                xlog(XLOG_FAC_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from memory\n",
                     tc->name.c_str(), removed, removed == 1 ? "" : "s");
        }
    }
    mutex_unlock(tc->lock);
}

void throttling_trim_at(time_t now)
{
    std::vector<throttling_config_t *> all;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        all = sections;
    }
    for (throttling_config_t *tc : all)
        trim_section(tc, now);
}

void throttling_trim(void)
{
    throttling_trim_at(time(nullptr));
}
