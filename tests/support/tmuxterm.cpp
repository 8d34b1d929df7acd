/*
 * Drives a terminal program by running one tmux command per action, each through popen and against
 * the object's own server socket. start opens the session named t, which the other methods
 * address, so it has to come first. Input goes in with send-keys; screen and wait_exit read the
 * state back, and the two waiting methods poll by running such a command again and again.
 */
#include "support/tmuxterm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/testutil.h"

namespace {

// A word for the shell, in single quotes.
std::string shell_word(const std::string &s)
{
    // Inside single quotes only the quote itself is special, so it is written by closing, escaping
    // and reopening: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

} // namespace

bool tmux_installed()
{
    return system("command -v tmux >/dev/null 2>&1") == 0;
}

TmuxTerm::TmuxTerm()
{
    static int seq = 0;
    // The pid separates test processes and the counter separates objects within one: the second
    // object of process 1234 gets /tmp/zovtmux.1234.2.
    socket_ = "/tmp/zovtmux." + std::to_string(getpid()) + "." + std::to_string(++seq);
}

TmuxTerm::~TmuxTerm()
{
    tmux("kill-server");
    unlink(socket_.c_str());
}

std::string TmuxTerm::tmux(const std::string &args, int *status)
{
    // args is pasted in as shell text, so callers quote what may hold special characters. -f
    // /dev/null keeps the user's tmux configuration from changing the results.
    std::string cmd = "tmux -S " + shell_word(socket_) + " -f /dev/null " + args + " 2>/dev/null";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool TmuxTerm::start(const std::string &cmd, int width, int height)
{
    // The pane is kept after the program ends, set before the program starts so that a
    // program that ends at once still leaves its screen and exit code.
    int status = 0;
    tmux("start-server \\; set-option -g remain-on-exit on \\; set-option -g history-limit 5000 "
         "\\; new-session -d -s t -x " + std::to_string(width) + " -y " + std::to_string(height) +
             " " + shell_word(cmd),
         &status);
    // This is the status of the tmux command, not of the program, whose exit code comes from
    // wait_exit.
    return status == 0;
}

void TmuxTerm::type(const std::string &text)
{
    // With -l the text is sent literally, so "Enter" types five letters; key() leaves -l out so
    // that tmux looks the name up.
    tmux("send-keys -t t -l " + shell_word(text));
}

void TmuxTerm::key(const std::string &name)
{
    tmux("send-keys -t t " + name);
}

std::string TmuxTerm::screen()
{
    // -J joins wrapped lines, so a text broken at the window's width is still found whole.
    std::string raw = tmux("capture-pane -p -J -t t -S - -E -");
    // Lines with their trailing spaces removed, and no empty lines at the end.
    std::string out, line;
    for (char c : raw) {
        if (c == '\n') {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out += line + "\n";
            line.clear();
        } else {
            line += c;
        }
    }
    // "a\n\n\n" shrinks to "a\n"; a blank screen ends as a single "\n".
    while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n")
        out.pop_back();
    return out;
}

bool TmuxTerm::wait_for(const std::string &what, std::chrono::milliseconds limit)
{
    // The search covers the scroll-back too, so text left by an earlier step satisfies it at once.
    return wait_until([&] { return screen().find(what) != std::string::npos; }, limit);
}

int TmuxTerm::wait_exit(std::chrono::milliseconds limit)
{
    std::string state;
    bool ended = wait_until(
        [&] {
            state = tmux("display-message -p -t t '#{pane_dead} #{pane_dead_status}'");
            return state.rfind("1 ", 0) == 0;
        },
        limit);
    // "1 3" means the pane is dead with status 3, and the number starts at offset 2.
    return ended ? atoi(state.c_str() + 2) : -1;
}
