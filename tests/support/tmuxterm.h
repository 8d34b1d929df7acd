// A program run on a terminal of a private tmux server, for tests of interactive and
// terminal-width behaviour: keys are typed into it and its screen is read back. Each
// object has its own server socket, killed at the end.
#pragma once

#include <chrono>
#include <string>

// True when tmux is installed.
bool tmux_installed();

class TmuxTerm {
public:
    TmuxTerm();
    ~TmuxTerm();
    TmuxTerm(const TmuxTerm &) = delete;
    TmuxTerm &operator=(const TmuxTerm &) = delete;

    // Runs the shell command line cmd in a window of width x height; the pane stays after
    // the program ends so that its last screen and exit code can be read. true when started.
    bool start(const std::string &cmd, int width, int height = 50);
    // Types text as it is, or presses one key by its tmux name ("Enter", "Up", "C-d").
    void type(const std::string &text);
    void key(const std::string &name);
    // The whole screen and scroll-back, lines without their trailing spaces.
    std::string screen();
    // Waits until the screen holds what (true), or the limit passes.
    bool wait_for(const std::string &what,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the program to end; its exit code, or -1 when it has not ended in time.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::string tmux(const std::string &args, int *status = nullptr);
    std::string socket_;
};
