/*
 * Sends numbered messages through a relay daemon and accounts for each one, also when the daemon
 * is killed on the way. ZovdRelay configures an incoming connector `in' and an SMPP connector
 * `out', and submits over the protocol chosen in config_relay, which therefore has to run before
 * submit. SmscSink plays the SMSC behind `out' and counts arrivals on a reader thread, under
 * lock_. Message i travels to destination kRelayFirstDst + i, and by that number missing, wait_all
 * and whereabouts find it again.
 */
#include "support/zovdrelay.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "smsc/smpp.h"
#include "store/qedb.h"
#include "support/httpclient.h"
#include "support/peerconn.h"
#include "support/rawstore.h"
#include "support/ucpwire.h"

using namespace std::chrono_literals;

const char *relay_in_name(RelayIn in)
{
    // Without a default the compiler can warn when an enumerator has no case; Smpp leaves the
    // switch for the return below it. The result is written to server.cfg as the PROTOCOL value.
    switch (in) {
    case RelayIn::Http:
        return "HTTP";
    case RelayIn::Ucp:
        return "UCP";
    case RelayIn::Smpp:
        break;
    }
    return "SMPP";
}

void ZovdRelay::config_relay(const std::string &backend, int inport, int outport, int window,
                             const std::string &extra, RelayIn in)
{
    backend_ = backend;
    in_ = in;
    // submit_http holds up to kRelayHttpConnections connections open at once, while the UCP and
    // SMPP clients use a single session.
    const int instances = in == RelayIn::Http ? kRelayHttpConnections : 1;
    // The same login is written into the three submit clients, so a change here has to be made
    // there too.
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%467 out\n");
    config("BACKEND_QE=" + backend + "\n" + extra + "ROUTING=" + (dir_ / "routes.txt").string() +
           "\n" + "CONNECTOR in <\nPROTOCOL=" + relay_in_name(in) +
           "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(inport) +
           "\nINSTANCES=" + std::to_string(instances) + "\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" + "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n" +
           "RETRYTIME=1\nMAXFAILEDCONNECTS=0\nWINDOWSIZE=" + std::to_string(window) + "\n>\n");
}

bool ZovdRelay::start(const std::vector<std::string> &env)
{
    // Without this, the start line of the previous run would end the wait at once, before the new
    // daemon is ready.
    std::filesystem::remove(dir_ / "log" / "general");
    daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string(), "", env);
    return wait_until([&] { return log("general").find("zovd started") != std::string::npos; },
                      60s);
}

void ZovdRelay::kill9()
{
    // SIGKILL leaves the daemon no chance to save anything more, so the next start finds just what
    // was already stored. Resetting daemon_ keeps TearDown from signalling a pid that may belong
    // to another process by then.
    kill(daemon_, SIGKILL);
    wait_exit(daemon_, 20s);
    daemon_ = -1;
}

// Submits messages first to first + count - 1 and adds those answered positively to *accepted.
// True means that the client got its connection or login, not that each message was answered: when
// the daemon dies midway, the rest are simply not in *accepted.
bool ZovdRelay::submit(int port, int first, int count, int window, std::set<int> *accepted,
                       const std::function<void()> &after_answer,
                       std::map<int, std::string> *ids)
{
    // The clients other than the ESME run here: their after_answer kills in time.
    if (in_ != RelayIn::Smpp)
        kill_at_ = 0;
    switch (in_) {
    case RelayIn::Http:
        return submit_http(port, first, count, window, accepted, after_answer, ids);
    case RelayIn::Ucp:
        return submit_ucp(port, first, count, window, accepted, after_answer, ids);
    case RelayIn::Smpp:
        break;
    }
    return submit_smpp(port, first, count, window, accepted, after_answer, ids);
}

bool ZovdRelay::submit_smpp(int port, int first, int count, int window, std::set<int> *accepted,
                            const std::function<void()> &after_answer,
                            std::map<int, std::string> *ids)
{
    // With one incoming instance, a bind made while the last session is still ending is
    // answered "bind failed" by the listener that stands in for busy instances: binding
    // again then is what an ESME does.
    std::unique_ptr<NodePeer> peer;
    std::map<std::string, std::string> bound;
    auto until = std::chrono::steady_clock::now() + 20s;
    // Each try needs a new peer process. Only the bind failure status repeats the loop; success
    // and other errors leave it at once, and the 20 seconds bound the repeats.
    do {
        peer = std::make_unique<NodePeer>();
        if (!peer->start("smpp_esme.js", {std::to_string(port), "esme", "secret", "34"}))
            return false;
        bound = peer->expect("bind_resp", 20s);
    } while (bound["status"] == std::to_string(SMPP_ESME_RBINDFAIL) &&
             std::chrono::steady_clock::now() < until);
    NodePeer &esme = *peer;
    EXPECT_EQ(bound["status"], "0") << logs();
    if (bound["status"] != "0")
        return false;
    // The script has to know the kill point and the daemon's pid before the bulk starts. kill_at_
    // is cleared below, so it holds for one submit.
    if (kill_at_ > 0)
        esme.send("killat " + std::to_string(kill_at_) + " " + std::to_string(daemon_));
    kill_at_ = 0;
    esme.send("bulk " + std::to_string(count) + " 4600000 " +
              std::to_string(kRelayFirstDst + first) + " 0 " + std::to_string(window));
    std::string text;
    int answered = 0;
    // Ends when each message has its answer, when the session closes, as after a kill, or after 60
    // seconds without a line.
    while (answered < count && esme.line(&text, 60s)) {
        if (text == "close")
            break;
        if (text.rfind("bulk_resp ", 0) != 0)
            continue;
        // Refusals count as answers too, or the loop would wait for messages that are already
        // settled.
        answered++;
        if (text.find(" status=0") != std::string::npos) {
            // The script counts from 0 within its bulk: with first 100, "i=3" is message 103.
            int i = first + std::stoi(text.substr(text.find("i=") + 2));
            accepted->insert(i);
            size_t at = text.find(" message_id=");
            // The id is taken up to the end of the line, so it has to be the last item there; 12
            // is the length of " message_id=".
            if (ids != nullptr && at != std::string::npos)
                (*ids)[i] = text.substr(at + 12);
        }
        if (after_answer)
            after_answer();
    }
    return true;
}

bool ZovdRelay::submit_http(int port, int first, int count, int window, std::set<int> *accepted,
                            const std::function<void()> &after_answer,
                            std::map<int, std::string> *ids)
{
    // A window of 0 or less, or one above the limit, uses as many connections as there are
    // instances. A connection has one request outstanding, so their number is the window.
    const int connections =
        window <= 0 || window > kRelayHttpConnections ? kRelayHttpConnections : window;
    std::vector<std::unique_ptr<RawHttp>> conns;
    for (int c = 0; c < connections; c++) {
        conns.push_back(std::make_unique<RawHttp>());
        if (!conns.back()->connect(port)) {
            ADD_FAILURE() << "no connection to the HTTP connector\n" << logs();
            return false;
        }
    }
    // The connections take the next message in turn, so that what the daemon saves at
    // one time comes from several of them; a connection that ends (the daemon died, or
    // it stops) takes no more.
    std::mutex lock;
    int next = 0;
    auto run = [&](RawHttp *http) {
        for (;;) {
            int i;
            {
                std::lock_guard<std::mutex> hold(lock);
                // A number is claimed before its request is sent and is not handed out again. If
                // the connection then fails, the message just stays out of *accepted, though the
                // daemon may have taken it.
                if (next >= count)
                    return;
                i = first + next++;
            }
            if (!http->send("GET /bin/send?USERNAME=esme&PASSWORD=secret&SOURCEADDR=4600000"
                            "&DESTADDR=" + std::to_string(kRelayFirstDst + i) +
                            "&MESSAGE=m" + std::to_string(i) + " HTTP/1.1\r\nHost: gw\r\n\r\n"))
                return;
            RawReply reply;
            if (!http->read_reply(&reply, 60s))
                return;
            // One row: the id, the status and its text, each on a line of its own.
            std::string id, status;
            std::istringstream row(reply.body);
            std::getline(row, id);
            std::getline(row, status);
            // HTTP status 200 alone does not mean that the message was taken. A body with the
            // lines "1234" and "0" is a success with id 1234; an id of "-1" or an empty one is
            // not.
            bool ok = reply.status == 200 && status == "0" && !id.empty() && id != "-1";
            // The lock covers *accepted, *ids and after_answer, so callbacks run one at a time and
            // see the message they are called for. A slow callback holds up the other connections.
            std::lock_guard<std::mutex> hold(lock);
            if (ok) {
                accepted->insert(i);
                if (ids != nullptr)
                    (*ids)[i] = id;
            }
            if (after_answer)
                after_answer();
            if (reply.headers["connection"] == "close")
                return;
        }
    };
    std::vector<std::thread> threads;
    // The threads keep plain pointers to the connections, so conns must not change before they are
    // joined.
    for (auto &conn : conns)
        threads.emplace_back(run, conn.get());
    for (std::thread &t : threads)
        t.join();
    return true;
}

bool ZovdRelay::submit_ucp(int port, int first, int count, int window, std::set<int> *accepted,
                           const std::function<void()> &after_answer,
                           std::map<int, std::string> *ids)
{
    // TRNs are two digits: at most 99 records outstanding keeps each one's TRN its own.
    if (window <= 0)
        window = 20;
    // With 100 TRNs and at most 99 in use, the search for a free one below always ends.
    window = std::min(window, 99);
    // A daemon killed under the client must not take the test program with it.
    signal(SIGPIPE, SIG_IGN);
    PeerConn<UcpPeerIo> conn;
    conn.io.fd = peer_connect_to(port);
    if (conn.io.fd < 0) {
        ADD_FAILURE() << "no connection to the UCP connector\n" << logs();
        return false;
    }
    UcpPeerIo &io = conn.io;
    // The login, operation 60, carries the password as hex: "secret" becomes 736563726574. It uses
    // TRN 0, and the first message gets 1, as trn is advanced before use.
    if (!io.send(ucp_frame(0, 'O', 60, "esme/6/5/1/" + ucp_hex("secret") + "//0100//////")))
        return false;
    UcpRecord login = io.record(20000);
    EXPECT_EQ(login.field(0), "A") << login.raw << "\n" << logs();
    if (login.field(0) != "A")
        return false;
    std::map<int, int> outstanding; // TRN -> message
    int next = 0, answered = 0, trn = 0;
    while (answered < count) {
        // Every free slot of the window in one write, so that the reader finds them in one
        // read and saves them together.
        std::string batch;
        while ((int)outstanding.size() < window && next < count) {
            // Counts round from 99 to 0 and passes over TRNs still waiting for an answer, since a
            // reused one would make two answers indistinguishable.
            do
                trn = (trn + 1) % 100;
            while (outstanding.count(trn) > 0);
            int i = first + next++;
            outstanding[trn] = i;
            // ADC, OADC, MT 3 and the text as hex: fields 1, 2, 19 and 21 of the 33.
            std::string fields = std::to_string(kRelayFirstDst + i) + "/4600000/";
            // The fields not set here still need their slash, as their position is their meaning.
            // The text of message 12, "m12", goes out as 6D3132.
            for (int f = 3; f <= 33; f++)
                fields += f == 19 ? "3/" : f == 21 ? ucp_hex("m" + std::to_string(i)) + "/" : "/";
            batch += ucp_frame(trn, 'O', 51, fields);
        }
        // The batch is empty while the window is full or once the last message is out; then there
        // are just answers to read.
        if (!batch.empty() && !io.send(batch))
            break;
        UcpRecord r = io.record(60000);
        // Covers a closed connection, 60 seconds without a record and a record that cannot be
        // parsed.
        if (!r.ok)
            break;
        auto it = outstanding.find(r.trn);
        // Skips operations the daemon sends itself and answers that match no outstanding TRN; they
        // do not count towards the total.
        if (r.o_r != 'R' || r.ot != 51 || it == outstanding.end())
            continue;
        int i = it->second;
        // Frees the TRN for a refusal as well as for an acceptance, or each refusal would shrink
        // the window for good.
        outstanding.erase(it);
        answered++;
        if (r.field(0) == "A") {
            accepted->insert(i);
            if (ids != nullptr)
                (*ids)[i] = r.field(1);
        }
        if (after_answer)
            after_answer();
    }
    return true;
}

bool SmscSink::start(int port)
{
    // Ends an earlier SMSC and joins its reader, so no old line can arrive after the counters are
    // reset. got_ is kept, so arrivals from before a restart still count.
    stop();
    peer_ = std::make_unique<NodePeer>();
    if (peer_->listen("smpp_smsc.js", {std::to_string(port)}) != std::to_string(port))
        return false;
    {
        // A new SMSC process has no session yet; one the last process died in never ended.
        std::lock_guard<std::mutex> hold(lock_);
        binds_ = closes_ = 0;
    }
    reader_ = std::thread([this] { read_lines(); });
    return true;
}

void SmscSink::command(const std::string &line)
{
    if (peer_ != nullptr)
        peer_->send(line);
}

void SmscSink::stop()
{
    if (peer_ == nullptr)
        return;
    // The order matters: killing the process ends its output, that ends the reader, and only then
    // may peer_ go, because the reader uses it. After a failed start there is no reader to join.
    if (peer_->pid > 0)
        kill(peer_->pid, SIGKILL);
    // The reader ends at the end of the output, after the last line the SMSC printed.
    if (reader_.joinable())
        reader_.join();
    peer_.reset();
}

void SmscSink::read_lines()
{
    std::string text;
    while (!peer_->closed) {
        // The wait for a line happens without the lock, so got, missing and in_session are not
        // held up by a silent SMSC.
        if (!peer_->line(&text, 1s))
            continue;
        std::lock_guard<std::mutex> hold(lock_);
        if (text == "close")
            closes_++;
        if (text.rfind("bind_", 0) == 0)
            binds_++;
        if (text.rfind("submit_sm ", 0) != 0)
            continue;
        // Counts arrivals for each destination, so a value above 1 is a message delivered more
        // than once.
        size_t at = text.find(" dst=");
        if (at != std::string::npos)
            got_[std::stol(text.substr(at + 5))]++;
        arrived_.notify_all();
    }
}

std::map<long, int> SmscSink::got() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
}

bool SmscSink::in_session() const
{
    std::lock_guard<std::mutex> hold(lock_);
    // Two binds and one close mean that the second session is open; equal numbers mean that none
    // is.
    return binds_ > closes_;
}

std::set<int> SmscSink::missing(const std::set<int> &accepted) const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::set<int> lost;
    // One arrival is enough here; duplicates have to be looked up in the counts that got returns.
    for (int i : accepted)
        if (got_.count(kRelayFirstDst + i) == 0)
            lost.insert(i);
    return lost;
}

bool SmscSink::wait_all(const std::set<int> &accepted, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> hold(lock_);
    // Moves forward only, which holds because entries are not removed from got_. Numbers already
    // found are thus not checked again after each wake-up.
    auto first_missing = accepted.begin();
    for (;;) {
        // Counts distinct destinations, so a repeated delivery does not restart the limit. The
        // lock is held from here until the wait releases it, so no arrival in between is missed.
        size_t before = got_.size();
        while (first_missing != accepted.end() && got_.count(kRelayFirstDst + *first_missing) > 0)
            ++first_missing;
        if (first_missing == accepted.end())
            return true;
        // Every new arrival restarts the limit: a slow drain is no loss.
        if (!arrived_.wait_for(hold, limit, [&] { return got_.size() > before; }))
            return false;
    }
}

// Explains lost messages in a failure report: for each number in which, its record in the store,
// if there is one, and its lines from the connector logs.
std::string ZovdRelay::whereabouts(const std::set<int> &which,
                                   const std::map<int, std::string> &ids) const
{
    // The stored records by destination.
    std::map<std::string, std::string> stored;
    // Any backend name other than "TC" is read as LevelDB.
    backend_t backend = backend_ == "TC" ? BACKEND_TC : BACKEND_LEVELDB;
    for (const auto &[key, value] : all_raw((dir_ / "spool").string(), backend, "qe")) {
        const char *name = nullptr;
        QE *qe = qe_db_unpack_qe(value.data(), (int)value.size(), &name);
        // A record that cannot be unpacked is passed over, so its message is reported as not in
        // the store.
        if (qe == nullptr)
            continue;
        const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
        std::ostringstream record;
        record << "stored as " << key << " queued on `" << (name != nullptr ? name : "")
               << "' (empty: orphaned), tries " << qe_gettries(qe) << ", held until "
               << qe->holduntil.tv_sec;
        // The text is copied before the QE is freed. If two records have the same destination, the
        // later one read replaces the earlier.
        stored[dest != nullptr ? dest : ""] = record.str();
        qe_free0(qe);
    }
    std::vector<std::pair<std::string, std::string>> logs; // file name, content
    // With the error code, a missing log directory gives an empty loop instead of an exception
    // that would hide the report.
    std::error_code ec;
    for (const auto &f : std::filesystem::directory_iterator(dir_ / "log", ec))
        if (f.path().filename().string().rfind("connector", 0) == 0)
            logs.emplace_back(f.path().filename().string(), read_file(f.path()));

    std::string text;
    for (int i : which) {
        std::string dest = std::to_string(kRelayFirstDst + i);
        auto id = ids.find(i);
        auto record = stored.find(dest);
        text += "message " + std::to_string(i) + " (id " +
                (id != ids.end() ? id->second : std::string("?")) + ", to " + dest + "): " +
                (record != stored.end() ? record->second : std::string("not in the store")) +
                "\n";
        // The connector logs name the destination as option 8; their lines begin with the
        // time, so sorted they tell the message's story in order.
        std::string tag = " 008:" + dest + " ";
        // The blank that ends the tag keeps destination 4670001 from also matching lines for
        // 46700012.
        std::vector<std::string> story;
        for (const auto &[file, content] : logs) {
            std::istringstream lines(content);
            std::string line;
            while (std::getline(lines, line))
                if (line.find(tag) != std::string::npos)
                    story.push_back(line.substr(0, 100) + " (" + file + ")");
        }
        std::sort(story.begin(), story.end());
        for (const std::string &line : story)
            text += "  " + line + "\n";
    }
    return text;
}
