// The signals the library answers, whatever mask and dispositions the
// process was started with: every signal whose default would end the
// launcher (but the faults SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, which
// belong to the launcher's own failure), SIGUSR1 and SIGUSR2, SIGTSTP,
// SIGCONT and SIGWINCH, and SIGCHLD, which lets it reap what its copies leave
// behind. Each arrives as an event of the library's event base, and goes to
// the run's state machine (run_state.h).
#pragma once

#include <signal.h>

struct event_base;

// Installs the handlers and their event; false when that fails.
bool watch_run_signals(event_base *base);

// Gives the process back the mask and dispositions it was started with,
// except that SIGPIPE stays ignored: a last message into a closed pipe must
// not turn the run's status into a death by signal.
void release_run_signals();

// Signals that the process was started with ignored, which copies keep
// ignoring.
const sigset_t &signals_ignored_at_start();

// True when a signal that ends the run has arrived and not yet been handed
// on; take_signal_notes then hands on every note now, outside the event loop
// (for loops that must not wait for the next turn).
bool end_signal_pending();
void take_signal_notes();
