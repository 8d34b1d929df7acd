// OIS frames as the protocol lays them out, for scripted peers and golden frames: built
// and read here apart from the gateway's codec, so that a fault there is not mirrored.
// Header: trn (4, little-endian), response flag (1), operation (1), two zero bytes, body
// length (2, little-endian). Addresses: length byte n = address length + 2, type byte
// (0x80 | ton << 4, or 0), plan byte, address. Texts with a count: SMTEXTSIZEC, length
// byte, bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/peerio.h"

inline std::string ois_le(uint32_t v, int size)
{
    std::string s;
    for (int i = 0; i < size; i++)
        s += (char)((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string ois_wire(uint32_t trn, int resp, int op, const std::string &body)
{
    return ois_le(trn, 4) + (char)resp + (char)op + std::string(2, '\0') +
           ois_le((uint32_t)body.size(), 2) + body;
}

inline std::string ois_addr(const std::string &addr, int ton = -1, int npi = -1)
{
    return std::string(1, (char)(addr.size() + 2)) +
           (char)(ton >= 0 ? 0x80 | (ton << 4) : 0) + (char)(npi >= 0 ? npi : 0) + addr;
}

// GSM 7-bit packing without fill bits, written from the bit layout.
inline std::string ois_septets(const std::string &text)
{
    std::string out((text.size() * 7 + 7) / 8, '\0');
    for (size_t i = 0; i < text.size(); i++)
        for (int b = 0; b < 7; b++)
            if ((text[i] >> b) & 1) {
                size_t bit = i * 7 + (size_t)b;
                out[bit / 8] = (char)(out[bit / 8] | (1 << (bit % 8)));
            }
    return out;
}

inline std::string ois_unseptets(const std::string &octets, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        int c = 0;
        for (int b = 0; b < 7; b++) {
            size_t bit = i * 7 + (size_t)b;
            if (bit / 8 < octets.size() && ((unsigned char)octets[bit / 8] >> (bit % 8)) & 1)
                c |= 1 << b;
        }
        out += (char)c;
    }
    return out;
}

// A DELIVERSM body with a text that needs no escaping (printable, none of \ ^ ` ~).
inline std::string ois_deliver_body(const std::string &dest, const std::string &src,
                                    const std::string &text, uint32_t ref = 1, int dcs = 0,
                                    int addinfo = 1)
{
    std::string packed = ois_septets(text);
    return ois_addr(dest, 1, 1) + ois_le(ref, 4) + ois_addr(src, 1, 1) + (char)dcs + '\0' +
           (char)addinfo + (char)text.size() + (char)packed.size() + packed +
           std::string(28, '0');
}

// A SUBMITSM body; vp: relative code, or -1 for none.
inline std::string ois_submit_body(const std::string &dest, const std::string &src,
                                   const std::string &text, int srr = 0, int vp = -1,
                                   int options = 0x08)
{
    return ois_addr(dest, 1, 1) + '\x02' + ois_le(1, 4) + '\x01' + ois_addr(src, 1, 1) +
           (vp >= 0 ? std::string("\x02") + (char)vp : std::string(1, '\0')) + '\0' +
           (char)srr + '\0' + (char)options + (char)text.size() + (char)text.size() + text +
           ois_le(0, 2);
}

struct OisFrame {
    bool ok = false;     // a whole frame arrived
    bool closed = false; // the connection ended instead
    uint32_t trn = 0;
    int resp = -1, op = -1;
    std::string body;
    std::string raw;
};

// Reads a body field by field; any read past the end sets bad.
struct OisBody {
    std::string b;
    size_t at = 0;
    bool bad = false;

    uint32_t num(int size)
    {
        if (at + (size_t)size > b.size()) {
            bad = true;
            return 0;
        }
        uint32_t v = 0;
        for (int i = size - 1; i >= 0; i--)
            v = (v << 8) | (unsigned char)b[at + (size_t)i];
        at += (size_t)size;
        return v;
    }
    std::string bytes(size_t n)
    {
        if (at + n > b.size()) {
            bad = true;
            return "";
        }
        std::string s = b.substr(at, n);
        at += n;
        return s;
    }
    // An address field: the address; ton and npi as written.
    std::string addr(int *ton = nullptr, int *npi = nullptr)
    {
        uint32_t n = num(1);
        std::string f = bytes(n);
        if (n < 2) {
            bad = true;
            return "";
        }
        if (ton != nullptr)
            *ton = (unsigned char)f[0];
        if (npi != nullptr)
            *npi = (unsigned char)f[1];
        return f.substr(2);
    }
};

// The fields of a SUBMITSM or EXTSUBMITSM as sent.
struct OisSubmit {
    bool ok = false;
    std::string dest, src, text;
    int dest_ton = 0, dest_npi = 0, src_ton = 0, src_npi = 0;
    uint32_t dup = 0, smeref = 0, priority = 0, vptype = 0, vprel = 0, dcs = 0, srr = 0,
             pid = 0, options = 0, count = 0, tail = 0;
};

inline OisSubmit ois_read_submit(const std::string &body, bool ext = false)
{
    OisBody r{body};
    OisSubmit s;
    s.dest = r.addr(&s.dest_ton, &s.dest_npi);
    s.dup = r.num(1);
    s.smeref = r.num(4);
    s.priority = r.num(1);
    s.src = r.addr(&s.src_ton, &s.src_npi);
    s.vptype = r.num(1);
    if (s.vptype == 2)
        s.vprel = r.num(1);
    s.dcs = r.num(1);
    s.srr = r.num(1);
    s.pid = r.num(1);
    s.options = r.num(1);
    s.count = r.num(1);
    s.text = r.bytes(r.num(1));
    s.tail = r.num(ext ? 4 : 2);
    s.ok = !r.bad && r.at == body.size();
    return s;
}

// The fields of a DELIVERSM as sent; text unpacked (still escaped).
struct OisDeliver {
    bool ok = false;
    std::string dest, src, text, packed, accept, invoke;
    uint32_t ref = 0, dcs = 0, pid = 0, addinfo = 0, count = 0;
};

inline OisDeliver ois_read_deliver(const std::string &body)
{
    OisBody r{body};
    OisDeliver d;
    d.dest = r.addr();
    d.ref = r.num(4);
    d.src = r.addr();
    d.dcs = r.num(1);
    d.pid = r.num(1);
    d.addinfo = r.num(1);
    d.count = r.num(1);
    d.packed = r.bytes(r.num(1));
    d.accept = r.bytes(14);
    d.invoke = r.bytes(14);
    d.text = ois_unseptets(d.packed, d.count);
    d.ok = !r.bad && r.at == body.size();
    return d;
}

// A scripted peer's end of a connection, reading and writing whole frames.
struct OisPeerIo : PeerIo {
    using PeerIo::send;
    bool send(uint32_t trn, int resp, int op, const std::string &body = "")
    {
        return send(ois_wire(trn, resp, op, body));
    }

    // The next frame within ms.
    OisFrame frame(int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (pending.size() >= 10) {
                size_t len = (unsigned char)pending[8] | ((size_t)(unsigned char)pending[9] << 8);
                if (pending.size() >= 10 + len) {
                    OisFrame f;
                    f.raw = pending.substr(0, 10 + len);
                    pending.erase(0, 10 + len);
                    OisBody h{f.raw};
                    f.trn = h.num(4);
                    f.resp = (int)h.num(1);
                    f.op = (int)h.num(1);
                    f.body = f.raw.substr(10);
                    f.ok = true;
                    return f;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return OisFrame{};
            if (fill((int)left.count()) < 0) {
                OisFrame f;
                f.closed = true;
                return f;
            }
        }
    }
};
