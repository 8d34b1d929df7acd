/*
 * Hands PDUs to external decoders through files in a temporary directory and returns what they
 * print. An MM1 PDU is wrapped in an HTTP POST inside a generated capture, and a push PDU becomes
 * a hex dump that text2pcap wraps in UDP; both captures then go through wapdump_read. WBXML
 * documents bypass tshark and go to wbxml2xml. A failed step gives an empty result, so an empty
 * malformed text alone does not show that the decoding ran.
 */
#include "support/wapdump.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/pcapfile.h"
#include "support/testutil.h"
#include "support/tshark.h"

bool wapdump_have_tshark()
{
    return tshark_installed() && system("command -v text2pcap >/dev/null 2>&1") == 0;
}

bool wapdump_have_wbxml2xml()
{
    return system("command -v wbxml2xml >/dev/null 2>&1") == 0;
}

namespace {

// The verbose decoding, the malformed check and the fields of a capture file.
WapDecoded wapdump_read(const std::string &pcap, const std::string &layer,
                        const std::vector<std::string> &fields)
{
    WapDecoded d;
    d.verbose = tshark_run({"-r", pcap, "-V"}).out;
    // The filter prints just the frames with a dissection error, so a capture without one leaves
    // this output empty.
    TsharkRun bad = tshark_run({"-r", pcap, "-Y", "_ws.malformed or _ws.expert.severity>=error",
                                "-V"});
    d.malformed = bad.out;
    if (!fields.empty()) {
        // The layer filter drops frames without the PDU, such as bare TCP ones. A field that
        // occurs several times comes out as one comma-joined value.
        std::vector<std::string> args = {"-r", pcap, "-Y", layer, "-T", "fields", "-E",
                                         "occurrence=a", "-E", "aggregator=,"};
        for (const std::string &f : fields) {
            args.push_back("-e");
            args.push_back(f);
        }
        std::string out = tshark_run(args).out;
        size_t nl = out.find('\n');
        std::string line = out.substr(0, nl);
        size_t pos = 0;
        // Columns come in the order of the -e options. After the last tab pos is the line's
        // length, where substr gives "", so missing columns become empty values.
        for (const std::string &f : fields) {
            size_t tab = line.find('\t', pos);
            d.fields[f] = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
            pos = tab == std::string::npos ? line.size() : tab + 1;
        }
    }
    return d;
}

} // namespace

WapDecoded wapdump_mm1(const std::string &pdu, const std::vector<std::string> &fields)
{
    TempDir dir("zovmm1");
    PcapFile pcap;
    int conv = pcap.conversation(40000, 80);
    // The content type is what leads tshark from HTTP to the mmse dissector, and the length must
    // match the PDU for the body to be read whole.
    std::string request = "POST /mms HTTP/1.1\r\nHost: mmsc\r\n"
                          "Content-Type: application/vnd.wap.mms-message\r\n"
                          "Content-Length: " +
                          std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
    pcap.segment(conv, true, request);
    std::string path = (dir / "mm1.pcap").string();
    if (!pcap.save(path))
        return {};
    return wapdump_read(path, "mmse", fields);
}

WapDecoded wapdump_push(const std::string &pdu)
{
    TempDir dir("zovwsp");
    std::string hex;
    char line[32];
    // Sixteen bytes to a line, each line led by its offset in hex: byte 16 starts the line
    // "000010". Without the unsigned char cast a byte from 0x80 up would be sign-extended and
    // print as eight digits.
    for (size_t i = 0; i < pdu.size(); i++) {
        if (i % 16 == 0) {
            snprintf(line, sizeof line, "%s%06zx", i > 0 ? "\n" : "", i);
            hex += line;
        }
        snprintf(line, sizeof line, " %02x", (unsigned char)pdu[i]);
        hex += line;
    }
    hex += "\n";
    std::string hexfile = (dir / "push.hex").string();
    std::string pcap = (dir / "push.pcap").string();
    write_file(hexfile, hex);
    std::string cmd = "text2pcap -q -u 9200,2948 " + hexfile + " " + pcap + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        return {};
    return wapdump_read(pcap, "wsp", {});
}

std::string wapdump_wbxml2xml(const std::string &wbxml)
{
    TempDir dir("zovwbxml");
    std::string in = (dir / "doc.wbxml").string();
    std::string out = (dir / "doc.xml").string();
    write_file(in, wbxml);
    std::string cmd = "wbxml2xml -o " + out + " " + in + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        return "";
    return read_file(out);
}
