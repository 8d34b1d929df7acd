// SMPP as a raw client writes it: big-endian words and a bind_transceiver PDU, for tests
// that frame their own bytes on a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline void put32(std::string *s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s->push_back((char)((v >> shift) & 0xFF));
}

inline uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | (unsigned char)s[at + i];
    return v;
}

// A bind_transceiver of user and password with sequence number seq.
inline std::string smpp_bind_pdu(const std::string &user, const std::string &password,
                                 uint32_t seq)
{
    std::string body = user + '\0' + password + '\0' + std::string("\0", 1) + "\x34" +
                       std::string("\0\0\0", 3);
    std::string pdu;
    put32(&pdu, (uint32_t)(16 + body.size()));
    put32(&pdu, 0x00000009); // bind_transceiver
    put32(&pdu, 0);
    put32(&pdu, seq);
    return pdu + body;
}
