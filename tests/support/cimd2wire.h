// CIMD2 and SMSCI frames as the protocol defines them, for scripted peers: built and read
// here apart from the gateway's codec, so that a fault there is not mirrored.
// CIMD2: STX "oo:ttt" TAB { "ppp:value" TAB } checksum(2 hex) ETX.
// SMSCI: "<" op ":" trn TAB { "ppp:value" TAB } CR LF.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/peerio.h"

// A parameter list in wire order.
using CimdParams = std::vector<std::pair<int, std::string>>;

inline std::string cimd_params(const CimdParams &params)
{
    std::string s;
    char k[8];
    for (const auto &[no, value] : params) {
        snprintf(k, sizeof k, "%03d:", no);
        s += k + value + "\t";
    }
    return s;
}

inline std::string cimd_frame(bool smsci, int op, int trn, const CimdParams &params = {})
{
    if (smsci)
        return "<" + std::to_string(op) + ":" + std::to_string(trn) + "\t" + cimd_params(params) +
               "\r\n";
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", op, trn);
    std::string s = head + cimd_params(params);
    unsigned sum = 0;
    for (unsigned char c : s)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return s + cs + "\x03";
}

struct CimdFrame {
    bool ok = false;     // a whole frame arrived
    bool closed = false; // the connection ended instead
    bool checksum_ok = false;
    int op = -1, trn = -1;
    std::map<int, std::string> params;
    std::vector<int> order; // parameter numbers in wire order
    std::string raw;

    bool has(int no) const { return params.count(no) != 0; }
    std::string operator[](int no) const
    {
        auto it = params.find(no);
        return it == params.end() ? std::string() : it->second;
    }
};

// raw: the frame from its start byte to its end byte inclusive.
inline CimdFrame cimd_parse(bool smsci, const std::string &raw)
{
    CimdFrame f;
    f.raw = raw;
    std::string inner;
    if (smsci) {
        inner = raw.substr(1, raw.size() - 2); // "<" .. before CR
        f.checksum_ok = true;
    } else {
        if (raw.size() < 10)
            return f;
        std::string body = raw.substr(0, raw.size() - 3);
        unsigned sum = 0;
        for (unsigned char c : body)
            sum += c;
        char cs[3];
        snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
        f.checksum_ok = raw.substr(raw.size() - 3, 2) == cs;
        inner = body.substr(1);
    }
    size_t colon = inner.find(':'), tab = inner.find('\t');
    if (colon == std::string::npos || tab == std::string::npos || colon > tab)
        return f;
    f.op = std::stoi(inner.substr(0, colon));
    f.trn = std::stoi(inner.substr(colon + 1, tab - colon - 1));
    size_t at = tab + 1;
    while (at < inner.size()) {
        size_t end = inner.find('\t', at);
        if (end == std::string::npos)
            break; // the checksum follows the last TAB
        std::string p = inner.substr(at, end - at);
        if (p.size() >= 4 && p[3] == ':') {
            int no = std::stoi(p.substr(0, 3));
            f.params[no] = p.substr(4);
            f.order.push_back(no);
        }
        at = end + 1;
    }
    f.ok = true;
    return f;
}

// A scripted peer's end of a connection, reading and writing whole records.
struct CimdPeerIo : PeerIo {
    bool smsci = false;
    using PeerIo::send;
    bool send(int op, int trn, const CimdParams &params = {})
    {
        return send(cimd_frame(smsci, op, trn, params));
    }

    // Waits until text has arrived (and takes everything up to its end); false on time-out.
    bool wait_text(const std::string &text, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t at = pending.find(text);
            if (at != std::string::npos) {
                pending.erase(0, at + text.size());
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fill((int)left.count()) < 0)
                return false;
        }
    }

    // The next frame (bytes before its start are skipped) within ms.
    CimdFrame frame(int ms = 5000)
    {
        const char start = smsci ? '<' : '\x02';
        const char end = smsci ? '\n' : '\x03';
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t s = pending.find(start);
            size_t e = s == std::string::npos ? s : pending.find(end, s);
            if (e != std::string::npos) {
                std::string raw = pending.substr(s, e - s + (smsci ? 0 : 1));
                pending.erase(0, e + 1);
                return cimd_parse(smsci, raw);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return CimdFrame{};
            if (fill((int)left.count()) < 0) {
                CimdFrame f;
                f.closed = true;
                return f;
            }
        }
    }
};
