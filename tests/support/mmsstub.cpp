/*
 * Runs a python3 HTTP server as a child process that takes its replies from one file and logs
 * requests to another. The constructor waits until the child has printed its port, so url can be
 * used at once; requests reads the log anew on each call, and the destructor ends the child.
 */
#include "support/mmsstub.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Answers each POST with the next reply of the replies file (the last one repeats) and
// writes one line per request: HTTP version, path, Content-Type, body in hex.
const char stub_py[] = R"PY(
import sys, json, http.server
replies = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a")
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        r = replies.pop(0) if len(replies) > 1 else replies[0]
        log.write("%s %s %s %s\n" % (self.request_version, self.path, self.headers.get("Content-Type"), body.hex()))
        log.flush()
        data = r.get("body", "").encode("latin-1") if "hex" not in r else bytes.fromhex(r["hex"])
        self.send_response(r["status"])
        for k, v in r.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

} // namespace

Stub::Stub(const TempDir &dir, const std::string &name, const std::string &replies)
{
    script_ = (dir / "stub.py").string();
    write_file(script_, stub_py);
    std::string rf = (dir / (name + ".json")).string();
    write_file(rf, replies);
    log_ = (dir / (name + ".log")).string();
    // Made before the child starts, so requests finds a file even when no request has come.
    write_file(log_, "");
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execlp("python3", "python3", script_.c_str(), rf.c_str(), log_.c_str(), (char *)nullptr);
        _exit(127);
    }
    // With the write end still open here, the loop below would wait for ever if python3 could not
    // start.
    close(fds[1]);
    std::string line;
    char c;
    // The server binds port 0, so the system picks a free one; end of data without a number leaves
    // port at 0.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    port = atoi(line.c_str());
}

Stub::~Stub()
{
    // Without a child pid_ is -1, and kill with -1 would signal every process it may.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Stub::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<std::string> Stub::requests() const
{
    std::vector<std::string> out;
    std::string all = read_file(log_);
    size_t s = 0;
    while (s < all.size()) {
        size_t nl = all.find('\n', s);
        out.push_back(all.substr(s, nl - s));
        s = nl + 1;
    }
    return out;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    // "4142" gives "AB"; in "414" the lone last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}
