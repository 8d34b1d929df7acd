// The link's wire format: a one-byte operation, then fields of a 32-bit number, a 32-bit
// length and the value, in native byte order; node records and CREDIT values inside them.
#include <cmath>
#include <cstring>

#include "plugin/corvane-int.h"
#include "runtime/log.h"

// Turns link messages into bytes and back, and keeps no state between calls. The appending
// functions grow a std::string, while the parsers walk a pointer and a length and check what is
// left before each read. A nested value such as a node record is built whole in its own string
// first, because its length has to stand in front of it.
static const char *const field_names[] = {
    "me",          "peer",          "rsa_key",        "i_have_no_rsa_key",
    "aes_key",     "request_new_aes_key", "sender_aes_digest", "recipient_aes_digest",
    "aes_init_vector", "encrypted_data", "empty",     "credit",
    "aes_key_signature", "key_offer_info", "sequence",
};

const char *cv_field_name(int number)
{
    // The number may come from the wire, where 0xffffffff becomes -1 as an int, so both ends are
    // tested. The table is indexed by field number: a new field needs its name at the same
    // position.
    if (number < 0 || number >= (int)(sizeof field_names / sizeof field_names[0]))
        return "unknown";
    return field_names[number];
}

static void append_u32(std::string *out, uint32_t v)
{
    out->append(reinterpret_cast<const char *>(&v), 4);
}

static void append_double(std::string *out, double v)
{
    out->append(reinterpret_cast<const char *>(&v), 8);
}

void cv_peer_add_field(std::string *msg, int field, const void *bytes, long len)
{
    if (len < 0)
        len = bytes != nullptr ? (long)strlen(static_cast<const char *>(bytes)) : 0;
    // Values are not dumped: a field may carry key material or content meant to travel
    // encrypted.
    xlog(XLOG_DEBUG2, "%s: appending %d bytes for field %d, `%s'\n", __func__, (int)len, field,
         cv_field_name(field));
    append_u32(msg, (uint32_t)field);
    append_u32(msg, (uint32_t)len);
    if (len > 0)
        msg->append(static_cast<const char *>(bytes), (size_t)len);
}

int cv_field_next(const uint8_t *buf, size_t len, size_t *pos, cv_fieldref_t *f)
{
    if (*pos >= len)
        return 0;
    // At DEBUG: a peer could send these by the million; the caller warns once in a while.
    if (len - *pos < 8) {
        xlog(XLOG_DEBUG, "%s: remaining data is too short\n", __func__);
        return -1;
    }
    uint32_t number, flen;
    memcpy(&number, buf + *pos, 4);
    memcpy(&flen, buf + *pos + 4, 4);
    // At least 8 bytes are known to remain, so the subtraction cannot wrap. With len 20 and *pos
    // 4, a flen of 8 is accepted and 9 is refused.
    if (flen >= 0x80000000u || flen > len - *pos - 8) {
        xlog(XLOG_DEBUG, "%s: remaining field data is too short\n", __func__);
        return -1;
    }
    f->number = (int)number;
    // Points into the caller's buffer without a copy, so it is good only while that buffer lives
    // unchanged.
    f->value = buf + *pos + 8;
    f->len = flen;
    *pos += 8 + (size_t)flen;
    xlog(XLOG_DEBUG2, "%s: got field no %d (0x%04x, `%s') with length %ld (0x%04lx)\n", __func__,
         f->number, (unsigned)number, cv_field_name(f->number), (long)flen, (unsigned long)flen);
    return 1;
}

void cv_node_record_parse(const uint8_t *value, size_t len, cv_node_record_t *rec)
{
    *rec = cv_node_record_t{};
    const void *zero = memchr(value, '\0', len);
    if (zero == nullptr) {
        // No terminated URL: the record has no node id and no nested fields.
        rec->url.assign(reinterpret_cast<const char *>(value), len);
        return;
    }
    size_t urllen = static_cast<const uint8_t *>(zero) - value;
    rec->url.assign(reinterpret_cast<const char *>(value), urllen);
    rec->terminated = true;
    size_t pos = urllen + 1;
    // The zero byte lies inside the value, so pos is at most len here. A record that ends before
    // its node id keeps id 0 and is not marked malformed.
    if (len - pos < 4)
        return;
    memcpy(&rec->nodeid, value + pos, 4);
    pos += 4;
    cv_fieldref_t f;
    int r;
    // Other field numbers are skipped, and a repeated RSA_KEY replaces the earlier one. What was
    // read before a broken field stays in rec, so callers must look at malformed too.
    while ((r = cv_field_next(value, len, &pos, &f)) > 0) {
        if (f.number == CV_FIELD_RSA_KEY) {
            rec->has_rsa_key = true;
            rec->rsa_key_pem.assign(reinterpret_cast<const char *>(f.value), f.len);
        } else if (f.number == CV_FIELD_I_HAVE_NO_RSA_KEY) {
            rec->no_rsa_key = true;
        }
    }
    rec->malformed = r < 0;
}

void cv_peer_add_peer_info(std::string *msg, int field, const cv_peer_info_t *info,
                           bool with_key, bool own)
{
    std::string value = info->url;
    value.push_back('\0');
    append_u32(&value, info->nodeid);
    bool trusted_key = false;
    if (with_key) {
        // The PEM text goes out only from a record flagged trusted. Failing that, the own record
        // states that it has no key, while a peer's record carries no key field at all.
        if ((info->flags & CV_FLAG_TRUSTED) != 0 && !info->rsa_key_public_pem.empty()) {
            trusted_key = true;
            cv_peer_add_field(&value, CV_FIELD_RSA_KEY, info->rsa_key_public_pem.data(),
                              (long)info->rsa_key_public_pem.size());
        } else if (own) {
            static const char zero = 0;
            cv_peer_add_field(&value, CV_FIELD_I_HAVE_NO_RSA_KEY, &zero, 1);
        }
    }
    xlog(XLOG_DEBUG2, "%s: send url `%s' nodeid %d trusted key? %s\n", __func__, info->url.c_str(),
         (int)info->nodeid, trusted_key ? "yes" : "no");
    cv_peer_add_field(msg, field, value.data(), (long)value.size());
}

bool cv_credit_parse(const uint8_t *value, size_t len, std::string *name,
                     std::vector<cv_credit_record_t> *records)
{
    records->clear();
    const void *zero = memchr(value, '\0', len);
    if (zero == nullptr)
        return false;
    size_t namelen = static_cast<const uint8_t *>(zero) - value;
    name->assign(reinterpret_cast<const char *>(value), namelen);
    // The step is taken only when a whole record remains, so pos cannot pass len. For the name
    // "ab" and len 60, records are read at 3 and 27; at 51 only 9 bytes are left and the loop
    // ends.
    for (size_t pos = namelen + 1; len - pos >= CV_CREDIT_RECORD_SIZE;
         pos += CV_CREDIT_RECORD_SIZE) {
        cv_credit_record_t r;
        memcpy(&r.nodeid, value + pos, 4);
        memcpy(&r.flags, value + pos + 4, 4);
        memcpy(&r.p, value + pos + 8, 8);
        memcpy(&r.n, value + pos + 16, 8);
        records->push_back(r);
    }
    return true;
}

void cv_credit_append_record(std::string *value, const cv_credit_record_t &rec)
{
    append_u32(value, rec.nodeid);
    append_u32(value, rec.flags);
    append_double(value, rec.p);
    append_double(value, rec.n);
}

bool cv_counter_total_ok(double v)
{
    // A NaN must not get into a share: every comparison with it is false, so the merge would
    // neither replace it nor report the other side as behind.
    return std::isfinite(v) && v >= 0 && v <= CV_COUNTER_MAX;
}

std::string cv_offer_info_encode(const cv_offer_info_t &info)
{
    std::string out = info.recipient_url;
    out.push_back('\0');
    append_u32(&out, info.recipient_nodeid);
    out.append(reinterpret_cast<const char *>(&info.made_us), 8);
    append_u32(&out, info.flags);
    return out;
}

bool cv_offer_info_parse(const uint8_t *value, size_t len, cv_offer_info_t *info)
{
    *info = cv_offer_info_t{};
    const void *zero = memchr(value, '\0', len);
    if (zero == nullptr)
        return false;
    size_t urllen = static_cast<const uint8_t *>(zero) - value;
    // Exactly 4 + 8 + 4 bytes must follow the URL's zero byte; a longer tail is refused just like
    // a shorter one.
    if (len - urllen - 1 != 16)
        return false;
    info->recipient_url.assign(reinterpret_cast<const char *>(value), urllen);
    const uint8_t *p = value + urllen + 1;
    memcpy(&info->recipient_nodeid, p, 4);
    memcpy(&info->made_us, p + 4, 8);
    memcpy(&info->flags, p + 12, 4);
    return true;
}
