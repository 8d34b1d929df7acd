// Protocol numbers of connectors. The values are stored in queue files and databases,
// so they never change; 12 is not used.
#pragma once

enum protocol_t {
    PROTOCOL_NONE = 0,
    PROTOCOL_MGP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_EBE = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20,
};

// Whether an incoming connector of this protocol serves its clients over HTTP (the web
// API and the MMS entrances).
inline bool protocol_served_over_http(protocol_t protocol)
{
    switch (protocol) {
    case PROTOCOL_HTTP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        return true;
    default:
        return false;
    }
}
