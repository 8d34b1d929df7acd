// EEI messages: our CBOR read back by cbor2 (an independent codec) with the exact integer
// widths, frames made by cbor2 (and hostile ones) read by us, and the log text.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/eei.h"
#include "support/testutil.h"

namespace {

// Writes two lower-case digits a byte, high half first, so 0x19 becomes "19". Python's hex()
// prints the same form, and the expected widths below are written in it, so plain string
// comparison is enough.
std::string to_hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Turns each pair of digits into one byte, so "05ff" gives two bytes. An empty line gives an empty
// string, which the "empty" frame relies on, and an odd digit at the end is dropped.
std::string from_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// Runs a python3 program (with cbor2) that reads input lines and prints one line each.
std::vector<std::string> run_python(const std::string &program, const std::vector<std::string> &lines)
{
    // The program, its input and its output share one temporary directory, and the shell redirects
    // the last two.
    TempDir dir("eeicbor");
    write_file(dir / "prog.py", program);
    std::string input;
    // Both programs handle one line at a time, so an input must hold no newline of its own, or the
    // answers would no longer line up with the inputs.
    for (const std::string &l : lines)
        input += l + "\n";
    write_file(dir / "in.txt", input);
    std::string cmd = "/usr/bin/python3 " + (dir / "prog.py").string() + " < " + (dir / "in.txt").string() +
                      " > " + (dir / "out.txt").string();
    // ASSERT_EQ cannot be used in a function that returns a value, so a failing program is only
    // recorded here. The callers then compare the number of lines returned with the number sent
    // before they index the result.
    EXPECT_EQ(0, system(cmd.c_str())) << cmd;
    std::vector<std::string> out;
    std::string text = read_file(dir / "out.txt");
    size_t start = 0;
    // Only text ended by a newline counts as a line. An empty line is kept as an empty string,
    // because a frame of no bytes prints as exactly that.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Decodes hexadecimal CBOR with cbor2 into JSON; bytes become {"$bytes": hex}.
const char decode_program[] = R"PY(
import binascii, json, sys, cbor2
def plain(v):
    if isinstance(v, bytes): return {"$bytes": v.hex()}
    if isinstance(v, dict): return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
for line in sys.stdin:
    print(json.dumps(plain(cbor2.loads(binascii.unhexlify(line.strip())))))
)PY";

// Evaluates each line as a Python expression over cbor2 and prints its bytes in hex.
const char encode_program[] = R"PY(
import sys, cbor2
from cbor2 import CBORTag, dumps
for line in sys.stdin:
    print(eval(line).hex())
)PY";

// What one serialization gave: the bytes in hex, empty if eei_serialize returned null, and a copy
// of the log text.
struct Encoded {
    std::string hex;
    std::string log;
};

// Serializes msg and frees the returned bytes, but leaves msg to the caller. One message can
// therefore be encoded twice at different log levels, as the log test does.
Encoded encode(eei_data_t *msg, int loglevel = XLOG_DEBUG)
{
    size_t size = 0;
    unsigned char *bytes = eei_serialize(msg, &size, loglevel);
    Encoded e;
    if (bytes != nullptr)
        e.hex = to_hex(bytes, size);
    free(bytes);
    // Copied out of the message, so the text can still be examined after the caller has freed msg.
    e.log = buf_text(msg->logmsg);
    return e;
}

// The hex of a text-string key followed by its value's bytes, as found in an encoding.
std::string entry_hex(const std::string &key, const std::string &value_hex)
{
    // A CBOR text string shorter than 24 bytes has its length in the low bits of the head byte:
    // "cmd" gives 0x60 | 3 = 63, then 636d64. A longer key would need a separate length byte, so
    // this helper suits only short keys.
    unsigned char head = (unsigned char)(0x60 | key.size());
    return to_hex(&head, 1) + to_hex(reinterpret_cast<const unsigned char *>(key.data()), key.size()) + value_hex;
}

// Builds the message that the "every field" case and the log test share. Their expected texts
// repeat these values and their order, so a change here must be made there too. The caller frees
// it with eei_data_free.
eei_data_t *full_request(void)
{
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
    // Above 255, so a status cut to one byte would show up as 44.
    msg->status = 300;
    msg->result = -1;
    msg->function_mask = 5;
    vbuf_append(&msg->filename, "f.pl");
    vbuf_append(&msg->function_name, "filter");
    vbuf_append(&msg->plugin_arg, "arg");
    vbuf_append(&msg->route, "r");
    vbuf_append(&msg->route_data, "rd");
    msg->error_code = 7;
    vbuf_append(&msg->error_message, "e\"\n");
    vbuf_append(&msg->tpdu, "0011");
    eei_append_string(&msg->dlrinfo, "state", 5, "ok", 2);
    eei_append_string(&msg->connector, "name", 4, "c1", 2);
    // The three passwords sit in the connector, the database profile and the arguments. All begin
    // with "secret", so one search of the log covers the three places, while the encoding must
    // still carry each in full.
    eei_append_string(&msg->connector, "password", 8, "secret1", 7);
    eei_named_value_t *db = eei_named_value_create_map("dbprofile", -1);
    eei_append_string(&db->values, "host", 4, "h", 1);
    eei_append_string(&db->values, "password", 8, "secret2", 7);
    msg->dbprofile = db;
    eei_append_int(&msg->connectors, "c1", 2, 1);
    eei_append_int(&msg->groups, "g", 1, 2);
    pbuf_t **args = &msg->args;
    // The integers stand where the CBOR form grows: 23 fits in the head byte (17), 24 needs one
    // more byte (1818), 256 two (190100), 65536 four (1a00010000) and 2**32 eight.
    eei_append_int(args, "i23", 3, 23);
    eei_append_int(args, "i24", 3, 24);
    eei_append_int(args, "i256", 4, 256);
    eei_append_int(args, "i65536", 6, 65536);
    eei_append_int(args, "i2p32", 5, 4294967296LL);
    // CBOR stores a negative n as -1 - n, so -1 is written as zero. Here it takes eight bytes (3b
    // and zeros), whereas the result field, also -1, takes four (3a00000000).
    eei_append_int(args, "m1", 2, -1);
    eei_append_string(args, "zero", 4, "a\0b", 3);
    eei_append_pair(args, eei_named_value_create_string("empty", "", -1));     // never created
    eei_append_pair(args, eei_named_value_create_string("nul", "\0x", 2));     // never created
    eei_append_string(args, "blank", 5, "", 0);                                // encodes to nothing
    // An array whose only element encodes to nothing is expected to vanish along with its key. The
    // map below, which has no entries at all, is still written, as bfff.
    eei_named_value_t *empties = eei_named_value_create_array("empties", 7);
    eei_append_string(&empties->values, "", 0, "", 0);
    eei_append_pair(args, empties);
    eei_append_pair(args, eei_named_value_create_map("emptymap", -1));
    // The blank middle element is left out, and the array head must count what is really written:
    // 82 for two elements, not 83 for the three appended.
    eei_named_value_t *arr = eei_named_value_create_array("arr", 3);
    eei_append_string(&arr->values, "", 0, "x", 1);
    eei_append_string(&arr->values, "", 0, "", 0);
    eei_append_int(&arr->values, "", 0, 5);
    eei_append_pair(args, arr);
    eei_append_string(args, "password", 8, "secret3", 7);
    return msg;
}

// Checks each message in two ways. cbor2 decodes it to JSON, which shows the values and their
// order, and a search of the hex shows the integer widths. The second is needed because cbor2
// reads 05 and 1b0000000000000005 as the same 5.
TEST(EeiEncode, CborReadBackByCbor2WithExactWidths)
{
    struct Case {
        const char *name;
        eei_data_t *msg;
        std::string json;
        std::vector<std::pair<std::string, std::string>> widths; // key, value bytes
    };
    std::vector<Case> cases;
    // Every command alone: only "cmd", as one byte (inline below 24).
    for (int cmd = EEI_CMD_NOOP; cmd <= EEI_CMD_CALL_DLL_FUNC_RESP; cmd++) {
        char json[32];
        // A command of 0 is not written at all, so its message is an empty map and has no width to
        // check.
        snprintf(json, sizeof json, cmd == 0 ? "{}" : "{\"cmd\": %d}", cmd);
        char hex[3];
        // Below 24 the CBOR form of a number is the number itself in one byte, so two hex digits
        // give the expected value directly.
        snprintf(hex, sizeof hex, "%02x", cmd);
        cases.push_back({"command", eei_data_create((eei_cmd_t)cmd), json, {}});
        if (cmd != 0)
            cases.back().widths.push_back({"cmd", hex});
    }
    // A number outside the enumeration, to show that the command is not cut to a byte: 300 is
    // 0x012c, written as 19012c.
    eei_data_t *wide = eei_data_create((eei_cmd_t)300);
    cases.push_back({"cmd of 300 whole", wide, "{\"cmd\": 300}", {{"cmd", "19012c"}}});
    eei_data_t *failed = eei_data_create(EEI_CMD_CALL_RESP);
    failed->status = 256; // its low byte would read as success
    cases.push_back({"status of 256 whole", failed, "{\"cmd\": 5, \"status\": 256}", {{"status", "190100"}}});
    cases.push_back(
        {"every field",
         full_request(),
         "{\"cmd\": 4, \"status\": 300, \"result\": -1, \"function_mask\": 5, \"filename\": \"f.pl\", "
         "\"function_name\": \"filter\", \"plugin_arg\": \"arg\", \"route\": \"r\", \"route_data\": \"rd\", "
         "\"error_code\": 7, \"error_message\": \"e\\\"\\n\", \"tpdu\": \"0011\", "
         "\"dlrinfo\": {\"state\": {\"$bytes\": \"6f6b\"}}, "
         "\"connector\": {\"name\": {\"$bytes\": \"6331\"}, \"password\": {\"$bytes\": \"73656372657431\"}}, "
         "\"dbprofile\": {\"host\": {\"$bytes\": \"68\"}, \"password\": {\"$bytes\": \"73656372657432\"}}, "
         "\"connectors\": {\"c1\": 1}, \"groups\": {\"g\": 2}, "
         "\"args\": {\"i23\": 23, \"i24\": 24, \"i256\": 256, \"i65536\": 65536, \"i2p32\": 4294967296, "
         "\"m1\": -1, \"zero\": {\"$bytes\": \"610062\"}, \"emptymap\": {}, "
         "\"arr\": [{\"$bytes\": \"78\"}, 5], \"password\": {\"$bytes\": \"73656372657433\"}}}",
         {{"status", "19012c"},
          {"result", "3a00000000"},
          {"function_mask", "1b0000000000000005"},
          {"error_code", "1a00000007"},
          {"i23", "17"},
          {"i24", "1818"},
          {"i256", "190100"},
          {"i65536", "1a00010000"},
          {"i2p32", "1b0000000100000000"},
          {"m1", "3b0000000000000000"},
          {"emptymap", "bfff"},
          {"arr", "8241" "7805"}}});

    std::vector<std::string> hexes;
    for (Case &c : cases) {
        Encoded e = encode(c.msg);
        // Stops the test before the substr calls below, which need at least two digits.
        ASSERT_FALSE(e.hex.empty()) << c.name;
        // One indefinite-length map.
        EXPECT_EQ("bf", e.hex.substr(0, 2)) << c.name;
        EXPECT_EQ("ff", e.hex.substr(e.hex.size() - 2)) << c.name;
        // The value must follow directly after its key, so the search ties a width to its field
        // instead of finding the same bytes elsewhere.
        for (auto &[key, value] : c.widths)
            EXPECT_NE(std::string::npos, e.hex.find(entry_hex(key, value))) << c.name << ": " << key;
        hexes.push_back(e.hex);
    }
    // All messages go through a single Python run. The answers come back in input order, so index
    // i belongs to cases[i].
    std::vector<std::string> decoded = run_python(decode_program, hexes);
    ASSERT_EQ(cases.size(), decoded.size());
    for (size_t i = 0; i < cases.size(); i++) {
        // Compared as text, so the order of the fields counts as well as their values.
        EXPECT_EQ(cases[i].json, decoded[i]) << cases[i].name;
        eei_data_free(cases[i].msg);
    }
}

// Encodes the same message at two log levels. Passwords must be missing from the debug text, and
// the connectors list appears only at XLOG_DEBUG2.
TEST(EeiEncode, LogTextKeepsPasswordsOutAndConnectorsForDebug2)
{
    eei_data_t *msg = full_request();
    Encoded e = encode(msg, XLOG_DEBUG);
    EXPECT_EQ(std::string::npos, e.log.find("secret")) << e.log;
    // The closing quote matters: without it the search would also match nothing but a prefix
    // shared with other keys, while "connector" is a field that the log does show.
    EXPECT_EQ(std::string::npos, e.log.find("\"connectors\"")) << e.log;
    EXPECT_NE(std::string::npos, e.log.find("{ \"cmd\": 4, \"status\": 300, \"result\": -1, ")) << e.log;
    EXPECT_NE(std::string::npos, e.log.find("\"error_message\": \"e\\\"\\n\", ")) << e.log;
    EXPECT_NE(std::string::npos, e.log.find("\"zero\": \"a\\u0000b\", ")) << e.log;
    // Log text gives array elements an empty key, unlike the encoding, where they are bare values.
    EXPECT_NE(std::string::npos, e.log.find("\"arr\": [ \"\": \"x\", \"\": 5 ]")) << e.log;
    // The password entry is dropped with its key, not masked, and leaves no stray comma behind.
    EXPECT_NE(std::string::npos, e.log.find("\"connector\": { \"name\": \"c1\" }, ")) << e.log;
    // The last argument is a password, so the text must close right after "arr" without a
    // separator left over from the omitted entry.
    EXPECT_EQ(" } }", e.log.substr(e.log.size() - 4)) << e.log;
    Encoded e2 = encode(msg, XLOG_DEBUG2);
    EXPECT_NE(std::string::npos, e2.log.find("\"connectors\": { \"c1\": 1 }, ")) << e2.log;
    eei_data_free(msg);
}

// Sends two queue entries through qe_client. The first has no message class or character code set
// and must still show 1 and 0; the second sets both and repeats one option.
TEST(EeiEncode, QeEntryFromTheMessageOptions)
{
    ASSERT_EQ(0, mgp_init_options());
    TestEntry plain, smpp;
    qe_option_add(plain.qe, MGP_KEY_SOURCEADDR, "123");
    qe_option_add(plain.qe, MGP_KEY_PASSWORD, "secret");
    // An option given twice is expected as an array, ["a", "b"], whereas one given once, like
    // SOURCEADDR, is a plain string.
    qe_option_add(smpp.qe, MGP_KEY_SMPPOPTION, "a");
    qe_option_add(smpp.qe, MGP_KEY_SMPPOPTION, "b");
    qe_option_addint(smpp.qe, MGP_KEY_MSGCLASS, 2);
    qe_option_addint(smpp.qe, MGP_KEY_CHARCODE, 8);
    std::vector<std::string> hexes, logs;
    for (QE *qe : {plain.qe, smpp.qe}) {
        eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
        msg->qe_client = qe;
        Encoded e = encode(msg);
        ASSERT_FALSE(e.hex.empty());
        hexes.push_back(e.hex);
        logs.push_back(e.log);
        eei_data_free(msg); // the entry is borrowed: TestEntry frees it
    }
    std::vector<std::string> decoded = run_python(decode_program, hexes);
    ASSERT_EQ(2u, decoded.size());
    EXPECT_NE(std::string::npos, decoded[0].find("\"SOURCEADDR\": \"123\"")) << decoded[0];
    // The two closing braces pin the entry to the end of the message and show that no SMPPOPTION
    // follows when none was set.
    EXPECT_NE(std::string::npos, decoded[0].find("\"MSGCLASS\": 1, \"CHARCODE\": 0}}")) << decoded[0];
    EXPECT_NE(std::string::npos, decoded[1].find("\"MSGCLASS\": 2, \"CHARCODE\": 8, \"SMPPOPTION\": [\"a\", \"b\"]}}"))
        << decoded[1];
    EXPECT_EQ(std::string::npos, logs[0].find("secret")) << logs[0];
    EXPECT_NE(std::string::npos, logs[1].find("\"SMPPOPTION\": [ \"\": \"a\", \"\": \"b\" ]")) << logs[1];
}

// The value without a type lies inside a map inside the arguments, so the failure has to travel up
// through both levels. The result must be null, not a message with that value missing.
TEST(EeiEncode, ValueOfNoTypeFailsTheWholeMessage)
{
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
    eei_named_value_t *m = eei_named_value_create_map("m", -1);
    eei_append_pair(&m->values, eei_named_value_create());
    eei_append_pair(&msg->args, m);
    size_t size = 0;
    EXPECT_EQ(nullptr, eei_serialize(msg, &size, XLOG_DEBUG));
    eei_data_free(msg);
}

// Returns the first entry with the key, or null if there is none. Lists may hold a key more than
// once, and later entries are then not reached.
eei_named_value_t *find(const pbuf_t *list, const char *key)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<eei_named_value_t *>(pbuf_getat(list, i));
        if (vbuf_strcmp(&v->key, key) == 0)
            return v;
    }
    return nullptr;
}

std::string str(const eei_named_value_t *v) { return v != nullptr ? buf_text(&v->strvalue) : "<none>"; }

// Each case is a Python expression for a frame, whether it must decode, and a check of the result.
// The expressions run together in one Python process, then each frame is decoded on its own.
// Refused frames must give null, whatever valid fields came first.
TEST(EeiDecode, FramesMadeByCbor2AndHostileOnes)
{
    struct Case {
        const char *name;
        std::string python; // an expression giving the frame's bytes
        bool decodes;
        // Null for frames that must be refused. The lambdas capture nothing, so they convert to a
        // plain function pointer.
        void (*check)(const eei_data_t *);
    };
    // args {"n": [[...[1]...]]} with the given depth of arrays.
    auto nested_args = [](int depth) {
        // encode_program evaluates a single expression, where a function cannot be defined by
        // name, so the lambda is handed itself as f. Depth 2 gives [f(f, 1)], then [[f(f, 0)]],
        // which is [[1]].
        return "(lambda f: dumps({'cmd': 5, 'args': {'n': f(f, " + std::to_string(depth) +
               ")}}))(lambda f, k: 1 if k == 0 else [f(f, k - 1)])";
    };
    std::vector<Case> cases = {
        {"indefinite map", "bytes.fromhex('bf63636d6405ff')", true,
         [](const eei_data_t *m) { EXPECT_EQ(5, m->cmd); }},
        {"integer keys skipped, the rest read; a status above a byte kept",
         "dumps({1: 'x', 'cmd': 5, 2: [1, 2], 'status': 300, 'result': -7})", true,
         [](const eei_data_t *m) {
             EXPECT_EQ(5, m->cmd);
             EXPECT_EQ(300, m->status);
             EXPECT_EQ(-7, m->result);
         }},
        {"byte and text strings as values",
         "dumps({'cmd': 5, 'filename': 'f', 'route': b'bytes', 'args': {'b': b'\\x00\\xff', 't': 'text'}})", true,
         [](const eei_data_t *m) {
             EXPECT_EQ("f", buf_text(&m->filename));
             EXPECT_EQ("", buf_text(&m->route)); // a text field takes only a text string
             // The length is given because the value begins with a zero byte, at which a plain
             // literal would end.
             EXPECT_EQ(std::string("\0\xff", 2), str(find(m->args, "b")));
             EXPECT_EQ("text", str(find(m->args, "t")));
         }},
        {"indefinite strings and arrays",
         "bytes.fromhex('bf63636d6405' '6461726773' 'bf' '6173' '7f626162626364ff' '617a' '9f0102ff' 'ff' 'ff')", true,
         [](const eei_data_t *m) {
             // The value arrives in two chunks, "ab" and "cd", between 7f and ff, and must come
             // out joined.
             EXPECT_EQ("abcd", str(find(m->args, "s")));
             eei_named_value_t *z = find(m->args, "z");
             // Leaves only this lambda on failure; the loop goes on with the next frame.
             ASSERT_NE(nullptr, z);
             EXPECT_EQ(EEI_TYPE_ARRAY, z->valuetype);
             EXPECT_EQ(2, pbuf_size(z->values));
         }},
        {"tags and floats dropped, their neighbours read",
         "dumps({'cmd': 5, 'result': 1.5, 'args': {'t': CBORTag(1, 5), 'f': 2.5, 'n': -3, 'a': [1.0, 'x']}, "
         "'tpdu': '00'})",
         true,
         [](const eei_data_t *m) {
             // The float 1.5 is neither rounded nor cut to 1: the field keeps its zero.
             EXPECT_EQ(0, m->result);
             EXPECT_EQ(nullptr, find(m->args, "t"));
             EXPECT_EQ(nullptr, find(m->args, "f"));
             EXPECT_EQ(-3, eei_named_value_get_int(find(m->args, "n"), 0));
             // Only 'x' is left of [1.0, 'x'], as an unsupported element is dropped without a
             // placeholder.
             EXPECT_EQ(1, pbuf_size(find(m->args, "a")->values));
             // This field comes after the dropped values, so reading it correctly shows that
             // exactly their bytes were skipped.
             EXPECT_EQ("00", buf_text(&m->tpdu));
         }},
        {"a reply's qe, a later key replacing an earlier one",
         "bytes.fromhex('bf') + dumps('cmd') + dumps(1) + dumps('qe') + dumps({'SOURCEADDR': '1', 'SMPPOPTION': "
         "['a', 'b']}) + dumps('cmd') + dumps(5) + dumps('function_mask') + dumps(2**63) + bytes.fromhex('ff')",
         true,
         [](const eei_data_t *m) {
             // The frame holds cmd twice, 1 and then 5, and the later one counts.
             EXPECT_EQ(5, m->cmd);
             // The highest bit alone: a value that a signed 64-bit integer could not hold.
             EXPECT_EQ(1ULL << 63, m->function_mask);
             EXPECT_EQ("1", str(find(m->qe_server, "SOURCEADDR")));
             EXPECT_EQ(2, pbuf_size(find(m->qe_server, "SMPPOPTION")->values));
         }},
        {"nesting within the limit", nested_args(10), true,
         [](const eei_data_t *m) { EXPECT_NE(nullptr, find(m->args, "n")); }},
        {"nesting beyond the limit", nested_args(200), false, nullptr},
        {"tags nested beyond the limit", "bytes.fromhex('a1616b') + bytes.fromhex('c1') * 5000 + dumps(1)", false,
         nullptr},
        {"not a map", "dumps([1, 2])", false, nullptr},
        {"a text string", "dumps('cmd')", false, nullptr},
        {"cut", "dumps({'cmd': 5, 'tpdu': 'abcdef'})[:-2]", false, nullptr},
        {"trailing bytes", "dumps({'cmd': 5}) + b'\\x00'", false, nullptr},
        {"map claiming 2**32 entries", "bytes.fromhex('bb0000000100000000') + dumps('cmd') + dumps(5)", false,
         nullptr},
        {"string claiming 2**64-1 bytes", "bytes.fromhex('a163636d647bffffffffffffffff61')", false, nullptr},
        {"array claiming 2**60 elements",
         "bytes.fromhex('a1') + dumps('args') + bytes.fromhex('a16161') + bytes.fromhex('9b1000000000000000') + "
         "dumps(1)",
         false, nullptr},
        {"map in a value claiming more than is left",
         "bytes.fromhex('a1') + dumps('args') + bytes.fromhex('ba7fffffff') + dumps('k') + dumps(1)", false,
         nullptr},
        {"more values than a message may hold", "dumps({'cmd': 5, 'args': {'a': [0] * 200000}})", false, nullptr},
        {"reserved head byte", "bytes.fromhex('a163636d641c')", false, nullptr},
        {"empty", "b''", false, nullptr},
        // Cut to 32 bits these would read as "handled" (status 0) or as another command.
        {"status beyond 32 bits", "dumps({'cmd': 5, 'status': 2**32})", false, nullptr},
        {"cmd beyond 32 bits", "dumps({'cmd': 2**32 + 5})", false, nullptr},
        {"result below 32 bits", "dumps({'cmd': 5, 'result': -2**31 - 1})", false, nullptr},
    };
    std::vector<std::string> exprs;
    for (const Case &c : cases)
        exprs.push_back(c.python);
    std::vector<std::string> frames = run_python(encode_program, exprs);
    ASSERT_EQ(cases.size(), frames.size());
    for (size_t i = 0; i < cases.size(); i++) {
        // Adds the case name to failures reported inside the check functions, which do not know
        // which frame they look at.
        SCOPED_TRACE(cases[i].name);
        std::string bytes = from_hex(frames[i]);
        eei_data_t *msg = eei_deserialize(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        EXPECT_EQ(cases[i].decodes, msg != nullptr);
        if (msg != nullptr && cases[i].check != nullptr)
            cases[i].check(msg);
        // Also reached with null for each refused frame, so eei_data_free has to accept that.
        eei_data_free(msg);
    }
}

// The frame is written by hand: cmd 5, then args with "f" as a half-precision float (f9 3c 00) and
// "n" as 1. Type 7 in the expected text is the top three bits of f9.
TEST(EeiDecode, UnsupportedTypeReportedOnStandardOutput)
{
    const unsigned char frame[] = {0xa2, 0x63, 'c', 'm', 'd', 0x05, 0x64, 'a', 'r', 'g', 's',
                                   0xa2, 0x61, 'f', 0xf9, 0x3c, 0x00, 0x61, 'n', 0x01};
    testing::internal::CaptureStdout();
    eei_data_t *msg = eei_deserialize(frame, sizeof frame);
    // Ends the capture before the first assertion that can leave the test, so standard output is
    // restored in either case.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ("eei_deserialize: unhandled cbor data type 7\n", out);
    // The float is gone and "n" after it is kept.
    EXPECT_EQ(1, pbuf_size(msg->args));
    eei_data_free(msg);
}

// Decoding fills logmsg as well. The log must lack the passwords, and also the connector,
// dbprofile, groups and connectors fields as a whole, while the last checks show that dbprofile
// and groups were decoded all the same.
TEST(EeiDecode, LogTextOfAReply)
{
    const char *expr = "dumps({'cmd': 5, 'status': 0, 'result': 2, 'args': {'password': 'p1', 'u': 'x'}, "
                       "'connector': {'password': 'p2'}, 'dbprofile': {'password': 'p3'}, 'groups': {'g': 1}, "
                       "'connectors': {'c': 1}, 'dlrinfo': {'s': [1, 'a']}})";
    std::vector<std::string> frames = run_python(encode_program, {expr});
    ASSERT_EQ(1u, frames.size());
    std::string bytes = from_hex(frames[0]);
    eei_data_t *msg = eei_deserialize(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ("{ \"cmd\": 5, \"status\": 0, \"result\": 2, \"args\": { \"u\": \"x\" }, "
              "\"dlrinfo\": { \"s\": [ \"\": 1, \"\": \"a\" ] } }",
              buf_text(msg->logmsg));
    EXPECT_NE(nullptr, msg->dbprofile);
    EXPECT_EQ(1, pbuf_size(msg->groups));
    eei_data_free(msg);
}

// Covers reading a number from text, replacing by key and appending a list, on a list that holds
// the key "a" twice.
TEST(EeiValues, HelpersThatCallersLeanOn)
{
    pbuf_t *list = nullptr;
    eei_append_string(&list, "a", 1, "1000 units", 10);
    eei_append_string(&list, "b", 1, "x", 1);
    eei_append_string(&list, "a", 1, "second", 6);
    // The leading digits of "1000 units" are enough; "x" has none, so the next call returns the
    // default of -1.
    EXPECT_EQ(1000, eei_named_value_get_int(find(list, "a"), -1));
    EXPECT_EQ(-1, eei_named_value_get_int(find(list, "b"), -1));
    // Replaces only the first "a" and turns it from a string into an integer. The third entry
    // keeps "second", and replacing a missing key adds nothing, so the size stays at 3.
    eei_named_value_map_replace_int(list, "a", 0x3e8);
    eei_named_value_map_replace_int(list, "missing", 1);
    auto *first = static_cast<eei_named_value_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(EEI_TYPE_INT64, first->valuetype);
    EXPECT_EQ(1000, first->int64value);
    EXPECT_EQ("second", str(static_cast<eei_named_value_t *>(pbuf_getat(list, 2))));
    EXPECT_EQ(3, pbuf_size(list));
    eei_append_list(&list, eei_named_value_create_map("empty", -1)); // freed, not appended
    EXPECT_EQ(3, pbuf_size(list));
    eei_named_value_t *d = eei_named_value_create_decimal("d", 2.5);
    // A decimal is held as text with two places, so 2.5 reads "2.50".
    EXPECT_EQ("2.50", str(d));
    // Never put in the list, so it needs its own free.
    eei_named_value_free(d);
    pbuf_free(list);
}

} // namespace
