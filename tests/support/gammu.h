// python3-gammu (under Debian's /usr/bin/python3) as an SMS PDU decoder and encoder that
// someone else wrote: tests skip when it is not installed (scripts/install-deps installs it).
#pragma once

#include <map>
#include <string>
#include <vector>

// True when /usr/bin/python3 can import gammu.
bool gammu_installed();

// gammu's reading of each hexadecimal PDU (with a service-centre field in front when smsc):
// "Number", "Type", "Coding", "Class", "UDH.Type", "UDH.ID8bit", "UDH.ID16bit",
// "UDH.PartNumber", "UDH.AllParts", "Text" (UTF-8, or the raw bytes of 8-bit data),
// "ReplyViaSameSMSC", or "error" when gammu refused it.
std::vector<std::map<std::string, std::string>> gammu_decode(const std::vector<std::string> &pdus,
                                                             bool smsc);

// One SMS-DELIVER per message that gammu encodes, in hexadecimal with its service-centre
// field. Each message is a Python dict literal of the keys gammu's SMS dict takes on top of
// the defaults (Number, Text, Coding, UDH, SMSC ...).
std::vector<std::string> gammu_deliver(const std::vector<std::string> &messages);
