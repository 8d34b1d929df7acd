// The WBXML code tables of the WAP push documents (SI, SL, provisioning and browser
// settings), their registry and the lookups. The tables are built at start-up before any
// connector thread runs and only read afterwards, so the lookups take no lock. Lookups
// resolve ties by entry order, so the entries stand in the order given here.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "web/wbxml.h"
#include "web/wsp.h"

namespace {

struct tagdef_t {
    int page;
    int byte;
    const char *name;
};

struct attrdef_t {
    int page;
    int byte;
    int flags;
    const char *name;
    const char *prefix;
};

// These strings are the registry keys: wap_publicid_find returns them and wbxml_findtable compares
// them byte for byte, so a change in case or spacing makes a lookup fail.
const char SI_NAME[] = "-//WAPFORUM//DTD SI 1.0//EN";
const char SL_NAME[] = "-//WAPFORUM//DTD SL 1.0//EN";
const char PROV_NAME[] = "-//WAPFORUM//DTD PROV 1.0//EN";

// Domain endings shared by SI and SL values.
const tagdef_t URL_VALUES[] = {
    {0, 0x85, ".com/"}, {0, 0x86, ".edu/"}, {0, 0x87, ".net/"}, {0, 0x88, ".org/"}};

// The bytes stand without the flags for attributes (0x80) and content (0x40). wap_builddata_push
// writes indication as 0xC6, and a reader must reduce that to 0x06 before wbxml_findtagname can
// match it.
const tagdef_t SI_TAGS[] = {{0, 0x05, "si"}, {0, 0x06, "indication"}, {0, 0x07, "info"}, {0, 0x08, "item"}};
// src/web/wappush.cpp has several of these bytes as its own constants and does not read this
// table. Its wap_href also counts on the four href prefixes following the bare 0x0B in this order,
// so renumbering a row means changing both places.
const attrdef_t SI_ATTRS[] = {
    {0, 0x05, 0, "action", "signal-none"},
    {0, 0x06, 0, "action", "signal-low"},
    {0, 0x07, 0, "action", "signal-medium"},
    {0, 0x08, 0, "action", "signal-high"},
    {0, 0x09, 0, "action", "delete"},
    {0, 0x0A, WBXML_ATTR_OPAQUE, "created", ""},
    {0, 0x0B, 0, "href", ""},
    {0, 0x0C, 0, "href", "http://"},
    {0, 0x0D, 0, "href", "http://www."},
    {0, 0x0E, 0, "href", "https://"},
    {0, 0x0F, 0, "href", "https://www."},
    {0, 0x10, WBXML_ATTR_OPAQUE, "si-expires", ""},
    {0, 0x11, 0, "si-id", ""},
    {0, 0x12, 0, "class", ""},
};

const tagdef_t SL_TAGS[] = {{0, 0x05, "sl"}};
const attrdef_t SL_ATTRS[] = {
    {0, 0x05, 0, "action", "execute-low"},
    {0, 0x06, 0, "action", "execute-high"},
    {0, 0x07, 0, "action", "cache"},
    {0, 0x08, 0, "href", ""},
    {0, 0x09, 0, "href", "http://"},
    {0, 0x0A, 0, "href", "http://www."},
    {0, 0x0B, 0, "href", "https://"},
    {0, 0x0C, 0, "href", "https://www."},
};

// Provisioning: a page-1 entry stands right after its page-0 twin of the same token.
const tagdef_t PROV_TAGS[] = {{0, 0x05, "wap-provisioningdoc"}, {0, 0x06, "characteristic"},
                              {0, 0x07, "parm"},                {1, 0x06, "characteristic"},
                              {1, 0x07, "parm"}};
// One byte can mean different things on the two pages: 0x55 is type NAPDEF on page 0 and type
// APPLICATION on page 1, giving tokens 0x55 and 0x10055. Attribute starts stay below 0x80 because
// WBXML reserves the bytes from 0x80 up for attribute values.
const attrdef_t PROV_ATTRS[] = {
    {0, 0x45, 0, "version", ""},
    {0, 0x46, 0, "version", "1.0"},
    {0, 0x50, 0, "type", ""},
    {1, 0x50, 0, "type", ""},
    {0, 0x51, 0, "type", "PXLOGICAL"},
    {0, 0x52, 0, "type", "PXPHYSICAL"},
    {0, 0x53, 0, "type", "PORT"},
    {1, 0x53, 0, "type", "PORT"},
    {0, 0x54, 0, "type", "VALIDITY"},
    {0, 0x55, 0, "type", "NAPDEF"},
    {1, 0x55, 0, "type", "APPLICATION"},
    {0, 0x56, 0, "type", "BOOTSTRAP"},
    {1, 0x56, 0, "type", "APPADDR"},
    {0, 0x57, 0, "type", "VENDORCONFIG"},
    {1, 0x57, 0, "type", "APPAUTH"},
    {0, 0x58, 0, "type", "CLIENTIDENTITY"},
    {1, 0x58, 0, "type", "CLIENTIDENTITY"},
    {0, 0x59, 0, "type", "PXAUTHINFO"},
    {1, 0x59, 0, "type", "RESOURCE"},
    {0, 0x5A, 0, "type", "NAPAUTHINFO"},
    {0, 0x5B, 0, "type", "ACCESS"},
    {0, 0x05, 0, "name", ""},
    {1, 0x05, 0, "name", ""},
    {0, 0x06, 0, "value", ""},
    {1, 0x06, 0, "value", ""},
    {0, 0x07, 0, "name", "NAME"},
    {1, 0x07, 0, "name", "NAME"},
    {0, 0x08, 0, "name", "NAP-ADDRESS"},
    {0, 0x09, 0, "name", "NAP-ADDRTYPE"},
    {0, 0x0A, 0, "name", "CALLTYPE"},
    {0, 0x0B, 0, "name", "VALIDUNTIL"},
    {0, 0x0C, 0, "name", "AUTHTYPE"},
    {0, 0x0D, 0, "name", "AUTHNAME"},
    {0, 0x0E, 0, "name", "AUTHSECRET"},
    {0, 0x0F, 0, "name", "LINGER"},
    {0, 0x10, 0, "name", "BEARER"},
    {0, 0x11, 0, "name", "NAPID"},
    {0, 0x12, 0, "name", "COUNTRY"},
    {0, 0x13, 0, "name", "NETWORK"},
    {0, 0x14, 0, "name", "INTERNET"},
    {1, 0x14, 0, "name", "INTERNET"},
    {0, 0x15, 0, "name", "PROXY-ID"},
    {0, 0x16, 0, "name", "PROXY-PROVIDER-ID"},
    {0, 0x17, 0, "name", "DOMAIN"},
    {0, 0x18, 0, "name", "PROVURL"},
    {0, 0x19, 0, "name", "PXAUTH-TYPE"},
    {0, 0x1A, 0, "name", "PXAUTH-ID"},
    {0, 0x1B, 0, "name", "PXAUTH-PW"},
    {0, 0x1C, 0, "name", "STARTPAGE"},
    {1, 0x1C, 0, "name", "STARTPAGE"},
    {0, 0x1D, 0, "name", "BASAUTH-ID"},
    {0, 0x1E, 0, "name", "BASAUTH-PW"},
    {0, 0x1F, 0, "name", "PUSHENABLED"},
    {0, 0x20, 0, "name", "PXADDR"},
    {0, 0x21, 0, "name", "PXADDRTYPE"},
    {0, 0x22, 0, "name", "TO-NAPID"},
    {1, 0x22, 0, "name", "TO-NAPID"},
    {0, 0x23, 0, "name", "PORTNBR"},
    {1, 0x23, 0, "name", "PORTNBR"},
    {0, 0x24, 0, "name", "SERVICE"},
    {1, 0x24, 0, "name", "SERVICE"},
    {0, 0x25, 0, "name", "LINKSPEED"},
    {0, 0x26, 0, "name", "DNLINKSPEED"},
    {0, 0x27, 0, "name", "LOCAL-ADDR"},
    {0, 0x28, 0, "name", "LOCAL-ADDRTYPE"},
    {0, 0x29, 0, "name", "CONTEXT-ALLOW"},
    {0, 0x2A, 0, "name", "TRUST"},
    {0, 0x2B, 0, "name", "MASTER"},
    {0, 0x2C, 0, "name", "SID"},
    {0, 0x2D, 0, "name", "SOC"},
    {0, 0x2E, 0, "name", "WSP-VERSION"},
    {1, 0x2E, 0, "name", "AACCEPT"},
    {0, 0x2F, 0, "name", "PHYSICAL-PROXY-ID"},
    {1, 0x2F, 0, "name", "AAUTHDATA"},
    {0, 0x30, 0, "name", "CLIENT-ID"},
    {1, 0x30, 0, "name", "AAUTHLEVEL"},
    {0, 0x31, 0, "name", "DELIVERY-ERR-SDU"},
    {1, 0x31, 0, "name", "AAUTHNAME"},
    {0, 0x32, 0, "name", "DELIVERY-ORDER"},
    {1, 0x32, 0, "name", "AAUTHSECRET"},
    {0, 0x33, 0, "name", "TRAFFIC-CLASS"},
    {1, 0x33, 0, "name", "AAUTHTYPE"},
    {0, 0x34, 0, "name", "MAX-SDU-SIZE"},
    {1, 0x34, 0, "name", "ADDR"},
    {0, 0x35, 0, "name", "MAX-BITRATE-UPLINK"},
    {1, 0x35, 0, "name", "ADDRTYPE"},
    {0, 0x36, 0, "name", "MAX-BITRATE-DNLINK"},
    {1, 0x36, 0, "name", "APPID"},
    {0, 0x37, 0, "name", "RESIDUAL-BER"},
    {1, 0x37, 0, "name", "APROTOCOL"},
    {0, 0x38, 0, "name", "SDU-ERROR-RATIO"},
    {1, 0x38, 0, "name", "PROVIDER-ID"},
    {0, 0x39, 0, "name", "TRAFFIC-HANDL-PRIO"},
    {1, 0x39, 0, "name", "TO-PROXY"},
    {0, 0x3A, 0, "name", "TRANSFER-DELAY"},
    {1, 0x3A, 0, "name", "URI"},
    {0, 0x3B, 0, "name", "GUARANTEED-BITRATE-UPLINK"},
    {1, 0x3B, 0, "name", "RULE"},
    {0, 0x3C, 0, "name", "GUARANTEED-BITRATE-DNLINK"},
    {0, 0x3D, 0, "name", "PXADDR-FQDN"},
    {0, 0x3E, 0, "name", "PROXY-PW"},
    {0, 0x3F, 0, "name", "PPGAUTH-TYPE"},
    {0, 0x47, 0, "name", "PULLENABLED"},
    {0, 0x48, 0, "name", "DNS-ADDR"},
    {0, 0x49, 0, "name", "MAX-NUM-RETRY"},
    {0, 0x4A, 0, "name", "FIRST-RETRY-TIMEOUT"},
    {0, 0x4B, 0, "name", "REREG-THRESHOLD"},
    {0, 0x4C, 0, "name", "T-BIT"},
    {0, 0x4E, 0, "name", "AUTH-ENTITY"},
    {0, 0x4F, 0, "name", "SPI"},
};
// Row order decides between equal texts. IPV6 stands on both pages, and wbxml_findtoken returns
// the later row, 0x10086, while IPV4 has one row and gives 0x85. Moving or adding rows can
// therefore change which page is chosen.
const tagdef_t PROV_VALUES[] = {
    {0, 0x85, "IPV4"},
    {0, 0x86, "IPV6"},
    {1, 0x86, "IPV6"},
    {0, 0x87, "E164"},
    {1, 0x87, "E164"},
    {0, 0x88, "ALPHA"},
    {1, 0x88, "ALPHA"},
    {0, 0x89, "APN"},
    {0, 0x8A, "SCODE"},
    {0, 0x8B, "TETRA-ITSI"},
    {0, 0x8C, "MAN"},
    {1, 0x8D, "APPSRV"},
    {1, 0x8E, "OBEX"},
    {0, 0x90, "ANALOG-MODEM"},
    {0, 0x91, "V.120"},
    {0, 0x92, "V.110"},
    {0, 0x93, "X.31"},
    {0, 0x94, "BIT-TRANSPARENT"},
    {0, 0x95, "DIRECT-ASYNCHRONOUS-DATA-SERVICE"},
    {0, 0x9A, "PAP"},
    {0, 0x9B, "CHAP"},
    {0, 0x9C, "HTTP-BASIC"},
    {0, 0x9D, "HTTP-DIGEST"},
    {0, 0x9E, "WTLS-SS"},
    {0, 0x9F, "MD5"},
    {0, 0xA2, "GSM-USSD"},
    {0, 0xA3, "GSM-SMS"},
    {0, 0xA4, "ANSI-136-GUTS"},
    {0, 0xA5, "IS-95-CDMA-SMS"},
    {0, 0xA6, "IS-95-CDMA-CSD"},
    {0, 0xA7, "IS-95-CDMA-PACKET"},
    {0, 0xA8, "ANSI-136-CSD"},
    {0, 0xA9, "ANSI-136-GPRS"},
    {0, 0xAA, "GSM-CSD"},
    {0, 0xAB, "GSM-GPRS"},
    {0, 0xAC, "AMPS-CDPD"},
    {0, 0xAD, "PDC-CSD"},
    {0, 0xAE, "PDC-PACKET"},
    {0, 0xAF, "IDEN-SMS"},
    {0, 0xB0, "IDEN-CSD"},
    {0, 0xB1, "IDEN-PACKET"},
    {0, 0xB2, "FLEX/REFLEX"},
    {0, 0xB3, "PHS-SMS"},
    {0, 0xB4, "PHS-CSD"},
    {0, 0xB5, "TETRA-SDS"},
    {0, 0xB6, "TETRA-PACKET"},
    {0, 0xB7, "ANSI-136-GHOST"},
    {0, 0xB8, "MOBITEX-MPAK"},
    {0, 0xB9, "CDMA2000-IX-SIMPLE-IP"},
    {0, 0xBA, "CDMA2000-IX-MOBILE-IP"},
    {0, 0xC5, "AUTOBAUDING"},
    {0, 0xCA, "CL-WSP"},
    {0, 0xCB, "CO-WSP"},
    {0, 0xCC, "CL-SEC-WSP"},
    {0, 0xCD, "CO-SEC-WSP"},
    {0, 0xCE, "CL-SEC-WTA"},
    {0, 0xCF, "CO-SEC-WTA"},
    {0, 0xD0, "OTA-HTTP-TO"},
    {0, 0xD1, "OTA-HTTP-TLS-TO"},
    {0, 0xD2, "OTA-HTTP-PO"},
    {0, 0xD3, "OTA-HTTP-TLS-PO"},
    {1, 0x80, ","},
    {1, 0x81, "HTTP-"},
    {1, 0x82, "BASIC"},
    {1, 0x83, "DIGEST"},
    {0, 0xE0, "AAA"},
    {0, 0xE1, "HA"},
};

const tagdef_t BS_TAGS[] = {{0, 0x05, "characteristics-list"}, {0, 0x06, "characteristic"}, {0, 0x07, "parm"}};
// Fixed values such as GPRS or 9600 are attribute starts here, with name and value joined in one
// byte, and this document type has no separate value table. NAME appears twice, as a type (0x08)
// and as a name (0x15), so a match must look at both columns.
const attrdef_t BS_ATTRS[] = {
    {0, 0x06, 0, "type", "ADDRESS"},
    {0, 0x07, 0, "type", "URL"},
    {0, 0x08, 0, "type", "NAME"},
    {0, 0x10, 0, "name", ""},
    {0, 0x11, 0, "value", ""},
    {0, 0x12, 0, "name", "BEARER"},
    {0, 0x13, 0, "name", "PROXY"},
    {0, 0x14, 0, "name", "PORT"},
    {0, 0x15, 0, "name", "NAME"},
    {0, 0x16, 0, "name", "PROXY_TYPE"},
    {0, 0x17, 0, "name", "URL"},
    {0, 0x18, 0, "name", "PROXY_AUTHNAME"},
    {0, 0x19, 0, "name", "PROXY_AUTHSECRET"},
    {0, 0x1A, 0, "name", "SMS_SMSC_ADDRESS"},
    {0, 0x1B, 0, "name", "USSD_SERVICE_CODE"},
    {0, 0x1C, 0, "name", "GPRS_ACCESSPOINTNAME"},
    {0, 0x1D, 0, "name", "PPP_LOGINTYPE"},
    {0, 0x1E, 0, "name", "PROXY_LOGINTYPE"},
    {0, 0x21, 0, "name", "CSD_DIALSTRING"},
    {0, 0x22, 0, "name", "PPP_AUTHTYPE"},
    {0, 0x23, 0, "name", "PPP_AUTHNAME"},
    {0, 0x24, 0, "name", "PPP_AUTHSECRET"},
    {0, 0x28, 0, "name", "CSD_CALLTYPE"},
    {0, 0x29, 0, "name", "CSD_CALLSPEED"},
    {0, 0x45, 0, "value", "GSM/CSD"},
    {0, 0x46, 0, "value", "GSM/SMS"},
    {0, 0x47, 0, "value", "GSM/USSD"},
    {0, 0x48, 0, "value", "IS-I36/CSD"},
    {0, 0x49, 0, "value", "GPRS"},
    {0, 0x60, 0, "value", "9200"},
    {0, 0x61, 0, "value", "9201"},
    {0, 0x62, 0, "value", "9202"},
    {0, 0x63, 0, "value", "9203"},
    {0, 0x64, 0, "value", "AUTOMATIC"},
    {0, 0x65, 0, "value", "MANUAL"},
    {0, 0x6A, 0, "value", "AUTO"},
    {0, 0x6B, 0, "value", "9600"},
    {0, 0x6C, 0, "value", "14400"},
    {0, 0x6D, 0, "value", "19200"},
    {0, 0x6E, 0, "value", "28800"},
    {0, 0x6F, 0, "value", "38400"},
    {0, 0x70, 0, "value", "PAP"},
    {0, 0x71, 0, "value", "CHAP"},
    {0, 0x72, 0, "value", "ANALOGUE"},
    {0, 0x73, 0, "value", "ISDN"},
    {0, 0x74, 0, "value", "43200"},
    {0, 0x75, 0, "value", "57600"},
    {0, 0x76, 0, "value", "MSISDN_NO"},
    {0, 0x77, 0, "value", "IPV4"},
    {0, 0x78, 0, "value", "MS_CHAP"},
    {0, 0x7C, 0, "type", "MMSURL"},
    {0, 0x7D, 0, "type", "ID"},
    {0, 0x7E, 0, "name", "ISP_NAME"},
    {0, 0x7F, 0, "type", "BOOKMARK"},
};

// Null until wsp_init and again after wsp_shutdown, which is how both detect a repeated call. The
// vector owns the tables; it holds pointers, so a table keeps its address while later ones are
// added.
std::vector<wbxml_symboltable_t *> *tables;

// Copies the constant rows into a new heap table and appends it to the registry. Tags and
// attributes come as array references so that the compiler supplies their sizes; values come as
// pointer and count because a table may have none.
template <size_t NT, size_t NA>
void table_add(int publicid, const char *name, const tagdef_t (&tags)[NT],
               const attrdef_t (&attrs)[NA], const tagdef_t *values, size_t nvalues)
{
    wbxml_symboltable_t *t = new wbxml_symboltable_t;
    t->publicid = publicid;
    t->name = name;
    // Rows are pushed in source order, which the lookups depend on. Page 1 with byte 0x06 becomes
    // 0x10006; page 0 leaves the byte unchanged.
    for (const tagdef_t &d : tags)
        t->tagnames.push_back({WBXML_TOKEN(d.page, d.byte), d.name});
    for (const attrdef_t &d : attrs)
        t->attributes.push_back({WBXML_TOKEN(d.page, d.byte), d.flags, d.name, d.prefix});
    for (size_t i = 0; i < nvalues; i++)
        t->values.push_back({WBXML_TOKEN(values[i].page, values[i].byte), values[i].name});
    if (tables == nullptr)
        tables = new std::vector<wbxml_symboltable_t *>;
    tables->push_back(t);
}

} // namespace

// A second call without wsp_shutdown in between leaves the tables as they are, which avoids
// duplicates and keeps pointers already handed out valid. Calls must not overlap, as there is no
// lock.
void wsp_init(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "wsp_init");
    if (tables != nullptr)
        return;
    table_add(5, SI_NAME, SI_TAGS, SI_ATTRS, URL_VALUES, std::size(URL_VALUES));
    table_add(6, SL_NAME, SL_TAGS, SL_ATTRS, URL_VALUES, std::size(URL_VALUES));
    table_add(11, PROV_NAME, PROV_TAGS, PROV_ATTRS, PROV_VALUES, std::size(PROV_VALUES));
    // Reached by its media name alone: wap_publicid_find has no case for 1 and returns "unknown",
    // a key no table has.
    table_add(1, WSP_CT_BROWSER_SETTINGS_NAME, BS_TAGS, BS_ATTRS, nullptr, 0);
}

// Ends the life of what the lookups returned: tables, entries and name texts point into the
// storage freed here, so no thread may still be using them.
void wsp_shutdown(void)
{
    if (tables == nullptr)
        return;
    for (wbxml_symboltable_t *t : *tables)
        delete t;
    delete tables;
    tables = nullptr;
}

const wbxml_symboltable_t *wbxml_findtable(const char *name)
{
    xlog(XLOG_DEBUG2, "%s: look for table for public id %s\n", "wbxml_findtable",
         name != nullptr ? name : "");
    if (name == nullptr || tables == nullptr)
        return nullptr;
    for (const wbxml_symboltable_t *t : *tables)
        if (strcmp(t->name, name) == 0)
            return t;
    return nullptr;
}

// The result serves as the key for wbxml_findtable: 6 gives the SL name and so the SL table. The
// registry is not used, so this works before wsp_init too.
const char *wap_publicid_find(int publicid)
{
    switch (publicid) {
    case 5:
        return SI_NAME;
    case 6:
        return SL_NAME;
    case 11:
        return PROV_NAME;
    default:
        return "unknown";
    }
}

// The returned text belongs to the table and stays valid until wsp_shutdown. table must not be
// null; it is read without a test, here and in the lookups below.
const char *wbxml_findtagname(const wbxml_symboltable_t *table, int page, int byte)
{
    int token = WBXML_TOKEN(page, byte);
    for (const wbxml_token_t &e : table->tagnames)
        if (e.token == token)
            return e.name.c_str();
    xlog(XLOG_WARNING, "%s: couldn't find tag %02x in table %s\n", "wbxml_findtagname", byte,
         table->name);
    return nullptr;
}

// Returns the whole entry, since the name alone does not tell which value prefix the byte covers
// or whether opaque data is expected. The pointer stays good because the vectors no longer grow
// after table_add.
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int page,
                                                int byte)
{
    int token = WBXML_TOKEN(page, byte);
    for (const wbxml_attribute_token_t &e : table->attributes)
        if (e.token == token)
            return &e;
    xlog(XLOG_WARNING, "%s: couldn't find attribute %02x in table %s\n", "wbxml_findattrib",
         byte, table->name);
    return nullptr;
}

// Takes a joined token, unlike the two lookups above. In the provisioning table BASIC is found as
// 0x10082, whereas a bare 0x82 means page 0 and finds nothing.
const char *wbxml_findvalue(const wbxml_symboltable_t *table, int token)
{
    for (const wbxml_token_t &e : table->values)
        if (e.token == token)
            return e.name.c_str();
    xlog(XLOG_WARNING, "%s: couldn't find value %02x in table %s\n", "wbxml_findvalue", token,
         table->name);
    return nullptr;
}

// A name from another page is still returned, so the caller must compare the page of the result
// with its own. In the provisioning table parm gives 0x07 for page 0 and 0x10007 for page 1, while
// wap-provisioningdoc asked for on page 1 falls back to 0x05 on page 0. name must not be null.
const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int page,
                                         const char *name)
{
    const wbxml_token_t *last = nullptr;
    for (const wbxml_token_t &e : table->tagnames) {
        if (e.name != name)
            continue;
        if (WBXML_TOKEN_PAGE(e.token) == page)
            return &e;
        last = &e;
    }
    return last;
}

// Matches at the start of text only; an ending such as .com/ is found when text points right at
// it. The page plays no part in the choice, so the caller has to take it from the returned token.
const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *text, int len)
{
    const wbxml_token_t *best = nullptr;
    for (const wbxml_token_t &e : table->values) {
        int n = (int)e.name.size();
        // The length test comes before memcmp, which keeps the comparison inside the len bytes;
        // text needs no NUL. An empty entry is passed over because it would match everywhere and
        // cover no text.
        if (n == 0 || n > len || memcmp(e.name.data(), text, (size_t)n) != 0)
            continue;
        // The >= lets a later row replace one of equal length. For HTTP-DIGEST the row HTTP-DIGEST
        // (11) is taken, and HTTP- (5), which comes later, does not replace it.
        if (best == nullptr || n >= (int)best->name.size())
            best = &e;
    }
    return best;
}
