// UCP/EMI records for scripted peers, framed and read here from the wire rules alone (STX,
// TRN/LEN/O/OT/, the fields, a two-digit hex checksum of the bytes between STX and the
// checksum, ETX), never through the gateway's codec, so that a fault in the codec cannot
// hide itself. A peer is a plain socket or a TLS session over one.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/peerio.h"

// The record with trn, O/R and OT around data, the fields each followed by '/'.
inline std::string ucp_frame(int trn, char o_r, int ot, const std::string &data)
{
    char head[32];
    snprintf(head, sizeof head, "%02d/%05d/%c/%02d/", trn, (int)(14 + data.size() + 2), o_r, ot);
    std::string body = std::string(head) + data;
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "\x02" + body + cs + "\x03";
}

// The hex text of s in upper case, as PWD carries a password.
inline std::string ucp_hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h;
}

// The data part of a 5x record from its 33 fields, by field number (1 AdC ... 33 RES5).
inline std::string ucp_fields5x(const std::map<int, std::string> &set)
{
    std::string d;
    for (int i = 1; i <= 33; i++) {
        auto it = set.find(i);
        d += (it != set.end() ? it->second : "") + "/";
    }
    return d;
}

// One record read by a peer: the header's numbers, the fields of the data part and
// whether LEN and the checksum are right.
struct UcpRecord {
    bool ok = false;       // a whole record between STX and ETX arrived
    bool closed = false;   // the connection ended (or failed) instead
    int trn = -1, len = -1, ot = -1;
    char o_r = 0;
    std::vector<std::string> fields; // of the data part, between the header and checksum
    bool len_ok = false, checksum_ok = false;
    std::string raw; // STX .. ETX

    const std::string &field(size_t i) const
    {
        static const std::string none;
        return i < fields.size() ? fields[i] : none;
    }
};

inline UcpRecord ucp_parse_record(const std::string &raw)
{
    UcpRecord r;
    r.raw = raw;
    if (raw.size() < 18 || raw.front() != '\x02' || raw.back() != '\x03')
        return r;
    std::string inner = raw.substr(1, raw.size() - 2); // header .. checksum
    std::string body = inner.substr(0, inner.size() - 2);
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    r.checksum_ok = inner.substr(inner.size() - 2) == cs;
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t slash = body.find('/', at);
        if (slash == std::string::npos)
            break;
        parts.push_back(body.substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.size() < 4)
        return r;
    r.trn = std::stoi(parts[0]);
    r.len = std::stoi(parts[1]);
    r.o_r = parts[2].empty() ? 0 : parts[2][0];
    r.ot = std::stoi(parts[3]);
    r.fields.assign(parts.begin() + 4, parts.end());
    r.len_ok = r.len == (int)inner.size();
    r.ok = true;
    return r;
}

// A scripted peer's end of a connection, reading and writing whole records.
struct UcpPeerIo : PeerIo {
    // The next record (bytes before its STX are skipped) within ms.
    UcpRecord record(int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t stx = pending.find('\x02');
            size_t etx = stx == std::string::npos ? stx : pending.find('\x03', stx);
            if (etx != std::string::npos) {
                std::string raw = pending.substr(stx, etx - stx + 1);
                pending.erase(0, etx + 1);
                return ucp_parse_record(raw);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return UcpRecord{};
            int n = fill((int)left.count());
            if (n < 0) {
                UcpRecord r;
                r.closed = true;
                return r;
            }
        }
    }
};
