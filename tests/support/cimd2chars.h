// How an independent CIMD2 client writes each character of the GSM 03.38 table and its
// extension table in user data (cimd2-characters.tsv beside this file, observed on the
// wire), and a scripted peer's reading of such text, built from that table alone so that
// a fault in the gateway's own text codec is not mirrored here.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct CimdChar {
    std::string utf8; // the character
    std::string gsm;  // its GSM codes (two with the escape)
    std::string wire; // what the client wrote for it
};

inline std::string cimd_chars_utf8(unsigned cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | cp >> 12);
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// The rows of the table in file order; empty when the file cannot be read.
inline std::vector<CimdChar> cimd_chars_load()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") +
                     "/tests/support/cimd2-characters.tsv");
    std::vector<CimdChar> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Comments start with "# "; the row of "#" itself with "#" and a TAB.
        if (line.empty() || line.rfind("# ", 0) == 0 || line.rfind("character\t", 0) == 0)
            continue;
        std::istringstream f(line);
        std::string ch, code, wire;
        std::getline(f, ch, '\t');
        std::getline(f, code, '\t');
        std::getline(f, wire, '\t');
        CimdChar c;
        c.utf8 = ch.rfind("U+", 0) == 0 ? cimd_chars_utf8((unsigned)std::stoul(ch.substr(2), nullptr, 16))
                                         : ch;
        for (size_t i = 0; i + 1 < code.size(); i += 2)
            c.gsm += (char)std::stoul(code.substr(i, 2), nullptr, 16);
        for (size_t i = 0; i < wire.size(); i++) {
            if (wire.compare(i, 2, "\\x") == 0 && i + 4 <= wire.size()) {
                c.wire += (char)std::stoul(wire.substr(i + 2, 2), nullptr, 16);
                i += 3;
            } else {
                c.wire += wire[i];
            }
        }
        rows.push_back(c);
    }
    return rows;
}

// The peer's reading of user data: the characters as UTF-8. A byte sequence the table does
// not know ends the reading with ok false.
inline std::string cimd_chars_decode(const std::vector<CimdChar> &rows, const std::string &wire,
                                     bool *ok)
{
    std::map<std::string, const CimdChar *> base;  // wire form of a single GSM code
    std::map<char, const CimdChar *> extension;    // by the code after the escape
    for (const CimdChar &c : rows) {
        if (c.gsm.size() == 1)
            base[c.wire] = &c;
        else
            extension[c.gsm[1]] = &c;
    }
    // One character without the escape at pos, NULL for none.
    auto one = [&](size_t *pos) -> const CimdChar * {
        for (size_t n : {size_t(3), size_t(1)}) {
            auto it = base.find(wire.substr(*pos, n));
            if (it != base.end()) {
                *pos += n;
                return it->second;
            }
        }
        return nullptr;
    };
    std::string text;
    *ok = true;
    for (size_t pos = 0; pos < wire.size();) {
        bool escaped = wire.compare(pos, 3, "_XX") == 0;
        if (escaped)
            pos += 3;
        const CimdChar *c = pos < wire.size() ? one(&pos) : nullptr;
        if (c != nullptr && escaped) {
            auto it = extension.find(c->gsm[0]);
            c = it != extension.end() ? it->second : nullptr;
        }
        if (c == nullptr) {
            *ok = false;
            return text;
        }
        text += c->utf8;
    }
    return text;
}
