// The MGP keyword table (key number to upper-case keyword and back), the status names
// and the MGP operation names.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <unordered_map>

#include "message/mgp.h"
#include "message/mgpgate.h"
#include "message/mgpkeys.h"

// Builds two views of one set of keyword entries, an array indexed by key number and a hash map
// from name to entry, and answers lookups both ways. mgp_init_options must run first: it feeds the
// static table row by row through mgp_addkeyword, which fills both views. A lookup by text tries
// the name first and then reads the text as a key number. The array owns the entries and the map
// only points at them, so mgp_options_shutdown ends the life of pointers handed out earlier. The
// status and operation names further down are constant arrays that need no start-up call.
#define S MGP_KWFLAG_SYSTEM
// Both one-letter macros are undefined right after the table, because they would otherwise replace
// the same letter wherever later code uses it as an identifier.
#define C MGP_KWFLAG_DBCOLUMN
// The gate's marks: what a client may set, and with which right (mgpgate.h).
#define GW MGP_KWFLAG_GATEWAY
#define CL MGP_KWFLAG_CLIENT
#define REFUSE MGP_KWFLAG_REFUSE

// One row of the built-in table. The row itself is never handed out: mgp_addkeyword copies it into
// an allocated mgp_kwh_t, so built-in entries and ones added by a call are released in the same
// way.
struct keyword_def_t {
    // Becomes the index in mgpkwhs, so it must lie between 0 and MGP_KEY_LIMIT.
    int key;
    // Must be non-empty and shorter than MGP_KEYWORD_BUFSIZE, or mgp_addkeyword refuses the row
    // and mgp_init_options fails as a whole.
    const char *keyword;
    // Stored unchanged in the entry's system field, which therefore holds all flag bits and not a
    // yes or no.
    int flags;
};

// Row order carries no meaning, since the key decides the slot. Keys and names must both be
// unique: a second row with the same key would replace the first, and a second row with the same
// name would take over the lookup by name. As an example, DLR carries only C, so mgp_isdbcolumnkwh
// gives 1 for it and mgp_issystemkwh gives 0.
static const keyword_def_t keyword_defs[] = {
    {MGP_KEY_ID, "ID", S | C},
    {MGP_KEY_SOURCEADDR, "SOURCEADDR", C},
    {MGP_KEY_SOURCEADDRTON, "SOURCEADDRTON", C},
    {MGP_KEY_SOURCEADDRNPI, "SOURCEADDRNPI", C},
    {MGP_KEY_SOURCESUBADDRESS, "SOURCESUBADDRESS", 0},
    {MGP_KEY_SOURCEPORT, "SOURCEPORT", 0},
    {MGP_KEY_DESTADDR, "DESTADDR", 0},
    {MGP_KEY_DESTADDRTON, "DESTADDRTON", 0},
    {MGP_KEY_DESTADDRNPI, "DESTADDRNPI", 0},
    {MGP_KEY_DESTSUBADDRESS, "DESTSUBADDRESS", 0},
    {MGP_KEY_DESTPORT, "DESTPORT", 0},
    {MGP_KEY_UDH, "UDH", 0},
    {MGP_KEY_UDHLEN, "UDHLEN", 0},
    {MGP_KEY_MESSAGE, "MESSAGE", 0},
    {MGP_KEY_MESSAGELEN, "MESSAGELEN", 0},
    {MGP_KEY_VP, "VP", C},
    {MGP_KEY_DLR, "DLR", C},
    {MGP_KEY_DELTIME, "DELTIME", 0},
    {MGP_KEY_SCTS, "SCTS", 0},
    {MGP_KEY_USERNAME, "USERNAME", S},
    {MGP_KEY_PASSWORD, "PASSWORD", S},
    {MGP_KEY_NEWPASSWORD, "NEWPASSWORD", 0},
    {MGP_KEY_MSGTYPE, "MSGTYPE", S | C | CL | MGP_KWFLAG_VALUES | REFUSE},
    {MGP_KEY_MSGSUBTYPE, "MSGSUBTYPE", 0},
    {MGP_KEY_MSGCLASS, "MSGCLASS", 0},
    {MGP_KEY_CHARCODE, "CHARCODE", C},
    {MGP_KEY_AUTHCODE, "AUTHCODE", 0},
    {MGP_KEY_REPLYPATH, "REPLYPATH", 0},
    {MGP_KEY_PRIORITY, "PRIORITY", 0},
    {MGP_KEY_TARIFFCLASS, "TARIFFCLASS", 0},
    {MGP_KEY_REMOTEIP, "REMOTEIP", S | C},
    {MGP_KEY_SYSTEMTYPE, "SYSTEMTYPE", 0},
    {MGP_KEY_SMSCOP, "SMSCOP", MGP_KWFLAG_VALUES | REFUSE},
    {MGP_KEY_ROUTE, "ROUTE", S | CL | MGP_KWFLAG_NEEDS_ROUTE},
    {MGP_KEY_ROUTEDLR, "ROUTEDLR", S | CL | MGP_KWFLAG_NEEDS_ROUTE},
    {MGP_KEY_RETCODE, "RETCODE", S},
    {MGP_KEY_SERVICETYPE, "SERVICETYPE", 0},
    {MGP_KEY_MESSAGEMODE, "MESSAGEMODE", 0},
    {MGP_KEY_PROTOCOLID, "PROTOCOLID", 0},
    {MGP_KEY_REPLACEIFPRESENT, "REPLACEIFPRESENT", 0},
    {MGP_KEY_USERRESPONSECODE, "USERRESPONSECODE", 0},
    {MGP_KEY_MESSAGESTATE, "MESSAGESTATE", 0},
    {MGP_KEY_LONGMESSAGE, "LONGMESSAGE", 0},
    {MGP_KEY_LONGMODE, "LONGMODE", 0},
    {MGP_KEY_CANCELMODE, "CANCELMODE", 0},
    {MGP_KEY_INTERFACEVERSION, "INTERFACEVERSION", 0},
    {MGP_KEY_CONNECTOR, "CONNECTOR", S | C},
    {MGP_KEY_OUTCONNECTOR, "OUTCONNECTOR", S | C},
    {MGP_KEY_STATUS, "STATUS", S | C | CL | MGP_KWFLAG_NEEDS_REPORTS},
    {MGP_KEY_SOURCENETWORKTYPE, "SOURCENETWORKTYPE", 0},
    {MGP_KEY_SMSCID, "SMSCID", S | C},
    {MGP_KEY_OPSENTEXPIRES, "OPSENTEXPIRES", 0},
    {MGP_KEY_DLREXPIRES, "DLREXPIRES", 0},
    {MGP_KEY_TCPSOURCEPORT, "TCPSOURCEPORT", 0},
    {MGP_KEY_MAPPING, "MAPPING", 0},
    {MGP_KEY_DLRADDRESS, "DLRADDRESS", 0},
    {MGP_KEY_DLRPID, "DLRPID", 0},
    {MGP_KEY_DOMAIN, "DOMAIN", 0},
    {MGP_KEY_CONCATSMSREF, "CONCATSMSREF", 0},
    {MGP_KEY_CONCATSMSSEQ, "CONCATSMSSEQ", 0},
    {MGP_KEY_CONCATSMSMAX, "CONCATSMSMAX", 0},
    {MGP_KEY_REQUIREPREFIX, "REQUIREPREFIX", 0},
    {MGP_KEY_AUTHTON, "AUTHTON", 0},
    {MGP_KEY_AUTHNPI, "AUTHNPI", 0},
    {MGP_KEY_BILLINGID, "BILLINGID", 0},
    {MGP_KEY_SINGLESHOT, "SINGLESHOT", 0},
    {MGP_KEY_DLRID, "DLRID", 0},
    {MGP_KEY_CONNECTORNAME, "CONNECTORNAME", 0},
    {MGP_KEY_STATE, "STATE", S},
    {MGP_KEY_PROTOCOL, "PROTOCOL", S},
    {MGP_KEY_INSTANCES, "INSTANCES", S},
    {MGP_KEY_QUEUESIZE, "QUEUESIZE", S},
    {MGP_KEY_TYPE, "TYPE", S},
    {MGP_KEY_QSTATS1, "QSTATS1", S},
    {MGP_KEY_QSTATS5, "QSTATS5", S},
    {MGP_KEY_QSTATS15, "QSTATS15", S},
    {MGP_KEY_INSTANCE, "INSTANCE", S},
    {MGP_KEY_STARTSECS, "STARTSECS", S | C},
    {MGP_KEY_STARTMSECS, "STARTMSECS", S | C},
    {MGP_KEY_ENDSECS, "ENDSECS", S | C},
    {MGP_KEY_ENDMSECS, "ENDMSECS", S | C},
    {MGP_KEY_NOTE, "NOTE", 0},
    {MGP_KEY_CLIENTCONFIG, "CLIENTCONFIG", S},
    {MGP_KEY_COMPANY, "COMPANY", S},
    {MGP_KEY_NAME, "NAME", S},
    {MGP_KEY_PBNAME, "PBNAME", S},
    {MGP_KEY_PBTYPE, "PBTYPE", S},
    {MGP_KEY_REASON, "REASON", 0},
    {MGP_KEY_PBID, "PBID", S},
    {MGP_KEY_ISADMIN, "ISADMIN", S},
    {MGP_KEY_UDHI, "UDHI", 0},
    {MGP_KEY_REPLACEPID, "REPLACEPID", 0},
    {MGP_KEY_LRADDR, "LRADDR", 0},
    {MGP_KEY_LRPID, "LRPID", 0},
    {MGP_KEY_HPLMNADDR, "HPLMNADDR", 0},
    {MGP_KEY_SUBJECT, "SUBJECT", 0},
    {MGP_KEY_DCS, "DCS", 0},
    {MGP_KEY_HEADER, "HEADER", S},
    {MGP_KEY_KEYWORD, "KEYWORD", 0},
    {MGP_KEY_REMOVEPREFIX, "REMOVEPREFIX", 0},
    {MGP_KEY_QPRIORITY, "QPRIORITY", S | C | CL | MGP_KWFLAG_NEEDS_QPRIORITY},
    {MGP_KEY_XUSERNAME, "XUSERNAME", S | CL | MGP_KWFLAG_NEEDS_OWNER},
    {MGP_KEY_MAXINSTANCES, "MAXINSTANCES", 0},
    {MGP_KEY_AVGINSTANCES1, "AVGINSTANCES1", 0},
    {MGP_KEY_MODE, "MODE", 0},
    {MGP_KEY_DBSQL, "DBSQL", 0},
    {MGP_KEY_DBNAME, "DBNAME", 0},
    {MGP_KEY_DBDATA, "DBDATA", 0},
    {MGP_KEY_CREDITS, "CREDITS", 0},
    {MGP_KEY_SOURCEADDRTYPE, "SOURCEADDRTYPE", 0},
    {MGP_KEY_DESTADDRTYPE, "DESTADDRTYPE", S},
    {MGP_KEY_REQUIREPREFIX_SOURCEADDR, "REQUIREPREFIX_SOURCEADDR", 0},
    {MGP_KEY_REMOVEPREFIX_SOURCEADDR, "REMOVEPREFIX_SOURCEADDR", 0},
    {MGP_KEY_PDUSEQ, "PDUSEQ", MGP_KWFLAG_NEEDS_REPORTS},
    {MGP_KEY_PDUSEQMAX, "PDUSEQMAX", MGP_KWFLAG_NEEDS_REPORTS},
    {MGP_KEY_ORIGSOURCEADDR, "ORIGSOURCEADDR", S},
    {MGP_KEY_ORIGDESTADDR, "ORIGDESTADDR", S},
    {MGP_KEY_SERVICEDESCRIPTION, "SERVICEDESCRIPTION", 0},
    {MGP_KEY_SENDERTS, "SENDERTS", 0},
    {MGP_KEY_IMSI, "IMSI", 0},
    {MGP_KEY_VLR, "VLR", 0},
    {MGP_KEY_ORIGID, "ORIGID", 0},
    {MGP_KEY_ACLENTRYWHOID, "ACLENTRYWHOID", 0},
    {MGP_KEY_ACLENTRYWHEREID, "ACLENTRYWHEREID", 0},
    {MGP_KEY_PLUGINARG, "PLUGINARG", 0},
    {MGP_KEY_MMSDESTADDR, "MMSDESTADDR", S},
    {MGP_KEY_MSISDN, "MSISDN", 0},
    {MGP_KEY_XPRIORITY, "XPRIORITY", 0},
    {MGP_KEY_TCPSOURCEIP, "TCPSOURCEIP", S},
    {MGP_KEY_SENDERADDRESS, "SENDERADDRESS", 0},
    {MGP_KEY_ORIGIN, "ORIGIN", 0},
    {MGP_KEY_SUBMITTS, "SUBMITTS", 0},
    {MGP_KEY_DONETS, "DONETS", 0},
    {MGP_KEY_MESSAGEID, "MESSAGEID", 0},
    {MGP_KEY_INREPLYTO, "INREPLYTO", 0},
    {MGP_KEY_REFERENCES, "REFERENCES", 0},
    {MGP_KEY_QUOTEDREPLY, "QUOTEDREPLY", S},
    {MGP_KEY_QUOTEDREPLY_SEPARATOR, "QUOTEDREPLY_SEPARATOR", S},
    {MGP_KEY_SERVICETYPEIN, "SERVICETYPEIN", 0},
    {MGP_KEY_SOURCEFULLNAME, "SOURCEFULLNAME", 0},
    {MGP_KEY_CONTENTTYPE, "CONTENTTYPE", 0},
    {MGP_KEY_CONTENTLOCATION, "CONTENTLOCATION", 0},
    {MGP_KEY_DESTFULLNAME, "DESTFULLNAME", 0},
    {MGP_KEY_MESSAGEIDIN, "MESSAGEIDIN", S | CL | MGP_KWFLAG_NEEDS_ADMIN},
    {MGP_KEY_ARCOR_MOD, "ARCOR_MOD", 0},
    {MGP_KEY_ARCOR_FUNC, "ARCOR_FUNC", 0},
    {MGP_KEY_ARCOR_UNIT, "ARCOR_UNIT", 0},
    {MGP_KEY_SCAADDR, "SCAADDR", S},
    {MGP_KEY_SCAADDRTON, "SCAADDRTON", S},
    {MGP_KEY_SCAADDRNPI, "SCAADDRNPI", S},
    {MGP_KEY_REASONTEXT, "REASONTEXT", 0},
    {MGP_KEY_ITSSESSIONINFO, "ITSSESSIONINFO", 0},
    {MGP_KEY_LASTDLRSECS, "LASTDLRSECS", 0},
    {MGP_KEY_LASTDLRMSECS, "LASTDLRMSECS", 0},
    {MGP_KEY_SMTP_RET, "SMTP_RET", S},
    {MGP_KEY_INSTANCES_INUSE, "INSTANCES_INUSE", S},
    {MGP_KEY_DESTNETWORK, "DESTNETWORK", 0},
    {MGP_KEY_TARIFFNAME, "TARIFFNAME", 0},
    {MGP_KEY_SMPPOPTION, "SMPPOPTION", 0},
    {MGP_KEY_BUFFEREDSTATUS, "BUFFEREDSTATUS", S | CL | MGP_KWFLAG_NEEDS_REPORTS},
    {MGP_KEY_WAPAPPLICATION, "WAPAPPLICATION", S},
    {MGP_KEY_XSER_EXTRA, "XSER_EXTRA", 0},
    {MGP_KEY_MMS_RELAY_SERVER_ID, "MMS_RELAY_SERVER_ID", 0},
    {MGP_KEY_OPERATOR, "OPERATOR", 0},
    {MGP_KEY_MESSAGE_ERROR, "MESSAGE_ERROR", 0},
    {MGP_KEY_NETWORK_ERROR, "NETWORK_ERROR", 0},
    {MGP_KEY_AUROUTE, "AUROUTE", S},
    {MGP_KEY_AUROUTELIST, "AUROUTELIST", S},
    {MGP_KEY_PROXY, "PROXY", S},
    {MGP_KEY_CHARGE, "CHARGE", S},
    {MGP_KEY_CHARGE_COST, "CHARGE_COST", S},
    {MGP_KEY_CHARGE_PRICE_ID, "CHARGE_PRICE_ID", GW},
    {MGP_KEY_CHARGE_COST_PRICE_ID, "CHARGE_COST_PRICE_ID", GW},
    {MGP_KEY_SMPP_PDU_HEADER, "SMPP_PDU_HEADER", S},
    {MGP_KEY_SMPP_PDU_BODY, "SMPP_PDU_BODY", S},
    {MGP_KEY_MMS, "MMS", 0},
    {MGP_KEY_SMPP_DLR_TEXT, "SMPP_DLR_TEXT", 0},
    {MGP_KEY_CUSTOM_OPTION, "CUSTOM_OPTION", MGP_KWFLAG_NEEDS_CUSTOM},
    {MGP_KEY_CHARGE_RESELLER, "CHARGE_RESELLER", S},
    {MGP_KEY_CHARGE_RESELLER_PRICE_ID, "CHARGE_RESELLER_PRICE_ID", GW},
    {MGP_KEY_SMPP_USSD_SERVICE_OP, "SMPP_USSD_SERVICE_OP", 0},
    {MGP_KEY_MAXQUEUESIZE, "MAXQUEUESIZE", 0},
    {MGP_KEY_MAXQUEUESIZE_SOFT, "MAXQUEUESIZE_SOFT", 0},
    {MGP_KEY_MCC, "MCC", 0},
    {MGP_KEY_MNC, "MNC", 0},
    {MGP_KEY_MSC, "MSC", 0},
    {MGP_KEY_UCP_LRQ, "UCP_LRQ", 0},
    {MGP_KEY_ORIGINAL_UDH, "ORIGINAL_UDH", S},
    {MGP_KEY_ORIGINAL_DCS, "ORIGINAL_DCS", S},
    {MGP_KEY_MESSAGE_NOT_PERSISTED, "MESSAGE_NOT_PERSISTED", GW},
    {MGP_KEY_ROUTESAT, "ROUTESAT", S},
    {MGP_KEY_GROUP, "GROUP", 0},
    {MGP_KEY_DLR_MCC, "DLR_MCC", 0},
    {MGP_KEY_DLR_MNC, "DLR_MNC", 0},
    {MGP_KEY_PART_ID, "PART_ID", GW},
    {MGP_KEY_REMOTEIP_OUT, "REMOTEIP_OUT", S},
    {MGP_KEY_HTTP_HEADERS, "HTTP_HEADERS", 0},
    {MGP_KEY_REMOTEPORT, "REMOTEPORT", S},
    {MGP_KEY_EXTRA_DESTADDR, "EXTRA_DESTADDR", GW},
    {MGP_KEY_IMPERSONATED, "IMPERSONATED", MGP_KWFLAG_NEEDS_IMPERSONATE | REFUSE},
    {MGP_KEY_ORIGINAL_CHARGE, "ORIGINAL_CHARGE", GW},
    {MGP_KEY_ADDRESS, "ADDRESS", 0},
    {MGP_KEY_ORIGINAL_CHARCODE, "ORIGINAL_CHARCODE", S},
    {MGP_KEY_ORIGINAL_ID, "ORIGINAL_ID", GW},
    {MGP_KEY_ORIGINAL_DLR, "ORIGINAL_DLR", GW},
    {MGP_KEY_THROTTLING_ROUTE, "THROTTLING_ROUTE", GW},
    {MGP_KEY_CLIENT, "CLIENT", GW},
    {MGP_KEY_XCLIENT, "XCLIENT", GW},
};

#undef S
#undef C

// Indexed by key; built by mgp_init_options and read-only until mgp_options_shutdown.
static pbuf_t *mgpkwhs;
// Keyword to entry. Filled at start and only read afterwards, by every session thread at
// once: a plain hash map, since Tokyo Cabinet's map spins on a lock of its own in every
// lookup, which the parameter names of each HTTP request then fought over.
struct kwname_hash_t {
    using is_transparent = void;
    // The standard guarantees that a string_view and a std::string with equal characters hash
    // alike, which is what lets a view find a stored string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Lookup without building a temporary std::string needs both the hash and the comparison to be
// transparent, hence std::equal_to<> rather than the default. The map keeps its own copy of each
// name, so its keys do not depend on the keyword memory of the entry.
typedef std::unordered_map<std::string, mgp_kwh_t *, kwname_hash_t, std::equal_to<>> kwname_map_t;
// Holds borrowed pointers: deleting the map frees no entry, that is the work of mgpkwhs and
// kwh_free.
static kwname_map_t *mgpkwmap;

// Element destructor given to pbuf_create, also called directly by mgp_addkeyword for an entry
// that did not reach the table.
static void kwh_free(void *element)
{
    // Slots of key numbers without a keyword hold no entry, so null is accepted here.
    mgp_kwh_t *kwh = (mgp_kwh_t *)element;
    if (kwh == nullptr)
        return;
    // The name is released first because it is reached through the entry.
    kax_free(kwh->keyword);
    kax_free(kwh);
}

// Exact, case-sensitive match: "DLR" is found and "dlr" is not. The name must not be null, which
// the callers check, as a string_view cannot be made from a null pointer.
static mgp_kwh_t *kwh_by_name(const char *name)
{
    if (mgpkwmap == nullptr)
        return nullptr;
    // find and not operator[]: the latter would insert a missing name, and a lookup must not write
    // to a map that many threads read at once.
    auto it = mgpkwmap->find(std::string_view(name));
    return it != mgpkwmap->end() ? it->second : nullptr;
}

// Keys are table indexes: a bound keeps a stray number from growing the table absurdly.
static const int MGP_KEY_LIMIT = 65535;

// Adds or replaces one keyword in both views. There is no lock, so calls belong before the session
// threads start looking keywords up. Returns 0, or -1 when the arguments are refused or memory or
// the table fails.
int mgp_addkeyword(int key, const char *keyword, int flags)
{
    // Both views must exist, so this is refused before mgp_init_options and after
    // mgp_options_shutdown.
    if (mgpkwhs == nullptr || mgpkwmap == nullptr || keyword == nullptr || key < 0 ||
        key > MGP_KEY_LIMIT)
        return -1;
    size_t len = strlen(keyword);
    // The upper limit leaves room for the terminating NUL, so mgp_getkeyword2 can copy a
    // registered name without cutting it.
    if (len == 0 || len >= MGP_KEYWORD_BUFSIZE)
        return -1;
    mgp_kwh_t *kwh = (mgp_kwh_t *)kax_malloc(sizeof(mgp_kwh_t));
    if (kwh == nullptr)
        return -1;
    kwh->key = key;
    // The entry gets its own copy because kwh_free releases the name, and the caller's text may be
    // a literal.
    kwh->keyword = xstrdup(keyword);
    kwh->system = flags;
    // The entry is in neither view yet, so only the bare structure has to be released.
    if (kwh->keyword == nullptr) {
        kax_free(kwh);
        return -1;
    }
    // A replaced entry must not stay reachable by its name.
    mgp_kwh_t *old = (mgp_kwh_t *)pbuf_getat(mgpkwhs, key);
    // The name is dropped only if it still leads to the entry being replaced. Say key 5 and then
    // key 6 were both added as "A": the map leads to 6, and replacing key 5 with "B" must leave
    // "A" alone. The erase goes through an iterator because erasing by string_view is not
    // available before C++23.
    if (old != nullptr && kwh_by_name(old->keyword) == old)
        mgpkwmap->erase(mgpkwmap->find(std::string_view(old->keyword)));
    // The array is filled before the map, so a name never leads to an entry that the array did not
    // accept.
    pbuf_putat(mgpkwhs, key, kwh);
    // Reading the slot back is how a failed store is noticed. The entry then still belongs to this
    // function and is freed here.
    if (pbuf_getat(mgpkwhs, key) != kwh) {
        kwh_free(kwh);
        return -1;
    }
    (*mgpkwmap)[std::string(keyword, len)] = kwh;
    return 0;
}

// Safe to repeat: once the table exists, further calls return 0 and keep it, including keywords
// added since.
int mgp_init_options(void)
{
    if (mgpkwhs != nullptr)
        return 0;
    // The array gets kwh_free as its destructor and thereby owns the entries.
    mgpkwhs = pbuf_create(MGP_KEY_MAX + 2, 4, kwh_free);
    // 512 is the initial bucket count. The built-in table has fewer rows than that, so filling it
    // causes no rehash.
    mgpkwmap = new kwname_map_t(512);
    if (mgpkwhs == nullptr || mgpkwmap == nullptr) {
        mgp_options_shutdown();
        return -1;
    }
    for (const keyword_def_t &def : keyword_defs) {
        // One refused row gives up the whole table, so callers never work with a partly filled
        // one.
        if (mgp_addkeyword(def.key, def.keyword, def.flags) != 0) {
            mgp_options_shutdown();
            return -1;
        }
    }
    return 0;
}

// Also used by mgp_init_options to undo a partial start, which works because deleting a null map
// does nothing. No lookup may run at the same time: between the two releases the map still points
// at entries that are gone.
void mgp_options_shutdown(void)
{
    pbuf_free_ptr(&mgpkwhs);
    delete mgpkwmap;
    // With the pointer cleared, kwh_by_name finds nothing and mgp_addkeyword refuses, instead of
    // touching the deleted map.
    mgpkwmap = nullptr;
}

// The entry stays the property of the table, so the caller must neither free it nor keep it past
// mgp_options_shutdown or a replacement of the key.
mgp_kwh_t *mgp_getkwhfromkey(int key)
{
    if (mgpkwhs == nullptr || key < 0)
        return nullptr;
    return (mgp_kwh_t *)pbuf_getat(mgpkwhs, key);
}

// Null for a key without a keyword. Code that needs something printable in every case uses
// mgp_getkeyword2.
const char *mgp_getkeyword(int key)
{
    mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
    return kwh != nullptr ? kwh->keyword : nullptr;
}

// buf must have room for MGP_KEYWORD_BUFSIZE bytes. An unlisted key is written in hexadecimal, so
// 300 becomes "0x12c", which mgp_getkey reads back as 300.
const char *mgp_getkeyword2(int key, char *buf)
{
    if (buf == nullptr)
        return nullptr;
    const char *keyword = mgp_getkeyword(key);
    if (keyword != nullptr)
        snprintf(buf, MGP_KEYWORD_BUFSIZE, "%s", keyword);
    else
        snprintf(buf, MGP_KEYWORD_BUFSIZE, "0x%x", (unsigned int)key);
    return buf;
}

// The whole text as a number (decimal, 0x hexadecimal, leading 0 octal): 0 and the value,
// 1 when it is no number, -1 when it does not fit in an int.
static int read_key_number(const char *name, int *value)
{
    // An empty text is no number; strtol alone would report 0 for it.
    if (*name == 0)
        return 1;
    char *end = nullptr;
    // strtol sets errno only on failure, so a value left by an earlier call has to be cleared
    // first.
    errno = 0;
    // Base 0 picks the notation from the prefix: "16", "0x10" and "020" all give 16. Leading
    // spaces and a sign are accepted too, so the result can be negative.
    long v = strtol(name, &end, 0);
    // Trailing characters are tested before the range, so "12abc" and an overlong number followed
    // by letters both count as no number.
    if (end == name || *end != 0)
        return 1;
    // Both tests are needed because the width of long varies: with 64 bits 4294967297 is a valid
    // long that exceeds INT_MAX, with 32 bits strtol reports ERANGE.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return -1;
    *value = (int)v;
    return 0;
}

// Gives an entry only if the table has one: a name that is no number, a number out of range and an
// unlisted key all end in null.
mgp_kwh_t *mgp_getkwh(const char *name)
{
    if (name == nullptr)
        return nullptr;
    mgp_kwh_t *kwh = kwh_by_name(name);
    if (kwh != nullptr)
        return kwh;
    int key = 0;
    // The two failure results need not be told apart here, unlike in mgp_getkey.
    if (read_key_number(name, &key) != 0)
        return nullptr;
    return mgp_getkwhfromkey(key);
}

// Unlike mgp_getkwh, this returns a number even if no keyword is registered for it, so options
// with unlisted keys can be named by number. 0 stands for null or unreadable text and -1 for a
// number too large for an int; the option list functions refuse both as keys.
int mgp_getkey(const char *name)
{
    if (name == nullptr)
        return 0;
    mgp_kwh_t *kwh = kwh_by_name(name);
    if (kwh != nullptr)
        return kwh->key;
    int key = 0;
    int rc = read_key_number(name, &key);
    if (rc < 0)
        return -1;
    return rc == 0 ? key : 0;
}

int mgp_option_key_get(const char *name) { return mgp_getkey(name); }

// The conditional turns the masked bit into exactly 1 or 0, and null counts as not a system
// keyword.
int mgp_issystemkwh(const mgp_kwh_t *kwh)
{
    return kwh != nullptr && (kwh->system & MGP_KWFLAG_SYSTEM) ? 1 : 0;
}

int mgp_isdbcolumnkwh(const mgp_kwh_t *kwh)
{
    return kwh != nullptr && (kwh->system & MGP_KWFLAG_DBCOLUMN) ? 1 : 0;
}

// Null, which mgp_getkwh gives for a name it does not know, counts as settable.
int mgp_is_user_settable(const mgp_kwh_t *kwh)
{
    if (kwh == nullptr)
        return 1;
    // A plug-in answers as a service of the operator's that may route: the gate decides, as
    // for every client. No owner (XUSERNAME), no price (CHARGE, CHARGE_COST,
    // CHARGE_RESELLER): one user's message would go to another, or its sender would choose
    // what it pays. A key whose values have rights of their own is not set without its value.
    return mgp_gate_key(kwh->key, nullptr, 0, MGP_RIGHTS_PLUGIN) == MGP_GATE_TAKE ? 1 : 0;
}

// ---- Status names ---------------------------------------------------------------------

static const char *const status_names[] = {
    nullptr,   "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
    "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN",
};

// MGP_STATUS_FIRST and MGP_STATUS_LAST must cover named slots of status_names only. Slot 0 is null
// and would otherwise be returned here or reach strcasecmp in mgp_getstatus.
const char *mgp_getstatusstr(int status)
{
    if (status < MGP_STATUS_FIRST || status > MGP_STATUS_LAST)
        return "UNKNOWN";
    return status_names[status];
}

// Three outcomes for text that names no status: null gives MGP_STATUS_UNKNOWN, empty or
// unrecognised text gives MGP_STATUS_NOT_SET, and digits give their number without a range check.
// "99" therefore returns 99, which mgp_getstatusstr shows as "UNKNOWN".
int mgp_getstatus(const char *text)
{
    if (text == nullptr)
        return MGP_STATUS_UNKNOWN;
    size_t n = strlen(text);
    // Accepting digits only keeps out the sign and spaces that strtol would take, so the value
    // cannot be negative and only the upper limit needs a test.
    if (n > 0 && strspn(text, "0123456789") == n) {
        errno = 0;
        long v = strtol(text, nullptr, 10);
        // Too large a number is held at INT_MAX instead of wrapping into the range of a real
        // status.
        return errno == ERANGE || v > INT_MAX ? INT_MAX : (int)v;
    }
    // Names match without regard to case, so "delivered" gives 1, its index in status_names.
    for (int i = MGP_STATUS_FIRST; i <= MGP_STATUS_LAST; i++)
        if (strcasecmp(text, status_names[i]) == 0)
            return i;
    return MGP_STATUS_NOT_SET;
}

// ---- Operation names ------------------------------------------------------------------

static const char *const op_names[] = {
    nullptr,
    "LOGON",             // 1
    "SENDMESSAGE",       // 2
    "LOGOFF",            // 3
    "BEGINBATCH",        // 4
    "ENDBATCH",          // 5
    "GETCONNECTORINFO",  // 6
    "REFRESH",           // 7
    "GETCONNECTORQUEUE", // 8
    "GETORPHANS",        // 9
    "QUERYMESSAGE",      // 10
    "DELETEMESSAGE",     // 11
    "MODIFYMESSAGE",     // 12
    "KEEPALIVE",         // 13
    "GETROUTELOG",       // 14
    nullptr,             // 15
    nullptr,             // 16
    nullptr,             // 17
    nullptr,             // 18
    nullptr,             // 19
    "PBCREATE",          // 20
    "PBDELETE",          // 21
    "PBADD",             // 22
    "PBUPDATE",          // 23
    "PBREMOVE",          // 24
    "PBLIST",            // 25
    "REQUESTMESSAGE",    // 26
    "CONNECTORHOLD",     // 27
    "DBREQUEST",         // 28
    "GETFIRSTMESSAGE",   // 29
    "CONFIRMMESSAGE",    // 30
    "GETDBINFO",         // 31
    "RELOAD",            // 32
    "MOVEMESSAGE",       // 33
    "FORCECLOSE",        // 34
    "RESCHEDULEMESSAGE", // 35
    "GETPLUGININFO",     // 36
    "GETGROUPINFO",      // 37
    "GETCORVANEINFO",    // 38
};

// Follows the array, so an operation appended to op_names is picked up by the range checks and the
// response names. The index is the operation number, so gaps need their nullptr.
static const int OP_COUNT = (int)(sizeof(op_names) / sizeof(op_names[0]));
// Distance from a request number to the number of its response.
static const int OP_RESP = 100;

// The text stays valid for the life of the program's statics and must not be freed. For example 2
// gives "SENDMESSAGE" and 102 gives "SENDMESSAGE_RESP", while 15 and 115 fall on a gap and give
// "UNKNOWN".
const char *mgp_opname(int op)
{
    // Response names are the request names with "_RESP", made once.
    static const struct resp_names_t {
        // Owns the built names, so c_str() can be returned. C++ makes the first construction of a
        // function-local static thread-safe, and the strings are not changed afterwards.
        std::string names[OP_COUNT];
        resp_names_t()
        {
            // Gaps keep an empty string, which is never returned because the lookup tests op_names
            // first.
            for (int i = 0; i < OP_COUNT; i++)
                if (op_names[i] != nullptr)
                    names[i] = std::string(op_names[i]) + "_RESP";
        }
    } resp;
    if (op > 0 && op < OP_COUNT && op_names[op] != nullptr)
        return op_names[op];
    // The lower bound is exclusive, so 100, the answer to an operation with a bad header, has no
    // name.
    if (op > OP_RESP && op < OP_RESP + OP_COUNT && op_names[op - OP_RESP] != nullptr)
        return resp.names[op - OP_RESP].c_str();
    return "UNKNOWN";
}
