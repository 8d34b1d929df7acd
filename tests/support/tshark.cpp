/*
 * Runs tshark as a child process, captures both its output streams and turns its tab-separated
 * field output into maps. tshark_run starts the program without a shell, so the arguments need no
 * quoting, and tshark_field_rows parses the out text of such a run. A missing program shows up
 * there just as exit status 127 with empty output, so a test that wants to skip asks
 * tshark_installed first.
 */
#include "support/tshark.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

bool tshark_installed()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

TsharkRun tshark_run(const std::vector<std::string> &args)
{
    TsharkRun r;
    int pout[2], perr[2];
    if (pipe(pout) != 0)
        return r;
    if (pipe(perr) != 0) {
        close(pout[0]);
        close(pout[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        return r;
    }
    if (pid == 0) {
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        std::vector<char *> argv;
        argv.push_back((char *)"tshark");
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execvp("tshark", argv.data());
        _exit(127);
    }
    // The parent's copies of the write ends must go, or the reads below would not see the end of
    // the output when the child exits.
    close(pout[1]);
    close(perr[1]);
    // Both pipes read as they fill: a full one would stop the child.
    pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        // tshark reads a small file in well under a second; a hung one is stopped.
        int ready = poll(fds, 2, 120000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            kill(pid, SIGKILL);
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            // A closed stream has fd -1, which poll skips; a hang-up without data still leads to a
            // read, whose 0 closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

std::map<int, std::map<std::string, std::string>> tshark_field_rows(
    const std::string &out, const std::vector<std::string> &names)
{
    std::map<int, std::map<std::string, std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        // Pads a short line, so that cols[i] exists for each name: with three names, the line "7",
        // tab, "abc" gives row 7 the values "abc" and "". The first column must be a number, as
        // stoi throws otherwise.
        cols.resize(names.size());
        std::map<std::string, std::string> &row = rows[std::stoi(cols[0])];
        for (size_t i = 1; i < names.size(); i++)
            row[names[i]] = cols[i];
    }
    return rows;
}
