// A capture file made from bytes the test holds: TCP conversations on loopback written in
// the classic pcap format (raw IPv4 link type) for a decoder such as tshark to read
// offline. No capture privileges are needed: the test hands over what each side wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PcapFile {
public:
    // A new TCP conversation from 127.0.0.2:client_port to 127.0.0.1:server_port, opened
    // with its three-way handshake; its number for segment().
    int conversation(uint16_t client_port, uint16_t server_port);
    // One segment of bytes that the client (from_client) or the server of conversation conv
    // wrote, acknowledging all that the other side wrote before. Bytes longer than one IPv4
    // packet holds go in several segments. The number of the (first) frame, from 1.
    int segment(int conv, bool from_client, const std::string &bytes);
    // Frames written so far.
    int frames() const { return (int)packets_.size(); }
    // Writes the file; false when it could not be written.
    bool save(const std::string &path) const;

private:
    struct Conversation {
        uint16_t client_port, server_port;
        uint32_t client_seq, server_seq; // the next sequence number of each side
    };
    void packet(const Conversation &c, bool from_client, uint8_t flags, const std::string &payload);

    std::vector<Conversation> conversations_;
    std::vector<std::string> packets_;
};
