// SMPP as a raw client writes it: big-endian words and a bind_transceiver PDU, for tests
// that frame their own bytes on a socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// A PDU of command id cmd with status, sequence number seq and body.
inline std::string smpp_pdu(uint32_t cmd, uint32_t status, uint32_t seq, const std::string &body = "")
{
    std::string pdu;
    put32(&pdu, (uint32_t)(16 + body.size()));
    put32(&pdu, cmd);
    put32(&pdu, status);
    put32(&pdu, seq);
    return pdu + body;
}

// The body of a submit_sm or deliver_sm (the same fields) from src to dst with text, of
// esm_class esm, asking a receipt when registered is 1.
inline std::string smpp_message_body(const std::string &src, const std::string &dst,
                                     const std::string &text, int esm = 0, int registered = 0)
{
    std::string b;
    b += std::string("\0", 1);                        // service_type
    b += std::string("\1\1", 2) + src + '\0';         // ton, npi, source_addr
    b += std::string("\1\1", 2) + dst + '\0';         // ton, npi, destination_addr
    b += (char)esm;                                   // esm_class
    b += std::string("\0\0\0\0", 4);                  // protocol, priority, two empty times
    b += (char)registered;                            // registered_delivery
    b += std::string("\0\0\0", 3);                    // replace, data_coding, default msg
    b += (char)text.size();                           // sm_length
    return b + text;
}

// A receipt's short message for the SMSC's message id, delivered.
inline std::string smpp_receipt_text(const std::string &id)
{
    return "id:" + id + " sub:001 dlvrd:001 submit date:2612161200 done date:2612161201 "
                        "stat:DELIVRD err:000 text:x";
}

constexpr uint32_t kSmppSubmitSm = 0x00000004, kSmppDeliverSm = 0x00000005,
                   kSmppUnbind = 0x00000006, kSmppEnquireLink = 0x00000015,
                   kSmppResp = 0x80000000;

// A PDU read off the wire: header words and body.
struct SmppPdu {
    uint32_t cmd = 0, status = 0, seq = 0;
    std::string body;
};

// Frames PDUs out of bytes as they arrive. A length below 16 or above 64 KiB, or a command
// id that no SMPP PDU has, is a stream out of step: bad() stays true from then on.
struct SmppFramer {
    std::string buf;
    bool broken = false;
    std::string why;

    void add(const char *p, size_t n) { buf.append(p, n); }
    bool bad() const { return broken; }
    // The next whole PDU into *pdu; false when none is whole yet or the stream is broken.
    bool next(SmppPdu *pdu)
    {
        if (broken || buf.size() < 16)
            return false;
        uint32_t len = get32(buf, 0), cmd = get32(buf, 4);
        uint32_t op = cmd & ~kSmppResp;
        if (len < 16 || len > 65536 || (op == 0 && cmd != kSmppResp) || (op > 0x0C && op != 0x15 && op != 0x21 && op != 0x102 &&
                                                    op != 0x103 && op != 0x111 && op != 0x112)) {
            broken = true;
            char text[64];
            snprintf(text, sizeof text, "length %u command 0x%08x", len, cmd);
            why = text;
            return false;
        }
        if (buf.size() < len)
            return false;
        pdu->cmd = cmd;
        pdu->status = get32(buf, 8);
        pdu->seq = get32(buf, 12);
        pdu->body = buf.substr(16, len - 16);
        buf.erase(0, len);
        return true;
    }
};

// Binds the connection fd as transceiver "esme"/"secret" and leaves it non-blocking: true
// when a bind_transceiver_resp with success came within 20 s. What came after it stays in
// *in.
inline bool smpp_bind_esme(int fd, uint32_t seq, SmppFramer *in)
{
    std::string bind = smpp_bind_pdu("esme", "secret", seq);
    if (send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) != (ssize_t)bind.size())
        return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    SmppPdu p;
    while (std::chrono::steady_clock::now() < until) {
        pollfd pf = {fd, POLLIN, 0};
        poll(&pf, 1, 100);
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return false;
        if (n > 0)
            in->add(buf, (size_t)n);
        if (in->next(&p))
            return p.cmd == (0x00000009 | kSmppResp) && p.status == 0;
    }
    return false;
}
