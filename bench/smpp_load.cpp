// smpp_load: an SMPP 3.4 load generator (ESME) and sink (SMSC) on one epoll loop each, for
// measuring zovd with peers that cost little CPU. Standalone on purpose (no zov library):
// it must keep working while the daemon's code changes, and its own cost must stay small
// and visible (both modes report their CPU time from getrusage).
//
//   smpp_load esme --port P [--host H] [--sessions S] [--window W] [--count N]
//                  [--bind tx|trx] [--reports 0|1] [--user U] [--password PW] [--first K]
//                  [--control]
//     Binds S sessions (users U<K>, U<K+1>, ...), submits N messages of 160 characters
//     spread over them, at most W outstanding per session, and counts submit_sm_resp (and,
//     with --reports 1, the receipts, each answered with deliver_sm_resp).
//   smpp_load sink [--port P] [--reuseport] [--delay-ms D] [--reports 0|1] [--control]
//     Accepts binds as an SMSC and answers submit_sm, after D milliseconds when given (the
//     answers wait in order, any number of them outstanding), and with --reports 1 sends a
//     receipt deliver_sm for each message that asks for one. Several sinks share one port
//     with --reuseport.
//
// Without --control the ESME runs once and prints a summary; the sink runs until SIGINT or
// SIGTERM and then prints one. With --control (used by bench_smpp_relay) both print JSON
// lines and obey lines on stdin: the ESME "run TAG N" (a phase of N messages whose texts
// begin with TAG) and "exit"; the sink "count", "results" and "exit".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---- SMPP framing -------------------------------------------------------------------------

enum : uint32_t {
    BIND_RECEIVER = 0x01,
    BIND_TRANSMITTER = 0x02,
    SUBMIT_SM = 0x04,
    DELIVER_SM = 0x05,
    UNBIND = 0x06,
    BIND_TRANSCEIVER = 0x09,
    ENQUIRE_LINK = 0x15,
    // The top bit marks a response: a request's id ORed with it gives the id of its answer, so
    // SUBMIT_SM | RESP is 0x80000004. Both main loops test this bit to decide whether an unknown
    // PDU may be answered at all.
    RESP = 0x80000000u,
    GENERIC_NACK = 0x80000000u,
};
enum : uint32_t { ESME_ROK = 0, ESME_RINVCMDLEN = 0x02, ESME_RINVCMDID = 0x03 };
enum : uint16_t { TLV_RECEIPTED_MESSAGE_ID = 0x001E, TLV_MESSAGE_STATE = 0x0427,
                  TLV_MESSAGE_PAYLOAD = 0x0424 };
// Upper bound for the length field that Conn::next accepts; a larger value is treated as broken
// framing, which also bounds how much input is gathered for one PDU.
constexpr uint32_t MAX_PDU = 65536;

// The monotonic clock is shared by all processes of a host, so the time that the ESME writes into
// a message text can be subtracted from the sink's own reading when both run on one machine.
int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// User plus system time of the whole process since its start. A phase takes one reading at its
// beginning and one at its end and reports the difference.
double cpu_ms()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// One received PDU; body holds what follows the 16-byte header, and the length field is not kept.
struct Pdu {
    uint32_t cmd = 0, status = 0, seq = 0;
    std::string body;
};

// Builds one PDU: the header is filled in by finish().
struct Writer {
    std::string b;
    explicit Writer(uint32_t cmd, uint32_t status, uint32_t seq)
    {
        // Reserves the header. The length at offset 0 stays zero until finish(), because it is
        // known only when all fields have been appended.
        b.resize(16);
        put32(4, cmd);
        put32(8, status);
        put32(12, seq);
    }
    // Writes big-endian over bytes that already exist, so at + 4 must not exceed the buffer's
    // size.
    void put32(size_t at, uint32_t v)
    {
        b[at] = (char)(v >> 24); b[at + 1] = (char)(v >> 16);
        b[at + 2] = (char)(v >> 8); b[at + 3] = (char)v;
    }
    Writer &u8(uint8_t v) { b.push_back((char)v); return *this; }
    // Strings travel with a terminating zero byte, so an empty string still takes one byte;
    // leaving it out would shift every field after it.
    Writer &cstr(const std::string &s) { b += s; b.push_back('\0'); return *this; }
    Writer &bytes(const std::string &s) { b += s; return *this; }
    // Tag, length and value, the first two as 16-bit big-endian numbers. The length counts the
    // value alone, without these four bytes, and the value must fit in 16 bits.
    Writer &tlv(uint16_t tag, const std::string &v)
    {
        b.push_back((char)(tag >> 8)); b.push_back((char)tag);
        b.push_back((char)(v.size() >> 8)); b.push_back((char)v.size());
        b += v;
        return *this;
    }
    // The length includes the header: a body of "SINK" with its zero byte gives 16 + 5 = 21. The
    // buffer is moved out, so a Writer is used up after this call.
    std::string finish() { put32(0, (uint32_t)b.size()); return std::move(b); }
};

// Reads the fields of a body in order; a field that runs past the end leaves ok false.
struct Reader {
    // A reference, not a copy: the body must outlive the Reader.
    const std::string &b;
    size_t at = 0;
    // Goes false at the first field that is cut short and is never set back. Later reads are
    // harmless and return zero or empty values, so a caller may read a whole run of fields and
    // test this once at the end.
    bool ok = true;
    explicit Reader(const std::string &body) : b(body) {}
    uint8_t u8()
    {
        if (at >= b.size()) { ok = false; return 0; }
        return (uint8_t)b[at++];
    }
    std::string cstr()
    {
        // The terminating zero must lie inside the body; without it the rest is skipped and the
        // read counts as failed.
        size_t end = b.find('\0', at);
        if (end == std::string::npos) { ok = false; at = b.size(); return {}; }
        std::string s = b.substr(at, end - at);
        at = end + 1;
        return s;
    }
    std::string bytes(size_t n)
    {
        if (at + n > b.size()) { ok = false; at = b.size(); return {}; }
        std::string s = b.substr(at, n);
        at += n;
        return s;
    }
    // The value of a TLV in what remains, or nothing.
    bool tlv(uint16_t tag, std::string &out) const
    {
        // Searches with its own position and leaves at alone, so several tags can be looked up one
        // after the other whatever their order in the body. A missing tag leaves both ok and out
        // unchanged, since these parameters are optional.
        size_t p = at;
        while (p + 4 <= b.size()) {
            uint16_t t = (uint16_t)(((uint8_t)b[p] << 8) | (uint8_t)b[p + 1]);
            size_t len = ((uint8_t)b[p + 2] << 8) | (uint8_t)b[p + 3];
            // A length that points past the body ends the search, as the place of the next
            // parameter can no longer be known.
            if (p + 4 + len > b.size()) return false;
            if (t == tag) { out = b.substr(p + 4, len); return true; }
            p += 4 + len;
        }
        return false;
    }
};

// The fields of submit_sm and deliver_sm that either side needs.
struct Sm {
    std::string src, dst, text, receipted_id;
    uint8_t esm_class = 0, registered_delivery = 0;
};

// The fields have no names on the wire, only an order, so each one must be read even when its
// value is dropped. On false, sm may be partly filled and should not be used.
bool parse_sm(const std::string &body, Sm &sm)
{
    Reader r(body);
    r.cstr();  // service_type
    r.u8(); r.u8();
    sm.src = r.cstr();
    r.u8(); r.u8();
    sm.dst = r.cstr();
    sm.esm_class = r.u8();
    r.u8(); r.u8();  // protocol_id, priority_flag
    r.cstr(); r.cstr();  // schedule_delivery_time, validity_period
    sm.registered_delivery = r.u8();
    r.u8(); r.u8(); r.u8();  // replace_if_present_flag, data_coding, sm_default_msg_id
    uint8_t len = r.u8();
    sm.text = r.bytes(len);
    // Checked before the optional parameters are searched: they start where the last mandatory
    // field ended, and that place means nothing after a failed read.
    if (!r.ok) return false;
    // The optional parameters follow the mandatory ones.
    if (len == 0) r.tlv(TLV_MESSAGE_PAYLOAD, sm.text);
    // This id is sent with its zero byte inside the value. It is removed so that the id compares
    // equal to the one read with cstr() from the submit_sm_resp.
    if (r.tlv(TLV_RECEIPTED_MESSAGE_ID, sm.receipted_id) && !sm.receipted_id.empty() &&
        sm.receipted_id.back() == '\0')
        sm.receipted_id.pop_back();
    return true;
}

// One non-blocking connection with its input and output buffers.
struct Conn {
    int fd = -1;
    std::string in, out;
    // Bytes of out before this position are already written. Moving it forward spares shifting the
    // whole buffer after each partial write.
    size_t out_at = 0;
    // Mirrors whether EPOLLOUT is registered for fd, so that flush() calls epoll_ctl only when
    // this changes.
    bool want_out = false;
    bool closing = false;  // close once the output is written
    uint32_t next_seq = 1;

    uint32_t seq()
    {
        // Sequence numbers run from 1 to 0x7FFFFFFF and then start again at 1; zero is not handed
        // out.
        uint32_t s = next_seq++;
        if (next_seq > 0x7FFFFFFF) next_seq = 1;
        return s;
    }
    // Only queues the PDU. Nothing reaches the socket until flush(), so answers made in one round
    // of the loop go out together.
    void send(std::string pdu) { out += pdu; }
    // Cuts the next whole PDU from the input: 1 one, 0 none yet, -1 a bad length.
    int next(Pdu &p)
    {
        if (in.size() < 16) return 0;
        // Each byte goes through uint8_t first: a plain char may be signed, and 0xFF would
        // otherwise spread ones over the upper bits of the result.
        auto g = [&](size_t at) {
            return ((uint32_t)(uint8_t)in[at] << 24) | ((uint32_t)(uint8_t)in[at + 1] << 16) |
                   ((uint32_t)(uint8_t)in[at + 2] << 8) | (uint32_t)(uint8_t)in[at + 3];
        };
        uint32_t len = g(0);
        // After a bad length the start of the next PDU cannot be found, so the input is left as it
        // is and the caller has to close the connection. The sequence number is still filled in
        // for the generic_nack.
        if (len < 16 || len > MAX_PDU) {
            p.cmd = g(4); p.seq = g(12);
            return -1;
        }
        // The length is known but the body is incomplete; nothing is consumed, and the next call
        // starts again from the same header.
        if (in.size() < len) return 0;
        p.cmd = g(4); p.status = g(8); p.seq = g(12);
        p.body.assign(in, 16, len - 16);
        in.erase(0, len);
        return 1;
    }
};

// The one epoll instance of the process, created at the start of esme_main or sink_main; ep_set
// depends on it.
int epfd = -1;

// Input is always watched, output only while want_out is set. The first call for a descriptor must
// add it, later ones modify the existing entry.
void ep_set(Conn &c, bool first)
{
    epoll_event ev{};
    ev.events = EPOLLIN | (c.want_out ? (uint32_t)EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epfd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
}

// Writes what it can; returns false when the connection failed.
bool flush(Conn &c)
{
    while (c.out_at < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n > 0) { c.out_at += (size_t)n; continue; }
        if (n < 0 && errno == EINTR) continue;
        // The socket's buffer is full: the rest stays queued, and the EPOLLOUT registered below
        // brings the loop back here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // Once everything is written the buffer is emptied. Otherwise the written front is cut off
    // only when it exceeds 1 MiB, which limits both the copying and the dead space under steady
    // load.
    if (c.out_at == c.out.size()) { c.out.clear(); c.out_at = 0; }
    else if (c.out_at > (1u << 20)) { c.out.erase(0, c.out_at); c.out_at = 0; }
    bool want = !c.out.empty();
    // The registration is level-triggered, so EPOLLOUT on a connection with nothing to write would
    // make epoll_wait return at once, over and over.
    if (want != c.want_out) { c.want_out = want; ep_set(c, false); }
    return true;
}

// Reads what there is; returns false at the end of the connection.
bool fill(Conn &c)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // A read shorter than the buffer means the socket is drained for now, which saves the
        // extra call that would only return EAGAIN. Data that arrives later is reported by the
        // next epoll_wait.
        if (n > 0) { c.in.append(buf, (size_t)n); if ((size_t)n < sizeof buf) return true; continue; }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // The peer closed or the connection failed. What was read before is in c.in, and the
        // callers still cut PDUs from it before they act on this result.
        return false;
    }
}

// TCP_NODELAY keeps the small PDUs from waiting for earlier ones to be acknowledged, which would
// show up in the measured latencies.
void nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string generic_nack(uint32_t status, uint32_t seq)
{
    return Writer(GENERIC_NACK, status, seq).finish();
}

// Answers what both sides answer alike; true when the PDU was one of those.
bool common(Conn &c, const Pdu &p)
{
    // Answers are only queued here and carry the sequence number of the request; the caller's
    // flush sends them.
    switch (p.cmd) {
    case ENQUIRE_LINK:
        c.send(Writer(ENQUIRE_LINK | RESP, ESME_ROK, p.seq).finish());
        return true;
    case UNBIND:
        c.send(Writer(UNBIND | RESP, ESME_ROK, p.seq).finish());
        // The socket must stay open until the response is written, so the loops close it only when
        // this is set and out is empty.
        c.closing = true;
        return true;
    // These need no action. Answering a generic_nack with another one could keep two peers nacking
    // each other.
    case ENQUIRE_LINK | RESP:
    case GENERIC_NACK:
        return true;
    default:
        return false;
    }
}

// ---- Control lines on stdin ---------------------------------------------------------------

std::string stdin_buf;
// The next whole line from stdin, when there is one; eof is set at its end.
bool stdin_line(std::string &line, bool &eof)
{
    char buf[4096];
    // Each call reads at most once and hands out at most one line, so callers loop until it
    // returns false. With stdin non-blocking, a call that finds nothing to read still serves lines
    // left in stdin_buf.
    ssize_t n = read(0, buf, sizeof buf);
    // The end can be seen while whole lines are still buffered; callers therefore obey all the
    // lines first and look at eof afterwards.
    if (n == 0) eof = true;
    if (n > 0) stdin_buf.append(buf, (size_t)n);
    size_t nl = stdin_buf.find('\n');
    if (nl == std::string::npos) return false;
    line = stdin_buf.substr(0, nl);
    stdin_buf.erase(0, nl + 1);
    return true;
}

// Flushed for each line, because stdout into a pipe is block-buffered and the process at the other
// end waits for the line.
void say(const std::string &s)
{
    fputs(s.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The comma goes in front of all but the first number: 3 and 5 give [3,5], an empty vector gives
// [].
std::string json_array(const std::vector<uint32_t> &v)
{
    std::string s = "[";
    char num[16];
    for (size_t i = 0; i < v.size(); i++) {
        snprintf(num, sizeof num, i ? ",%u" : "%u", v[i]);
        s += num;
    }
    return s + "]";
}

// Takes the values by copy because it sorts them. The index is the truncated share of the size,
// capped at the last element: 4 values with p 50 give index 2, the third smallest. Input is in
// microseconds, the result in milliseconds.
double pct(std::vector<uint32_t> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p / 100 * (double)v.size()))] / 1000.0;
}

// Names are not checked against a list, and a repeated option keeps its last value. A word without
// leading dashes or an option without its value ends the program with status 2.
std::map<std::string, std::string> options(int argc, char **argv, int from)
{
    std::map<std::string, std::string> o;
    for (int i = from; i < argc; i++) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0) { fprintf(stderr, "smpp_load: unexpected %s\n", argv[i]); exit(2); }
        k = k.substr(2);
        // These two stand alone. Any other option takes the next word as its value, so a new flag
        // without a value has to be added here or it swallows the option after it.
        if (k == "control" || k == "reuseport") { o[k] = "1"; continue; }
        if (i + 1 >= argc) { fprintf(stderr, "smpp_load: %s needs a value\n", argv[i]); exit(2); }
        o[k] = argv[++i];
    }
    return o;
}

// The type of the default selects between the two overloads, which is why callers write 0L: a
// plain 0 converts equally well to long and to a null pointer and would be ambiguous. Text that is
// not a number reads as 0.
long opt(const std::map<std::string, std::string> &o, const char *k, long def)
{
    auto it = o.find(k);
    return it == o.end() ? def : strtol(it->second.c_str(), nullptr, 10);
}
std::string opt(const std::map<std::string, std::string> &o, const char *k, const char *def)
{
    auto it = o.find(k);
    return it == o.end() ? def : it->second;
}

// The handler does nothing but set this flag, as little else is allowed in a signal handler; the
// sink's loop looks at it after each wait.
volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

// ---- ESME ----------------------------------------------------------------------------------

struct Session {
    Conn c;
    int index = 0;          // global session index, in the texts
    bool bound = false;
    // Counts for the current phase only; start_phase resets them. share is how many of the phase's
    // messages this session has to submit.
    long share = 0, sent = 0, answered = 0, reported = 0;
    // The size of this map is what pump compares with the window, so an entry must go as soon as
    // its response is handled.
    std::unordered_map<uint32_t, std::pair<int64_t, long>> inflight;  // seq -> sent, number
    std::unordered_map<std::string, int64_t> awaiting;  // message id -> sent, until its receipt
    std::unordered_map<std::string, int64_t> early;     // receipts before their resp
};

// The tallies of one run. start_phase replaces the whole object, so nothing carries over from the
// phase before. The latency vectors are in microseconds and are filled only for the tag "m".
struct Phase {
    std::string tag;
    long total = 0;
    bool running = false;
    // Readings of now_us(), with 0 meaning that it has not happened yet; first_receipt and end are
    // tested for that.
    int64_t start = 0, last_submit = 0, answered_at = 0, first_receipt = 0, end = 0;
    double cpu0 = 0;
    long answered = 0, reported = 0, unexpected = 0;
    std::map<uint32_t, long> failed;
    std::vector<uint32_t> resp_lat, report_lat;
};

// Connects and binds all sessions, then runs a loop in which each submit_sm_resp frees a place in
// the window and pump fills it again. The load is thus paced by the peer's answers and not by a
// timer. Returns 0 on success, 1 on a failed connection, bind or message, 2 on bad options.
int esme_main(const std::map<std::string, std::string> &o)
{
    const std::string host = opt(o, "host", "127.0.0.1");
    const int port = (int)opt(o, "port", 0L);
    // At least one session, since start_phase divides by this number.
    const int nsessions = (int)std::max(1L, opt(o, "sessions", 1L));
    const long window = std::max(1L, opt(o, "window", 100L));
    const bool reports = opt(o, "reports", 0L) != 0;
    // Receipts come back as deliver_sm, which a session bound as transmitter does not receive; the
    // default therefore follows --reports.
    const std::string bind = opt(o, "bind", reports ? "trx" : "tx");
    const std::string user = opt(o, "user", "esme");
    const std::string password = opt(o, "password", "secret");
    const int first = (int)opt(o, "first", 0L);
    const bool control = o.count("control") != 0;
    if (port <= 0) { fprintf(stderr, "smpp_load: esme needs --port\n"); return 2; }
    if (bind != "tx" && bind != "trx") { fprintf(stderr, "smpp_load: --bind tx or trx\n"); return 2; }

    epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Session>> sessions;
    // Does not own the sessions. The pointers stay valid because the vector holds unique_ptrs and
    // no session is taken out of it before the end.
    std::unordered_map<int, Session *> byfd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    // Takes a numeric IPv4 address only; names are not resolved.
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    for (int i = 0; i < nsessions; i++) {
        auto s = std::make_unique<Session>();
        s->index = first + i;
        s->c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connect is done while the socket still blocks, so that the result is known here;
        // only then does the socket become non-blocking.
        if (connect(s->c.fd, (sockaddr *)&sa, sizeof sa) != 0) {
            say(std::string("{\"error\":\"connect: ") + strerror(errno) + "\"}");
            return 1;
        }
        nonblock(s->c.fd);
        s->c.send(Writer(bind == "trx" ? BIND_TRANSCEIVER : BIND_TRANSMITTER, 0, s->c.seq())
                      .cstr(user + std::to_string(s->index)).cstr(password).cstr("")
                      .u8(0x34).u8(0).u8(0).cstr("").finish());
        // Must come before flush, which may change the registration with EPOLL_CTL_MOD and needs
        // an entry to exist.
        ep_set(s->c, true);
        flush(s->c);
        byfd[s->c.fd] = s.get();
        sessions.push_back(std::move(s));
    }
    if (control) {
        // stdin_line is called until it has no more lines, so a blocking stdin would stop the
        // whole loop in its last read.
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = 0;
        epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &ev);
    }

    Phase ph;
    int nbound = 0;
    bool exiting = false;
    int64_t exit_deadline = 0;
    std::string text_pad(160, 'x');
    uint32_t dst = 0;

    auto start_phase = [&](const std::string &tag, long total) {
        ph = Phase();
        ph.tag = tag;
        ph.total = total;
        ph.running = true;
        ph.start = now_us();
        ph.cpu0 = cpu_ms();
        ph.resp_lat.reserve((size_t)total);
        if (reports) ph.report_lat.reserve((size_t)total);
        for (int i = 0; i < nsessions; i++) {
            Session &s = *sessions[(size_t)i];
            // The remainder goes to the first sessions, one message each: 10 messages over 4
            // sessions give 3, 3, 2 and 2.
            s.share = total / nsessions + (i < total % nsessions ? 1 : 0);
            s.sent = s.answered = s.reported = 0;
        }
    };
    // Fills the session's window up again. It runs at the start of a phase and after each
    // response, and it only queues, so the caller has to flush.
    auto pump = [&](Session &s) {
        while (ph.running && s.sent < s.share && (long)s.inflight.size() < window) {
            int64_t t = now_us();
            // The head reads like "m0:17:5000000:", that is tag, session index, message number and
            // submit time. The sink parses the same layout to compute latency and to spot
            // duplicates, so both must change together.
            char head[64];
            int n = snprintf(head, sizeof head, "%s%d:%ld:%lld:", ph.tag.c_str(), s.index, s.sent,
                             (long long)t);
            // The padding is cut by the length of the head, which keeps the text at 160 characters
            // however many digits the numbers have.
            std::string text = std::string(head, (size_t)n) + text_pad.substr((size_t)n);
            char to[16];
            // The recipients cycle through 100000 numbers, 4670000000 to 4670099999, and the
            // counter runs on across sessions and phases.
            snprintf(to, sizeof to, "46700%05u", dst++ % 100000);
            uint32_t seq = s.c.seq();
            s.c.send(Writer(SUBMIT_SM, 0, seq).cstr("").u8(1).u8(1).cstr("4671111")
                         .u8(1).u8(1).cstr(to).u8(0).u8(0).u8(0).cstr("").cstr("")
                         .u8(reports ? 1 : 0).u8(0).u8(0).u8(0).u8((uint8_t)text.size())
                         .bytes(text).finish());
            s.inflight[seq] = {t, s.sent};
            s.sent++;
            ph.last_submit = t;
        }
    };
    // Called wherever a count may have reached its total. With receipts a phase also waits for the
    // last of them; messages refused at submit were already counted as reported, so they do not
    // hold it up.
    auto check_done = [&]() {
        if (!ph.running || ph.answered < ph.total || (reports && ph.reported < ph.total)) return;
        ph.running = false;
        ph.end = now_us();
        double cpu = cpu_ms() - ph.cpu0;
        // The submit rate is taken up to the last response, the receipt rate up to the end of the
        // phase, so waiting for late receipts does not lower the first figure.
        double submit_s = (ph.answered_at - ph.start) / 1e6;
        double end_s = (ph.end - ph.start) / 1e6;
        // Tells whether the peer delivered receipts while it was still taking messages, or only
        // after the last submit.
        bool during = reports && ph.first_receipt > 0 && ph.first_receipt <= ph.last_submit;
        std::string failed;
        for (auto &[st, n] : ph.failed)
            failed += (failed.empty() ? "" : ",") + ("\"" + std::to_string(st) + "\":" + std::to_string(n));
        if (control) {
            char head[512];
            snprintf(head, sizeof head,
                     "{\"done\":\"%s\",\"startUs\":%lld,\"answeredUs\":%lld,\"endUs\":%lld,"
                     "\"lastSubmitUs\":%lld,\"firstReceiptUs\":%lld,\"cpuMs\":%.1f,"
                     "\"unexpectedReports\":%ld,\"statuses\":{%s}",
                     ph.tag.c_str(), (long long)ph.start, (long long)ph.answered_at,
                     (long long)ph.end, (long long)ph.last_submit, (long long)ph.first_receipt,
                     cpu, ph.unexpected, failed.c_str());
            std::string line = head;
            // Only the phase tagged "m" recorded latencies; for other tags the vectors are empty
            // and are left out of the line.
            if (ph.tag == "m") {
                line += ",\"latencies\":" + json_array(ph.resp_lat);
                if (reports) line += ",\"reportLatencies\":" + json_array(ph.report_lat);
            }
            say(line + "}");
        } else {
            printf("smpp_load esme: %ld messages on %d session%s, window %ld\n", ph.total,
                   nsessions, nsessions > 1 ? "s" : "", window);
            printf("  submitted:  %.0f msg/s (submit -> resp p50 %.2f p99 %.2f ms)\n",
                   ph.total / submit_s, pct(ph.resp_lat, 50), pct(ph.resp_lat, 99));
            if (reports)
                printf("  receipts:   %.0f receipts/s (submit -> receipt p50 %.2f p99 %.2f ms); "
                       "receipts came while submitting: %s; unexpected: %ld\n",
                       ph.total / end_s, pct(ph.report_lat, 50), pct(ph.report_lat, 99),
                       during ? "yes" : "no", ph.unexpected);
            printf("  failed:     %s\n", failed.empty() ? "none" : failed.c_str());
            printf("  own CPU:    %.0f ms (%.2f cores)\n", cpu, cpu / 1e3 / end_s);
            fflush(stdout);
        }
    };
    // Matches a receipt to its submit by message id. The two PDUs can arrive in either order: a
    // receipt that is first is stored in early with its arrival time, and the handling of the
    // submit_sm_resp completes the count.
    auto receipt = [&](Session &s, const std::string &id) {
        auto it = s.awaiting.find(id);
        if (it == s.awaiting.end()) {
            // Its submit_sm_resp may still be on the way.
            s.early[id] = now_us();
            return;
        }
        int64_t t = now_us();
        if (ph.first_receipt == 0) ph.first_receipt = t;
        if (ph.tag == "m") ph.report_lat.push_back((uint32_t)(t - it->second));
        s.awaiting.erase(it);
        s.reported++;
        ph.reported++;
    };
    // Asks each peer for an orderly end and allows one second for the answers; after that the main
    // loop leaves even if sessions are still open.
    auto begin_exit = [&]() {
        exiting = true;
        exit_deadline = now_us() + 1000000;
        for (auto &s : sessions) {
            s->c.send(Writer(UNBIND, 0, s->c.seq()).finish());
            flush(s->c);
        }
    };

    epoll_event evs[64];
    for (;;) {
        // The short wait while exiting lets the deadline be noticed without any event. Under
        // control there is nothing to do between events, so the wait has no limit.
        int timeout = exiting ? 50 : (control ? -1 : 1000);
        int n = epoll_wait(epfd, evs, 64, timeout);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == 0) {
                std::string line;
                bool eof = false;
                while (stdin_line(line, eof)) {
                    char tag[8];
                    long total = 0;
                    // The width 7 leaves room for the terminating zero in tag.
                    if (sscanf(line.c_str(), "run %7s %ld", tag, &total) == 2) {
                        start_phase(tag, total);
                        for (auto &s : sessions) { pump(*s); flush(s->c); }
                        // A phase of 0 messages gets no response that would trigger this check, so
                        // it has to be made here as well.
                        check_done();
                    } else if (line == "exit") {
                        begin_exit();
                    }
                }
                // A descriptor at its end stays readable and would wake epoll_wait without pause,
                // so it is removed. The end of stdin counts as the order to exit.
                if (eof) { epoll_ctl(epfd, EPOLL_CTL_DEL, 0, nullptr); if (!exiting) begin_exit(); }
                continue;
            }
            Session &s = *byfd[fd];
            // The result is used only after the PDUs have been handled, so answers that arrived
            // just before a close still count.
            bool alive = fill(s.c);
            Pdu p;
            int r;
            while ((r = s.c.next(p)) == 1) {
                if (common(s.c, p)) continue;
                switch (p.cmd) {
                case BIND_TRANSMITTER | RESP:
                case BIND_TRANSCEIVER | RESP:
                    if (p.status != 0) {
                        say("{\"error\":\"bind refused with status " + std::to_string(p.status) + "\"}");
                        return 1;
                    }
                    s.bound = true;
                    // No message is sent before all sessions are bound; otherwise the first ones
                    // would carry the load alone and distort the rate.
                    if (++nbound == nsessions) {
                        if (control) say("{\"bound\":0,\"sessions\":" + std::to_string(nbound) + "}");
                        else {
                            start_phase("m", opt(o, "count", 100000L));
                            for (auto &x : sessions) { pump(*x); flush(x->c); }
                        }
                    }
                    break;
                case SUBMIT_SM | RESP: {
                    auto it = s.inflight.find(p.seq);
                    // A response to an unknown sequence number is ignored, so it cannot push the
                    // answered count past what was sent.
                    if (it == s.inflight.end()) break;
                    int64_t t = now_us();
                    if (ph.tag == "m") ph.resp_lat.push_back((uint32_t)(t - it->second.first));
                    if (p.status != 0) {
                        ph.failed[p.status]++;
                        if (reports) { ph.reported++; s.reported++; }  // none will come
                    } else if (reports) {
                        Reader rd(p.body);
                        std::string id = rd.cstr();
                        // The receipt overtook this response. Its stored arrival time is used for
                        // the latency, since the present time would add the wait for the response.
                        auto e = s.early.find(id);
                        if (e != s.early.end()) {
                            if (ph.first_receipt == 0) ph.first_receipt = e->second;
                            if (ph.tag == "m") ph.report_lat.push_back((uint32_t)(e->second - it->second.first));
                            s.early.erase(e);
                            s.reported++;
                            ph.reported++;
                        } else {
                            s.awaiting[id] = it->second.first;
                        }
                    }
                    // Must come after the last use of the entry and before pump, which counts the
                    // entries to see whether the window has room.
                    s.inflight.erase(it);
                    s.answered++;
                    if (++ph.answered == ph.total) ph.answered_at = t;
                    pump(s);
                    check_done();
                    break;
                }
                case DELIVER_SM: {
                    // Acknowledged before the content is looked at, so that the peer's own window
                    // moves on even for messages that are not counted.
                    s.c.send(Writer(DELIVER_SM | RESP, ESME_ROK, p.seq).cstr("").finish());
                    Sm sm;
                    // The bit 0x04 in esm_class marks a delivery receipt; other messages are
                    // answered and otherwise ignored.
                    if (!parse_sm(p.body, sm) || !(sm.esm_class & 0x04)) break;
                    std::string id = sm.receipted_id;
                    // Without the optional parameter the id is taken from the text: in "id:42
                    // sub:001" the blank is at 5, so 5 - 0 - 3 = 2 characters are taken from
                    // position 3.
                    if (id.empty()) {
                        size_t at = sm.text.find("id:");
                        if (at != std::string::npos) id = sm.text.substr(at + 3, sm.text.find(' ', at) - at - 3);
                    }
                    // A receipt outside a running phase cannot belong to its counts, so it is only
                    // tallied; before the first message of a phase the tally starts at 0 again.
                    if (id.empty() || !ph.running) { ph.unexpected++; break; }
                    receipt(s, id);
                    check_done();
                    break;
                }
                case UNBIND | RESP:
                    s.c.closing = true;
                    break;
                default:
                    // Only requests are refused; an unknown response is dropped without an answer.
                    if (!(p.cmd & RESP)) s.c.send(generic_nack(ESME_RINVCMDID, p.seq));
                }
            }
            if (r < 0) { s.c.send(generic_nack(ESME_RINVCMDLEN, p.seq)); s.c.closing = true; }
            // flush stands first so that it runs in every case: it may empty the output, and a
            // closing connection can then be closed in this same round.
            if (!flush(s.c) || !alive || (s.c.closing && s.c.out.empty())) {
                // Losing a session in mid-run is fatal, since its share of the messages would
                // never be answered and the phase would not end.
                if (!exiting && !s.c.closing) {
                    say("{\"error\":\"session " + std::to_string(s.index) + " closed\"}");
                    return 1;
                }
                epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                // Only the lookup entry goes. The Session itself stays in the vector, where loops
                // over all sessions still reach it.
                byfd.erase(fd);
                s.c.fd = -1;
            }
        }
        // In a single run a finished phase shows as end being set while running is false; control
        // mode instead waits for the next line.
        if (!control && !ph.running && ph.end > 0 && !exiting) begin_exit();
        if (exiting && (byfd.empty() || now_us() > exit_deadline)) return ph.failed.empty() ? 0 : 1;
    }
}

// ---- Sink ----------------------------------------------------------------------------------

struct Due {
    int64_t at;
    // resp is a finished PDU. receipt still lacks its length and sequence number, which release
    // fills in, and is empty when no receipt was asked for.
    std::string resp, receipt;
};

struct SinkConn {
    Conn c;
    std::deque<Due> due;  // in order: one fixed delay for all
};

// Each submit_sm becomes a Due entry at the back of its connection's queue, and release moves the
// entries to the output once their time has come. Without a delay this happens at once; with one,
// the nearest due time sets the wait of the loop.
int sink_main(const std::map<std::string, std::string> &o)
{
    const int port = (int)opt(o, "port", 0L);
    const int64_t delay_us = opt(o, "delay-ms", 0L) * 1000;
    const bool reports = opt(o, "reports", 0L) != 0;
    const bool control = o.count("control") != 0;
    epfd = epoll_create1(EPOLL_CLOEXEC);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set before bind, and by each of the processes that share the port.
    if (o.count("reuseport")) setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, 128) != 0) {
        say(std::string("{\"error\":\"listen: ") + strerror(errno) + "\"}");
        return 1;
    }
    socklen_t salen = sizeof sa;
    // With port 0 the kernel picks a free port, so the real number is read back before it is
    // announced.
    getsockname(lfd, (sockaddr *)&sa, &salen);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
    if (control) {
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        ev.data.fd = 0;
        epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &ev);
        say("{\"port\":" + std::to_string(ntohs(sa.sin_port)) + "}");
    } else {
        printf("smpp_load sink: listening on 127.0.0.1:%d\n", ntohs(sa.sin_port));
        fflush(stdout);
        signal(SIGINT, on_stop);
        signal(SIGTERM, on_stop);
    }

    std::unordered_map<int, std::unique_ptr<SinkConn>> conns;
    // One counter for all connections of this process, so no two of its messages get the same id.
    uint64_t msgid = 0;
    long count_w = 0, count_m = 0, other = 0, receipts_sent = 0, receipts_answered = 0;
    long duplicates = 0, binds = 0;
    int64_t first_us = 0, last_us = 0;
    std::vector<uint32_t> lat;
    std::vector<std::vector<uint8_t>> seen;  // per session index: a byte per measured message
    const int64_t started = now_us();

    // Only queues; the caller flushes. Each response goes out ahead of its own receipt, so the
    // peer learns the id before the receipt refers to it.
    auto release = [&](SinkConn &sc, int64_t now) {
        while (!sc.due.empty() && sc.due.front().at <= now) {
            sc.c.send(std::move(sc.due.front().resp));
            if (!sc.due.front().receipt.empty()) {
                std::string &d = sc.due.front().receipt;
                // The stored bytes replace this Writer's buffer, header and command id included.
                // The sequence number is drawn only now, so that numbers follow the order of
                // sending, and finish() sets the length.
                Writer w(0, 0, 0);
                w.b = std::move(d);
                w.put32(12, sc.c.seq());
                sc.c.send(w.finish());
                receipts_sent++;
            }
            sc.due.pop_front();
        }
    };
    auto on_submit = [&](SinkConn &sc, const Pdu &p) {
        Sm sm;
        if (!parse_sm(p.body, sm)) {
            sc.c.send(Writer(SUBMIT_SM | RESP, 0x08 /* ESME_RSYSERR */, p.seq).cstr("").finish());
            return;
        }
        std::string id = std::to_string(++msgid);
        int64_t now = now_us();
        Due d{now + delay_us, Writer(SUBMIT_SM | RESP, ESME_ROK, p.seq).cstr(id).finish(), {}};
        if (reports && (sm.registered_delivery & 1)) {
            std::string text = "id:" + id + " sub:001 dlvrd:001 submit date:2612121200 done "
                               "date:2612121200 stat:DELIVRD err:000 text:";
            Writer w(DELIVER_SM, 0, 0);
            // Source and destination are swapped: the receipt travels from the recipient of the
            // message back to its sender. The 0x04 is the esm_class bit that the ESME tests.
            w.cstr("").u8(1).u8(1).cstr(sm.dst).u8(1).u8(1).cstr(sm.src).u8(0x04).u8(0).u8(0)
                .cstr("").cstr("").u8(0).u8(0).u8(0).u8(0).u8((uint8_t)text.size()).bytes(text)
                .tlv(TLV_RECEIPTED_MESSAGE_ID, id + '\0').tlv(TLV_MESSAGE_STATE, std::string(1, '\2'));
            // Taken without finish(), as the sequence number is still to come.
            d.receipt = std::move(w.b);
        }
        sc.due.push_back(std::move(d));
        // With no delay the entry leaves the queue in the same call, and INT64_MAX lets everything
        // pass whatever its time.
        if (delay_us == 0) release(sc, INT64_MAX);
        if (!sm.text.empty() && sm.text[0] == 'm') {
            int esme = 0;
            long seq = 0;
            long long sent = 0;
            // Starts behind the tag letter and expects the layout written by the ESME's pump:
            // "m0:17:5000000:" gives session 0, message 17, sent at 5000000. A text that does not
            // fit is still counted below, but without a latency.
            if (sscanf(sm.text.c_str() + 1, "%d:%ld:%lld", &esme, &seq, &sent) == 3 && esme >= 0 &&
                seq >= 0) {
                lat.push_back((uint32_t)(now - sent));
                if ((size_t)esme >= seen.size()) seen.resize((size_t)esme + 1);
                auto &v = seen[(size_t)esme];
                // Adds the old size on top of what is needed, so the vector at least doubles and
                // numbers that arrive in order do not cause a resize each time: size 3 and number
                // 3 give 7.
                if ((size_t)seq >= v.size()) v.resize((size_t)seq + 1 + v.size());
                // Counts each arrival after the first of the same session and number.
                if (v[(size_t)seq]) duplicates++;
                v[(size_t)seq] = 1;
            }
            if (first_us == 0) first_us = now;
            last_us = now;
            count_m++;
        } else if (!sm.text.empty() && sm.text[0] == 'w') {
            count_w++;
        } else {
            other++;
        }
    };
    auto summary = [&]() {
        // The interval runs between the first and the last message tagged m. If these do not span
        // any time, the present moment stands in for the last, and the start of the sink for a
        // first that never came.
        double s = ((last_us > first_us ? last_us : now_us()) - (first_us ? first_us : started)) / 1e6;
        printf("smpp_load sink: %ld binds, %ld messages (%.0f msg/s from the first to the last), "
               "%ld receipts sent, %ld answered, duplicates %ld; own CPU %.0f ms\n",
               binds, count_m + count_w + other, s > 0 ? (count_m + count_w + other) / s : 0.0,
               receipts_sent, receipts_answered, duplicates, cpu_ms());
        fflush(stdout);
    };

    epoll_event evs[64];
    for (;;) {
        int timeout = -1;
        int64_t now = now_us();
        if (delay_us > 0) {
            // Only the front of each queue needs a look, because with one fixed delay it is the
            // earliest entry there.
            int64_t next = INT64_MAX;
            for (auto &[fd, sc] : conns)
                if (!sc->due.empty()) next = std::min(next, sc->due.front().at);
            // Rounded up to whole milliseconds: 1500 us left give 2 ms. Rounding down would wake
            // too early and then spin with a timeout of 0 until the time is reached.
            if (next != INT64_MAX) timeout = (int)std::max<int64_t>(0, (next - now + 999) / 1000);
        }
        // A signal that arrives just before epoll_wait does not interrupt it, so the wait is
        // limited to 200 ms for the stop flag to be seen.
        if (!control && timeout < 0) timeout = 200;
        int n = epoll_wait(epfd, evs, 64, timeout);
        if (stop_requested) { summary(); return 0; }
        if (n < 0 && errno != EINTR) return 1;
        // Read again because the wait may have taken long; release below compares due times with
        // this value.
        now = now_us();
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                int cfd;
                // Takes all pending connections in one go; the listener is non-blocking, so the
                // loop ends when none is left. On Linux an accepted socket does not inherit that
                // mode and is switched by nonblock.
                while ((cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                    nonblock(cfd);
                    auto sc = std::make_unique<SinkConn>();
                    sc->c.fd = cfd;
                    ep_set(sc->c, true);
                    conns[cfd] = std::move(sc);
                }
                continue;
            }
            if (fd == 0) {
                std::string line;
                bool eof = false;
                while (stdin_line(line, eof)) {
                    char buf[256];
                    if (line == "count") {
                        snprintf(buf, sizeof buf,
                                 "{\"count\":{\"w\":%ld,\"m\":%ld},\"other\":%ld,\"lastUs\":%lld,"
                                 "\"receiptsSent\":%ld,\"receiptsAnswered\":%ld,\"binds\":%ld,"
                                 "\"cpuMs\":%.1f}",
                                 count_w, count_m, other, (long long)last_us, receipts_sent,
                                 receipts_answered, binds, cpu_ms());
                        say(buf);
                    } else if (line == "results") {
                        say("{\"duplicates\":" + std::to_string(duplicates) + ",\"cpuMs\":" +
                            std::to_string(cpu_ms()) + ",\"latencies\":" + json_array(lat) + "}");
                        // Each "results" line therefore reports only the latencies gathered since
                        // the one before, while the duplicates keep adding up.
                        lat.clear();
                    } else if (line == "exit") {
                        return 0;
                    }
                }
                if (eof) return 0;
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            SinkConn &sc = *it->second;
            bool alive = fill(sc.c);
            Pdu p;
            int r;
            while ((r = sc.c.next(p)) == 1) {
                if (common(sc.c, p)) continue;
                switch (p.cmd) {
                case BIND_TRANSMITTER:
                case BIND_RECEIVER:
                case BIND_TRANSCEIVER:
                    binds++;
                    // Every bind is accepted without looking at user or password; the body is the
                    // system id of this side.
                    sc.c.send(Writer(p.cmd | RESP, ESME_ROK, p.seq).cstr("SINK").finish());
                    break;
                case SUBMIT_SM:
                    // Answered in arrival order: with one fixed delay the queue stays sorted.
                    on_submit(sc, p);
                    break;
                case DELIVER_SM | RESP:
                    receipts_answered++;
                    break;
                case UNBIND | RESP:
                    sc.c.closing = true;
                    break;
                default:
                    if (!(p.cmd & RESP)) sc.c.send(generic_nack(ESME_RINVCMDID, p.seq));
                }
            }
            if (r < 0) { sc.c.send(generic_nack(ESME_RINVCMDLEN, p.seq)); sc.c.closing = true; }
            release(sc, now);
            // Unlike in the ESME, a connection that ends is no error here, and the sink goes on
            // serving the others.
            if (!flush(sc.c) || !alive || (sc.c.closing && sc.c.out.empty())) {
                epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                // Destroys the SinkConn together with any answers still waiting in it; sc is a
                // dangling reference from here on.
                conns.erase(it);
            }
        }
        // Serves the connections whose answers came due without any event on their socket. The
        // loop must not add or remove entries of conns while it walks over them.
        if (delay_us > 0) {
            now = now_us();
            for (auto &[fd, sc] : conns)
                if (!sc->due.empty() && sc->due.front().at <= now) {
                    release(*sc, now);
                    flush(sc->c);
                }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // The sockets already use MSG_NOSIGNAL; this also covers stdout, where writing to a closed
    // pipe would otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "esme") return esme_main(options(argc, argv, 2));
    if (mode == "sink") return sink_main(options(argc, argv, 2));
    fprintf(stderr,
            "usage: smpp_load esme --port P [--host H] [--sessions S] [--window W] [--count N]\n"
            "                      [--bind tx|trx] [--reports 0|1] [--user U] [--password PW]\n"
            "                      [--first K] [--control]\n"
            "       smpp_load sink [--port P] [--reuseport] [--delay-ms D] [--reports 0|1] "
            "[--control]\n");
    // Status 2 stands for wrong usage, as in options and esme_main, and 1 for a failure while
    // running.
    return 2;
}
