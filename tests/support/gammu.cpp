/*
 * Runs gammu through a small Python script to decode and encode SMS PDUs. Each call writes its
 * input lines and the script to a temporary directory, starts the interpreter and collects its
 * output, one line per input line. Decoded fields travel as hexadecimal, so tabs, line breaks and
 * equals signs in a message text cannot upset the splitting; gammu_decode turns them back into
 * bytes.
 */
#include "support/gammu.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/testutil.h"

namespace {

const char python[] = "/usr/bin/python3";

// Reads input lines (one PDU, or one dict literal, each), writes one result line each:
// tab-separated key=value pairs with hexadecimal values.
const char script[] = R"PY(
import binascii, sys, gammu
mode, path = sys.argv[1], sys.argv[2]
def hx(v):
    if isinstance(v, bytes):
        return binascii.hexlify(v).decode()
    return binascii.hexlify(str(v).encode('utf-8')).decode()
for line in open(path):
    line = line.strip()
    if mode == 'deliver':
        sms = {'SMSC': {'Location': 0, 'Number': '+46707'}, 'Class': -1, 'Folder': 0,
               'Location': 0, 'InboxFolder': 0, 'State': 'UnRead', 'Type': 'Deliver',
               'MessageReference': 0, 'ReplyViaSameSMSC': 0, 'RejectDuplicates': 0,
               'DeliveryReport': 'Default', 'MultiPart': 0, 'Coding': 'Default_No_Compression'}
        sms.update(eval(line))
        print(binascii.hexlify(gammu.EncodePDU(sms, Layout='Deliver')).decode().upper())
        continue
    try:
        d = gammu.DecodePDU(binascii.unhexlify(line), mode == 'smsc')
    except Exception as e:
        print('error=' + hx(e))
        continue
    out = {}
    for k in ('Number', 'Type', 'Coding', 'Class', 'Text', 'ReplyViaSameSMSC'):
        out[k] = d.get(k)
    for k in ('Type', 'ID8bit', 'ID16bit', 'PartNumber', 'AllParts'):
        out['UDH.' + k] = d['UDH'].get(k)
    print('\t'.join(k + '=' + hx(v) for k, v in out.items()))
)PY";

// Reads two digits per byte, so "4f4b" becomes "OK"; a single digit left at the end is ignored.
std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Results match inputs by position, so an input must not contain a line break. The mode picks the
// script's branch: "deliver" encodes, "smsc" and "plain" decode.
std::vector<std::string> run(const char *mode, const std::vector<std::string> &lines)
{
    TempDir dir("zovgammu");
    std::string in;
    for (const std::string &l : lines)
        in += l + "\n";
    write_file(dir / "in.txt", in);
    write_file(dir / "run.py", script);
    // Standard error is merged into the output, so a Python traceback shows up in the message of
    // the count check below.
    std::string cmd = std::string(python) + " " + (dir / "run.py").string() + " " + mode + " " +
                      (dir / "in.txt").string() + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    std::vector<std::string> result;
    std::istringstream ls(out);
    std::string l;
    while (std::getline(ls, l))
        result.push_back(l);
    // A non-fatal check: the caller still gets the lines that came, possibly fewer or more than it
    // asked for, and must not index them blindly after a failure. When popen fails, the output is
    // empty and this reports it for any non-empty input.
    EXPECT_EQ(result.size(), lines.size()) << out;
    return result;
}

} // namespace

bool gammu_installed()
{
    // A missing interpreter also gives false, because the shell then exits with a non-zero status.
    return system("/usr/bin/python3 -c 'import gammu' >/dev/null 2>&1") == 0;
}

// Returns one map per output line, in input order. A field that gammu did not supply appears as
// the text "None", since the script converts the missing value to a string, so its key is present
// all the same. A refused PDU gives a row with just "error".
std::vector<std::map<std::string, std::string>> gammu_decode(const std::vector<std::string> &pdus,
                                                             bool smsc)
{
    std::vector<std::map<std::string, std::string>> rows;
    for (const std::string &line : run(smsc ? "smsc" : "plain", pdus)) {
        std::map<std::string, std::string> row;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '\t')) {
            // Splits at the first equals sign; a piece without one is skipped, and an empty value
            // gives an empty string.
            size_t eq = f.find('=');
            if (eq != std::string::npos)
                row[f.substr(0, eq)] = unhex(f.substr(eq + 1));
        }
        rows.push_back(row);
    }
    return rows;
}

// The lines are returned as the script prints them, in upper-case hexadecimal. Unlike decoding,
// this mode does not catch exceptions, so a message gammu rejects ends the script and the
// remaining ones are not encoded.
std::vector<std::string> gammu_deliver(const std::vector<std::string> &messages)
{
    return run("deliver", messages);
}
