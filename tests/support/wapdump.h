// MM1 PDUs and WSP push PDUs as third-party decoders read them: tshark's mmse dissector
// (the PDU posted over HTTP with the MMS content type), its wsp and wbxml dissectors (a
// connectionless push on UDP port 2948), and libwbxml2's wbxml2xml for WBXML documents.
// Tests skip when a program is not installed (scripts/install-deps installs them).
#pragma once

#include <map>
#include <vector>
#include <string>

bool wapdump_have_tshark();
bool wapdump_have_wbxml2xml();

struct WapDecoded {
    std::string verbose;   // tshark -V of the frame that carries the PDU
    std::string malformed; // the expert lines of a malformed or erroneous frame; "" when clean
    std::map<std::string, std::string> fields; // mmse.* fields asked for (comma-joined)
};

// The PDU as the mmse dissector reads it, with the values of fields (mmse.*).
WapDecoded wapdump_mm1(const std::string &pdu, const std::vector<std::string> &fields = {});
// The PDU as a WSP push over UDP, decoded by the wsp and wbxml dissectors.
WapDecoded wapdump_push(const std::string &pdu);
// The XML that wbxml2xml writes for a WBXML document; "" when it fails.
std::string wapdump_wbxml2xml(const std::string &wbxml);
