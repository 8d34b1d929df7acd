#include "support/zovdrelay.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "store/qedb.h"
#include "support/rawstore.h"

using namespace std::chrono_literals;

void ZovdRelay::config_relay(const std::string &backend, int inport, int outport, int window,
                             const std::string &extra)
{
    backend_ = backend;
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%467 out\n");
    config("BACKEND_QE=" + backend + "\n" + extra + "ROUTING=" + (dir_ / "routes.txt").string() +
           "\n" + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" + "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n" +
           "RETRYTIME=1\nMAXFAILEDCONNECTS=0\nWINDOWSIZE=" + std::to_string(window) + "\n>\n");
}

bool ZovdRelay::start()
{
    std::filesystem::remove(dir_ / "log" / "general");
    daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string());
    return wait_until([&] { return log("general").find("zovd started") != std::string::npos; },
                      60s);
}

void ZovdRelay::kill9()
{
    kill(daemon_, SIGKILL);
    wait_exit(daemon_, 20s);
    daemon_ = -1;
}

bool ZovdRelay::submit(int port, int first, int count, int window, std::set<int> *accepted,
                       const std::function<void()> &after_answer,
                       std::map<int, std::string> *ids)
{
    NodePeer esme;
    if (!esme.start("smpp_esme.js", {std::to_string(port), "esme", "secret", "34"}))
        return false;
    auto bound = esme.expect("bind_resp", 20s);
    EXPECT_EQ(bound["status"], "0") << logs();
    if (bound["status"] != "0")
        return false;
    esme.send("bulk " + std::to_string(count) + " 4600000 " +
              std::to_string(kRelayFirstDst + first) + " 0 " + std::to_string(window));
    std::string text;
    int answered = 0;
    while (answered < count && esme.line(&text, 60s)) {
        if (text == "close")
            break;
        if (text.rfind("bulk_resp ", 0) != 0)
            continue;
        answered++;
        if (text.find(" status=0") != std::string::npos) {
            int i = first + std::stoi(text.substr(text.find("i=") + 2));
            accepted->insert(i);
            size_t at = text.find(" message_id=");
            if (ids != nullptr && at != std::string::npos)
                (*ids)[i] = text.substr(at + 12);
        }
        if (after_answer)
            after_answer();
    }
    return true;
}

bool SmscSink::start(int port)
{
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

void SmscSink::stop()
{
    if (peer_ == nullptr)
        return;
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
        if (!peer_->line(&text, 1s))
            continue;
        std::lock_guard<std::mutex> hold(lock_);
        if (text == "close")
            closes_++;
        if (text.rfind("bind_", 0) == 0)
            binds_++;
        if (text.rfind("submit_sm ", 0) != 0)
            continue;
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
    return binds_ > closes_;
}

std::set<int> SmscSink::missing(const std::set<int> &accepted) const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::set<int> lost;
    for (int i : accepted)
        if (got_.count(kRelayFirstDst + i) == 0)
            lost.insert(i);
    return lost;
}

bool SmscSink::wait_all(const std::set<int> &accepted, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> hold(lock_);
    auto first_missing = accepted.begin();
    for (;;) {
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

std::string ZovdRelay::whereabouts(const std::set<int> &which,
                                   const std::map<int, std::string> &ids) const
{
    // The stored records by destination.
    std::map<std::string, std::string> stored;
    backend_t backend = backend_ == "TC" ? BACKEND_TC : BACKEND_LEVELDB;
    for (const auto &[key, value] : all_raw((dir_ / "spool").string(), backend, "qe")) {
        const char *name = nullptr;
        QE *qe = qe_db_unpack_qe(value.data(), (int)value.size(), time(nullptr), &name);
        if (qe == nullptr)
            continue;
        const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
        std::ostringstream record;
        record << "stored as " << key << " queued on `" << (name != nullptr ? name : "")
               << "' (empty: orphaned), tries " << qe_gettries(qe) << ", held until "
               << qe->holduntil.tv_sec;
        stored[dest != nullptr ? dest : ""] = record.str();
        qe_free0(qe);
    }
    std::vector<std::pair<std::string, std::string>> logs; // file name, content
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
