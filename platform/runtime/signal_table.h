// Private to the platform: what each signal does to the program, the one
// table of them (the manual page's SIGNALS says the same). The runtime sets
// the ignored ones at the start of the process; the window services catch
// the stops, the pause and the resume while a message queue exists (from the
// control window's creation to the end of the message loop), and leave them
// at their default action before and after. Every signal not named keeps its
// default action.
#pragma once

#include <signal.h>

namespace sig {

enum class Action {
  Stop,          // as closing the control window: the recording ends, forced after 1.5 s
  PauseAndHalt,  // the recording pauses, then the process stops as job control expects
  TogglePause,   // the recording pauses, or resumes when paused; the process goes on
  Resume,        // the recording resumes (the process has been continued already)
  Ignore,        // nothing
  Default,       // the system's default: the files are as a kill leaves them
};

struct Rule {
  int Signal;
  Action Does;
};

inline constexpr Rule Table[] = {
    {SIGINT, Action::Stop},
    {SIGTERM, Action::Stop},
    {SIGHUP, Action::Stop},
    {SIGTSTP, Action::PauseAndHalt},
    {SIGUSR1, Action::TogglePause},
    {SIGCONT, Action::Resume},
    // A reader that went away (standard error into `| head`, a closed
    // terminal, a dead X server's socket) makes a write fail with EPIPE, so
    // that a lost status line or summary changes neither the files nor the
    // exit code.
    {SIGPIPE, Action::Ignore},
    // A file-size limit (ulimit -f) ends a write with EFBIG, reported as a
    // full disk.
    {SIGXFSZ, Action::Ignore},
    // The terminal's size is of no concern: the status line is one line.
    {SIGWINCH, Action::Ignore},
    // Named so that nothing takes them: the forced stop's timer has a
    // real-time signal of its own.
    {SIGQUIT, Action::Default},
    {SIGALRM, Action::Default},
    {SIGUSR2, Action::Default},
};

// How many rules do what.
constexpr int Count(Action a) {
  int n = 0;
  for (const Rule& r : Table) n += r.Does == a ? 1 : 0;
  return n;
}

}  // namespace sig
