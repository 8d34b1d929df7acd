// The import of the XML export "zov.xml" (zovd --importxml): queued messages, report
// records, address-translation entries and keyword sessions, element by element into the
// running stores. The file comes from another host or another hand, so every value is
// checked before it is used; the first element that is malformed or cannot be imported ends
// the import, and what was imported before it stays.
#include "store/persist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "connector/connectorqueue.h"
#include "daemon/zovd.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routetarget.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/xstring.h"
#include "store/kwsession.h"
#include "store/qedb.h"
#include "store/sat.h"

#define IMPORT_FILE "zov.xml"

// Bits of a report record's flags that describe its life in the exporting process (held
// for removal, stored where); an imported record is a new one in this process.
#define DLR_FLAGS_NOT_IMPORTED \
    (DLR_FLAG_FREEIT | DLR_FLAG_STORED | DLR_FLAG_FROM_TC | DLR_FLAG_FROM_LEVELDB)

namespace {

const char *node_name(const xmlNode *node)
{
    return reinterpret_cast<const char *>(node->name);
}

bool named(const xmlNode *node, const char *name)
{
    return strcmp(node_name(node), name) == 0;
}

// Logs a malformed element with its line; always -1, so that callers can return it.
int malformed(const char *fn, const xmlNode *node, const char *what, const std::string &value)
{
    xlog(XLOG_ERROR, "%s: " IMPORT_FILE " line %ld: %s in <%s> `%s'\n", fn, xmlGetLineNo(node),
         what, node_name(node), value.c_str());
    return -1;
}

// The character data of an element: its text and CDATA children (comments are skipped).
// False for anything else inside it (child elements, entity references), which no export
// writes into a value.
bool element_text(const xmlNode *node, std::string *out)
{
    out->clear();
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content != nullptr)
                out->append(reinterpret_cast<const char *>(c->content));
        } else if (c->type != XML_COMMENT_NODE) {
            return false;
        }
    }
    return true;
}

// The value of an element as bytes: its text, hex-decoded when its "encoding" attribute is
// "hex" (always_hex: whatever the attribute says). Logs and gives false when malformed.
bool element_value(const char *fn, xmlNode *node, std::string *out, bool always_hex = false)
{
    std::string text;
    if (!element_text(node, &text)) {
        malformed(fn, node, "markup inside a value", "");
        return false;
    }
    xmlChar *encoding = xmlGetProp(node, reinterpret_cast<const xmlChar *>("encoding"));
    bool has_encoding = encoding != nullptr;
    std::string enc = has_encoding ? reinterpret_cast<const char *>(encoding) : "";
    xmlFree(encoding);
    if (always_hex || enc == "hex") {
        if (!hex_decode_exact(text, out)) {
            malformed(fn, node, "bad hexadecimal", text);
            return false;
        }
        return true;
    }
    // A value in an encoding of which nothing is known would be imported as garbage.
    if (has_encoding) {
        malformed(fn, node, "unknown encoding", enc);
        return false;
    }
    // The export writes every byte outside printable ASCII as a character reference of the
    // byte's value: each character stands for one byte.
    if (!utf8_to_latin1_exact(text, out)) {
        malformed(fn, node, "character beyond one byte", text);
        return false;
    }
    return true;
}

// A value that is kept as a C string: one without a NUL byte.
bool element_string(const char *fn, xmlNode *node, std::string *out)
{
    if (!element_value(fn, node, out))
        return false;
    if (out->find('\0') != std::string::npos) {
        malformed(fn, node, "NUL byte", "");
        return false;
    }
    return true;
}

// A decimal integer between min and max, blanks around it allowed.
bool element_int(const char *fn, xmlNode *node, int64_t min, int64_t max, int64_t *value)
{
    std::string text;
    if (!element_text(node, &text)) {
        malformed(fn, node, "markup inside a number", "");
        return false;
    }
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string digits = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
    bool ok = digits.size() > first &&
              digits.find_first_not_of("0123456789", first) == std::string::npos;
    if (ok) {
        errno = 0;
        long long v = strtoll(digits.c_str(), nullptr, 10);
        ok = errno == 0 && v >= min && v <= max;
        *value = v;
    }
    if (!ok)
        malformed(fn, node, "bad number", text);
    return ok;
}

bool element_int32(const char *fn, xmlNode *node, int32_t *value)
{
    int64_t v = 0;
    if (!element_int(fn, node, INT32_MIN, INT32_MAX, &v))
        return false;
    *value = (int32_t)v;
    return true;
}

bool element_time(const char *fn, xmlNode *node, time_t *value)
{
    int64_t v = 0;
    if (!element_int(fn, node, INT64_MIN, INT64_MAX, &v))
        return false;
    *value = (time_t)v;
    return true;
}

void replace_string(char **dst, const std::string &value)
{
    kax_free(*dst);
    *dst = xstrdup(value.c_str());
}

// ---- <qe> ------------------------------------------------------------------------------

// The option key an element of a message names: "num_" and a key number, else the keyword
// in upper case. 0 when it names none.
int qe_element_key(const char *name)
{
    if (strncmp(name, "num_", 4) == 0) {
        const char *digits = name + 4;
        if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9)
            return 0;
        return atoi(digits);
    }
    char upper[MGP_KEYWORD_BUFSIZE];
    size_t len = strlen(name);
    if (len == 0 || len >= sizeof upper)
        return 0;
    for (size_t i = 0; i <= len; i++)
        upper[i] = (char)toupper((unsigned char)name[i]);
    mgp_kwh_t *kwh = mgp_getkwh(upper);
    // Only a keyword of the table: the table's lookup also reads a number.
    if (kwh == nullptr || kwh->keyword == nullptr || strcmp(kwh->keyword, upper) != 0)
        return 0;
    return kwh->key;
}

// One option of a message from its element; 0, or -1 (logged) when its value is malformed.
int qe_element_option(QE *qe, xmlNode *node, int key)
{
    static const char fn[] = "persist_parsexml_qe";
    std::string value;
    if (!element_value(fn, node, &value))
        return -1;
    xlog(XLOG_DEBUG2, "%s: Got value `%s' for key %d\n", fn, value.c_str(), key);
    if (key == MGP_KEY_ID) {
        if (qe_db_setid(qe, value.data(), (int)value.size()) != 0)
            return malformed(fn, node, "bad message id", value);
        return 0;
    }
    // A number kept in its own place is read strictly: the option setter would take the
    // leading digits of anything and drop the rest. The character code may be a name.
    if (key == MGP_KEY_QPRIORITY ||
        (qe_option_gettype(qe, key) == MGP_TYPE_INT && key != MGP_KEY_CHARCODE)) {
        int64_t number = 0;
        if (!element_int(fn, node, INT64_MIN, INT64_MAX, &number))
            return -1;
        if (key == MGP_KEY_QPRIORITY) {
            if (number < INT32_MIN || number > INT32_MAX)
                return malformed(fn, node, "bad number", value);
            return qe_option_replaceint(qe, key, (int32_t)number) == 0
                       ? 0
                       : malformed(fn, node, "value not taken", value);
        }
    }
    int r = key == MGP_KEY_MSGTYPE || key == MGP_KEY_STATUS
                ? qe_option_replace2(qe, key, value.data(), (int)value.size())
                : qe_option_add2(qe, key, value.data(), (int)value.size());
    if (r != 0)
        return malformed(fn, node, "value not taken", value);
    return 0;
}

int persist_parsexml_qe(xmlNode *element)
{
    static const char fn[] = "persist_parsexml_qe";
    QE *qe = qe_create();
    for (xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        int r = 0;
        if (named(node, "holduntil")) {
            time_t t = 0;
            if (element_time(fn, node, &t)) {
                qe->holduntil.tv_sec = t;
                qe->holduntil.tv_usec = 0;
            } else {
                r = -1;
            }
        } else if (named(node, "tries")) {
            int64_t tries = 0;
            if (element_int(fn, node, 0, INT32_MAX, &tries))
                qe->tries = (int32_t)tries;
            else
                r = -1;
        } else {
            int key = qe_element_key(node_name(node));
            if (key <= 0) {
                xlog(XLOG_DEBUG, "%s: ignoring unknown key %s\n", fn, node_name(node));
                continue;
            }
            r = qe_element_option(qe, node, key);
        }
        if (r != 0) {
            qe_free0(qe);
            return -1;
        }
    }
    // Queued again by its receiving connector's routing, and saved; an unroutable message
    // is kept as an orphan.
    queues_insert(qe);
    return 0;
}

// ---- <sat> -----------------------------------------------------------------------------

// The texts of a pool entry that are read as they are.
const struct {
    const char *name;
    vbuf_t satentry_t::*member;
} sat_texts[] = {
    {"sourceaddr", &satentry_t::sourceaddr}, {"sat_sourceaddr", &satentry_t::sat_sourceaddr},
    {"reference", &satentry_t::reference},   {"username", &satentry_t::username},
    {"messageid", &satentry_t::messageid},   {"origdestaddr", &satentry_t::destaddr},
};

// The optional texts, which may be hex-encoded.
const struct {
    const char *name;
    vbuf_t *satentry_t::*member;
} sat_optional[] = {
    {"route", &satentry_t::route},
    {"references", &satentry_t::references},
    {"origmessage", &satentry_t::origmessage},
    {"sourcefullname", &satentry_t::sourcefullname},
    {"destfullname", &satentry_t::destfullname},
    {"subject", &satentry_t::subject},
};

int sat_element(satentry_t *entry, xmlNode *node, std::string *pool, std::string *destkey)
{
    static const char fn[] = "persist_parsexml_sat";
    std::string value;
    if (named(node, "expire"))
        return element_time(fn, node, &entry->expire) ? 0 : -1;
    if (named(node, "pool"))
        return element_string(fn, node, pool) ? 0 : -1;
    // Listed twice: the last one counts.
    if (named(node, "destaddr"))
        return element_string(fn, node, destkey) ? 0 : -1;
    for (const auto &t : sat_texts)
        if (named(node, t.name)) {
            if (!element_string(fn, node, &value))
                return -1;
            vbuf_t *buf = &(entry->*t.member);
            vbuf_init(buf);
            vbuf_append2(buf, value.data(), (int)value.size());
            return 0;
        }
    for (const auto &t : sat_optional)
        if (named(node, t.name)) {
            if (!element_value(fn, node, &value))
                return -1;
            vbuf_destroy(entry->*t.member);
            entry->*t.member = vbuf_createbuf2(value.data(), (int)value.size());
            return 0;
        }
    return 0;
}

int persist_parsexml_sat(xmlNode *element)
{
    static const char fn[] = "persist_parsexml_sat";
    satentry_t *entry = satentry_create();
    std::string pool, destkey;
    for (xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && sat_element(entry, node, &pool, &destkey) != 0) {
            satentry_free(entry);
            return -1;
        }
    }
    satpool_t *satpool = satpool_find(pool.c_str());
    if (satpool == nullptr) {
        xlog(XLOG_INFO, "%s: can't find pool `%s'\n", fn, pool.c_str());
        satentry_free(entry);
        return -1;
    }
    // An entry that may not join (expired, already there) is dropped by the pool.
    if (sat_add_entry(satpool, destkey.c_str(), entry, time(nullptr)) != 0)
        xlog(XLOG_DEBUG, "%s: entry for `%s' in pool `%s' not added\n", fn, destkey.c_str(),
             pool.c_str());
    return 0;
}

// ---- <keywordsession> ------------------------------------------------------------------

// One SET option of a session's target: its <key> and its hex-encoded <value>.
int kwsession_set(routetarget_t *target, xmlNode *element)
{
    static const char fn[] = "persist_parsexml_kwsession";
    int64_t key = 0;
    bool have_key = false, have_value = false;
    std::string value;
    for (xmlNode *node = element->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (named(node, "key")) {
            if (!element_int(fn, node, 1, INT32_MAX, &key))
                return -1;
            have_key = true;
        } else if (named(node, "value")) {
            if (!element_value(fn, node, &value, true))
                return -1;
            have_value = true;
        }
    }
    if (!have_key || !have_value)
        return malformed(fn, element, "incomplete option", have_key ? "no value" : "no key");
    pbuf_append(target->options, mgp_option_create_string((int)key, value.data(), (int)value.size()));
    return 0;
}

int kwsession_element(kwsession_t *session, xmlNode *node)
{
    static const char fn[] = "persist_parsexml_kwsession";
    routetarget_t *target = session->target;
    std::string value;
    if (named(node, "expires"))
        return element_time(fn, node, &session->expires) ? 0 : -1;
    if (named(node, "lifetime"))
        return element_int32(fn, node, &session->lifetime) ? 0 : -1;
    if (named(node, "lb"))
        return element_int32(fn, node, &target->lb) ? 0 : -1;
    if (named(node, "set"))
        return kwsession_set(target, node);
    vbuf_t *text = named(node, "sourceaddr") ? &session->sourceaddr
                   : named(node, "destaddr") ? &session->destaddr
                   : named(node, "username") ? &target->username
                                             : nullptr;
    if (text == nullptr && !named(node, "out"))
        return 0;
    if (!element_string(fn, node, &value))
        return -1;
    if (text == nullptr) {
        rle_addout(target, value.c_str(), IMPORT_FILE);
    } else {
        vbuf_init(text);
        vbuf_append2(text, value.data(), (int)value.size());
    }
    return 0;
}

int persist_parsexml_kwsession(xmlNode *element)
{
    kwsession_t *session = kwsession_create0();
    session->target = routetarget_create();
    session->lifetime = 3600;
    session->expires = time(nullptr) + session->lifetime;
    int r = 0;
    for (xmlNode *node = element->children; node != nullptr && r == 0; node = node->next)
        if (node->type == XML_ELEMENT_NODE)
            r = kwsession_element(session, node);
    // A session that is not stored is lost with this process.
    if (r == 0 && kwsession_save(session) != 0) {
        xlog(XLOG_ERROR, "%s: session %s -> %s could not be saved\n", "persist_parsexml_kwsession",
             vbuf_notnull(&session->sourceaddr), vbuf_notnull(&session->destaddr));
        r = -1;
    }
    kwsession_free2(session, 0);
    return r;
}

// ---- The file --------------------------------------------------------------------------

int import_element(xmlNode *node)
{
    if (named(node, "qe"))
        return persist_parsexml_qe(node);
    if (named(node, "dlr"))
        return persist_parsexml_dlr(node);
    if (named(node, "sat"))
        return persist_parsexml_sat(node);
    if (named(node, "keywordsession"))
        return persist_parsexml_kwsession(node);
    return 0;
}

// Parses the open file; the document (the caller's, xmlFreeDoc) or NULL, logged.
xmlDoc *parse_file(int fd)
{
    static const char fn[] = "persist_importxml";
    xmlParserCtxt *ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        xlog(XLOG_ERROR, "%s: no parser for " IMPORT_FILE "\n", fn);
        return nullptr;
    }
    // Never a network fetch or an external entity: the file alone is read. The parser's own
    // reports would go to standard error; its last one is logged here instead.
    xmlDoc *doc = xmlCtxtReadFd(ctxt, fd, IMPORT_FILE, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr || !ctxt->wellFormed) {
        const xmlError *err = xmlCtxtGetLastError(ctxt);
        xlog(XLOG_ERROR, "%s: " IMPORT_FILE " cannot be read: line %d: %s", fn,
             err != nullptr ? err->line : 0,
             err != nullptr && err->message != nullptr ? err->message : "not well-formed\n");
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

} // namespace

int persist_parsexml_dlr(xmlNode *element)
{
    static const char fn[] = "persist_parsexml_dlr";
    // The texts of a record, read as they are.
    static const struct {
        const char *name;
        char *dlr_t::*member;
    } texts[] = {
        {"id", &dlr_t::id},
        {"sourceaddr", &dlr_t::sourceaddr},
        {"destaddr", &dlr_t::destaddr},
        {"keyword", &dlr_t::keyword},
        {"keywordin", &dlr_t::keywordin},
        {"connectorname", &dlr_t::connectorname},
        {"route", &dlr_t::route},
        {"xusername", &dlr_t::xusername},
        {"dlraddress", &dlr_t::dlraddress},
        {"pluginarg", &dlr_t::pluginarg},
        {"outconnector", &dlr_t::outconnector},
    };
    static const struct {
        const char *name;
        time_t dlr_t::*member;
    } times[] = {
        {"created", &dlr_t::created}, {"expires", &dlr_t::expires},
        {"expired", &dlr_t::expired}, {"submitted", &dlr_t::submitted},
        {"donets", &dlr_t::donets},
    };
    if (element == nullptr)
        return -1;
    dlr_t *dlr = dlr_create();
    int r = 0;
    for (xmlNode *node = element->children; node != nullptr && r == 0; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        const char *name = node_name(node);
        std::string value;
        int32_t number = 0;
        bool known = false;
        for (const auto &t : texts)
            if (strcmp(name, t.name) == 0) {
                known = true;
                if (element_string(fn, node, &value))
                    replace_string(&(dlr->*t.member), value);
                else
                    r = -1;
            }
        for (const auto &t : times)
            if (strcmp(name, t.name) == 0) {
                known = true;
                if (!element_time(fn, node, &(dlr->*t.member)))
                    r = -1;
            }
        if (known)
            continue;
        typed_address_t *address = strncmp(name, "sourceaddr", 10) == 0 ? dlr->sourceaddrin
                                   : strncmp(name, "destaddr", 8) == 0   ? dlr->destaddrin
                                                                         : nullptr;
        const char *rest = address == nullptr ? "" : name + (address == dlr->sourceaddrin ? 10 : 8);
        if (strcmp(name, "status") == 0 || strcmp(name, "flags") == 0) {
            if (!element_int32(fn, node, &number))
                r = -1;
            else if (name[0] == 's')
                dlr->status = number;
            else
                dlr->flags = number & ~DLR_FLAGS_NOT_IMPORTED;
        } else if (address != nullptr && strcmp(rest, "in") == 0) {
            if (element_string(fn, node, &value)) {
                vbuf_destroy(address->address);
                address->address = vbuf_createbuf2(value.data(), (int)value.size());
            } else {
                r = -1;
            }
        } else if (address != nullptr && (strcmp(rest, "ton") == 0 || strcmp(rest, "npi") == 0)) {
            if (!element_int32(fn, node, &number))
                r = -1;
            else if (rest[0] == 't')
                address->ton = (mgp_addrton_t)number;
            else
                address->npi = (mgp_addrnpi_t)number;
        }
    }
    if (r == 0 && (dlr->id == nullptr || *dlr->id == '\0'))
        r = malformed(fn, element, "no id", "");
    if (r != 0) {
        dlr_free(dlr);
        return -1;
    }
    // From here on the engine owns the record, whatever the store answers.
    if (dlr_save(dlr) != 0) {
        xlog(XLOG_ERROR, "%s: report %s could not be saved\n", fn, dlr->id);
        return -1;
    }
    return 0;
}

int persist_importxml(void)
{
    static const char fn[] = "persist_importxml";
    int fd = open(IMPORT_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        xlog(XLOG_INFO, "Can't open XML file '" IMPORT_FILE "'\n");
        return -1;
    }
    int result = qe_db_init();
    if (result != 0) {
        xlog(XLOG_ERROR, "%s: the message store cannot be opened (%d), nothing imported\n", fn,
             result);
        close(fd);
        return -1;
    }
    xmlDoc *doc = parse_file(fd);
    close(fd);
    if (doc == nullptr)
        return -1;
    // Everything imported goes to the stores at once.
    persistfiles = 1;

    result = 0;
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        xlog(XLOG_ERROR, "%s: " IMPORT_FILE " has no root element\n", fn);
        result = -1;
    } else {
        xlog(XLOG_DEBUG, "%s: Got child `%s'\n", fn, node_name(root));
        if (!named(root, "zov")) {
            xlog(XLOG_ERROR, "%s: the root element of " IMPORT_FILE " is `%s', not `zov': nothing imported\n",
                 fn, node_name(root));
            result = -1;
        } else {
            // The queued messages' saves share one wait.
            qe_db_batch_begin();
            for (xmlNode *node = root->children; node != nullptr; node = node->next) {
                if (node->type != XML_ELEMENT_NODE)
                    continue;
                xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", fn, node_name(node));
                if (import_element(node) != 0) {
                    xlog(XLOG_ERROR, "%s: import stopped at <%s> on line %ld\n", fn,
                         node_name(node), xmlGetLineNo(node));
                    result = -1;
                    break;
                }
            }
            if (qe_db_batch_end() != 0)
                result = -1;
        }
    }
    // Each pool entry was stored as it joined its pool.
    xmlFreeDoc(doc);
    return result;
}
