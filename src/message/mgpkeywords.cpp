// The MGP keyword table (key number to upper-case keyword and back), the status names
// and the MGP operation names.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "message/mgp.h"
#include "runtime/tcmap.h"

#define S MGP_KWFLAG_SYSTEM
#define C MGP_KWFLAG_DBCOLUMN

struct keyword_def_t {
    int key;
    const char *keyword;
    int flags;
};

static const keyword_def_t keyword_defs[] = {
    {1, "ID", S | C},
    {2, "SOURCEADDR", C},
    {3, "SOURCEADDRTON", C},
    {4, "SOURCEADDRNPI", C},
    {5, "SOURCESUBADDRESS", 0},
    {6, "SOURCEPORT", 0},
    {8, "DESTADDR", 0},
    {9, "DESTADDRTON", 0},
    {10, "DESTADDRNPI", 0},
    {11, "DESTSUBADDRESS", 0},
    {12, "DESTPORT", 0},
    {14, "UDH", 0},
    {15, "UDHLEN", 0},
    {16, "MESSAGE", 0},
    {17, "MESSAGELEN", 0},
    {18, "VP", C},
    {19, "DLR", C},
    {20, "DELTIME", 0},
    {21, "SCTS", 0},
    {22, "USERNAME", S},
    {23, "PASSWORD", S},
    {24, "NEWPASSWORD", 0},
    {25, "MSGTYPE", S | C},
    {26, "MSGSUBTYPE", 0},
    {27, "MSGCLASS", 0},
    {28, "CHARCODE", C},
    {29, "AUTHCODE", 0},
    {31, "REPLYPATH", 0},
    {32, "PRIORITY", 0},
    {33, "TARIFFCLASS", 0},
    {34, "REMOTEIP", S | C},
    {35, "SYSTEMTYPE", 0},
    {36, "SMSCOP", 0},
    {38, "ROUTE", S},
    {39, "ROUTEDLR", S},
    {40, "RETCODE", S},
    {41, "SERVICETYPE", 0},
    {42, "MESSAGEMODE", 0},
    {43, "PROTOCOLID", 0},
    {44, "REPLACEIFPRESENT", 0},
    {46, "USERRESPONSECODE", 0},
    {52, "MESSAGESTATE", 0},
    {54, "LONGMESSAGE", 0},
    {55, "LONGMODE", 0},
    {57, "CANCELMODE", 0},
    {58, "INTERFACEVERSION", 0},
    {59, "CONNECTOR", S | C},
    {60, "OUTCONNECTOR", S | C},
    {61, "STATUS", S | C},
    {62, "SOURCENETWORKTYPE", 0},
    {64, "SMSCID", S | C},
    {65, "OPSENTEXPIRES", 0},
    {66, "DLREXPIRES", 0},
    {68, "TCPSOURCEPORT", 0},
    {69, "MAPPING", 0},
    {70, "DLRADDRESS", 0},
    {71, "DLRPID", 0},
    {72, "DOMAIN", 0},
    {73, "CONCATSMSREF", 0},
    {74, "CONCATSMSSEQ", 0},
    {75, "CONCATSMSMAX", 0},
    {76, "REQUIREPREFIX", 0},
    {77, "AUTHTON", 0},
    {78, "AUTHNPI", 0},
    {79, "BILLINGID", 0},
    {80, "SINGLESHOT", 0},
    {81, "DLRID", 0},
    {82, "CONNECTORNAME", 0},
    {83, "STATE", S},
    {84, "PROTOCOL", S},
    {85, "INSTANCES", S},
    {86, "QUEUESIZE", S},
    {87, "TYPE", S},
    {88, "QSTATS1", S},
    {89, "QSTATS5", S},
    {90, "QSTATS15", S},
    {91, "INSTANCE", S},
    {93, "STARTSECS", S | C},
    {94, "STARTMSECS", S | C},
    {95, "ENDSECS", S | C},
    {96, "ENDMSECS", S | C},
    {97, "NOTE", 0},
    {98, "CLIENTCONFIG", S},
    {99, "COMPANY", S},
    {100, "NAME", S},
    {101, "PBNAME", S},
    {102, "PBTYPE", S},
    {103, "REASON", 0},
    {104, "PBID", S},
    {105, "ISADMIN", S},
    {106, "UDHI", 0},
    {107, "REPLACEPID", 0},
    {108, "LRADDR", 0},
    {109, "LRPID", 0},
    {110, "HPLMNADDR", 0},
    {111, "SUBJECT", 0},
    {113, "DCS", 0},
    {115, "HEADER", S},
    {116, "KEYWORD", 0},
    {117, "REMOVEPREFIX", 0},
    {118, "QPRIORITY", S | C},
    {119, "XUSERNAME", S},
    {120, "MAXINSTANCES", 0},
    {121, "AVGINSTANCES1", 0},
    {123, "MODE", 0},
    {124, "DBSQL", 0},
    {125, "DBNAME", 0},
    {126, "DBDATA", 0},
    {127, "CREDITS", 0},
    {128, "SOURCEADDRTYPE", 0},
    {129, "DESTADDRTYPE", S},
    {130, "REQUIREPREFIX_SOURCEADDR", 0},
    {131, "REMOVEPREFIX_SOURCEADDR", 0},
    {132, "PDUSEQ", 0},
    {133, "PDUSEQMAX", 0},
    {134, "ORIGSOURCEADDR", S},
    {135, "ORIGDESTADDR", S},
    {136, "SERVICEDESCRIPTION", 0},
    {137, "SENDERTS", 0},
    {138, "IMSI", 0},
    {139, "VLR", 0},
    {140, "ORIGID", 0},
    {142, "ACLENTRYWHOID", 0},
    {143, "ACLENTRYWHEREID", 0},
    {144, "PLUGINARG", 0},
    {145, "MMSDESTADDR", S},
    {146, "MSISDN", 0},
    {147, "XPRIORITY", 0},
    {148, "TCPSOURCEIP", S},
    {149, "SENDERADDRESS", 0},
    {150, "ORIGIN", 0},
    {151, "SUBMITTS", 0},
    {152, "DONETS", 0},
    {153, "MESSAGEID", 0},
    {154, "INREPLYTO", 0},
    {155, "REFERENCES", 0},
    {156, "QUOTEDREPLY", S},
    {157, "QUOTEDREPLY_SEPARATOR", S},
    {158, "SERVICETYPEIN", 0},
    {159, "SOURCEFULLNAME", 0},
    {160, "CONTENTTYPE", 0},
    {161, "CONTENTLOCATION", 0},
    {162, "DESTFULLNAME", 0},
    {163, "MESSAGEIDIN", S},
    {164, "ARCOR_MOD", 0},
    {165, "ARCOR_FUNC", 0},
    {166, "ARCOR_UNIT", 0},
    {167, "SCAADDR", S},
    {168, "SCAADDRTON", S},
    {169, "SCAADDRNPI", S},
    {170, "REASONTEXT", 0},
    {171, "ITSSESSIONINFO", 0},
    {172, "LASTDLRSECS", 0},
    {173, "LASTDLRMSECS", 0},
    {174, "SMTP_RET", S},
    {175, "INSTANCES_INUSE", S},
    {176, "DESTNETWORK", 0},
    {177, "TARIFFNAME", 0},
    {178, "SMPPOPTION", 0},
    {179, "BUFFEREDSTATUS", S},
    {180, "WAPAPPLICATION", S},
    {181, "XSER_EXTRA", 0},
    {182, "MMS_RELAY_SERVER_ID", 0},
    {185, "OPERATOR", 0},
    {186, "MESSAGE_ERROR", 0},
    {187, "NETWORK_ERROR", 0},
    {188, "AUROUTE", S},
    {189, "AUROUTELIST", S},
    {190, "PROXY", S},
    {191, "CHARGE", S},
    {192, "CHARGE_COST", S},
    {193, "CHARGE_PRICE_ID", 0},
    {194, "CHARGE_COST_PRICE_ID", 0},
    {195, "SMPP_PDU_HEADER", S},
    {196, "SMPP_PDU_BODY", S},
    {197, "MMS", 0},
    {198, "SMPP_DLR_TEXT", 0},
    {199, "CUSTOM_OPTION", 0},
    {201, "CHARGE_RESELLER", S},
    {202, "CHARGE_RESELLER_PRICE_ID", 0},
    {203, "SMPP_USSD_SERVICE_OP", 0},
    {204, "MAXQUEUESIZE", 0},
    {205, "MAXQUEUESIZE_SOFT", 0},
    {206, "MCC", 0},
    {207, "MNC", 0},
    {208, "MSC", 0},
    {209, "UCP_LRQ", 0},
    {210, "ORIGINAL_UDH", S},
    {211, "ORIGINAL_DCS", S},
    {212, "MESSAGE_NOT_PERSISTED", 0},
    {213, "ROUTESAT", S},
    {214, "GROUP", 0},
    {215, "DLR_MCC", 0},
    {216, "DLR_MNC", 0},
    {217, "PART_ID", 0},
    {218, "REMOTEIP_OUT", S},
    {219, "HTTP_HEADERS", 0},
    {220, "REMOTEPORT", S},
    {221, "EXTRA_DESTADDR", 0},
    {222, "IMPERSONATED", 0},
    {223, "ORIGINAL_CHARGE", 0},
    {224, "ADDRESS", 0},
    {226, "ORIGINAL_CHARCODE", S},
    {227, "ORIGINAL_ID", 0},
    {228, "ORIGINAL_DLR", 0},
    {229, "THROTTLING_ROUTE", 0},
    {230, "CLIENT", 0},
    {231, "XCLIENT", 0},
};

#undef S
#undef C

// Indexed by key; built by mgp_init_options and read-only until mgp_options_shutdown.
static pbuf_t *mgpkwhs;
// Keyword to entry (the entry's address is the value).
static TCMAP *mgpkwmap;

static void kwh_free(void *element)
{
    mgp_kwh_t *kwh = (mgp_kwh_t *)element;
    if (kwh == nullptr)
        return;
    kax_free(kwh->keyword);
    kax_free(kwh);
}

static mgp_kwh_t *kwh_by_name(const char *name)
{
    if (mgpkwmap == nullptr)
        return nullptr;
    int size = 0;
    const void *value = tcmapget(mgpkwmap, name, (int)strlen(name), &size);
    if (value == nullptr || size != (int)sizeof(mgp_kwh_t *))
        return nullptr;
    mgp_kwh_t *kwh;
    memcpy(&kwh, value, sizeof(kwh));
    return kwh;
}

// Keys are table indexes: a bound keeps a stray number from growing the table absurdly.
static const int MGP_KEY_LIMIT = 65535;

int mgp_addkeyword(int key, const char *keyword, int flags)
{
    if (mgpkwhs == nullptr || mgpkwmap == nullptr || keyword == nullptr || key < 0 ||
        key > MGP_KEY_LIMIT)
        return -1;
    size_t len = strlen(keyword);
    if (len == 0 || len >= MGP_KEYWORD_BUFSIZE)
        return -1;
    mgp_kwh_t *kwh = (mgp_kwh_t *)kax_malloc(sizeof(mgp_kwh_t));
    if (kwh == nullptr)
        return -1;
    kwh->key = key;
    kwh->keyword = xstrdup(keyword);
    kwh->system = flags;
    if (kwh->keyword == nullptr) {
        kax_free(kwh);
        return -1;
    }
    // A replaced entry must not stay reachable by its name.
    mgp_kwh_t *old = (mgp_kwh_t *)pbuf_getat(mgpkwhs, key);
    if (old != nullptr && kwh_by_name(old->keyword) == old)
        tcmapout2(mgpkwmap, old->keyword);
    pbuf_putat(mgpkwhs, key, kwh);
    if (pbuf_getat(mgpkwhs, key) != kwh) {
        kwh_free(kwh);
        return -1;
    }
    tcmapput(mgpkwmap, keyword, (int)len, &kwh, (int)sizeof(kwh));
    return 0;
}

int mgp_init_options(void)
{
    if (mgpkwhs != nullptr)
        return 0;
    mgpkwhs = pbuf_create(MGP_KEY_MAX + 2, 4, kwh_free);
    mgpkwmap = tcmapnew2(512);
    if (mgpkwhs == nullptr || mgpkwmap == nullptr) {
        mgp_options_shutdown();
        return -1;
    }
    for (const keyword_def_t &def : keyword_defs) {
        if (mgp_addkeyword(def.key, def.keyword, def.flags) != 0) {
            mgp_options_shutdown();
            return -1;
        }
    }
    return 0;
}

void mgp_options_shutdown(void)
{
    pbuf_free_ptr(&mgpkwhs);
    if (mgpkwmap != nullptr)
        tcmapdel(mgpkwmap);
    mgpkwmap = nullptr;
}

mgp_kwh_t *mgp_getkwhfromkey(int key)
{
    if (mgpkwhs == nullptr || key < 0)
        return nullptr;
    return (mgp_kwh_t *)pbuf_getat(mgpkwhs, key);
}

const char *mgp_getkeyword(int key)
{
    mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
    return kwh != nullptr ? kwh->keyword : nullptr;
}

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
    if (*name == 0)
        return 1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(name, &end, 0);
    if (end == name || *end != 0)
        return 1;
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return -1;
    *value = (int)v;
    return 0;
}

mgp_kwh_t *mgp_getkwh(const char *name)
{
    if (name == nullptr)
        return nullptr;
    mgp_kwh_t *kwh = kwh_by_name(name);
    if (kwh != nullptr)
        return kwh;
    int key = 0;
    if (read_key_number(name, &key) != 0)
        return nullptr;
    return mgp_getkwhfromkey(key);
}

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

int mgp_issystemkwh(const mgp_kwh_t *kwh)
{
    return kwh != nullptr && (kwh->system & MGP_KWFLAG_SYSTEM) ? 1 : 0;
}

int mgp_isdbcolumnkwh(const mgp_kwh_t *kwh)
{
    return kwh != nullptr && (kwh->system & MGP_KWFLAG_DBCOLUMN) ? 1 : 0;
}

int mgp_is_user_settable(const mgp_kwh_t *kwh)
{
    if (!mgp_issystemkwh(kwh))
        return 1;
    static const char *const settable[] = {"ROUTE", "XUSERNAME", "CHARGE", "CHARGE_COST",
                                           "CHARGE_RESELLER"};
    for (const char *name : settable)
        if (kwh->keyword != nullptr && strcmp(kwh->keyword, name) == 0)
            return 1;
    return 0;
}

// ---- Status names ---------------------------------------------------------------------

static const char *const status_names[] = {
    nullptr,   "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
    "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN",
};

const char *mgp_getstatusstr(int status)
{
    if (status < MGP_STATUS_FIRST || status > MGP_STATUS_LAST)
        return "UNKNOWN";
    return status_names[status];
}

int mgp_getstatus(const char *text)
{
    if (text == nullptr)
        return MGP_STATUS_UNKNOWN;
    size_t n = strlen(text);
    if (n > 0 && strspn(text, "0123456789") == n) {
        errno = 0;
        long v = strtol(text, nullptr, 10);
        return errno == ERANGE || v > INT_MAX ? INT_MAX : (int)v;
    }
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

static const int OP_COUNT = (int)(sizeof(op_names) / sizeof(op_names[0]));
static const int OP_RESP = 100;

const char *mgp_opname(int op)
{
    // Response names are the request names with "_RESP", made once.
    static const struct resp_names_t {
        std::string names[OP_COUNT];
        resp_names_t()
        {
            for (int i = 0; i < OP_COUNT; i++)
                if (op_names[i] != nullptr)
                    names[i] = std::string(op_names[i]) + "_RESP";
        }
    } resp;
    if (op > 0 && op < OP_COUNT && op_names[op] != nullptr)
        return op_names[op];
    if (op > OP_RESP && op < OP_RESP + OP_COUNT && op_names[op - OP_RESP] != nullptr)
        return resp.names[op - OP_RESP].c_str();
    return "UNKNOWN";
}
