#include "support/pcapfile.h"

#include <cstdio>

namespace {

void put16(std::string &s, uint16_t v)
{
    s += (char)(v >> 8);
    s += (char)v;
}

void put32(std::string &s, uint32_t v)
{
    put16(s, (uint16_t)(v >> 16));
    put16(s, (uint16_t)v);
}

// Little-endian, as the file header and record headers are written on this side.
void le32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s += (char)(v >> (8 * i));
}

void le16(std::string &s, uint16_t v)
{
    s += (char)v;
    s += (char)(v >> 8);
}

// The Internet checksum of the bytes, with sum carried in.
uint16_t checksum(const std::string &b, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += (uint32_t)((unsigned char)b[i] << 8 | (unsigned char)b[i + 1]);
    if (b.size() % 2)
        sum += (uint32_t)((unsigned char)b.back() << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

const uint32_t kClientAddr = 0x7F000002; // 127.0.0.2
const uint32_t kServerAddr = 0x7F000001; // 127.0.0.1
const uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;
// Room for the payload of one packet: the IPv4 total length is 16 bits.
const size_t kMaxPayload = 65535 - 40;

} // namespace

int PcapFile::conversation(uint16_t client_port, uint16_t server_port)
{
    uint32_t n = (uint32_t)conversations_.size();
    Conversation c = {client_port, server_port, 1000000 + n * 100000, 5000000 + n * 100000};
    packet(c, true, kSyn, "");
    c.client_seq++;
    packet(c, false, kSyn | kAck, "");
    c.server_seq++;
    packet(c, true, kAck, "");
    conversations_.push_back(c);
    return (int)n;
}

int PcapFile::segment(int conv, bool from_client, const std::string &bytes)
{
    Conversation &c = conversations_.at((size_t)conv);
    int first = frames() + 1;
    size_t done = 0;
    do {
        std::string part = bytes.substr(done, kMaxPayload);
        packet(c, from_client, kAck | kPsh, part);
        (from_client ? c.client_seq : c.server_seq) += (uint32_t)part.size();
        done += part.size();
    } while (done < bytes.size());
    return first;
}

void PcapFile::packet(const Conversation &c, bool from_client, uint8_t flags,
                      const std::string &payload)
{
    uint32_t src = from_client ? kClientAddr : kServerAddr;
    uint32_t dst = from_client ? kServerAddr : kClientAddr;
    std::string tcp;
    put16(tcp, from_client ? c.client_port : c.server_port);
    put16(tcp, from_client ? c.server_port : c.client_port);
    put32(tcp, from_client ? c.client_seq : c.server_seq);
    put32(tcp, (flags & kAck) ? (from_client ? c.server_seq : c.client_seq) : 0);
    tcp += (char)(5 << 4); // header of 5 words, no options
    tcp += (char)flags;
    put16(tcp, 65535); // window
    put16(tcp, 0);     // checksum, below
    put16(tcp, 0);     // urgent pointer
    tcp += payload;
    std::string pseudo;
    put32(pseudo, src);
    put32(pseudo, dst);
    put16(pseudo, 6);
    put16(pseudo, (uint16_t)tcp.size());
    uint16_t sum = checksum(pseudo + tcp);
    tcp[16] = (char)(sum >> 8);
    tcp[17] = (char)sum;

    std::string ip;
    ip += (char)0x45; // version 4, 5 words
    ip += (char)0;
    put16(ip, (uint16_t)(20 + tcp.size()));
    put16(ip, (uint16_t)packets_.size()); // identification
    put16(ip, 0x4000);                    // don't fragment
    ip += (char)64;                       // TTL
    ip += (char)6;                        // TCP
    put16(ip, 0);
    put32(ip, src);
    put32(ip, dst);
    sum = checksum(ip);
    ip[10] = (char)(sum >> 8);
    ip[11] = (char)sum;
    packets_.push_back(ip + tcp);
}

bool PcapFile::save(const std::string &path) const
{
    std::string out;
    le32(out, 0xA1B2C3D4); // microsecond time stamps
    le16(out, 2);
    le16(out, 4);
    le32(out, 0);      // UTC offset
    le32(out, 0);      // accuracy
    le32(out, 262144); // snap length
    le32(out, 101);    // LINKTYPE_RAW: IPv4 packets without a link header
    uint32_t secs = 1700000000;
    for (size_t i = 0; i < packets_.size(); i++) {
        // A millisecond apart, so that the frames keep their order in any view.
        le32(out, secs + (uint32_t)(i / 1000));
        le32(out, (uint32_t)(i % 1000) * 1000);
        le32(out, (uint32_t)packets_[i].size());
        le32(out, (uint32_t)packets_[i].size());
        out += packets_[i];
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
}
